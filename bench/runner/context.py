"""What every figure shares: the program under test, the scratch directory,
the documents, nginx, and the processes started so far."""

from __future__ import annotations

import shutil
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import bridges
import fixtures
import nginx_server
import processes
from bridges import Bridge
from nginx_server import Nginx
from processes import Started


def progress(message: str) -> None:
    print(f"[bench] {message}", file=sys.stderr, flush=True)


@dataclass
class Context:
    root: Path
    work: Path
    rounds: int
    seconds: float
    quick: bool
    build: bool
    build_jobs: str
    started: Started = field(default_factory=Started)
    # The ports the bridges served on, for the report's setting lines.
    bridge_ports: set[int] = field(default_factory=set)
    _nginx: Optional[Nginx] = None
    _bridges: int = 0

    @property
    def binary(self) -> Path:
        return self.root / "build" / "marl-bridge"

    @property
    def assets(self) -> Path:
        return self.root / "build" / "assets"

    @property
    def home(self) -> Path:
        return self.work / "home"

    @property
    def docs(self) -> Path:
        return self.work / "docs"

    def document(self, name: str, size: int) -> Path:
        """A Markdown note of `size` bytes in the directory nginx serves."""
        path = self.docs / name
        if not path.exists():
            fixtures.write_note(path, size)
            path.chmod(0o644)
        return path

    def app_dir(self, name: str) -> Path:
        """A fresh app-data directory: every bridge starts from nothing."""
        self._bridges += 1
        return self.work / "apps" / f"{self._bridges:02d}-{name}"

    def start_bridge(self, name: str, store: Optional[Path] = None) -> Bridge:
        app_dir = self.app_dir(name)
        app_dir.mkdir(parents=True)
        if store is not None:
            shutil.copyfile(store, app_dir / "document_registry.json")
        bridge = bridges.start_bridge(self.started, self.binary, self.home, app_dir, self.assets)
        self.bridge_ports.add(bridge.port)
        return bridge

    def stop_bridge(self, bridge: Bridge) -> None:
        processes.stop(bridge.process)

    def nginx(self) -> Nginx:
        if self._nginx is None or self._nginx.process.poll() is not None:
            self._nginx = nginx_server.start_nginx(self.started, self.work / "nginx", self.docs)
        return self._nginx
