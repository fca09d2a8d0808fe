"""ixo-detect with a clock on its stages: runs the command's own main with
the given arguments, and writes to a JSON file, at exit, the process CPU
time (time.process_time: user and system, all threads) that each stage took,
summed at the end of every round, with the resident size then.

The stages are the methods below, wrapped before main starts; time goes to
the innermost stage running, so that the snapshot a detector takes counts
as snapshot and not as detector, and whatever runs outside every stage (the
stream's reading, the timestamp gate, the driver) is "other". The service
itself is not changed: without this wrapper it runs as it always does.

  python3 bench/service_stages.py OUT.json [ixo-detect arguments]
"""
from __future__ import annotations

import functools
import json
import sys
import time
from collections.abc import Callable
from typing import Any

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
OTHER = "other"


def resident_bytes(field: str = "VmRSS") -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"/proc/self/status has no {field}")


class StageClock:
    """Process CPU time per stage, charged to the innermost running one."""

    def __init__(self) -> None:
        self.seconds = dict.fromkeys([*STAGES, OTHER], 0.0)
        self.calls = dict.fromkeys(self.seconds, 0)
        self._running = [OTHER]
        self._since = time.process_time()

    def charge(self) -> None:
        now = time.process_time()
        self.seconds[self._running[-1]] += now - self._since
        self._since = now

    def enter(self, stage: str) -> None:
        self.charge()
        self._running.append(stage)
        self.calls[stage] += 1

    def leave(self) -> None:
        self.charge()
        self._running.pop()

    def timed(self, stage: str, method: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(method)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            self.enter(stage)
            try:
                return method(*args, **kwargs)
            finally:
                self.leave()
        return wrapper


def install(clock: StageClock, rounds: list[dict[str, Any]]) -> None:
    """Wraps the stages' methods; each closed round appends a record to rounds."""
    for stage, methods in STAGES.items():
        for owner, name in methods:
            if not callable(getattr(owner, name, None)):
                raise SystemExit(f"service_stages: {owner.__qualname__}.{name} is gone; update STAGES")
            setattr(owner, name, clock.timed(stage, getattr(owner, name)))
    round_closed = service.DetectionService.round_closed

    def recorded(self: service.DetectionService, closed: Any) -> None:
        round_closed(self, closed)
        clock.charge()
        rounds.append({"round": closed.number, "features": self.stats.features, "messages": clock.calls["decode"],
                       "cpu": time.process_time(), "stages": dict(clock.seconds), "rss": resident_bytes()})

    service.DetectionService.round_closed = recorded  # type: ignore[method-assign]


def run(out: str, argv: list[str]) -> int:
    clock = StageClock()
    rounds: list[dict[str, Any]] = []
    install(clock, rounds)
    status = 1
    try:
        status = main(argv)
    finally:
        clock.charge()
        with open(out, "w", encoding="utf-8") as f:
            json.dump({"status": status, "rounds": rounds, "stages": clock.seconds, "cpu": time.process_time(),
                       "peak": resident_bytes("VmHWM")}, f)
    return status


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    sys.argv[0] = "ixo-detect"
    sys.exit(run(sys.argv[1], sys.argv[2:]))
