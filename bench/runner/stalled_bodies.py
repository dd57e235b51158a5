"""Saves whose bodies stop one byte short: the memory that many of them cost
the bridge while they wait, and what it still holds once they are gone."""

from __future__ import annotations

import time

import procstat
from context import Context, progress
from figures import row
from fixtures import KIB, WORDS
from report import Row, mib
from stalled_sends import Send, StalledSends

# Below the bridge's soft descriptor limit of 1024, with room to spare.
SAVES = 400
BODY = 2_000_000
RSS_LIMIT = 700 * 2**20
# What the bridge may still hold once every save is gone, over what it held
# before them, and how long after the last one it has to let go.
RELEASED_LIMIT = 50 * 2**20
RELEASE_WAIT = 10.0


def write_request(size: int) -> bytes:
    """A save of exactly `size` bytes as the browser app sends it: plain words
    as the content, and an expected hash that no file has."""
    frame = '{"content":"%s","expectedHash":"' + "0" * 64 + '","expectedMtime":0}'
    filler = size - len(frame) + 2
    words = " ".join(WORDS) + " "
    content = (words * (filler // len(words) + 1))[:filler]
    return (frame % content).encode()


def stall_saves(port: int, payload: bytes, send_limit: float, hold: float) -> list[Send]:
    """Sends every save but its last byte, within `send_limit` seconds, then
    holds them all for `hold` seconds, watching for the bridge to end any."""
    with StalledSends(port, payload[:-1], SAVES) as saves:
        saves.pump(time.monotonic() + send_limit, stop_when_sent=True)
        progress(f"stalled-bodies: {sum(s.sent == len(payload) - 1 for s in saves.sends)} of {SAVES} bodies "
                 f"wait for their last byte; holding {hold:.0f} s")
        saves.pump(time.monotonic() + hold)
        return saves.sends


def save_head(token: str, length: int) -> bytes:
    """The head of a save announcing a JSON body of `length` bytes."""
    return (f"PUT /api/docs/{token} HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
            f"content-length: {length}\r\n\r\n").encode()


def stalled_bodies(ctx: Context, keys: list[str]) -> dict[str, Row]:
    send_limit, hold = (10.0, 5.0) if ctx.quick else (15.0, 10.0)
    document = ctx.document("stalled-save.md", 10 * KIB)
    bridge = ctx.start_bridge("stalled-bodies")
    token = bridge.register(document)
    body = write_request(BODY)
    head = save_head(token, len(body))
    before = bridge.rss()
    procstat.reset_peak_rss(bridge.pid)
    saves = stall_saves(bridge.port, head + body, send_limit, hold)
    peak = procstat.status_bytes(bridge.pid, "VmHWM")
    if "bodies-released" in keys:
        progress(f"stalled-bodies: every save closed; RSS read again in {RELEASE_WAIT:.0f} s")
        time.sleep(RELEASE_WAIT)
    bridge.alive()
    after = bridge.rss()
    ctx.stop_bridge(bridge)

    grown = f"+{mib(after - before)}" if after >= before else f"−{mib(before - after)}"
    whole = len(head) + len(body) - 1
    held = sum(1 for s in saves if s.sent == whole and not s.ended)
    cell = f"{mib(peak)} peak; {held} of {SAVES} held at the last byte"
    ended = sum(1 for s in saves if s.ended)
    if ended:
        cell += f", {ended} ended by the bridge"
    rows = {
        "stalled-bodies": row("stalled-bodies", bridge=cell, met=peak <= RSS_LIMIT),
        "bodies-released": row("bodies-released", bridge=f"{mib(after)}, {grown} over {mib(before)} before the saves",
                               met=after - before <= RELEASED_LIMIT),
    }
    return {key: rows[key] for key in keys}
