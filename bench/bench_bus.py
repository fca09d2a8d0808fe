"""The cost of publishing events to a message bus: ixo-detect over one
recording with --bus to a local NATS server (JetStream on, on the loopback)
against the same run with no bus, the two arms taking turns. Each arm is a
whole process with a database and trace folder of its own; its time is the
process's CPU time (user and system, of itself and the threads it runs,
the bus client's among them) and its wall time from start to exit. The rate
is messages per second of CPU; the ratio is the bus arm's rate over the
plain arm's, from the best pass of each. The cost per event and per round is
the bus arm's extra CPU over the events and rounds of the run. One run.

  PYTHONPATH=python/src:build/pymodule IXO_LIB_DIR=build/lib python3 bench/bench_bus.py RECORDING \\
      [--mapping FILE] [--passes 3] [--json FILE]"""
from __future__ import annotations

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from ixotools.bus.local_server import LocalServer

REQUIRED = 0.95
_SUMMARY = re.compile(r"(\d+) messages .*?, (\d+) rounds, \d+ features, (\d+) events")


def run_arm(recording: Path, mapping: Path | None, bus: str | None, folder: Path) -> dict[str, float]:
    folder.mkdir(parents=True)
    (folder / "traces").mkdir()
    env = dict(os.environ, QUARN_DB=str(folder / "quarn.db"), MIRTEL_DIR=str(folder / "traces"))
    command = [sys.executable, "-m", "ixotools.detect.cli", str(recording), "--clock", "telemetry", "--quiet"]
    if mapping is not None:
        command += ["--mapping", str(mapping)]
    if bus is not None:
        command += ["--bus", bus]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=3600, check=True)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    found = _SUMMARY.search(done.stdout)
    if found is None:
        raise RuntimeError(f"no summary from ixo-detect: {done.stdout!r} {done.stderr[-2000:]!r}")
    messages, rounds, events = map(int, found.groups())
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"cpu_s": cpu, "wall_s": wall, "messages": messages, "rounds": rounds, "events": events}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("recording", type=Path)
    parser.add_argument("--mapping", type=Path)
    parser.add_argument("--passes", type=int, default=3)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="ixo-bench-bus-") as tmp:
        root = Path(tmp)
        with LocalServer(root / "server") as server:
            arms: dict[str, list[dict[str, float]]] = {"no bus": [], "bus": []}
            for k in range(args.passes):
                arms["no bus"].append(run_arm(args.recording, args.mapping, None, root / f"plain-{k}"))
                arms["bus"].append(run_arm(args.recording, args.mapping, server.url, root / f"bus-{k}"))
    best = {name: min(runs, key=lambda r: r["cpu_s"]) for name, runs in arms.items()}
    plain, bus = best["no bus"], best["bus"]
    if plain["events"] != bus["events"]:
        raise RuntimeError(f"the arms found different events: {plain['events']} and {bus['events']}")
    ratio = (bus["messages"] / bus["cpu_s"]) / (plain["messages"] / plain["cpu_s"])
    extra = bus["cpu_s"] - plain["cpu_s"]
    for name, r in best.items():
        print(f"{name:7s} {r['messages']:.0f} messages, {r['rounds']:.0f} rounds, {r['events']:.0f} events: "
              f"{r['cpu_s']:.2f} s CPU, {r['wall_s']:.2f} s wall, {r['messages'] / r['cpu_s']:.0f} messages per "
              f"CPU second (best of {args.passes})")
    print(f"rate with the bus / without: {ratio:.3f} (required >= {REQUIRED}); the bus arm's extra CPU "
          f"{extra * 1000:.0f} ms (its start-up, a status per round and the events), spread over the rounds "
          f"{extra / max(bus['rounds'], 1) * 1e3:.3f} ms each, over the events "
          f"{extra / max(bus['events'], 1) * 1e3:.1f} ms each")
    if args.json is not None:
        args.json.write_text(json.dumps({"arms": arms, "ratio": ratio}, indent=1) + "\n")


if __name__ == "__main__":
    main()
