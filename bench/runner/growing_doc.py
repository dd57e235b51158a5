"""A document that keeps growing while the bridge reads it, as a log being
written does: how long until its answer starts, and what the read costs the
bridge. The file grows sparse, so no disk holds what is added."""

from __future__ import annotations

import os
import socket
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import procstat
from context import Context, progress
from figures import row
from fixtures import MIB
from report import Row, count, millis, mib, stopped_at

SIZE = 1_000_000
STEP = 256 * MIB
STEP_EVERY = 0.05
STATUS_LIMIT = 10.0
RSS_LIMIT = 100 * MIB
# The wait for the status line wakes this often to check the bridge's memory.
CAP_EVERY = 0.1
# Work the bridge started for the read may go on after the connection is
# closed; the peak is read this long after.
SETTLE = 1.0


@dataclass
class Round:
    # Seconds from the request to its status line; STATUS_LIMIT when none came.
    seconds: float
    # The status code, or None when no status line came in time.
    status: Optional[str]
    grown_to: int


class Growth:
    """Extends a file by STEP at once and then every STEP_EVERY seconds, in
    a thread of its own, until the `with` block ends."""

    def __init__(self, path: Path):
        self.path = path
        self.size = SIZE
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> "Growth":
        # The first step follows the request at once, in this thread: the
        # file then grows under every read of it, however quick the read.
        self._step()
        self._thread.start()
        return self

    def __exit__(self, *_) -> None:
        self._stop.set()
        self._thread.join()

    def _step(self) -> None:
        self.size += STEP
        os.truncate(self.path, self.size)

    def _run(self) -> None:
        while not self._stop.wait(STEP_EVERY):
            self._step()


def status_line(sock: socket.socket, deadline: float, cap: procstat.MemoryCap) -> Optional[str]:
    """Reads until the answer's status line has come and returns its code,
    or None when the deadline passes, the connection ends or the bridge
    outgrows the cap. The body that follows is left unread."""
    received = b""
    while b"\r\n" not in received:
        left = deadline - time.monotonic()
        if left <= 0 or cap.exceeded():
            return None
        sock.settimeout(min(left, CAP_EVERY))
        try:
            chunk = sock.recv(256)
        except socket.timeout:
            continue
        except OSError:
            return None
        if not chunk:
            return None
        received += chunk
    line = received.split(b"\r\n", 1)[0].split(b" ")
    return line[1 if len(line) > 1 else 0].decode(errors="replace")


def read_growing(port: int, path: str, document: Path, cap: procstat.MemoryCap) -> Round:
    """One GET of the document while it grows; the file is back at SIZE
    bytes when it returns."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=STATUS_LIMIT)
    try:
        began = time.monotonic()
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        with Growth(document) as growth:
            status = status_line(sock, began + STATUS_LIMIT, cap)
            seconds = time.monotonic() - began if status is not None else STATUS_LIMIT
            # The connection goes before the growth stops, its body unread.
            sock.close()
    finally:
        sock.close()
        os.truncate(document, SIZE)
    return Round(seconds, status, growth.size)


def growing_doc(ctx: Context, keys: list[str]) -> dict[str, Row]:
    rounds = 2 if ctx.quick else 5
    document = ctx.document("growing-1mb.md", SIZE)
    bridge = ctx.start_bridge("growing-doc")
    path = f"/api/docs/{bridge.register(document)}"
    cap = procstat.MemoryCap(bridge.pid)
    results: list[Round] = []
    peak = 0
    for number in range(1, rounds + 1):
        # Growth only ever adds a hole past the text, so cutting the file back
        # restores exactly the text it had.
        os.truncate(document, SIZE)
        procstat.reset_peak_rss(bridge.pid)
        results.append(read_growing(bridge.port, path, document, cap))
        time.sleep(SETTLE)
        peak = max(peak, procstat.status_bytes(bridge.pid, "VmHWM"))
        last = results[-1]
        progress(f"round {number}/{rounds} growing-doc: "
                 f"{millis(last.seconds) if last.status else 'no status line'}, HTTP {last.status or '—'}, "
                 f"file grown to {mib(last.grown_to)}")
        if cap.exceeded():
            break
    bridge.alive()
    ctx.stop_bridge(bridge)

    slowest = max(r.seconds for r in results)
    missing = sum(1 for r in results if r.status is None)
    statuses = sorted({r.status for r in results if r.status})
    cell = f"max {millis(slowest)} to the status line over {count(len(results))} rounds"
    if statuses:
        cell += f" (HTTP {', '.join(statuses)})"
    if missing:
        cell += f", {count(missing)} without one in {STATUS_LIMIT:.0f} s"
    cell += f"; {mib(peak)} peak"
    if cap.reached is not None:
        cell += f" ({stopped_at(cap.reached)})"
    met = cap.reached is None and missing == 0 and slowest <= STATUS_LIMIT and peak <= RSS_LIMIT
    return {"growing-doc": row("growing-doc", bridge=cell, met=met)}
