"""How fast the bridge answers a small document's status poll while other
clients read large documents as fast as they can."""

from __future__ import annotations

import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import http_calls
import load
from context import Context, progress
from figures import row
from fixtures import KIB, MIB
from processes import BenchError
from report import Row, millis
from sampling import Sampler

READERS = 24
SIZE = 100 * MIB
# Several documents, so that the readers' answers are not all made from one
# file's remembered hash, and the first of them is touched all the time, so
# that every read of it hashes its bytes afresh.
DOCUMENTS = 3
TOUCH_EVERY = 0.25
WARM_UP = 1.0
POLL = 0.02
P99_LIMIT = 0.150


def keep_touching(path, stop: threading.Event) -> None:
    """Changes the file's times, and so its change time, until stopped."""
    while not stop.wait(TOUCH_EVERY):
        os.utime(path)


def status_under_load(ctx: Context, keys: list[str]) -> dict[str, Row]:
    seconds = 5.0 if ctx.quick else 10.0
    documents = [ctx.document(f"read-100mb-{i}.md", SIZE) for i in range(DOCUMENTS)]
    small = ctx.document("status-10kb.md", 10 * KIB)
    bridge = ctx.start_bridge("status-p99")
    paths = [f"/api/docs/{bridge.register(document)}" for document in documents]
    status_path = f"/api/docs/{bridge.register(small)}/status"
    for path in paths + [status_path]:
        status, _ = http_calls.read_all(bridge.port, path)
        if status != 200:
            raise BenchError(f"{path} answered HTTP {status}")

    progress(f"status-p99: {READERS} readers of {DOCUMENTS} documents of {SIZE // MIB} MiB; "
             f"status polled for {seconds:.0f} s")
    stop_touching = threading.Event()
    toucher = threading.Thread(target=keep_touching, args=(documents[0], stop_touching), daemon=True)
    toucher.start()
    poll = http_calls.KeepAliveGet(bridge.port, status_path, timeout=10)
    try:
        with ThreadPoolExecutor(1) as pool:
            readers = pool.submit(load.wrk, bridge.url(paths[0]), threads=DOCUMENTS, connections=READERS,
                                  seconds=WARM_UP + seconds + 1, paths=paths, timeout=30)
            time.sleep(WARM_UP)
            with Sampler(poll, POLL) as sampler:
                time.sleep(seconds)
            try:
                read = readers.result()
                read_cell = f"readers: {read.served_per_second:.1f} reads/s"
            except BenchError as error:
                read_cell = f"readers: {error}"
    finally:
        poll.close()
        stop_touching.set()
        toucher.join()
    bridge.alive()
    ctx.stop_bridge(bridge)

    p99 = sampler.percentile(0.99)
    cell = f"p99 {millis(p99)}, max {millis(sampler.worst)} ({len(sampler.latencies)} polls"
    if sampler.failures:
        cell += f", {sampler.failures} failed"
    cell += f"); {read_cell}"
    return {"status-p99": row("status-p99", bridge=cell, met=sampler.failures == 0 and p99 <= P99_LIMIT)}
