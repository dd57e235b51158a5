"""The bridge and nginx under load side by side: throughput over many
keep-alive connections, CPU time per request over one, and many connections
opened at once."""

from __future__ import annotations

import statistics

import http_calls
import load
import procstat
from context import Context, progress
from figures import alternated, row
from fixtures import KIB, MIB
from processes import BenchError
from report import Row, count, ratio


THROUGHPUT_LIMITS = {"docs-1mb": 0.5, "docs-10kb": 0.6, "health": 0.7}


def throughput(ctx: Context, keys: list[str]) -> dict[str, Row]:
    bridge = ctx.start_bridge("throughput")
    nginx = ctx.nginx()
    paths = {}
    for key, size in (("docs-1mb", MIB), ("docs-10kb", 10 * KIB)):
        if key in keys:
            document = ctx.document(f"{key}.md", size)
            paths[key] = (f"/api/docs/{bridge.register(document)}", f"/docs/{document.name}")
    paths["health"] = ("/health", "/health")
    for key in keys:
        for port, path in ((bridge.port, paths[key][0]), (nginx.port, paths[key][1])):
            status, _ = http_calls.read_all(port, path)
            if status != 200:
                raise BenchError(f"{path} answered HTTP {status}")

    rates: dict[str, dict[str, list[float]]] = {key: {"bridge": [], "peer": []} for key in keys}
    errors: dict[str, dict[str, int]] = {key: {"bridge": 0, "peer": 0} for key in keys}
    for number, order in enumerate(alternated(ctx.rounds, ["bridge", "peer"]), start=1):
        for key in keys:
            for side in order:
                url = bridge.url(paths[key][0]) if side == "bridge" else nginx.url(paths[key][1])
                result = load.wrk(url, threads=8, connections=64, seconds=ctx.seconds)
                rates[key][side].append(result.served_per_second)
                errors[key][side] += result.errors
                progress(f"round {number}/{ctx.rounds} {key} {side}: {count(result.served_per_second)} req/s")
            bridge.alive()
    ctx.stop_bridge(bridge)

    def cell(key: str, side: str) -> str:
        text = f"{count(statistics.median(rates[key][side]))} req/s"
        return text + (f" ({count(errors[key][side])} errors)" if errors[key][side] else "")

    rows = {}
    for key in keys:
        share = statistics.median(rates[key]["bridge"]) / statistics.median(rates[key]["peer"])
        rows[key] = row(key, bridge=cell(key, "bridge"), peer=cell(key, "peer"), ratio=ratio(share),
                        met=share >= THROUGHPUT_LIMITS[key] and errors[key]["bridge"] == 0)
    return rows


def cpu_per_request(ctx: Context, keys: list[str]) -> dict[str, Row]:
    bridge = ctx.start_bridge("cpu")
    nginx = ctx.nginx()
    sides = {
        "bridge": (bridge.url("/health"), lambda: [bridge.pid]),
        "peer": (nginx.url("/health"), nginx.pids),
    }
    samples: dict[str, list[float]] = {"bridge": [], "peer": []}
    for number, order in enumerate(alternated(ctx.rounds, ["bridge", "peer"]), start=1):
        for side in order:
            url, pids = sides[side]
            before = procstat.cpu_seconds(pids())
            result = load.wrk(url, threads=1, connections=1, seconds=ctx.seconds)
            used = procstat.cpu_seconds(pids()) - before
            samples[side].append(used / result.requests * 1e6)
            progress(f"round {number}/{ctx.rounds} cpu {side}: {samples[side][-1]:.1f} µs/request")
    bridge.alive()
    ctx.stop_bridge(bridge)
    b, p = statistics.median(samples["bridge"]), statistics.median(samples["peer"])
    return {"cpu": row("cpu", bridge=f"{b:.1f} µs", peer=f"{p:.1f} µs", ratio=ratio(b / p), met=b / p <= 2)}


def connections(ctx: Context, keys: list[str]) -> dict[str, Row]:
    wanted, timeout = 2000, 60.0
    bridge = ctx.start_bridge("connections")
    nginx = ctx.nginx()
    progress(f"connections: {wanted} at once to the bridge (time-out {timeout:.0f} s)")
    ours = load.storm(bridge.port, wanted, timeout)
    bridge.alive()
    ctx.stop_bridge(bridge)
    progress(f"connections: {wanted} at once to nginx")
    theirs = load.storm(nginx.port, wanted, timeout)

    def cell(result: load.StormResult) -> str:
        text = f"{result.seconds:.2f} s, {count(result.served)} of {count(wanted)} served"
        return text + (f", {count(result.timed_out)} unanswered at {timeout:.0f} s" if result.timed_out else "")

    return {
        "connections": row("connections", bridge=cell(ours), peer=cell(theirs),
                           ratio=ratio(ours.seconds / theirs.seconds),
                           met=ours.seconds < 1 and ours.served == wanted)
    }
