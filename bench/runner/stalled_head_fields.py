"""Request heads that never end, as another user of the machine could send
them: 10,000 connections that each send `GET /health` and about 124 KB of
header fields, never the blank line, each opened again whenever the bridge
ends it. What they make the bridge hold, and whether a fresh read of a small
document is still answered meanwhile."""

from __future__ import annotations

import resource
import time
from dataclasses import dataclass
from typing import Callable

import http_calls
import procstat
from context import Context, progress
from figures import row
from fixtures import KIB, MIB
from report import DASH, Row, count, mib, ratio, stopped_at
from sampling import Sampler, summary
from stalled_sends import StalledSends

CONNECTIONS = 10_000
HEAD_FIELDS = 124 * KIB
READ_EVERY = 1.0
# Longer than the bridge's 30 s head limit, so that a read held up until the
# heads time out is measured, not given up on.
READ_TIMEOUT = 40.0
READ_LIMIT = 1.0
RSS_LIMIT = 320 * MIB
CAP_EVERY = 0.25
# Descriptors this process keeps for everything but the attack.
SPARE_DESCRIPTORS = 64


def unfinished_head() -> bytes:
    head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    fields = []
    size = len(head)
    i = 0
    while size < HEAD_FIELDS:
        line = f"x-field-{i}: " + "v" * 100 + "\r\n"
        fields.append(line)
        size += len(line)
        i += 1
    return (head + "".join(fields)).encode()


@dataclass
class Attack:
    reads: Sampler
    peak: int
    open_at_end: int
    reopened: int


def attack(port: int, pids: Callable[[], list[int]], path: str, clients: int, seconds: float,
           cap: procstat.MemoryCap) -> Attack:
    """`clients` unfinished heads against the server on `port` for `seconds`
    while `path` is read once a second; the peak RSS of its processes."""
    for pid in pids():
        procstat.reset_peak_rss(pid)
    with StalledSends(port, unfinished_head(), clients, reopen=True) as heads:
        with Sampler(lambda: http_calls.get_status(port, path, timeout=READ_TIMEOUT) == 200, READ_EVERY) as reads:
            end = time.monotonic() + seconds
            while time.monotonic() < end and not cap.exceeded():
                heads.pump(min(end, time.monotonic() + CAP_EVERY))
            open_at_end = len(heads.live)
        peak = sum(procstat.status_bytes(pid, "VmHWM") for pid in pids())
        return Attack(reads, peak, open_at_end, heads.reopened)


def stalled_head_fields(ctx: Context, keys: list[str]) -> dict[str, Row]:
    seconds = 15.0 if ctx.quick else 40.0
    small = ctx.document("head-fields-10kb.md", 10 * KIB)
    # The bridge raises its own soft limit to the hard one, as it does on a
    # desktop (often 524,288 there); this process needs one descriptor per
    # connection too, and takes its hard limit likewise.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    clients = CONNECTIONS
    note = ""
    if hard != resource.RLIM_INFINITY and hard - SPARE_DESCRIPTORS < CONNECTIONS:
        clients = max(1, hard - SPARE_DESCRIPTORS)
        note = f" (descriptor limit {hard}: {count(clients)} connections)"
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        bridge = ctx.start_bridge("stalled-head-fields")
        small_path = f"/api/docs/{bridge.register(small)}"
        cap = procstat.MemoryCap(bridge.pid)
        before = bridge.rss()
        progress(f"stalled-head-fields: {clients} connections each send {HEAD_FIELDS // KIB} KiB of head fields "
                 f"and never end the head, for {seconds:.0f} s{note}")
        ours = attack(bridge.port, lambda: [bridge.pid], small_path, clients, seconds, cap)
        bridge.alive()
        ctx.stop_bridge(bridge)
        nginx = ctx.nginx()
        progress("stalled-head-fields: the same against nginx")
        peer = attack(nginx.port, nginx.pids, f"/docs/{small.name}", clients, seconds,
                      procstat.MemoryCap(nginx.process.pid))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def cell(side: Attack, memory: str) -> str:
        return (f"{summary([side.reads], 'reads', READ_TIMEOUT)}; {memory}; {count(side.open_at_end)} connections "
                f"open at the end, {count(side.reopened)} re-opened")

    bridge_cell = cell(ours, f"{mib(ours.peak)} peak, {mib(before)} before") + note
    if cap.reached is not None:
        bridge_cell += f" ({stopped_at(cap.reached)})"
    met = (cap.reached is None and ours.reads.failures == 0 and ours.reads.worst <= READ_LIMIT
           and ours.peak <= RSS_LIMIT)
    return {"stalled-head-fields": row("stalled-head-fields", bridge=bridge_cell,
                                       peer=cell(peer, f"{mib(peer.peak)} peak (nginx)"),
                                       ratio=ratio(ours.peak / peer.peak) if peer.peak else DASH, met=met)}
