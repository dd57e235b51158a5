"""The system calls one small GET costs, the bridge beside nginx: counted
with `strace -c` over many GETs of a 10 KB document on one kept-alive
connection. A count, unlike a time, is exact on a shared machine."""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path

import http_calls
from context import Context, progress
from figures import row
from fixtures import KIB
from processes import BenchError
from report import Row, ratio

GETS = 2000
QUICK_GETS = 500
TARGET = 10


def threads_of(pids: list[int]) -> list[int]:
    threads = []
    for pid in pids:
        try:
            threads += [int(task) for task in os.listdir(f"/proc/{pid}/task")]
        except FileNotFoundError:
            pass
    return threads


def traced(thread: int) -> bool:
    try:
        for line in Path(f"/proc/{thread}/status").read_text().splitlines():
            if line.startswith("TracerPid:"):
                return int(line.split()[1]) != 0
    except (FileNotFoundError, ValueError):
        pass
    return False


def parse_summary(text: str) -> dict[str, int]:
    """The calls by name from strace's summary table (its error column may
    be empty, so the name is the last field and the count the fourth)."""
    calls: dict[str, int] = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 5 or not fields[0][0].isdigit() or fields[-1] == "total":
            continue
        calls[fields[-1]] = int(fields[3])
    return calls


def count_calls(ctx: Context, pids: list[int], port: int, path: str, gets: int) -> dict[str, float]:
    """The calls of processes `pids` (all their threads) per GET of `path`."""
    get = http_calls.KeepAliveGet(port, path)
    if not get():  # the connection stands before the count starts
        raise BenchError(f"{path} did not answer 200")
    summary = ctx.work / "strace-summary.txt"
    command = ["strace", "-c", "-f", "-qq", "-o", str(summary)]
    for pid in pids:
        command += ["-p", str(pid)]
    tracer = ctx.started.add(subprocess.Popen(command, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    deadline = time.monotonic() + 20
    while not all(traced(t) for t in threads_of(pids)):
        if tracer.poll() is not None or time.monotonic() > deadline:
            raise BenchError("strace could not attach (is ptrace allowed here?)")
        time.sleep(0.05)
    failed = sum(0 if get() else 1 for _ in range(gets))
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    if failed:
        raise BenchError(f"{failed} of {gets} GETs of {path} failed")
    return {name: n / gets for name, n in parse_summary(summary.read_text()).items()}


def shown(calls: dict[str, float]) -> str:
    return ", ".join(f"{name} {n:.2f}" for name, n in sorted(calls.items(), key=lambda c: -c[1]) if n >= 0.01)


def settled(path: Path) -> None:
    """Waits until the document counts as still (its change time over a
    second old), as a note the app polls is, so that its reads take their
    usual way."""
    while time.time() - path.stat().st_ctime < 2:
        time.sleep(0.2)


def syscalls_per_get(ctx: Context, keys: list[str]) -> dict[str, Row]:
    gets = QUICK_GETS if ctx.quick else GETS
    bridge = ctx.start_bridge("syscalls")
    nginx = ctx.nginx()
    document = ctx.document("syscalls-10kb.md", 10 * KIB)
    settled(document)
    token = bridge.register(document)
    counts = {}
    for side, pids, port, path in (
        ("bridge", [bridge.pid], bridge.port, f"/api/docs/{token}"),
        ("peer", nginx.pids(), nginx.port, f"/docs/{document.name}"),
    ):
        calls = count_calls(ctx, pids, port, path, gets)
        counts[side] = sum(calls.values())
        progress(f"syscalls {side}: {counts[side]:.2f} per GET over {gets}: {shown(calls)}")
    bridge.alive()
    ctx.stop_bridge(bridge)
    b, p = counts["bridge"], counts["peer"]
    return {
        "syscalls-10kb": row("syscalls-10kb", bridge=f"{b:.1f} calls/GET", peer=f"{p:.1f} calls/GET",
                             ratio=ratio(b / p), met=b <= TARGET)
    }
