"""Clients that only pretend to read, as slowhttptest's slow-read mode makes
them: each asks for a large document with a receive window of a few hundred
bytes and then takes 32 bytes every 5 s, and any the bridge ends is opened
again at once. Whether a fresh read of a large document still starts at once
beside them. Plain non-blocking sockets on one epoll."""

from __future__ import annotations

import errno
import random
import select
import socket
import time
from dataclasses import dataclass
from typing import Optional

import http_calls
import procstat
from context import Context, progress
from figures import row
from fixtures import MIB
from report import Row, count, mib, millis, stopped_at
from sampling import Sampler, summary

CLIENTS = 2000
SIZE = 20 * MIB
FRESH_SIZE = 3 * MIB
# Each client's receive buffer, set before it connects, and what it takes.
WINDOW = (512, 1024)
SIP = 32
SIP_EVERY = 5.0
FRESH_EVERY = 2.0
# Long enough that a read held up by the clients is measured, not given up on.
READ_TIMEOUT = 60.0
READ_LIMIT = 1.0
CAP_EVERY = 0.25
# A little more than the second a file must stay still before the bridge
# remembers its hash.
SETTLE = 1.5


@dataclass
class Client:
    sock: socket.socket
    due: float
    asked: bool = False


class PretendReaders:
    """`wanted` clients of `path` that hold their answers and read almost
    nothing of them; one the bridge ends is replaced at once."""

    def __init__(self, port: int, path: str, wanted: int):
        self.port = port
        self.request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        self.poll = select.epoll()
        self.clients: dict[int, Client] = {}
        self.reopened = 0
        self.refused = 0
        start = time.monotonic()
        for i in range(wanted):
            # Spread over the pace, so that not all of them sip at once.
            self._open(start + SIP_EVERY * i / wanted)

    def __enter__(self) -> "PretendReaders":
        return self

    def __exit__(self, *_) -> None:
        for client in self.clients.values():
            client.sock.close()
        self.poll.close()

    def _open(self, due: float) -> None:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, random.randint(*WINDOW))
        sock.setblocking(False)
        if sock.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
            sock.close()
            self.refused += 1
            return
        self.clients[sock.fileno()] = Client(sock, due)
        self.poll.register(sock.fileno(), select.EPOLLOUT | select.EPOLLRDHUP)

    def _replace(self, fd: int) -> None:
        client = self.clients.pop(fd)
        self.poll.unregister(fd)
        client.sock.close()
        self.reopened += 1
        self._open(client.due)

    def run(self, until: float) -> None:
        """Keeps every client at its pace until the monotonic time `until`."""
        while (now := time.monotonic()) < until:
            for fd, events in self.poll.poll(max(0.0, min(until - now, 0.1))):
                client = self.clients.get(fd)
                if client is None:
                    continue
                if events & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                    self._replace(fd)
                elif events & select.EPOLLOUT and not client.asked:
                    try:
                        client.sock.send(self.request)
                    except OSError:
                        self._replace(fd)
                        continue
                    client.asked = True
                    self.poll.modify(fd, select.EPOLLRDHUP)
            now = time.monotonic()
            for fd, client in list(self.clients.items()):
                if client.asked and client.due <= now:
                    client.due += SIP_EVERY
                    try:
                        if client.sock.recv(SIP) == b"":
                            self._replace(fd)
                    except BlockingIOError:
                        pass
                    except OSError:
                        self._replace(fd)


def first_byte(port: int, path: str) -> bool:
    """Asks for `path` on a fresh connection and waits for the first byte of
    the answer (then closes); whether it came within READ_TIMEOUT."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=READ_TIMEOUT) as sock:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            return sock.recv(1) != b""
    except OSError:
        return False


def slow_read(ctx: Context, keys: list[str]) -> dict[str, Row]:
    seconds = 20.0 if ctx.quick else 60.0
    wanted, scaled = procstat.clients_within_descriptors(CLIENTS)
    large = ctx.document("slow-read-20mb.md", SIZE)
    fresh = ctx.document("slow-read-3mb.md", FRESH_SIZE)
    bridge = ctx.start_bridge("slow-read")
    large_path = f"/api/docs/{bridge.register(large)}"
    fresh_path = f"/api/docs/{bridge.register(fresh)}"

    # Read once before, as by the link's holder: its hash is then remembered,
    # and the clients measure what their answers hold, not two thousand
    # first passes over a file nobody has read yet. The bridge remembers a
    # hash only for a file that has been still for a second, so the read
    # waits that long after the files were made.
    time.sleep(SETTLE)
    http_calls.read_all(bridge.port, large_path)
    http_calls.read_all(bridge.port, fresh_path)
    cap = procstat.MemoryCap(bridge.pid)
    procstat.reset_peak_rss(bridge.pid)
    progress(f"slow-read: {count(wanted)} clients with windows of {WINDOW[0]}-{WINDOW[1]} B take {SIP} B "
             f"every {SIP_EVERY:.0f} s for {seconds:.0f} s")
    with PretendReaders(bridge.port, large_path, wanted) as clients:
        with Sampler(lambda: first_byte(bridge.port, fresh_path), FRESH_EVERY) as reads:
            end = time.monotonic() + seconds
            while time.monotonic() < end and not cap.exceeded():
                clients.run(min(end, time.monotonic() + CAP_EVERY))
        peak = procstat.status_bytes(bridge.pid, "VmHWM")
        reopened, refused = clients.reopened, clients.refused
    bridge.alive()
    ctx.stop_bridge(bridge)

    cell = f"first byte {summary([reads], 'fresh reads', READ_TIMEOUT)}; {mib(peak)} peak"
    if cap.reached is not None:
        cell += f" ({stopped_at(cap.reached)})"
    cell += f"; {count(reopened)} clients ended by the bridge and re-opened"
    if refused:
        cell += f", {count(refused)} not connected"
    if scaled:
        cell += f" ({scaled})"
    met = cap.reached is None and reads.failures == 0 and reads.worst <= READ_LIMIT
    return {"slow-read": row("slow-read", bridge=cell, met=met)}
