"""The figures of the table, by key: what each row measures and its target."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

from context import progress
from processes import BenchError
from report import DASH, Row, failed_row


@dataclass(frozen=True)
class Figure:
    title: str
    target: str = DASH


FIGURES: dict[str, Figure] = {
    "docs-1mb": Figure("GET /api/docs/{token}, 1 MB Markdown, vs nginx static same file", "≥ 0.5"),
    "docs-10kb": Figure("GET /api/docs/{token}, 10 KB Markdown, vs nginx static same file", "≥ 0.6"),
    "health": Figure("GET /health vs nginx return 200", "≥ 0.7"),
    "cpu": Figure("CPU per request, /health, one connection", "≤ 2"),
    "syscalls-10kb": Figure("system calls per GET of a 10 KB document, one kept-alive connection (strace -c)",
                            "≤ 10"),
    "peak-rss": Figure("peak RSS while one 50 MB document is read", "≤ 2.5 × file"),
    "rss-held": Figure("RSS 10 s after 20 parallel reads of a 54 MB document", "≤ 50 MiB"),
    "connections": Figure("2,000 connections opened at once", "< 1 s, all served"),
    "stalled-rss": Figure("peak RSS, 120 stalled readers of a 50 MB document", "≤ 700 MiB"),
    "stalled-close": Figure("120 stalled readers closed after their last progress", "≤ 45 s, all closed"),
    "stalled-health": Figure("GET /health while 120 readers stall", "≤ 1 s"),
    "stalled-bodies": Figure("peak RSS, 400 PUT bodies of 2 MB stalled at the last byte", "≤ 700 MiB"),
    "bodies-released": Figure("RSS 10 s after 400 PUT bodies of 2 MB stalled at the last byte are closed",
                              "≤ 50 MiB over the RSS before them"),
    "stalled-heads": Figure("GET of a 10 KB document while 140 PUT heads announce 2 MiB bodies and send nothing",
                            "≤ 1 s; ≤ 700 MiB peak"),
    "stalled-head-fields": Figure("GET of a 10 KB document while 10,000 connections each send 124 KB of head "
                                  "fields and never end the head", "≤ 1 s; ≤ 320 MiB peak"),
    "stranger-bodies": Figure("GET of a 6-byte document while 420 registrations without a secret (120 announce 2 MiB, "
                              "300 128 KiB) hold their last byte", "≤ 1 s; ≤ 256 MiB growth"),
    "slow-readers": Figure("GET of a 6-byte document while 1,150 readers take a 17 MB document 64 KiB every 5 s",
                           "≤ 1 s; ≤ 700 MiB peak"),
    "slow-read": Figure("first byte of a fresh 3 MB read while 2,000 clients with 512-1,024 B windows take a "
                        "20 MB document 32 B every 5 s", "≤ 1 s"),
    "mid-readers": Figure("first byte of a fresh 6-byte or 200 KB read while 2,000 readers with 2 KiB windows take a "
                          "65,000-byte document 1,400 B/s", "≤ 1 s"),
    "mid-bodies": Figure("first byte of a fresh 200 KB read while 160 saves of 2 MiB hold their last byte", "≤ 1 s"),
    "mid-passes": Figure("first byte of a fresh 200 KB read while 2,000 readers ask at once for a 50 MB document "
                         "just modified", "≤ 1 s"),
    "growing-doc": Figure("GET of a 1,000,000-byte document that grows while it is read", "≤ 10 s; ≤ 100 MiB peak"),
    "status-p99": Figure("GET /api/docs/{token}/status p99, 24 clients reading 100 MiB documents", "≤ 150 ms"),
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
