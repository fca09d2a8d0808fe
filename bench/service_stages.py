"""ixo-detect with a clock on its stages: runs the command's own main with
the given arguments, and writes to a JSON file, at exit, the process CPU
time (time.process_time: user and system, all threads) that each stage took,
summed at the end of every round, with the resident size then.

The stages are the methods below, wrapped before main starts; time goes to
the innermost stage running, so that the snapshot a detector takes counts
as snapshot and not as detector, Python's cyclic garbage collector counts
as "collector" (gc.callbacks) whichever stage its allocations set it off
in, and whatever runs outside every stage (the stream's reading, the
timestamp gate, the driver) is "other". The service
itself is not changed: without this wrapper it runs as it always does.

  python3 bench/service_stages.py OUT.json [ixo-detect arguments]
"""
from __future__ import annotations

import functools
import gc
import json
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from ixotools.detect import round_detectors, service
from ixotools.detect.cli import main
from ixotools.features import Engine

# stage -> the methods whose time is the stage's.
STAGES: dict[str, list[tuple[type, str]]] = {
    "decode": [(Engine, "feed")],
    "engine": [(Engine, "new_round"), (Engine, "vacuum")],
    "snapshot": [(Engine, "snapshot"), (Engine, "readings")],
    "detector": [(round_detectors.ReferenceDetector, name) for name in ("findings", "realign", "clock_was_set")],
    "publishing": [(service.DetectionService, "round_closed")],
}
COLLECTOR, OTHER = "collector", "other"


def resident_bytes(field: str = "VmRSS") -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"/proc/self/status has no {field}")


NAMES = (*STAGES, COLLECTOR, OTHER)
# A round's record: these, then the CPU seconds of each of NAMES so far.
RECORD = ("round", "features", "messages", "cpu", "rss", "peak")


class StageClock:
    """Process CPU time per stage, charged to the innermost running one, and
    a record at the end of each round.

    Nothing it keeps is a new Python object per round: the sums and the
    records are numpy arrays, grown by doubling. A small object that lives
    on, made after a round's transients, would keep a whole arena of the
    Python allocator from being returned (27 MiB more at the peak of a
    100,000-feature run when each round's record was a dict)."""

    def __init__(self) -> None:
        self.seconds = np.zeros(len(NAMES))
        self.calls = np.zeros(len(NAMES), np.int64)
        self.records = np.zeros((64, len(RECORD) + len(NAMES)))
        self.closed = 0
        self._running = [len(NAMES) - 1]
        self._since = time.process_time()

    def charge(self) -> None:
        now = time.process_time()
        self.seconds[self._running[-1]] += now - self._since
        self._since = now

    def enter(self, stage: int) -> None:
        self.charge()
        self._running.append(stage)
        self.calls[stage] += 1

    def leave(self) -> None:
        self.charge()
        self._running.pop()

    def timed(self, stage: int, method: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(method)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            self.enter(stage)
            try:
                return method(*args, **kwargs)
            finally:
                self.leave()
        return wrapper

    def collecting(self, phase: str, info: dict[str, int]) -> None:
        """A gc callback: the collection's time is the collector's."""
        if phase == "start":
            self.enter(NAMES.index(COLLECTOR))
        else:
            self.leave()

    def record(self, number: int, features: int) -> None:
        self.charge()
        if self.closed == len(self.records):
            self.records = np.concatenate([self.records, np.zeros_like(self.records)])
        row = self.records[self.closed]
        row[:len(RECORD)] = (number, features, self.calls[0], time.process_time(), resident_bytes(),
                             resident_bytes("VmHWM"))
        row[len(RECORD):] = self.seconds
        self.closed += 1

    def rounds(self) -> list[dict[str, Any]]:
        out = []
        for row in self.records[:self.closed]:
            record: dict[str, Any] = {name: int(value) for name, value in zip(RECORD, row, strict=False)}
            record["cpu"] = float(row[RECORD.index("cpu")])
            record["stages"] = dict(zip(NAMES, map(float, row[len(RECORD):]), strict=True))
            out.append(record)
        return out


def install(clock: StageClock) -> None:
    """Wraps the stages' methods; each closed round makes a record."""
    for stage, (name, methods) in enumerate(STAGES.items()):
        for owner, method in methods:
            if not callable(getattr(owner, method, None)):
                raise SystemExit(f"service_stages: {owner.__qualname__}.{method} is gone; update STAGES ({name})")
            setattr(owner, method, clock.timed(stage, getattr(owner, method)))
    gc.callbacks.append(clock.collecting)
    round_closed = service.DetectionService.round_closed

    def recorded(self: service.DetectionService, closed: Any) -> None:
        round_closed(self, closed)
        clock.record(closed.number, self.stats.features)

    service.DetectionService.round_closed = recorded  # type: ignore[method-assign]


def run(out: str, argv: list[str]) -> int:
    clock = StageClock()
    install(clock)
    status = 1
    try:
        status = main(argv)
    finally:
        clock.charge()
        with open(out, "w", encoding="utf-8") as f:
            json.dump({"status": status, "rounds": clock.rounds(),
                       "stages": dict(zip(NAMES, map(float, clock.seconds), strict=True)),
                       "cpu": time.process_time(), "peak": resident_bytes("VmHWM")}, f)
    return status


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    sys.argv[0] = "ixo-detect"
    sys.exit(run(sys.argv[1], sys.argv[2:]))
