"""Which leaf-to-key mapping a run uses: the one given, else on a recording
the one the generator wrote beside it; and the line that says so, since
features are named differently with and without one."""
from __future__ import annotations

import os
from dataclasses import dataclass

from ..recording_files import mapping_beside


@dataclass(frozen=True)
class MappingChoice:
    path: str | None
    reason: str  # why this one, for the log line

    def describe(self) -> str:
        return f"leaf-to-key mapping {self.path} ({self.reason})" if self.path else \
            f"no leaf-to-key mapping ({self.reason})"


def choose_mapping(source: str, given: str | None) -> MappingChoice:
    """given when set; else the mapping beside the recording source when
    that file exists; else none. A stream on standard input ("-") has no
    file beside it."""
    if given is not None:
        return MappingChoice(given, "--mapping")
    if source == "-":
        return MappingChoice(None, "none given, and a stream on standard input has none beside it")
    beside = mapping_beside(source)
    if os.path.isfile(beside):
        return MappingChoice(beside, "beside the recording")
    return MappingChoice(None, f"none given, and no {os.path.basename(beside)} beside the recording")
