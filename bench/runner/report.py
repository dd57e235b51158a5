"""The rows of the result table and how they are printed."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

DASH = "—"


@dataclass
class Row:
    figure: str
    bridge: str = DASH
    peer: str = DASH
    ratio: str = DASH
    target: str = DASH
    # None for an informational row, which has no target to meet.
    met: Optional[bool] = None


def failed_row(figure: str, target: str, reason: str) -> Row:
    """A row whose measurement could not be made counts as a target missed."""
    shown = reason if len(reason) <= 100 else reason[:99] + "…"
    return Row(figure, bridge=f"failed: {shown}", target=target, met=False if target != DASH else None)


def count(value: float) -> str:
    return f"{value:,.0f}"


def mib(value_bytes: float) -> str:
    return f"{value_bytes / 2**20:,.0f} MiB" if value_bytes >= 10 * 2**20 else f"{value_bytes / 2**20:,.1f} MiB"


def millis(seconds: float) -> str:
    ms = seconds * 1000
    return f"{ms:,.0f} ms" if ms >= 100 else f"{ms:.2f} ms" if ms < 10 else f"{ms:.1f} ms"


def stopped_at(rss: float) -> str:
    """Why a measurement ended early: the process outgrew what the run
    allows it (see procstat.MemoryCap)."""
    return f"stopped at {mib(rss)}: half the memory available"


def ratio(value: float) -> str:
    return f"{value:.2f}"


def print_table(rows: list[Row]) -> None:
    header = ("figure", "bridge", "peer", "ratio", "target", "met")
    cells = [header] + [
        (r.figure, r.bridge, r.peer, r.ratio, r.target, DASH if r.met is None else "yes" if r.met else "no")
        for r in rows
    ]
    widths = [max(len(line[i]) for line in cells) for i in range(len(header))]

    def line(values) -> str:
        return "| " + " | ".join(v.ljust(w) for v, w in zip(values, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for values in cells[1:]:
        print(line(values))
    scored = [r for r in rows if r.met is not None]
    print(f"{sum(1 for r in scored if r.met)} of {len(scored)} targets met")
