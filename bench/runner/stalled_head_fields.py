"""Request heads that never end, as another user of the machine could send
them: 10,000 connections that each send `GET /health` and about 124 KB of
header fields, never the blank line, each opened again whenever the bridge
ends it. What they make the bridge hold, and whether a fresh read of a small
document is still answered meanwhile."""

from __future__ import annotations

import resource
import time

import http_calls
import procstat
from context import Context, progress
from figures import row
from fixtures import KIB, MIB
from report import Row, count, millis, mib, stopped_at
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


def stalled_head_fields(ctx: Context, keys: list[str]) -> dict[str, Row]:
    seconds = 15.0 if ctx.quick else 40.0
    small = ctx.document("head-fields-10kb.md", 10 * KIB)
    # The bridge raises its own soft limit to the hard one, as it does on a
    # desktop (often 524,288 there); this process needs one descriptor per
    # connection too, and takes its hard limit likewise.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    clients = CONNECTIONS
    note = ""
    if hard != resource.RLIM_INFINITY and hard - SPARE_DESCRIPTORS < CONNECTIONS:
        clients = max(1, hard - SPARE_DESCRIPTORS)
        note = f" (descriptor limit {hard}: {count(clients)} connections)"
    bridge = ctx.start_bridge("stalled-head-fields")
    small_path = f"/api/docs/{bridge.register(small)}"

    cap = procstat.MemoryCap(bridge.pid)
    before = bridge.rss()
    procstat.reset_peak_rss(bridge.pid)
    progress(f"stalled-head-fields: {clients} connections each send {HEAD_FIELDS // KIB} KiB of head fields "
             f"and never end the head, for {seconds:.0f} s{note}")
    try:
        with StalledSends(bridge.port, unfinished_head(), clients, reopen=True) as heads:
            with Sampler(lambda: http_calls.get_status(bridge.port, small_path, timeout=READ_TIMEOUT) == 200,
                         READ_EVERY) as reads:
                end = time.monotonic() + seconds
                while time.monotonic() < end and not cap.exceeded():
                    heads.pump(min(end, time.monotonic() + CAP_EVERY))
                open_now = len(heads.live)
            reopened = heads.reopened
        peak = procstat.status_bytes(bridge.pid, "VmHWM")
        bridge.alive()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    ctx.stop_bridge(bridge)

    cell = (f"{summary([reads], 'reads', READ_TIMEOUT)}; {mib(peak)} peak, {mib(before)} before; "
            f"{count(open_now)} connections open at the end, {count(reopened)} re-opened{note}")
    if cap.reached is not None:
        cell += f" ({stopped_at(cap.reached)})"
    met = (cap.reached is None and reads.failures == 0 and reads.worst <= READ_LIMIT and peak <= RSS_LIMIT)
    return {"stalled-head-fields": row("stalled-head-fields", bridge=cell, met=met)}
