"""Starting and stopping the processes of a run.

Every process is started by this run and stopped by its own pid; nothing is
looked up by name, so other bridges and web servers on the machine are never
touched.
"""

from __future__ import annotations

import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path


class BenchError(Exception):
    """A measurement that could not be made; its row reports the reason."""


@dataclass
class Started:
    """Every process this run started, so that all of them are stopped."""

    processes: list[subprocess.Popen] = field(default_factory=list)

    def add(self, process: subprocess.Popen) -> subprocess.Popen:
        self.processes.append(process)
        return process

    def stop_all(self) -> None:
        for process in reversed(self.processes):
            stop(process)
        self.processes.clear()


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(ready, process: subprocess.Popen, what: str, log: Path, timeout: float) -> None:
    """Waits for `ready()`; a process that exits first fails with its log's end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            tail = log.read_text(errors="replace")[-400:].strip()
            raise BenchError(f"{what} exited with status {process.returncode}: {tail}")
        if ready():
            return
        time.sleep(0.05)
    raise BenchError(f"{what} did not answer within {timeout:.0f} s")
