"""What ixo-events prints of an event document, and what it refuses: the
--since cut, the check of a document, its one-line form, and the lister that
prints documents (or the lines) and counts the ones it skipped."""
from __future__ import annotations

import datetime as dt
import json
import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TextIO

PROGRAM = "ixo-events"
_SHOWN_FEATURES = 3            # per line; the rest are counted as "+N more"
_DURATION = re.compile(r"(\d+(?:\.\d+)?)([smhd])")
_UNIT_S = {"s": 1, "m": 60, "h": 3600, "d": 86400}


class SourceError(RuntimeError):
    """The bus or the file cannot be read; its text is the one line said."""


@dataclass(frozen=True)
class Since:
    """The earliest event time asked for."""
    ms: int

    @property
    def utc(self) -> dt.datetime:
        return dt.datetime.fromtimestamp(self.ms / 1000, dt.UTC)


def parse_since(text: str, now_ms: int) -> Since:
    """ISO 8601 (a time without a zone is UTC) or a span back from now_ms:
    90s, 15m, 2h, 1d; ValueError says what it takes."""
    span = _DURATION.fullmatch(text.strip())
    if span is not None:
        return Since(now_ms - round(float(span.group(1)) * _UNIT_S[span.group(2)] * 1000))
    try:
        when = dt.datetime.fromisoformat(text.strip())
    except ValueError:
        raise ValueError(f"{text!r} is no time: give ISO 8601 (2027-01-05T04:35:28Z) or a span back from "
                         f"now (90s, 15m, 2h, 1d)") from None
    if when.tzinfo is None:
        when = when.replace(tzinfo=dt.UTC)
    return Since(round(when.timestamp() * 1000))


def _printable(text: str) -> str:
    """text with control characters escaped, so that a document cannot
    steer the terminal or split a line."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" if ord(c) < 256 else f"\\u{ord(c):04x}"
                   for c in text)


def check_event(doc: object) -> str | None:
    """Why doc is not an event document this tool reads, or None."""
    if not isinstance(doc, dict):
        return "not a JSON object"
    if doc.get("version") != 1:
        return f"version {doc.get('version')!r} is not 1"
    for name, kind in (("device", str), ("time", str), ("kind", str), ("time_ms", int), ("features", list)):
        value = doc.get(name)
        if not isinstance(value, kind) or isinstance(value, bool):
            return f"no {name} ({kind.__name__})"
    if not doc["device"]:
        return "an empty device"
    for k, feature in enumerate(doc["features"]):
        if not isinstance(feature, dict):
            return f"feature {k} is not an object"
        tags = feature.get("key_tags")
        if not isinstance(tags, dict) or not all(isinstance(v, str) for v in tags.values()):
            return f"feature {k} has no key_tags (an object of texts)"
        if not isinstance(feature.get("leaf"), str):
            return f"feature {k} has no leaf (text)"
    return None


def event_line(doc: dict[str, Any]) -> str:
    """device  time  kind  key tags and leaf of each feature, the first few."""
    features = [" ".join([*f["key_tags"].values(), f["leaf"]]) for f in doc["features"]]
    shown = ", ".join(features[:_SHOWN_FEATURES])
    if len(features) > _SHOWN_FEATURES:
        shown += f" (+{len(features) - _SHOWN_FEATURES} more)"
    return _printable("  ".join((doc["device"], doc["time"], doc["kind"], shown)).rstrip())


class Lister:
    """Prints the events it is handed, and says and counts what is none."""

    def __init__(self, out: TextIO, err: TextIO, as_json: bool) -> None:
        self.out = out
        self.err = err
        self.as_json = as_json
        self.skipped = 0

    def show(self, data: bytes, where: str, keep: Callable[[dict[str, Any]], bool] = lambda doc: True) -> None:
        try:
            text = data.decode("utf-8")
            doc = json.loads(text)
        except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as e:  # the last: nested too deep
            self.skip(where, f"not JSON ({e})")
            return
        why = check_event(doc)
        if why is not None:
            self.skip(where, why)
            return
        if not keep(doc):
            return
        if self.as_json:
            text = text.strip()
            # One document a line, as sent; one spread over lines is put on one.
            self.out.write((text if "\n" not in text else json.dumps(doc, ensure_ascii=False)) + "\n")
        else:
            self.out.write(event_line(doc) + "\n")
        self.out.flush()

    def skip(self, where: str, why: str) -> None:
        self.skipped += 1
        print(f"{PROGRAM}: {where}: skipped, {why}", file=self.err, flush=True)

    def finish(self) -> None:
        if self.skipped:
            print(f"{PROGRAM}: skipped {self.skipped} document{'s' if self.skipped != 1 else ''} that "
                  f"{'are' if self.skipped != 1 else 'is'} no event", file=self.err, flush=True)
