"""The registry: the bridge with 100,000 stored documents, and the registry
micro-benchmark."""

from __future__ import annotations

import json
import statistics
import subprocess
import time

import fixtures
from context import Context, progress
from figures import row
from fixtures import KIB
from processes import BenchError
from report import DASH, Row, count, failed_row, millis, mib, ratio


def stored_documents(ctx: Context, keys: list[str]) -> dict[str, Row]:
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
        if result.get("error_occurred"):
            rows[result["name"]] = failed_row(f"registry_bench {result['name']}", DASH, result.get("error_message", ""))
            continue
        time_taken = result["real_time"]
        shown = f"{time_taken:,.0f}" if time_taken >= 100 else f"{time_taken:.3g}"
        rows[result["name"]] = Row(f"registry_bench {result['name']}", bridge=f"{shown} {result['time_unit']}")
    return rows
