"""The load generators: wrk, the connection storm and hyperfine."""

from __future__ import annotations

import json
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

from processes import BenchError

HERE = Path(__file__).resolve().parent


@dataclass
class WrkResult:
    requests: int
    seconds: float
    status_errors: int
    socket_errors: int

    @property
    def served_per_second(self) -> float:
        """Only answers with a 2xx or 3xx status count as served."""
        return (self.requests - self.status_errors) / self.seconds

    @property
    def errors(self) -> int:
        return self.status_errors + self.socket_errors


def wrk(url: str, threads: int, connections: int, seconds: float, paths: Sequence[str] = (),
        timeout: float = 10) -> WrkResult:
    """With `paths`, each wrk thread asks for one of them (in turn over the
    threads) in place of the url's path."""
    command = [
        "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds:g}s", "--timeout", f"{timeout:g}s",
        "-s", str(HERE / "wrk_summary.lua"), url,
    ]
    if paths:
        command += ["--", *paths]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + timeout + 60)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        raise BenchError(f"wrk failed: {(done.stderr or done.stdout).strip()[-200:]}")
    summary = json.loads(lines[-1])
    if summary["requests"] == 0:
        raise BenchError(f"no request to {url} completed")
    return WrkResult(
        summary["requests"], summary["duration_us"] / 1e6, summary["status_errors"], summary["socket_errors"]
    )


@dataclass
class StormResult:
    seconds: float
    served: int
    timed_out: int


def storm(port: int, connections: int, timeout: float) -> StormResult:
    """Opens `connections` connections at once, one GET /health on each."""
    command = [sys.executable, str(HERE / "storm.py"), str(port), str(connections), str(timeout)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout + 30)
    if done.returncode != 0:
        raise BenchError(f"connection storm failed: {done.stderr.strip()[-200:]}")
    result = json.loads(done.stdout)
    return StormResult(result["seconds"], result["served"], result["timed_out"])


def hyperfine(commands: list[str], runs: int, warmup: int, env: dict[str, str], export: Path,
              prepare: str | None = None) -> list[float]:
    """Median wall time in seconds of each command, no shell in between."""
    command = ["hyperfine", "-N", "--style", "none", "--runs", str(runs), "--warmup", str(warmup),
               "--export-json", str(export)]
    if prepare:
        command += ["--prepare", prepare]
    done = subprocess.run(command + commands, env=env, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        # Its first sentence says what failed; the rest is advice on flags.
        raise BenchError(f"hyperfine: {done.stderr.strip().removeprefix('Error: ').split('. ')[0]}")
    return [result["median"] for result in json.loads(export.read_text())["results"]]
