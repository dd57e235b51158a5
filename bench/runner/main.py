"""Measures the bridge against nginx and curl and prints one table; see
bench/run, which installs the tools and prepares the network namespace."""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import signal
import socket
import sys
import tempfile
import traceback
from pathlib import Path

from context import Context, progress
from figures import FIGURES
from groups import GROUPS, Group
from processes import BenchError
from report import Row, failed_row, print_table

ROOT = Path(__file__).resolve().parents[2]


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__)
    parser.add_argument("figures", nargs="*", help="rows or groups to run (see --list); all when none is named")
    parser.add_argument("--quick", action="store_true", help="one short round instead of three")
    parser.add_argument("--no-build", action="store_true", help="measure the programs as they are built")
    parser.add_argument("--list", action="store_true", help="list the rows and groups and stop")
    parser.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args()


def list_figures() -> None:
    for group in GROUPS:
        print(f"{group.name}:")
        for key in group.keys:
            print(f"  {key:15} {FIGURES[key].title}")


def selected_groups(names: list[str]) -> list[tuple[Group, list[str]]]:
    known = {key for group in GROUPS for key in group.keys} | {group.name for group in GROUPS}
    unknown = [name for name in names if name not in known]
    if unknown:
        sys.exit(f"unknown figure {', '.join(unknown)}; bench/run --list names them")
    chosen = []
    for group in GROUPS:
        keys = [key for key in group.keys if not names or group.name in names or key in names]
        if keys:
            chosen.append((group, keys))
    return chosen


def measure(ctx: Context, group: Group, keys: list[str]) -> list[Row]:
    progress(f"{group.name}: {', '.join(keys)}")
    try:
        rows = group.measure(ctx, keys)
    except Exception as error:  # one failed group must not lose the others' figures
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        progress(f"{group.name} failed: {reason}")
        if not isinstance(error, BenchError):
            traceback.print_exc()
        return [failed_row(FIGURES[key].title, FIGURES[key].target, reason) for key in keys]
    finally:
        ctx.started.stop_all()
    return list(rows.values())


def setting_lines(in_namespace: bool, quick: bool) -> list[str]:
    load = Path("/proc/loadavg").read_text().split()[:3]
    network = (
        "a private network namespace: the bridge binds its usual port 9898"
        if in_namespace
        else "this machine's loopback (not root): each bridge serves on the port it wrote into its "
        "discovery file, and other bridges here may be met"
    )
    return [
        f"bench/run on {socket.gethostname()}: {os.cpu_count()} cores, load average {' '.join(load)}",
        f"network: {network}",
        f"rounds: {'one short round (--quick)' if quick else 'three rounds, medians'}",
    ]


def main() -> None:
    args = parse_arguments()
    if args.list:
        list_figures()
        return
    chosen = selected_groups(args.figures)
    if args.check:
        return
    # wrk and the connection storm need many descriptors; the bridge itself is
    # started with the usual session limit (see bridges.start_bridge).
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    in_namespace = os.environ.get("MARL_BENCH_IN_NETNS") == "1"
    settings = setting_lines(in_namespace, args.quick)
    work = Path(tempfile.mkdtemp(prefix="marl-bench-"))
    # nginx's workers may run as another user: they need to reach the documents.
    work.chmod(0o711)
    (work / "docs").mkdir(mode=0o755)
    (work / "home").mkdir()
    ctx = Context(
        root=ROOT,
        work=work,
        rounds=1 if args.quick else 3,
        seconds=2 if args.quick else 5,
        quick=args.quick,
        build=not args.no_build,
        build_jobs=os.environ.get("BENCH_BUILD_JOBS", str(os.cpu_count())),
    )
    rows: list[Row] = []
    try:
        for group, keys in chosen:
            rows += measure(ctx, group, keys)
    finally:
        ctx.started.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    if ctx.bridge_ports:
        settings.append(f"bridge ports: {', '.join(map(str, sorted(ctx.bridge_ports)))}")
    settings.append(f"load average at the end: {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")
    print("\n".join(settings) + "\n")
    print_table(rows)


if __name__ == "__main__":
    main()
