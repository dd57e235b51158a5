"""The peer: nginx serving the same documents as files, from a private
configuration."""

from __future__ import annotations

import subprocess
from dataclasses import dataclass
from pathlib import Path

import http_calls
import procstat
from processes import Started, free_port, wait_until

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
        return [self.process.pid] + procstat.children(self.process.pid)


def start_nginx(started: Started, prefix: Path, docs: Path) -> Nginx:
    """nginx serving the documents as files and answering /health with 200."""
    prefix.mkdir(parents=True, exist_ok=True)
    port = free_port()
    config = prefix / "nginx.conf"
    config.write_text(NGINX_CONFIG.format(workers=NGINX_WORKERS, prefix=prefix, port=port, docs=docs))
    log = prefix / "stderr.log"
    with open(log, "wb") as out:
        process = started.add(
            subprocess.Popen(
                # Until it has read the configuration, nginx writes its errors
                # where it was built to; stderr reaches the log here.
                ["nginx", "-p", str(prefix), "-c", str(config), "-e", "stderr"],
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=out,
            )
        )

    def answering() -> bool:
        return http_calls.get_status(port, "/health") == 200 and len(procstat.children(process.pid)) >= NGINX_WORKERS

    wait_until(answering, process, "nginx", log, timeout=20)
    return Nginx(process, port)
