"""Registrations from a stranger (no secret, as another user of the machine
could send them) whose bodies stop one byte short and are held: whether the
bridge still reads a small document for its own user meanwhile, and what the
strangers cost it in memory."""

from __future__ import annotations

import time
from contextlib import ExitStack

import http_calls
import procstat
from context import Context, progress
from figures import row
from fixtures import KIB, MIB
from report import Row, count, mib, stopped_at
from sampling import Sampler, summary
from stalled_sends import StalledSends

# (connections, announced body) of the strangers' registrations.
STRANGERS = [(120, 2 * MIB), (300, 128 * KIB)]
READ_EVERY = 1.0
# Longer than the bridge's 30 s body limit, so that a read held up until
# the strangers' bodies time out is measured, not given up on.
READ_TIMEOUT = 40.0
READ_LIMIT = 1.0
# The bridge's budget of memory in flight: what the strangers may make it
# grow by, at the most.
BUDGET = 256 * MIB
CAP_EVERY = 0.25


def registration(length: int) -> bytes:
    """A registration with an empty secret and a JSON body of exactly
    `length` bytes (a long path), head included."""
    frame = '{"path":"/%s","registrationSecret":""}'
    body = frame % ("a" * (length - len(frame) + 2))
    return (f"POST /api/register HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
            f"content-length: {len(body)}\r\n\r\n{body}").encode()


def stranger_bodies(ctx: Context, keys: list[str]) -> dict[str, Row]:
    send_limit, hold = (10.0, 8.0) if ctx.quick else (15.0, 15.0)
    small = ctx.document("strangers-6b.md", 6)
    bridge = ctx.start_bridge("stranger-bodies")
    small_path = f"/api/docs/{bridge.register(small)}"

    cap = procstat.MemoryCap(bridge.pid)
    before = bridge.rss()
    procstat.reset_peak_rss(bridge.pid)
    total = sum(n for n, _ in STRANGERS)
    progress(f"stranger-bodies: {total} registrations without a secret stop one byte short; "
             f"held {hold:.0f} s, sent in two waves of {send_limit:.0f} s at most")
    with ExitStack() as stack:
        groups: list[StalledSends] = []
        with Sampler(lambda: http_calls.get_status(bridge.port, small_path, timeout=READ_TIMEOUT) == 200,
                     READ_EVERY) as reads:
            # The large bodies first, then the small ones: these find the
            # budget as the large ones left it, the worst order for reads.
            for n, length in STRANGERS:
                sent_by = time.monotonic() + send_limit
                groups.append(stack.enter_context(StalledSends(bridge.port, registration(length)[:-1], n)))
                while time.monotonic() < sent_by and not cap.exceeded() and groups[-1].sending:
                    for group in groups:
                        group.pump(min(sent_by, time.monotonic() + 0.05), stop_when_sent=group is groups[-1])
            held = sum(1 for g in groups for s in g.sends if s.sent == len(g.payload) and not s.ended)
            progress(f"stranger-bodies: {held} of {total} wait for their last byte; holding {hold:.0f} s")
            end = time.monotonic() + hold
            while time.monotonic() < end and not cap.exceeded():
                for group in groups:
                    group.pump(min(end, time.monotonic() + CAP_EVERY / len(groups)))
        peak = procstat.status_bytes(bridge.pid, "VmHWM")
        ended = sum(1 for g in groups for s in g.sends if s.ended)
    bridge.alive()
    ctx.stop_bridge(bridge)

    cell = (f"{summary([reads], 'reads', READ_TIMEOUT)}; {mib(peak)} peak, +{mib(max(0, peak - before))} "
            f"over {mib(before)} before (budget {mib(BUDGET)})")
    if cap.reached is not None:
        cell += f" ({stopped_at(cap.reached)})"
    cell += f"; {count(held)} of {count(total)} held at the last byte"
    if ended:
        cell += f", {count(ended)} ended by the bridge"
    met = (cap.reached is None and reads.failures == 0 and reads.worst <= READ_LIMIT
           and peak - before <= BUDGET)
    return {"stranger-bodies": row("stranger-bodies", bridge=cell, met=met)}
