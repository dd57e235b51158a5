"""Saves whose bodies stop one byte short: the memory that many of them cost
the bridge while they wait. Plain non-blocking sockets on one epoll, so that
all bodies travel at once."""

from __future__ import annotations

import errno
import select
import socket
import time
from dataclasses import dataclass

import procstat
from context import Context, progress
from figures import row
from fixtures import KIB, WORDS
from report import Row, mib

# Below the bridge's soft descriptor limit of 1024, with room to spare.
SAVES = 400
BODY = 2_000_000
RSS_LIMIT = 700 * 2**20


def write_request(size: int) -> bytes:
    """A save of exactly `size` bytes as the browser app sends it: plain words
    as the content, and an expected hash that no file has."""
    frame = '{"content":"%s","expectedHash":"' + "0" * 64 + '","expectedMtime":0}'
    filler = size - len(frame) + 2
    words = " ".join(WORDS) + " "
    content = (words * (filler // len(words) + 1))[:filler]
    return (frame % content).encode()


@dataclass
class Save:
    sock: socket.socket
    sent: int = 0
    # The bridge closed the connection or answered before the body ended.
    ended: bool = False


def stall_saves(port: int, payload: bytes, send_limit: float, hold: float) -> list[Save]:
    """Sends every save but its last byte, within `send_limit` seconds, then
    holds them all for `hold` seconds, watching for the bridge to end any."""
    view = memoryview(payload)[:-1]
    poll = select.epoll()
    saves: dict[int, Save] = {}
    try:
        for _ in range(SAVES):
            sock = socket.socket()
            sock.setblocking(False)
            if sock.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
                sock.close()
                continue
            saves[sock.fileno()] = Save(sock)
            poll.register(sock.fileno(), select.EPOLLOUT | select.EPOLLIN)

        sending = len(saves)
        deadline = time.monotonic() + send_limit
        hold_until = None
        while True:
            now = time.monotonic()
            if hold_until is None and (sending == 0 or now >= deadline):
                hold_until = now + hold
                progress(f"stalled-bodies: {sum(s.sent == len(view) for s in saves.values())} of {SAVES} bodies "
                         f"wait for their last byte; holding {hold:.0f} s")
            if hold_until is not None and now >= hold_until:
                break
            for fd, events in poll.poll(max(0.0, (hold_until or deadline) - now)):
                save = saves[fd]
                if events & select.EPOLLIN or events & (select.EPOLLERR | select.EPOLLHUP):
                    # Any answer before the body is complete ends the save.
                    save.ended = True
                    poll.unregister(fd)
                    sending -= save.sent < len(view)
                    continue
                try:
                    save.sent += save.sock.send(view[save.sent:])
                except BlockingIOError:
                    continue
                except OSError:
                    save.ended = True
                    poll.unregister(fd)
                    sending -= 1
                    continue
                if save.sent == len(view):
                    poll.modify(fd, select.EPOLLIN)
                    sending -= 1
        return list(saves.values())
    finally:
        for save in saves.values():
            save.sock.close()
        poll.close()


def stalled_bodies(ctx: Context, keys: list[str]) -> dict[str, Row]:
    send_limit, hold = (10.0, 5.0) if ctx.quick else (15.0, 10.0)
    document = ctx.document("stalled-save.md", 10 * KIB)
    bridge = ctx.start_bridge("stalled-bodies")
    token = bridge.register(document)
    body = write_request(BODY)
    head = (f"PUT /api/docs/{token} HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
            f"content-length: {len(body)}\r\n\r\n").encode()
    procstat.reset_peak_rss(bridge.pid)
    saves = stall_saves(bridge.port, head + body, send_limit, hold)
    peak = procstat.status_bytes(bridge.pid, "VmHWM")
    bridge.alive()
    ctx.stop_bridge(bridge)

    whole = len(head) + len(body) - 1
    held = sum(1 for s in saves if s.sent == whole and not s.ended)
    cell = f"{mib(peak)} peak; {held} of {SAVES} held at the last byte"
    ended = sum(1 for s in saves if s.ended)
    if ended:
        cell += f", {ended} ended by the bridge"
    return {"stalled-bodies": row("stalled-bodies", bridge=cell, met=peak <= RSS_LIMIT)}
