"""The figures of the table: each group measures its rows side by side and
returns them by key."""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import fixtures
import http_calls
import load
import processes
from context import Context, progress
from fixtures import KIB, MIB
from processes import BenchError
from report import DASH, Row, count, failed_row, millis, mib, ratio


@dataclass(frozen=True)
class Figure:
    title: str
    target: str = DASH


FIGURES: dict[str, Figure] = {
    "docs-1mb": Figure("GET /api/docs/{token}, 1 MB Markdown, vs nginx static same file", "≥ 0.5"),
    "docs-10kb": Figure("GET /api/docs/{token}, 10 KB Markdown, vs nginx static same file", "≥ 0.6"),
    "health": Figure("GET /health vs nginx return 200", "≥ 0.7"),
    "cpu": Figure("CPU per request, /health, one connection", "≤ 2"),
    "peak-rss": Figure("peak RSS while one 50 MB document is read", "≤ 2.5 × file"),
    "rss-held": Figure("RSS 10 s after 20 parallel reads of a 54 MB document", "≤ 50 MiB"),
    "connections": Figure("2,000 connections opened at once", "< 1 s, all served"),
    "register-time": Figure("one registration with 100,000 stored documents", "≤ 60 ms"),
    "doc-memory": Figure("resident memory per stored document", "≤ 700 B"),
    "register-rss": Figure("RSS after 22 registrations at 100,000 documents", "≤ 1.3 × RSS at start"),
    "url-warm": Figure("marl-bridge url, helper running, vs one curl /health"),
    "url-cold": Figure("marl-bridge url, no helper running (starts one)"),
    "registry-bench": Figure("bench/registry_bench (10,000 stored documents)"),
}


def row(key: str, **cells) -> Row:
    figure = FIGURES[key]
    return Row(figure.title, target=figure.target, **cells)


def attempt(key: str, measure: Callable[[], Row]) -> Row:
    """One row of a group whose other rows stand on their own."""
    try:
        return measure()
    except BenchError as error:
        progress(f"{key} failed: {error}")
        return failed_row(FIGURES[key].title, FIGURES[key].target, str(error))


def alternated(rounds: int, sides: list) -> list:
    """Bridge and peer take turns going first, so neither always meets a
    machine warmed (or heated) by the other."""
    return [sides if r % 2 == 0 else sides[::-1] for r in range(rounds)]


# --- throughput: wrk -t8 -c64 -------------------------------------------------

THROUGHPUT_LIMITS = {"docs-1mb": 0.5, "docs-10kb": 0.6, "health": 0.7}


def throughput(ctx: Context, keys: list[str]) -> dict[str, Row]:
    bridge = ctx.start_bridge("throughput")
    nginx = ctx.nginx()
    paths = {}
    for key, size in (("docs-1mb", MIB), ("docs-10kb", 10 * KIB)):
        if key in keys:
            document = ctx.document(f"{key}.md", size)
            paths[key] = (f"/api/docs/{bridge.register(document)}", f"/docs/{document.name}")
    paths["health"] = ("/health", "/health")
    for key in keys:
        for port, path in ((bridge.port, paths[key][0]), (nginx.port, paths[key][1])):
            status, _ = http_calls.read_all(port, path)
            if status != 200:
                raise BenchError(f"{path} answered HTTP {status}")

    rates: dict[str, dict[str, list[float]]] = {key: {"bridge": [], "peer": []} for key in keys}
    errors: dict[str, dict[str, int]] = {key: {"bridge": 0, "peer": 0} for key in keys}
    for number, order in enumerate(alternated(ctx.rounds, ["bridge", "peer"]), start=1):
        for key in keys:
            for side in order:
                url = bridge.url(paths[key][0]) if side == "bridge" else nginx.url(paths[key][1])
                result = load.wrk(url, threads=8, connections=64, seconds=ctx.seconds)
                rates[key][side].append(result.served_per_second)
                errors[key][side] += result.errors
                progress(f"round {number}/{ctx.rounds} {key} {side}: {count(result.served_per_second)} req/s")
            bridge.alive()
    ctx.stop_bridge(bridge)

    def cell(key: str, side: str) -> str:
        text = f"{count(statistics.median(rates[key][side]))} req/s"
        return text + (f" ({count(errors[key][side])} errors)" if errors[key][side] else "")

    rows = {}
    for key in keys:
        share = statistics.median(rates[key]["bridge"]) / statistics.median(rates[key]["peer"])
        rows[key] = row(key, bridge=cell(key, "bridge"), peer=cell(key, "peer"), ratio=ratio(share),
                        met=share >= THROUGHPUT_LIMITS[key] and errors[key]["bridge"] == 0)
    return rows


