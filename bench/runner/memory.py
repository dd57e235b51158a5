"""The bridge's memory while it serves large documents."""

from __future__ import annotations

import time
from concurrent.futures import ThreadPoolExecutor

import http_calls
import procstat
from context import Context, progress
from figures import row
from fixtures import MIB
from processes import BenchError
from report import Row, mib


def peak_rss(ctx: Context, keys: list[str]) -> dict[str, Row]:
    size = 50 * MIB
    document = ctx.document("peak-50mb.md", size)
    bridge = ctx.start_bridge("peak-rss")
    path = f"/api/docs/{bridge.register(document)}"
    procstat.reset_peak_rss(bridge.pid)
    status, _ = http_calls.read_all(bridge.port, path)
    if status != 200:
        raise BenchError(f"reading the 50 MiB document answered HTTP {status}")
    peak = procstat.status_bytes(bridge.pid, "VmHWM")
    ctx.stop_bridge(bridge)
    share = peak / size
    return {
        "peak-rss": row("peak-rss", bridge=f"{mib(peak)} peak", peer=f"file {mib(size)}",
                        ratio=f"{share:.2f} × file", met=share <= 2.5)
    }


def rss_held(ctx: Context, keys: list[str]) -> dict[str, Row]:
    size, readers, pause = 54 * MIB, 20, 10
    document = ctx.document("held-54mb.md", size)
    bridge = ctx.start_bridge("rss-held")
    path = f"/api/docs/{bridge.register(document)}"
    before = bridge.rss()
    with ThreadPoolExecutor(readers) as pool:
        answers = list(pool.map(lambda _: http_calls.read_all(bridge.port, path), range(readers)))
    complete = sum(1 for status, _ in answers if status == 200)
    progress(f"rss-held: {complete} of {readers} reads answered 200; waiting {pause} s")
    time.sleep(pause)
    bridge.alive()
    held = bridge.rss()
    ctx.stop_bridge(bridge)
    if complete != readers:
        raise BenchError(f"only {complete} of {readers} parallel reads answered 200")
    return {
        "rss-held": row("rss-held", bridge=f"{mib(held)} held ({mib(before)} before)",
                        met=held <= 50 * MIB)
    }
