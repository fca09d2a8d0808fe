"""What an operator would see from the detector on a router: false alarms per
hour of device time on a quiet, anomaly-free router (ixo-gen-recording
--profile quiet-router), and on the same router with network events planted
(an interface shut down and enabled, a BFD session down and up, a traffic
shift, a process restart, a memory leak, a frozen temperature), each event's
verdict: found within two rounds on the feature that changed, or not. Both
at ixo-detect's default cadence of 30 s and at 10 s.

Each detection runs the service's own path (ixo-detect's options, engine,
driver, reference method, event grouping and publishing) in a process of
its own, with a database and trace folder of its own, up to four at once.
Recordings are cached in --cache by their parameters and a digest of the
generator's code (about 3.6 GB for the default quiet day, 1.8 GB for the
suite; an older copy of the same parameters is removed), so a second run
only detects.

  PYTHONPATH=python/src:build/pymodule IXO_LIB_DIR=build/lib python3 bench/bench_detection.py \\
      [--hours 24] [--suite-hours 12] [--interfaces 200] [--seed 1] [--cadences 30,10] [--cache DIR]

With the defaults it takes about 3 minutes to generate both recordings (the
quiet day about 2, the suite 1) and then about 5 minutes to detect, the four
runs side by side, the quiet day at 10 s the longest; --hours 2 is a quicker
look at the quiet router.
"""
from __future__ import annotations

import argparse
import hashlib
import inspect
import json
import os
import subprocess
import sys
import tempfile
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

from ixotools import generator, network_events, router_models, sensors, telemetry_wire
from ixotools.anomalies import NETWORK_KINDS, load_truth, write_truth
from ixotools.detect.score import DEFAULT_SLACK_MS, false_alarms, verdict_report, verdicts
from ixotools.generator import RecordingPlan, planted_anomalies, write_mapping, write_recording
from ixotools.recording_files import mapping_beside

WITHIN_ROUNDS = 2
PARALLEL = 4


def generator_digest() -> str:
    """Of the code a recording comes from: a cached one made by other code is not used."""
    digest = hashlib.sha256()
    for module in (generator, network_events, router_models, sensors, telemetry_wire):
        digest.update(Path(inspect.getfile(module)).read_bytes())
    return digest.hexdigest()[:12]


def recording(cache: Path, hours: float, args: argparse.Namespace, events: bool) -> tuple[Path, Path | None]:
    """The recording (and truth) for these parameters, made once."""
    stem = f"{'suite' if events else 'quiet'}-s{args.seed}-i{args.interfaces}-h{hours:g}"
    name = f"{stem}-{generator_digest()}"
    path = cache / f"{name}.tap"
    for stale in cache.glob(f"{stem}-*"):
        if not stale.name.startswith(name + "."):
            stale.unlink()
    truth = cache / f"{name}.truth.json" if events else None
    plan = RecordingPlan(ticks=round(hours * 3600 / 10), interval_s=10.0, seed=args.seed, interfaces=args.interfaces,
                         anomalies=NETWORK_KINDS if events else (), profile="quiet-router")
    if not path.exists():
        print(f"generating {path} ...", file=sys.stderr, flush=True)
        write_recording(str(path), plan)
        write_mapping(mapping_beside(str(path)), plan)
    if truth is not None and not truth.exists():
        write_truth(str(truth), str(path), plan.interval_s, planted_anomalies(plan))
    return path, truth


def detect(path: Path, cadence_s: float, out: Path) -> None:
    """One detection in its own process (the engine holds one context per process)."""
    with tempfile.TemporaryDirectory(prefix="ixo-bench-detect-") as state:
        env = {**os.environ, "QUARN_DB": f"{state}/quarn.db", "MIRTEL_DIR": f"{state}/traces"}
        done = subprocess.run([sys.executable, __file__, "--detect-one", str(path), "--cadence", str(cadence_s),
                               "--events-out", str(out)], env=env)
        if done.returncode:
            raise SystemExit(f"bench_detection: the detection of {path} at {cadence_s:g} s failed "
                             f"(status {done.returncode}; its error is above)")