# --- CPU time per request, one connection -------------------------------------


def cpu_per_request(ctx: Context, keys: list[str]) -> dict[str, Row]:
    bridge = ctx.start_bridge("cpu")
    nginx = ctx.nginx()
    sides = {
        "bridge": (bridge.url("/health"), lambda: [bridge.pid]),
        "peer": (nginx.url("/health"), nginx.pids),
    }
    samples: dict[str, list[float]] = {"bridge": [], "peer": []}
    for number, order in enumerate(alternated(ctx.rounds, ["bridge", "peer"]), start=1):
        for side in order:
            url, pids = sides[side]
            before = processes.cpu_seconds(pids())
            result = load.wrk(url, threads=1, connections=1, seconds=ctx.seconds)
            used = processes.cpu_seconds(pids()) - before
            samples[side].append(used / result.requests * 1e6)
            progress(f"round {number}/{ctx.rounds} cpu {side}: {samples[side][-1]:.1f} µs/request")
    bridge.alive()
    ctx.stop_bridge(bridge)
    b, p = statistics.median(samples["bridge"]), statistics.median(samples["peer"])
    return {"cpu": row("cpu", bridge=f"{b:.1f} µs", peer=f"{p:.1f} µs", ratio=ratio(b / p), met=b / p <= 2)}


# --- memory while large documents are read ------------------------------------


def peak_rss(ctx: Context, keys: list[str]) -> dict[str, Row]:
    size = 50 * MIB
    document = ctx.document("peak-50mb.md", size)
    bridge = ctx.start_bridge("peak-rss")
    path = f"/api/docs/{bridge.register(document)}"
    processes.reset_peak_rss(bridge.pid)
    status, _ = http_calls.read_all(bridge.port, path)
    if status != 200:
        raise BenchError(f"reading the 50 MiB document answered HTTP {status}")
    peak = processes.status_bytes(bridge.pid, "VmHWM")
    ctx.stop_bridge(bridge)
    share = peak / size
    return {
        "peak-rss": row("peak-rss", bridge=f"{mib(peak)} peak", peer=f"file {mib(size)}",
                        ratio=f"{share:.2f} × file", met=share <= 2.5)
    }


def rss_held(ctx: Context, keys: list[str]) -> dict[str, Row]:
    size, readers, pause = 54 * MIB, 20, 10
    document = ctx.document("held-54mb.md", size)
    bridge = ctx.start_bridge("rss-held")
    path = f"/api/docs/{bridge.register(document)}"
    before = bridge.rss()
    with ThreadPoolExecutor(readers) as pool:
        answers = list(pool.map(lambda _: http_calls.read_all(bridge.port, path), range(readers)))
    complete = sum(1 for status, _ in answers if status == 200)
    progress(f"rss-held: {complete} of {readers} reads answered 200; waiting {pause} s")
    time.sleep(pause)
    bridge.alive()
    held = bridge.rss()
    ctx.stop_bridge(bridge)
    if complete != readers:
        raise BenchError(f"only {complete} of {readers} parallel reads answered 200")
    return {
        "rss-held": row("rss-held", bridge=f"{mib(held)} held ({mib(before)} before)",
                        met=held <= 50 * MIB)
    }


# --- many connections at once -------------------------------------------------


def connections(ctx: Context, keys: list[str]) -> dict[str, Row]:
    wanted, timeout = 2000, 60.0
    bridge = ctx.start_bridge("connections")
    nginx = ctx.nginx()
    progress(f"connections: {wanted} at once to the bridge (time-out {timeout:.0f} s)")
    ours = load.storm(bridge.port, wanted, timeout)
    bridge.alive()
    ctx.stop_bridge(bridge)
    progress(f"connections: {wanted} at once to nginx")
    theirs = load.storm(nginx.port, wanted, timeout)

    def cell(result: load.StormResult) -> str:
        text = f"{result.seconds:.2f} s, {count(result.served)} of {count(wanted)} served"
        return text + (f", {count(result.timed_out)} unanswered at {timeout:.0f} s" if result.timed_out else "")

    return {
        "connections": row("connections", bridge=cell(ours), peer=cell(theirs),
                           ratio=ratio(ours.seconds / theirs.seconds),
                           met=ours.seconds < 1 and ours.served == wanted)
    }


# --- the registry at 100,000 stored documents -----------------------------------


