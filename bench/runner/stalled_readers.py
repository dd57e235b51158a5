"""Readers that ask for a large document and then stop reading: the memory
they cost the bridge, how long the bridge keeps them, and whether it still
answers /health meanwhile. nginx serving the same file under the same stall
is the peer for the memory."""

from __future__ import annotations

import fcntl
import socket
import struct
import termios
import time
from dataclasses import dataclass
from typing import Optional

import http_calls
import procstat
from context import Context, progress
from fixtures import KIB, MIB
from figures import row
from processes import BenchError
from report import DASH, Row, mib, ratio, stopped_at
from sampling import Sampler, summary

READERS = 120
SIZE = 50 * MIB
# Every other reader takes this much of its answer before it stops.
TASTE = 64 * KIB
POLL = 0.5
RSS_LIMIT = 700 * MIB
CLOSE_LIMIT = 45.0
HEALTH_LIMIT = 1.0
HEALTH_TIMEOUT = 2.0


@dataclass
class Reader:
    sock: socket.socket
    # Its own port, which is the peer port the server sees.
    port: int
    # The last time a byte of its answer arrived (or its request went out).
    last_progress: float
    queued: int = 0
    closed_at: Optional[float] = None

    def note_progress(self, now: float) -> None:
        """Bytes waiting unread in the socket count as progress when they grew."""
        queued = struct.unpack("i", fcntl.ioctl(self.sock, termios.FIONREAD, b"\0" * 4))[0]
        if queued > self.queued:
            self.last_progress = now
        self.queued = queued


def open_readers(port: int, path: str) -> list[Reader]:
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    readers = []
    try:
        for _ in range(READERS):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            readers.append(Reader(sock, sock.getsockname()[1], time.monotonic()))
            sock.sendall(request)
            readers[-1].last_progress = time.monotonic()
        for reader in readers[::2]:
            taste(reader)
    except OSError as error:
        close_readers(readers)
        raise BenchError(f"opening {READERS} stalled readers failed: {error}") from error
    return readers


def taste(reader: Reader) -> None:
    """Reads the first bytes of the answer, then leaves the rest unread."""
    taken = 0
    deadline = time.monotonic() + 10
    while taken < TASTE and time.monotonic() < deadline:
        try:
            chunk = reader.sock.recv(TASTE - taken)
        except socket.timeout:
            break
        if not chunk:
            break
        taken += len(chunk)
        reader.last_progress = time.monotonic()


def close_readers(readers: list[Reader]) -> None:
    for reader in readers:
        reader.sock.close()


@dataclass
class BridgeStall:
    peak: int
    # Seconds from the last progress to the close, of the readers closed.
    close_delays: list[float]
    open_at_end: int
    waited: float
    # Set when the bridge grew past the memory this machine can spare.
    over_cap: Optional[int]
    health: Sampler


def stall_bridge(ctx: Context, path: str, port: int, pid: int) -> BridgeStall:
    """Stalls the readers on the bridge and watches, every POLL seconds, which
    of their connections the bridge still holds, until all are closed or the
    wait gives up. A bridge growing past half the memory available at the
    start ends the wait early, so the run never starves the machine."""
    give_up = 50.0 if ctx.quick else 90.0
    cap = procstat.MemoryCap(pid)
    procstat.reset_peak_rss(pid)
    over_cap = None
    with Sampler(lambda: http_calls.get_status(port, "/health", timeout=HEALTH_TIMEOUT) == 200, POLL) as health:
        readers = open_readers(port, path)
        try:
            progress(f"stalled-readers: {READERS} readers stalled; waiting up to {give_up:.0f} s for the bridge to "
                     "close them")
            started = time.monotonic()
            while True:
                now = time.monotonic()
                held = procstat.established_peer_ports(port)
                for reader in readers:
                    if reader.closed_at is None:
                        reader.note_progress(now)
                        if reader.port not in held:
                            reader.closed_at = now
                if cap.exceeded():
                    over_cap = cap.reached
                    break
                if all(r.closed_at is not None for r in readers) or now - started >= give_up:
                    break
                time.sleep(POLL)
            waited = time.monotonic() - started
            peak = procstat.status_bytes(pid, "VmHWM")
        finally:
            close_readers(readers)
    delays = [r.closed_at - r.last_progress for r in readers if r.closed_at is not None]
    still_open = sum(1 for r in readers if r.closed_at is None)
    return BridgeStall(peak, delays, still_open, waited, over_cap, health)


def stall_nginx(ctx: Context) -> int:
    """nginx's peak RSS (all its processes) under the same stall."""
    nginx = ctx.nginx()
    document = ctx.document("peak-50mb.md", SIZE)
    for pid in nginx.pids():
        procstat.reset_peak_rss(pid)
    readers = open_readers(nginx.port, f"/docs/{document.name}")
    try:
        time.sleep(2 if ctx.quick else 5)
        return sum(procstat.status_bytes(pid, "VmHWM") for pid in nginx.pids())
    finally:
        close_readers(readers)


def stalled_readers(ctx: Context, keys: list[str]) -> dict[str, Row]:
    document = ctx.document("peak-50mb.md", SIZE)
    bridge = ctx.start_bridge("stalled-readers")
    path = f"/api/docs/{bridge.register(document)}"
    stall = stall_bridge(ctx, path, bridge.port, bridge.pid)
    bridge.alive()
    ctx.stop_bridge(bridge)
    peer = stall_nginx(ctx) if "stalled-rss" in keys else None

    rss_cell = f"{mib(stall.peak)} peak"
    if stall.over_cap is not None:
        rss_cell += f" ({stopped_at(stall.over_cap)})"
    rows = {
        "stalled-rss": row("stalled-rss", bridge=rss_cell,
                           peer=f"{mib(peer)} peak (nginx)" if peer else DASH,
                           ratio=ratio(stall.peak / peer) if peer else DASH,
                           met=stall.peak <= RSS_LIMIT and stall.over_cap is None),
    }

    closed = len(stall.close_delays)
    if stall.over_cap is not None:
        close_cell = f"not measured: memory cap reached after {stall.waited:.0f} s"
    elif closed == 0:
        close_cell = f"not closed: none of {READERS} closed in {stall.waited:.0f} s"
    else:
        close_cell = (f"max {max(stall.close_delays):.1f} s (min {min(stall.close_delays):.1f} s), "
                      f"{closed} of {READERS} closed")
        if stall.open_at_end:
            close_cell += f"; {stall.open_at_end} not closed in {stall.waited:.0f} s"
    rows["stalled-close"] = row(
        "stalled-close", bridge=close_cell,
        met=stall.over_cap is None and stall.open_at_end == 0 and max(stall.close_delays) <= CLOSE_LIMIT)

    health = stall.health
    rows["stalled-health"] = row("stalled-health", bridge=summary([health], "polls", HEALTH_TIMEOUT),
                                 met=health.failures == 0 and health.worst <= HEALTH_LIMIT)
    return {key: rows[key] for key in keys}
