"""Figures of running processes, read from /proc."""

from __future__ import annotations

import os
import resource
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from processes import BenchError
from report import count

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def status_bytes(pid: int, key: str) -> int:
    """A kB line of /proc/<pid>/status (VmRSS, VmHWM) in bytes."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    raise BenchError(f"no {key} for pid {pid}")


def reset_peak_rss(pid: int) -> None:
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def cpu_seconds(pids: list[int]) -> float:
    """User plus system time of the processes, all their threads included."""
    ticks = 0
    for pid in pids:
        stat = Path(f"/proc/{pid}/stat").read_text()
        # The command name may hold spaces; the fields after it do not.
        fields = stat[stat.rindex(")") + 2 :].split()
        ticks += int(fields[11]) + int(fields[12])
    return ticks / CLOCK_TICKS


def established_peer_ports(port: int) -> set[int]:
    """The peer ports of the established TCP connections whose local port is
    `port`: the connections a server on that port still holds open. A
    connection the server has closed leaves this state at once, even while
    its unsent bytes wait for a peer that reads nothing."""
    peers = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if state == "01" and int(local.rsplit(":", 1)[1], 16) == port:
                peers.add(int(remote.rsplit(":", 1)[1], 16))
    return peers


def available_memory() -> int:
    """MemAvailable of /proc/meminfo in bytes."""
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    raise BenchError("no MemAvailable in /proc/meminfo")


@dataclass
class MemoryCap:
    """Half the memory available when it is made: a process growing past it
    ends a measurement early, so that the run never starves the machine."""

    pid: int
    limit: int = field(default_factory=lambda: available_memory() // 2)
    # The RSS that was found past the limit, once it was.
    reached: Optional[int] = None

    def exceeded(self) -> bool:
        if self.reached is None:
            rss = status_bytes(self.pid, "VmRSS")
            if rss > self.limit:
                self.reached = rss
        return self.reached is not None


def children(pid: int) -> list[int]:
    """The processes whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2 :].split()[1]) == pid:
            found.append(int(entry.name))
    return found


# Descriptors a run needs beside its own clients: the samplers' connections,
# the bridge's log, /proc and the epoll itself.
DESCRIPTOR_MARGIN = 64


def clients_within_descriptors(wanted: int) -> tuple[int, Optional[str]]:
    """How many of `wanted` clients this process's descriptor limit allows
    (main raised its soft limit to the hard one), and why, when fewer."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= wanted + DESCRIPTOR_MARGIN:
        return wanted, None
    return soft - DESCRIPTOR_MARGIN, f"scaled down from {count(wanted)}: descriptor limit {count(soft)}"