def registry(ctx: Context, keys: list[str]) -> dict[str, Row]:
    documents, registrations, settle = 100_000, 22, 1.0
    store = ctx.work / "store-100k.json"
    store_bytes = fixtures.write_store(store, documents)

    empty = ctx.start_bridge("registry-empty")
    time.sleep(settle)
    rss_empty = empty.rss()
    ctx.stop_bridge(empty)

    progress(f"registry: a bridge with {count(documents)} stored documents")
    full = ctx.start_bridge("registry-100k", store=store)
    time.sleep(settle)
    rss_start = full.rss()
    notes = [fixtures.write_note(ctx.work / "notes" / f"registered-{i:02d}.md", 2 * KIB) for i in range(registrations)]
    seconds = []
    for note in notes:
        began = time.perf_counter()
        full.register(note)
        seconds.append(time.perf_counter() - began)
    rss_after = full.rss()
    ctx.stop_bridge(full)

    median = statistics.median(seconds)
    spread = f"{millis(min(seconds))}–{millis(max(seconds))}"
    per_document = (rss_start - rss_empty) / documents
    on_disk = store_bytes / documents
    growth = rss_after / rss_start
    return {
        "register-time": row("register-time",
                             bridge=f"{millis(median)} median of {registrations} ({spread})",
                             met=median <= 0.060),
        "doc-memory": row("doc-memory", bridge=f"{count(per_document)} B", peer=f"store: {count(on_disk)} B on disk",
                          ratio=ratio(per_document / on_disk), met=per_document <= 700),
        "register-rss": row("register-rss", bridge=f"{mib(rss_start)} → {mib(rss_after)}", ratio=ratio(growth),
                            met=growth <= 1.3),
    }


# --- the url command against one curl request ------------------------------------


def url_command(ctx: Context, keys: list[str]) -> dict[str, Row]:
    bridge = ctx.start_bridge("url")
    env = processes.bridge_environment(ctx.home, bridge.app_dir, ctx.assets)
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
            processes.stop_helper(bridge.app_dir)
        return row("url-cold", bridge=millis(cold_s))

    rows = {}
    if "url-warm" in keys:
        rows["url-warm"] = attempt("url-warm", warm)
    ctx.stop_bridge(bridge)
    if "url-cold" in keys:
        rows["url-cold"] = attempt("url-cold", cold)
    return rows


# --- the registry micro-benchmark ----------------------------------------------


def registry_bench(ctx: Context, keys: list[str]) -> dict[str, Row]:
    """Runs bench/registry_bench, built beside the program with Google
    Benchmark, and gives one informational row per benchmark it has."""
    build = ctx.root / "build-bench"
    if ctx.build:
        progress("registry_bench: building")
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ctx.root), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                            "-DMARL_BUILD_BENCH=ON", "-DMARL_BUILD_TESTS=OFF"], check=True, capture_output=True)
        done = subprocess.run(["cmake", "--build", str(build), "--target", "registry_bench", "-j", ctx.build_jobs],
                              capture_output=True, text=True)
        if done.returncode != 0:
            last = (done.stderr or done.stdout).strip().splitlines()[-1:]
            raise BenchError("registry_bench did not build: " + " ".join(last))
    program = build / "bench" / "registry_bench"
    if not program.exists():
        raise BenchError(f"{program.relative_to(ctx.root)} is not built")
    output = ctx.work / "registry_bench.json"
    subprocess.run([str(program), "--benchmark_format=json", f"--benchmark_out={output}"], check=True,
                   capture_output=True, timeout=600)
    rows = {}
    for result in json.loads(output.read_text())["benchmarks"]:
        time_taken = result["real_time"]
        shown = f"{time_taken:,.0f}" if time_taken >= 100 else f"{time_taken:.3g}"
        rows[result["name"]] = Row(f"registry_bench {result['name']}", bridge=f"{shown} {result['time_unit']}")
    return rows


@dataclass(frozen=True)
class Group:
    """Rows measured together because they share their setting."""

    name: str
    keys: list[str]
    measure: Callable[[Context, list[str]], dict[str, Row]]


GROUPS = [
    Group("throughput", ["docs-1mb", "docs-10kb", "health"], throughput),
    Group("cpu", ["cpu"], cpu_per_request),
    Group("peak-rss", ["peak-rss"], peak_rss),
    Group("rss-held", ["rss-held"], rss_held),
    Group("connections", ["connections"], connections),
    Group("registry", ["register-time", "doc-memory", "register-rss"], registry),
    Group("url", ["url-warm", "url-cold"], url_command),
    Group("registry-bench", ["registry-bench"], registry_bench),
]
