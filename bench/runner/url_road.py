"""`marl-bridge url` against one curl request, with a helper running and
with none."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import bridges
import load
from context import Context, progress
from figures import attempt, row
from fixtures import KIB
from processes import BenchError
from report import Row, millis, ratio


def url_command(ctx: Context, keys: list[str]) -> dict[str, Row]:
    bridge = ctx.start_bridge("url")
    env = bridges.bridge_environment(ctx.home, bridge.app_dir, ctx.assets)
    subprocess.run(["bash", str(ctx.root / "scripts" / "enable-agent-bridge")], env=env, check=True,
                   capture_output=True)
    note = ctx.document("url-note.md", 4 * KIB)
    url = f"{ctx.binary} url {note}"
    first = subprocess.run(url.split(), env=env, capture_output=True, text=True, timeout=30)
    if first.returncode != 0:
        raise BenchError(f"marl-bridge url failed: {(first.stdout + first.stderr).strip()}")

    def warm() -> Row:
        runs, warmup = (50, 5) if ctx.quick else (300, 20)
        progress(f"url: warm road, {runs} runs each")
        url_s, curl_s = load.hyperfine([url, f"curl -s {bridge.url('/health')}"], runs, warmup, env,
                                       ctx.work / "url-warm.json")
        return row("url-warm", bridge=millis(url_s), peer=f"{millis(curl_s)} (curl)", ratio=ratio(url_s / curl_s))

    def cold() -> Row:
        runs = 5 if ctx.quick else 20
        progress(f"url: cold road, {runs} runs")
        stop_helper = f"{sys.executable} {Path(__file__).with_name('stop_helper.py')} {bridge.app_dir}"
        try:
            (cold_s,) = load.hyperfine([url], runs, 0, env, ctx.work / "url-cold.json", prepare=stop_helper)
        finally:
            bridges.stop_helper(bridge.app_dir)
        return row("url-cold", bridge=millis(cold_s))

    rows = {}
    if "url-warm" in keys:
        rows["url-warm"] = attempt("url-warm", warm)
    ctx.stop_bridge(bridge)
    if "url-cold" in keys:
        rows["url-cold"] = attempt("url-cold", cold)
    return rows
