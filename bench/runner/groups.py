"""The groups of rows, in the order they run."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import growing_doc
import memory
import registry
import serving
import fair_reads
import slow_read
import slow_readers
import stalled_bodies
import stalled_head_fields
import stalled_heads
import stalled_readers
import stranger_bodies
import status_load
import syscalls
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
    Group("syscalls", ["syscalls-10kb"], syscalls.syscalls_per_get),
    Group("peak-rss", ["peak-rss"], memory.peak_rss),
    Group("rss-held", ["rss-held"], memory.rss_held),
    Group("connections", ["connections"], serving.connections),
    Group("stalled-readers", ["stalled-rss", "stalled-close", "stalled-health"], stalled_readers.stalled_readers),
    Group("stalled-bodies", ["stalled-bodies", "bodies-released"], stalled_bodies.stalled_bodies),
    Group("stalled-heads", ["stalled-heads"], stalled_heads.stalled_heads),
    Group("stalled-head-fields", ["stalled-head-fields"], stalled_head_fields.stalled_head_fields),
    Group("stranger-bodies", ["stranger-bodies"], stranger_bodies.stranger_bodies),
    Group("slow-readers", ["slow-readers"], slow_readers.slow_readers),
    Group("slow-read", ["slow-read"], slow_read.slow_read),
    Group("fair-reads", ["mid-readers", "mid-bodies", "mid-passes"], fair_reads.fair_reads),
    Group("growing-doc", ["growing-doc"], growing_doc.growing_doc),
    Group("status-p99", ["status-p99"], status_load.status_under_load),
    Group("registry", ["register-time", "doc-memory", "register-rss"], registry.stored_documents),
    Group("url", ["url-warm", "url-cold"], url_road.url_command),
    Group("registry-bench", ["registry-bench"], registry.registry_bench),
]