def detect_one(path: str, cadence_s: float, out: str) -> None:
    """ixo-detect's own pieces on one recording; every event, in full, to out
    (the service's event list keeps only the newest thousand)."""
    from ixotools.detect.cli import parse_args
    from ixotools.detect.engine_output import EngineOutput
    from ixotools.detect.events import event_record
    from ixotools.detect.mapping_choice import choose_mapping
    from ixotools.detect.service import DetectionService, ServiceSettings
    from ixotools.detect.trace_points import Tracer
    from ixotools.features import Engine
    from ixotools.platform import load_libraries
    from ixotools.tap import read_blocks

    load_libraries()
    options = parse_args([path, "--cadence", str(cadence_s), "--quiet"])
    mapping = choose_mapping(path, None)
    with Engine(options.settings, mapping.path) as engine, Tracer() as tracer, EngineOutput(tracer) as output, \
            open(path, "rb") as stream:
        service = DetectionService(engine, ServiceSettings(rounds=options.rounds, root=options.root),
                                   options.round_detector, tracer, output)
        service.start()
        service.run(read_blocks(stream))
        service.finish()
        events = [event_record(e) for e in service.events]
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"rounds": service.stats.rounds, "features": service.stats.features, "events": events}, f)


def top_kinds(events: list[dict[str, Any]], count: int = 8) -> str:
    fired: Counter[str] = Counter()
    for e in events:
        for entry in e["change_list"]:
            kind = entry["sensor_path_message"].split(":", 1)[0]
            path = entry["sensor_path"].split(":", 1)[-1]
            fired[f"{kind} on {path}"] += 1
    return "\n".join(f"      {n:>6}  {what}" for what, n in fired.most_common(count))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hours", type=float, default=24.0, help="length of the quiet router's recording")
    parser.add_argument("--suite-hours", type=float, default=12.0, help="length of the network-event suite")
    parser.add_argument("--interfaces", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cadences", default="30,10", help="comma-separated seconds between rounds")
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "ixo-bench-detection")
    parser.add_argument("--detect-one", help=argparse.SUPPRESS)
    parser.add_argument("--cadence", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--events-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.detect_one:
        detect_one(args.detect_one, args.cadence, args.events_out)
        return
    if not (0 < args.hours <= 24 * 14 and 6 <= args.suite_hours <= 24 * 14 and 0 < args.interfaces <= 2000):
        parser.error("--hours from 0 to 336, --suite-hours from 6 to 336, --interfaces from 1 to 2000")
    try:
        cadences = [float(c) for c in args.cadences.split(",")]
    except ValueError:
        parser.error(f"--cadences takes comma-separated seconds, not {args.cadences!r}")
    if not all(1 <= c <= 3600 for c in cadences):
        parser.error("each cadence is from 1 to 3600 seconds")
    args.cache.mkdir(parents=True, exist_ok=True)
    quiet, _ = recording(args.cache, args.hours, args, events=False)
    suite, truth_path = recording(args.cache, args.suite_hours, args, events=True)
    runs = [(name, path, cadence) for cadence in cadences for name, path in (("quiet", quiet), ("suite", suite))]
    with tempfile.TemporaryDirectory(prefix="ixo-bench-events-") as folder, ThreadPoolExecutor(PARALLEL) as pool:
        outs = {run: Path(folder) / f"{run[0]}-{run[2]:g}.json" for run in runs}
        list(pool.map(lambda run: detect(run[1], run[2], outs[run]), runs))
        results = {run: json.loads(outs[run].read_text()) for run in runs}
    anomalies = load_truth(str(truth_path)) if truth_path else []
    hours = {quiet: args.hours, suite: args.suite_hours}  # the recordings' lengths, in ticks of 10 s
    for name, path, cadence in runs:
        result = results[name, path, cadence]
        events = result["events"]
        print(f"\n{name} router, {hours[path]:.1f} h of device time, {args.interfaces} interfaces, cadence "
              f"{cadence:g} s: {result['features']} features, {result['rounds']} rounds")
        false = false_alarms(events, anomalies if name == "suite" else [], DEFAULT_SLACK_MS)
        print(f"  false alarms per hour: {len(false) / hours[path]:.2f} ({len(false)} of {len(events)} events)")
        if false:
            print("    entries of the false alarms, by kind and path:")
            print(top_kinds(false))
        if name == "suite":
            found = verdicts(events, anomalies, int(cadence * 1000), WITHIN_ROUNDS)
            print("  " + verdict_report(found, WITHIN_ROUNDS).replace("\n", "\n  "))


if __name__ == "__main__":
    main()
