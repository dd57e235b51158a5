"""Requests that stop part way: many connections that each send the same
bytes and then send nothing more. Plain non-blocking sockets on one epoll,
so that all of them travel at once."""

from __future__ import annotations

import errno
import select
import socket
import time
from dataclasses import dataclass


@dataclass
class Send:
    sock: socket.socket
    sent: int = 0
    # The server closed the connection or answered before the bytes ended.
    ended: bool = False


class StalledSends:
    """`count` connections to `port` that each send `payload` and then stall.
    With `reopen`, a connection the server ends is replaced at once, so that
    `count` stall at all times; without it, ended ones stay counted as such.
    Use it as a `with` block: every socket is closed when it ends."""

    def __init__(self, port: int, payload: bytes, count: int, reopen: bool = False):
        self.port, self.payload, self.count, self.reopen = port, memoryview(payload), count, reopen
        self.poll = select.epoll()
        self.live: dict[int, Send] = {}
        # Connections that were never made, or ended, and are kept for the count.
        self.done: list[Send] = []
        self.reopened = 0
        self.refused = 0

    def __enter__(self) -> "StalledSends":
        for _ in range(self.count):
            self._open()
        return self

    def __exit__(self, *_) -> None:
        self.close()

    def close(self) -> None:
        for send in list(self.live.values()) + self.done:
            send.sock.close()
        self.live.clear()
        self.poll.close()

    @property
    def sends(self) -> list[Send]:
        return list(self.live.values()) + self.done

    @property
    def sending(self) -> int:
        return sum(1 for s in self.live.values() if not s.ended and s.sent < len(self.payload))

    def _open(self) -> bool:
        sock = socket.socket()
        sock.setblocking(False)
        if sock.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
            sock.close()
            self.refused += 1
            return False
        self.live[sock.fileno()] = Send(sock)
        self.poll.register(sock.fileno(), select.EPOLLOUT | select.EPOLLIN)
        return True

    def _end(self, fd: int) -> None:
        send = self.live.pop(fd)
        send.ended = True
        self.poll.unregister(fd)
        if self.reopen:
            send.sock.close()
            self.reopened += 1
        else:
            self.done.append(send)

    def pump(self, until: float, stop_when_sent: bool = False) -> None:
        """Sends what is left to send and notes the connections the server
        ends, until the monotonic time `until` (or, with `stop_when_sent`,
        until every connection has sent all it will)."""
        while True:
            if self.reopen:
                # Refused connections are tried again each turn, not in a spin.
                while len(self.live) < self.count and self._open():
                    pass
            now = time.monotonic()
            if now >= until or (stop_when_sent and self.sending == 0):
                return
            wait = until - now
            if len(self.live) < self.count and self.reopen:
                wait = min(wait, 0.1)
            for fd, events in self.poll.poll(wait):
                send = self.live[fd]
                if events & (select.EPOLLIN | select.EPOLLERR | select.EPOLLHUP):
                    # Any answer before the bytes end ends the request.
                    self._end(fd)
                    continue
                try:
                    send.sent += send.sock.send(self.payload[send.sent:])
                except BlockingIOError:
                    continue
                except OSError:
                    self._end(fd)
                    continue
                if send.sent == len(self.payload):
                    self.poll.modify(fd, select.EPOLLIN)
