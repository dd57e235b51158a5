"""Opens many TCP connections at once, sends one `GET /health` on each and
waits for every answer; prints, as JSON, the time until the last answer and
how many were answered 200. Plain non-blocking sockets on one epoll, so that
all connections really start within a few milliseconds and the client's own
cost stays far below the servers'. Run in its own process, with its own
descriptor limit:

    storm.py PORT CONNECTIONS TIMEOUT_SECONDS
"""

from __future__ import annotations

import errno
import json
import resource
import select
import socket
import sys
import time
from dataclasses import dataclass, field

REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


@dataclass
class Exchange:
    sock: socket.socket
    sent: bool = False
    received: bytearray = field(default_factory=bytearray)

    def answer(self) -> tuple[bool, bool]:
        """(complete, served): a whole response has arrived, and it was a 200."""
        head_end = self.received.find(b"\r\n\r\n")
        if head_end < 0:
            return False, False
        lines = self.received[:head_end].decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        complete = len(self.received) >= head_end + 4 + length
        parts = lines[0].split()
        return complete, complete and len(parts) > 1 and parts[1] == "200"


def storm(port: int, connections: int, timeout: float) -> dict:
    poll = select.epoll()
    exchanges: dict[int, Exchange] = {}
    start = time.monotonic()
    for _ in range(connections):
        sock = socket.socket()
        sock.setblocking(False)
        code = sock.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            continue
        exchanges[sock.fileno()] = Exchange(sock)
        poll.register(sock.fileno(), select.EPOLLOUT | select.EPOLLIN)

    served = 0
    last = start
    deadline = start + timeout
    while exchanges and time.monotonic() < deadline:
        for fd, events in poll.poll(max(0.0, deadline - time.monotonic())):
            exchange = exchanges[fd]
            finished = False
            if events & (select.EPOLLERR | select.EPOLLHUP) and not events & select.EPOLLIN:
                finished = True
            elif events & select.EPOLLOUT and not exchange.sent:
                try:
                    exchange.sock.send(REQUEST)
                    exchange.sent = True
                    poll.modify(fd, select.EPOLLIN)
                except OSError:
                    finished = True
            elif events & select.EPOLLIN:
                try:
                    chunk = exchange.sock.recv(65536)
                except OSError:
                    chunk = b""
                exchange.received += chunk
                complete, ok = exchange.answer()
                finished = complete or not chunk
                served += ok
            if finished:
                last = time.monotonic()
                poll.unregister(fd)
                exchange.sock.close()
                del exchanges[fd]
    unanswered = len(exchanges)
    for exchange in exchanges.values():
        exchange.sock.close()
    return {"seconds": timeout if unanswered else last - start, "served": served, "timed_out": unanswered}


def main() -> None:
    port, connections, timeout = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = connections + 256
    if hard != resource.RLIM_INFINITY and hard < wanted:
        sys.exit(f"the descriptor limit {hard} is too small for {connections} connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    print(json.dumps(storm(port, connections, timeout)))


if __name__ == "__main__":
    main()
