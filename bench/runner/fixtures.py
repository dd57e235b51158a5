"""The documents and the registry store that the figures are measured on."""

from __future__ import annotations

import base64
import hashlib
import json
import random
import secrets
from pathlib import Path

KIB = 1024
MIB = 1024 * KIB

WORDS = (
    "the bridge note draft meeting agenda follow-up decision owner review release plan "
    "budget quarter design sketch idea question answer link page chapter summary detail "
    "project status risk next step reading list paper quote source reference todo done"
).split()


def note_lines(count: int, seed: int = 7) -> list[str]:
    """Lines of an ordinary Markdown note: headings, paragraphs with quoted
    words, list items, code spans and blank lines, so that the JSON text of a
    document escapes newlines and quotation marks as a real note's does."""
    rng = random.Random(seed)

    def sentence(words: int) -> str:
        text = " ".join(rng.choice(WORDS) for _ in range(words))
        return text[0].upper() + text[1:] + "."

    lines = []
    for i in range(count):
        kind = i % 12
        if kind == 0:
            lines.append(f"## {sentence(4)[:-1]} {i}")
        elif kind in (1, 6, 11):
            lines.append("")
        elif kind in (2, 3, 7):
            lines.append(f'{sentence(14)} She said "{rng.choice(WORDS)} {rng.choice(WORDS)}" and moved on.')
        elif kind in (4, 5, 8):
            lines.append(f"- [{' x'[i % 2]}] {sentence(7)} See `{rng.choice(WORDS)}_{i % 97}`.")
        else:
            lines.append(f"> {sentence(10)} \\ {rng.choice(WORDS)}/{rng.choice(WORDS)}")
    return lines


def write_note(path: Path, size: int) -> Path:
    """A Markdown note of exactly `size` bytes made of whole lines."""
    block = ("\n".join(note_lines(2000)) + "\n").encode()
    data = (block * (size // len(block) + 1))[:size]
    if size:
        data = data[:-1] + b"\n"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def distinct_tokens(count: int) -> list[str]:
    """Document tokens: distinct 16-character base64url texts."""
    tokens = [
        base64.urlsafe_b64encode(hashlib.sha256(f"token-{i}".encode()).digest()[:12]).decode() for i in range(count)
    ]
    if len(set(tokens)) != count:
        raise RuntimeError("token collision")
    return tokens


def write_store(path: Path, documents: int) -> int:
    """A registry store of `documents` entries in the bridge's own layout,
    each entry about the size a real one has on disk; returns its size."""
    entries = []
    for i, token in enumerate(distinct_tokens(documents)):
        folder = f"Notes/p{i // 250:03d}"
        name = f"note{i:05d}.md"
        entries.append(
            {
                "token": token,
                "path": f"/home/ann/{folder}/{name}",
                "assetRoot": f"/home/ann/{folder}",
                "kind": "markdown",
                "displayName": name,
                "displayPath": f"~/{folder}/{name}",
                "lastUsedUnixMs": 1_700_000_000_000 + i * 1_000,
            }
        )
    store = {"version": 1, "tokenSecret": secrets.token_hex(32), "entries": entries}
    text = json.dumps(store, indent=2)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return len(text.encode())
