"""Fresh reads beside clients that hold a valid link: how long a read of a
document on a new connection waits for its first byte while (a) thousands of
readers take a 65,000-byte document slowly through small windows, (b) saves
of 2 MiB bodies wait for their last byte, (c) thousands of readers ask at
once for a 50 MB document just modified, each making its own first pass.
Plain non-blocking sockets on one epoll."""

from __future__ import annotations

import errno
import os
import select
import socket
import time

import procstat
from context import Context, progress
from figures import row
from fixtures import MIB
from report import Row, count, mib
from sampling import Sampler, summary
from slow_read import first_byte
from stalled_bodies import save_head
from stalled_sends import StalledSends

READERS = 2000
MID_READ = 65_000
TAKE, TAKE_EVERY = 1400, 1.0
SAVES = 160
SAVE_BODY = 2 * MIB
PASSED = 50 * MIB
FRESH_EVERY = 0.5
READ_TIMEOUT = 60.0
READ_LIMIT = 1.0


class Readers:
    """`wanted` clients of `path`, each with a receive buffer of `window`
    bytes, that ask at once and then take `take` bytes every `every` s (none
    with `take` 0). Ones the bridge ends stay ended."""

    def __init__(self, port: int, path: str, wanted: int, window: int, take: int, every: float):
        self.take, self.every = take, every
        self.poll = select.epoll()
        self.socks: dict[int, socket.socket] = {}
        self.due: dict[int, float] = {}
        self.ended = 0
        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        start = time.monotonic()
        for i in range(wanted):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
            try:
                sock.connect(("127.0.0.1", port))
                sock.sendall(request)
            except OSError:
                sock.close()
                self.ended += 1
                continue
            sock.setblocking(False)
            self.socks[sock.fileno()] = sock
            self.due[sock.fileno()] = start + every * i / max(wanted, 1)

    def __enter__(self) -> "Readers":
        return self

    def __exit__(self, *_) -> None:
        for sock in self.socks.values():
            sock.close()
        self.poll.close()

    def run(self, until: float) -> None:
        while (now := time.monotonic()) < until:
            time.sleep(min(0.05, max(0.0, until - now)))
            if not self.take:
                continue
            now = time.monotonic()
            for fd, sock in list(self.socks.items()):
                if self.due[fd] > now:
                    continue
                self.due[fd] += self.every
                try:
                    if sock.recv(self.take) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    sock.close()
                    del self.socks[fd]
                    self.ended += 1


def fresh_reads(port: int, paths: list[str]) -> Sampler:
    turn = [0]

    def ask() -> bool:
        path = paths[turn[0] % len(paths)]
        turn[0] += 1
        return first_byte(port, path)

    return Sampler(ask, FRESH_EVERY)


def cell_of(reads: Sampler, peak: int, extra: str) -> str:
    return f"first byte {summary([reads], 'fresh reads', READ_TIMEOUT)}; {mib(peak)} peak; {extra}"


def mid_readers(ctx: Context, seconds: float) -> Row:
    wanted, scaled = procstat.clients_within_descriptors(READERS)
    read = ctx.document("fair-65000.md", MID_READ)
    tiny = ctx.document("fair-6b.md", 6)
    mid = ctx.document("fair-200kb.md", 200_000)
    bridge = ctx.start_bridge("mid-readers")
    read_path = f"/api/docs/{bridge.register(read)}"
    paths = [f"/api/docs/{bridge.register(tiny)}", f"/api/docs/{bridge.register(mid)}"]
    procstat.reset_peak_rss(bridge.pid)
    progress(f"mid-readers: {count(wanted)} readers of a 65,000-byte document take {TAKE} B/s for {seconds:.0f} s")
    with Readers(bridge.port, read_path, wanted, 2048, TAKE, TAKE_EVERY) as readers:
        with fresh_reads(bridge.port, paths) as reads:
            readers.run(time.monotonic() + seconds)
        peak = procstat.status_bytes(bridge.pid, "VmHWM")
        ended = readers.ended
    bridge.alive()
    ctx.stop_bridge(bridge)
    extra = f"{count(ended)} readers ended" + (f" ({scaled})" if scaled else "")
    met = reads.failures == 0 and max(reads.latencies, default=0.0) <= READ_LIMIT
    return row("mid-readers", bridge=cell_of(reads, peak, extra), met=met)


def mid_bodies(ctx: Context, seconds: float) -> Row:
    saved = ctx.document("fair-saved.md", 10_000)
    mid = ctx.document("fair-200kb.md", 200_000)
    bridge = ctx.start_bridge("mid-bodies")
    token = bridge.register(saved)
    paths = [f"/api/docs/{bridge.register(mid)}"]
    payload = save_head(token, SAVE_BODY) + b" " * (SAVE_BODY - 1)
    procstat.reset_peak_rss(bridge.pid)
    progress(f"mid-bodies: {SAVES} saves of 2 MiB hold their last byte for {seconds:.0f} s")
    with StalledSends(bridge.port, payload, SAVES) as saves:
        with fresh_reads(bridge.port, paths) as reads:
            saves.pump(time.monotonic() + seconds)
        peak = procstat.status_bytes(bridge.pid, "VmHWM")
    bridge.alive()
    ctx.stop_bridge(bridge)
    met = reads.failures == 0 and max(reads.latencies, default=0.0) <= READ_LIMIT
    return row("mid-bodies", bridge=cell_of(reads, peak, f"{SAVES} saves"), met=met)


def mid_passes(ctx: Context, seconds: float) -> Row:
    wanted, scaled = procstat.clients_within_descriptors(READERS)
    large = ctx.document("fair-50mb.md", PASSED)
    mid = ctx.document("fair-200kb-b.md", 200_000)
    bridge = ctx.start_bridge("mid-passes")
    large_path = f"/api/docs/{bridge.register(large)}"
    paths = [f"/api/docs/{bridge.register(mid)}"]
    # Modified just before: no hash of it is remembered, every reader hashes it.
    os.utime(large)
    procstat.reset_peak_rss(bridge.pid)
    progress(f"mid-passes: {count(wanted)} readers ask at once for a 50 MB document just modified")
    with fresh_reads(bridge.port, paths) as reads:
        with Readers(bridge.port, large_path, wanted, 2048, 0, 1.0) as readers:
            readers.run(time.monotonic() + seconds)
            peak = procstat.status_bytes(bridge.pid, "VmHWM")
    bridge.alive()
    ctx.stop_bridge(bridge)
    extra = f"{count(wanted)} readers" + (f" ({scaled})" if scaled else "")
    met = reads.failures == 0 and max(reads.latencies, default=0.0) <= READ_LIMIT
    return row("mid-passes", bridge=cell_of(reads, peak, extra), met=met)


def fair_reads(ctx: Context, keys: list[str]) -> dict[str, Row]:
    seconds = 20.0 if ctx.quick else 60.0
    rows: dict[str, Row] = {}
    if "mid-readers" in keys:
        rows["mid-readers"] = mid_readers(ctx, seconds)
    if "mid-bodies" in keys:
        rows["mid-bodies"] = mid_bodies(ctx, seconds / 2)
    if "mid-passes" in keys:
        rows["mid-passes"] = mid_passes(ctx, seconds / 2)
    return rows
