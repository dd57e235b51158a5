"""Readers that take a large document a little at a time, as over a slow
network: whether the bridge still answers a small document's read while
many of them hold it, and what they cost it. Plain non-blocking sockets on
one epoll, so that every reader keeps its pace."""

from __future__ import annotations

import errno
import select
import socket
import time
from collections import Counter, deque
from dataclasses import dataclass
from typing import Optional

import http_calls
import procstat
from context import Context, progress
from figures import row
from fixtures import KIB, MIB
from report import Row, count, mib, stopped_at
from sampling import Sampler, summary

READERS = 1150
SIZE = 17 * MIB
# Each reader takes this much every SIP_EVERY seconds, never more.
SIP = 64 * KIB
SIP_EVERY = 5.0
SMALL_EVERY = 2.0
# Long enough that a read held up by the readers is measured, not given up on.
READ_TIMEOUT = 60.0
READ_LIMIT = 1.0
RSS_LIMIT = 700 * MIB
CAP_EVERY = 0.1


@dataclass
class Reader:
    sock: socket.socket
    # When it next takes a sip.
    due: float
    asked: bool = False
    # What it may still read of its current sip.
    allowance: int = 0
    # The first bytes of the answer, enough for its status code.
    head: bytes = b""
    ended: bool = False


class SlowReaders:
    """`wanted` readers of `path`, each opened at once and then sipping."""

    def __init__(self, port: int, path: str, wanted: int):
        self.request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        self.poll = select.epoll()
        self.readers: dict[int, Reader] = {}
        # Readers in the order of their next sip; all keep the same pace.
        self.schedule: deque[Reader] = deque()
        self.failed = 0
        self.buffer = bytearray(SIP)
        start = time.monotonic()
        for i in range(wanted):
            sock = socket.socket()
            sock.setblocking(False)
            if sock.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
                sock.close()
                self.failed += 1
                continue
            # Spread over the pace, so that not all of them sip at once.
            reader = Reader(sock, start + SIP_EVERY * i / wanted)
            self.readers[sock.fileno()] = reader
            self.schedule.append(reader)
            self.poll.register(sock.fileno(), select.EPOLLOUT | select.EPOLLRDHUP)

    def __enter__(self) -> "SlowReaders":
        return self

    def __exit__(self, *_) -> None:
        for reader in self.readers.values():
            reader.sock.close()
        self.poll.close()

    def statuses(self) -> Counter[str]:
        """The readers by the status of their answers ("none" before one came)."""
        return Counter(r.head.split(b" ")[1].decode(errors="replace") if b" " in r.head else "none"
                       for r in self.readers.values() if r.asked)

    @property
    def ended(self) -> int:
        """Readers the bridge ended in the middle of their answers."""
        return sum(1 for r in self.readers.values() if r.ended and r.asked)

    def _end(self, fd: int, reader: Reader) -> None:
        reader.ended = True
        self.poll.unregister(fd)

    def _watch(self, fd: int, reader: Reader) -> None:
        self.poll.modify(fd, select.EPOLLRDHUP | (select.EPOLLIN if reader.allowance else 0))

    def run(self, until: float) -> None:
        """Keeps every reader at its pace until the monotonic time `until`."""
        while (now := time.monotonic()) < until:
            while self.schedule and self.schedule[0].due <= now:
                reader = self.schedule.popleft()
                reader.due += SIP_EVERY
                if not reader.ended:
                    self.schedule.append(reader)
                    reader.allowance = SIP
                    if reader.asked:
                        self._watch(reader.sock.fileno(), reader)
            wait = min(until, self.schedule[0].due if self.schedule else until) - now
            for fd, events in self.poll.poll(max(0.0, wait)):
                reader = self.readers[fd]
                if events & select.EPOLLOUT:
                    self._ask(fd, reader)
                elif events & select.EPOLLIN and reader.allowance:
                    self._sip(fd, reader)
                elif events & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                    # The bridge closed a reader in the middle of its answer.
                    self._end(fd, reader)

    def _ask(self, fd: int, reader: Reader) -> None:
        try:
            if reader.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                raise ConnectionRefusedError
            reader.sock.send(self.request)
        except OSError:
            self.failed += 1
            self._end(fd, reader)
            return
        reader.asked = True
        self._watch(fd, reader)

    def _sip(self, fd: int, reader: Reader) -> None:
        try:
            taken = reader.sock.recv_into(self.buffer, reader.allowance)
        except BlockingIOError:
            return
        except OSError:
            self._end(fd, reader)
            return
        if taken == 0:
            self._end(fd, reader)
            return
        if len(reader.head) < 16:
            reader.head += bytes(self.buffer[: 16 - len(reader.head)])[:taken]
        reader.allowance -= taken
        if not reader.allowance:
            self._watch(fd, reader)


def slow_readers(ctx: Context, keys: list[str]) -> dict[str, Row]:
    seconds = 20.0 if ctx.quick else 60.0
    wanted, scaled = procstat.clients_within_descriptors(READERS)
    large = ctx.document("slow-17mb.md", SIZE)
    small = ctx.document("slow-6b.md", 6)
    bridge = ctx.start_bridge("slow-readers")
    large_path = f"/api/docs/{bridge.register(large)}"
    small_path = f"/api/docs/{bridge.register(small)}"

    cap = procstat.MemoryCap(bridge.pid)
    procstat.reset_peak_rss(bridge.pid)
    progress(f"slow-readers: {count(wanted)} readers take {SIP // KIB} KiB every {SIP_EVERY:.0f} s "
             f"for {seconds:.0f} s")
    with SlowReaders(bridge.port, large_path, wanted) as readers:
        with Sampler(lambda: http_calls.get_status(bridge.port, small_path, timeout=READ_TIMEOUT) == 200,
                     SMALL_EVERY) as reads:
            end = time.monotonic() + seconds
            while time.monotonic() < end and not cap.exceeded():
                readers.run(min(end, time.monotonic() + CAP_EVERY))
        peak = procstat.status_bytes(bridge.pid, "VmHWM")
        statuses, ended, failed = readers.statuses(), readers.ended, readers.failed
    bridge.alive()
    ctx.stop_bridge(bridge)

    cell = f"{summary([reads], 'reads', READ_TIMEOUT)}; {mib(peak)} peak"
    if cap.reached is not None:
        cell += f" ({stopped_at(cap.reached)})"
    cell += f"; {count(statuses.pop('200', 0))} of {count(wanted)} readers answered 200"
    for status, readers_with in sorted(statuses.items()):
        cell += f", {count(readers_with)} " + ("not answered yet" if status == "none" else f"answered {status}")
    if ended:
        cell += f", {count(ended)} ended by the bridge"
    if failed:
        cell += f", {count(failed)} not connected"
    if scaled:
        cell += f" ({scaled})"
    met = cap.reached is None and reads.failures == 0 and reads.worst <= READ_LIMIT and peak <= RSS_LIMIT
    return {"slow-readers": row("slow-readers", bridge=cell, met=met)}
