"""The bridge under test: the real `marl-bridge serve`, each on its own
app-data directory."""

from __future__ import annotations

import json
import os
import resource
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import http_calls
import procstat
from processes import BenchError, Started, wait_until

# The descriptor limit of an ordinary login session; the bridge is expected to
# raise its own limit when it needs more.
SESSION_SOFT_NOFILE = 1024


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
        return procstat.status_bytes(self.pid, "VmRSS")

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

    # A bridge reads its registry store, however large, before it answers.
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
