"""Starting, watching and stopping the servers under test.

Every process is started here and stopped by its own pid; nothing is looked
up by name, so other bridges and web servers on the machine are never touched.
"""

from __future__ import annotations

import json
import os
import resource
import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import http_calls

# The descriptor limit of an ordinary login session; the bridge is expected to
# raise its own limit when it needs more.
SESSION_SOFT_NOFILE = 1024
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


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


def stop(process: subprocess.Popen, sig: int = signal.SIGTERM) -> None:
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# --- /proc figures -----------------------------------------------------------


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


def children(pid: int) -> list[int]:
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


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(ready, process: subprocess.Popen, what: str, log: Path, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            tail = log.read_text(errors="replace")[-400:].strip()
            raise BenchError(f"{what} exited with status {process.returncode}: {tail}")
        if ready():
            return
        time.sleep(0.05)
    raise BenchError(f"{what} did not answer within {timeout:.0f} s")


# --- the bridge --------------------------------------------------------------


@dataclass
class Bridge:
    process: subprocess.Popen
    app_dir: Path
    port: int
    registration_secret: str

    @property
    def pid(self) -> int:
        return self.process.pid

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def register(self, document: Path) -> str:
        """Registers a file as a client would and returns its token."""
        body = json.dumps({"path": str(document), "registrationSecret": self.registration_secret})
        status, answer = http_calls.post_json(self.port, "/api/register", body)
        if status != 200:
            raise BenchError(f"registering {document.name} answered HTTP {status}")
        return json.loads(answer)["token"]

    def rss(self) -> int:
        return status_bytes(self.pid, "VmRSS")

    def alive(self) -> None:
        if self.process.poll() is not None:
            raise BenchError(f"the bridge exited with status {self.process.returncode}")


def bridge_environment(home: Path, app_dir: Path, assets: Path) -> dict[str, str]:
    env = dict(os.environ)
    env.update(HOME=str(home), MARL_BRIDGE_APP_DATA_DIR=str(app_dir), MARL_BRIDGE_ASSET_DIR=str(assets))
    env.pop("MARL_BRIDGE_DISCOVERY_PATH", None)
    return env


def session_descriptor_limit() -> None:
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    soft = SESSION_SOFT_NOFILE if hard == resource.RLIM_INFINITY else min(SESSION_SOFT_NOFILE, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def discovery(app_dir: Path) -> Optional[dict]:
    try:
        return json.loads((app_dir / "browser_bridge.json").read_text())
    except (OSError, ValueError):
        return None


def start_bridge(started: Started, binary: Path, home: Path, app_dir: Path, assets: Path) -> Bridge:
    """`marl-bridge serve` on its own app-data directory, ready to answer."""
    app_dir.mkdir(parents=True, exist_ok=True)
    log = app_dir.with_suffix(".log")
    with open(log, "wb") as out:
        process = started.add(
            subprocess.Popen(
                [str(binary), "serve"],
                env=bridge_environment(home, app_dir, assets),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=out,
                preexec_fn=session_descriptor_limit,
            )
        )

    def answering() -> bool:
        record = discovery(app_dir)
        return (
            record is not None
            and record.get("processId") == process.pid
            and http_calls.get_status(record["port"], "/health") == 200
        )

    # A large registry store is read before the bridge listens.
    wait_until(answering, process, "the bridge", log, timeout=120)
    record = discovery(app_dir)
    return Bridge(process, app_dir, record["port"], record["registrationSecret"])


def stop_helper(app_dir: Path) -> None:
    """Stops a bridge that `marl-bridge url` started for this app-data
    directory and removes its discovery record. The record names the helper,
    and the helper's environment must name the directory too, so no other
    process is ever signalled."""
    record = discovery(app_dir)
    pid = record.get("processId") if record else None
    try:
        environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0") if isinstance(pid, int) else []
    except OSError:
        environ = []
    if f"MARL_BRIDGE_APP_DATA_DIR={app_dir}".encode() in environ:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
            time.sleep(0.01)
    # The record goes too: `url` reads it before it asks the port for health,
    # so a dead helper's record met by the next helper's answer on the same
    # port would be taken as healthy, and registering with the dead helper's
    # secret fails. No helper and no record is the state being measured.
    (app_dir / "browser_bridge.json").unlink(missing_ok=True)


# --- nginx -------------------------------------------------------------------

NGINX_WORKERS = 8
NGINX_CONFIG = """\
daemon off;
worker_processes {workers};
worker_rlimit_nofile 8192;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    types {{ text/markdown md; }}
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location /docs/ {{ alias {docs}/; }}
        location = /health {{ return 200; }}
    }}
}}
"""


@dataclass
class Nginx:
    process: subprocess.Popen
    port: int

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def pids(self) -> list[int]:
        return [self.process.pid] + children(self.process.pid)


def start_nginx(started: Started, prefix: Path, docs: Path) -> Nginx:
    """nginx serving the documents as files and answering /health with 200."""
    prefix.mkdir(parents=True, exist_ok=True)
    port = free_port()
    config = prefix / "nginx.conf"
    config.write_text(NGINX_CONFIG.format(workers=NGINX_WORKERS, prefix=prefix, port=port, docs=docs))
    log = prefix / "error.log"
    with open(prefix / "stderr.log", "wb") as out:
        process = started.add(
            subprocess.Popen(
                ["nginx", "-p", str(prefix), "-c", str(config), "-e", str(log)],
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=out,
            )
        )

    def answering() -> bool:
        return http_calls.get_status(port, "/health") == 200 and len(children(process.pid)) >= NGINX_WORKERS

    wait_until(answering, process, "nginx", prefix / "stderr.log", timeout=20)
    return Nginx(process, port)
