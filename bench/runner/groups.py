"""The groups of rows, in the order they run."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import memory
import registry
import serving
import url_road
from context import Context
from report import Row


@dataclass(frozen=True)
class Group:
    """Rows measured together because they share their setting."""

    name: str
    keys: list[str]
    measure: Callable[[Context, list[str]], dict[str, Row]]


GROUPS = [
    Group("throughput", ["docs-1mb", "docs-10kb", "health"], serving.throughput),
    Group("cpu", ["cpu"], serving.cpu_per_request),
    Group("peak-rss", ["peak-rss"], memory.peak_rss),
    Group("rss-held", ["rss-held"], memory.rss_held),
    Group("connections", ["connections"], serving.connections),
    Group("registry", ["register-time", "doc-memory", "register-rss"], registry.stored_documents),
    Group("url", ["url-warm", "url-cold"], url_road.url_command),
    Group("registry-bench", ["registry-bench"], registry.registry_bench),
]
