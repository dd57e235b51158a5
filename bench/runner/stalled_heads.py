"""Saves that send their head and not a byte of the body it announces:
whether the bridge still answers a small document's read while many of them
wait, and what they cost it. First with a token no document has, since a
bridge reads a body before it looks the token up, then with a registered
document's own token."""

from __future__ import annotations

import time
from dataclasses import dataclass

import fixtures
import http_calls
import procstat
from bridges import Bridge
from context import Context, progress
from figures import row
from fixtures import KIB, MIB
from report import Row, count, millis, mib, stopped_at
from sampling import Sampler, summary
from stalled_bodies import save_head
from stalled_sends import StalledSends

HEADS = 140
ANNOUNCED = 2 * MIB
READ_EVERY = 1.0
# Long enough that a read held up by the stall is measured, not given up on.
READ_TIMEOUT = 60.0
READ_LIMIT = 1.0
RSS_LIMIT = 700 * MIB
# How often the bridge's memory is checked against the cap.
CAP_EVERY = 0.25


@dataclass
class Phase:
    name: str
    reads: Sampler
    # Heads the bridge ended (answered or closed), each replaced at once.
    reopened: int


def stall_heads(bridge: Bridge, name: str, token: str, small: str, seconds: float,
                cap: procstat.MemoryCap) -> Phase:
    """Keeps HEADS saves of `token` stalled after their heads for `seconds`
    while the small document is read once a second."""
    progress(f"stalled-heads: {HEADS} heads with {name} for {seconds:.0f} s")
    with StalledSends(bridge.port, save_head(token, ANNOUNCED), HEADS, reopen=True) as heads:
        with Sampler(lambda: http_calls.get_status(bridge.port, small, timeout=READ_TIMEOUT) == 200,
                     READ_EVERY) as reads:
            end = time.monotonic() + seconds
            while time.monotonic() < end and not cap.exceeded():
                heads.pump(min(end, time.monotonic() + CAP_EVERY))
        return Phase(name, reads, heads.reopened)


def stalled_heads(ctx: Context, keys: list[str]) -> dict[str, Row]:
    seconds = 15.0 if ctx.quick else 40.0
    small = ctx.document("heads-10kb.md", 10 * KIB)
    target = ctx.document("heads-save.md", 10 * KIB)
    bridge = ctx.start_bridge("stalled-heads")
    small_path = f"/api/docs/{bridge.register(small)}"
    unknown = fixtures.distinct_tokens(1)[0]
    known = bridge.register(target)

    cap = procstat.MemoryCap(bridge.pid)
    procstat.reset_peak_rss(bridge.pid)
    phases = [stall_heads(bridge, "unknown token", unknown, small_path, seconds, cap)]
    if cap.reached is None:
        phases.append(stall_heads(bridge, "registered token", known, small_path, seconds, cap))
    peak = procstat.status_bytes(bridge.pid, "VmHWM")
    bridge.alive()
    ctx.stop_bridge(bridge)

    samplers = [phase.reads for phase in phases]
    cell = f"{summary(samplers, 'reads', READ_TIMEOUT)}; {mib(peak)} peak"
    if cap.reached is not None:
        cell += f" ({stopped_at(cap.reached)})"
    for phase in phases:
        cell += f"; {phase.name}: max {millis(phase.reads.worst)}, {count(phase.reopened)} heads re-opened"
    worst = max(sampler.worst for sampler in samplers)
    met = (cap.reached is None and sum(s.failures for s in samplers) == 0 and worst <= READ_LIMIT
           and peak <= RSS_LIMIT)
    return {"stalled-heads": row("stalled-heads", bridge=cell, met=met)}
