"""Latencies of one kind of request, sampled in a thread of its own while a
figure's load runs."""

from __future__ import annotations

import math
import threading
import time
from typing import Callable

from report import count, millis


class Sampler:
    """Calls `ask` every `interval` seconds (start to start; at once after an
    answer slower than that) until the `with` block ends, and keeps each
    call's latency. `ask` answers whether the request succeeded, and must
    itself give up within a bounded time."""

    def __init__(self, ask: Callable[[], bool], interval: float):
        self.ask = ask
        self.interval = interval
        self.latencies: list[float] = []
        self.failures = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> "Sampler":
        self._thread.start()
        return self

    def __exit__(self, *_) -> None:
        self._stop.set()
        self._thread.join()

    def _run(self) -> None:
        while not self._stop.is_set():
            began = time.perf_counter()
            succeeded = self.ask()
            taken = time.perf_counter() - began
            self.latencies.append(taken)
            self.failures += not succeeded
            self._stop.wait(max(0.0, self.interval - taken))

    @property
    def worst(self) -> float:
        return max(self.latencies, default=0.0)

    def percentile(self, share: float) -> float:
        """The nearest-rank percentile: the smallest latency that at least
        `share` of the samples do not exceed."""
        ordered = sorted(self.latencies)
        if not ordered:
            return 0.0
        return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def summary(samplers: list[Sampler], what: str, timeout: float) -> str:
    """The slowest call of all the samplers and how many calls they made, as
    a cell says it."""
    latencies = [latency for sampler in samplers for latency in sampler.latencies]
    failures = sum(sampler.failures for sampler in samplers)
    text = f"max {millis(max(latencies, default=0.0))} over {count(len(latencies))} {what}"
    if failures:
        text += f", {count(failures)} unanswered in {timeout:.0f} s"
    return text
