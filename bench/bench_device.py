"""The whole detection service on a large router: what ixo-detect costs per
feature per round at 10,000, 100,000 and 1,000,000 features, in CPU and in
memory, and what it costs idle.

For each size, a recording of interface rows (device_stream.py: 27 leaves a
row, one encoding path, one sample per cadence, rounds + 3 samples so that
every size closes the rounds asked for whenever its clock starts) is
written to a temporary folder, and `ixo-detect --clock telemetry --quiet`
reads it in a process of its own, with a database and trace folder of its
own, through service_stages.py, which clocks the service's stages. Sizes run
one after another, so that they do not share the machine with each other.

Per size it reports, from that one process:
- CPU per round in steady state (from the end of round --warmup to the end
  of round --rounds; features are all created before the first round) and
  per feature, the share of a core at the cadence, and that CPU split into
  decode, engine (new round, vacuum), snapshot, detector, publishing,
  collector (Python's cyclic garbage collector, whichever stage set it off)
  and other (the stream's reading, the gate and the driver);
- the system time's share of the whole process (user and system from its
  resource usage);
- feature creation: the decode CPU of the first sample, less what its
  messages cost in steady state, per leaf created;
- the resident size between rounds (the largest VmRSS at the end of a
  steady round) and at peak (the process's maximum resident size), each
  also per feature, and their growth per feature from one size to the next.
Then the idle process: ixo-detect listening with no input, its VmRSS.

  PYTHONPATH=python/src:build/pymodule IXO_LIB_DIR=build/lib python3 bench/bench_device.py \\
      [--features 10000,100000,1000000] [--rounds 59] [--warmup 3] [--cadence 30] [--seed 1] \\
      [--configure KEY=VALUE ...] [--json FILE]

--configure settings go to ixo-detect's --configure; by default none, so
that the service's own store limits are what is measured. Code from before
the service chose them needs --configure max_features_per_path=1000000: one
path of a million features is above the engine's default limit per path
(100,000), where a vacuum would switch the path off.
"""
from __future__ import annotations

import argparse
import itertools
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

from device_stream import StreamPlan, rows_for, write_stream
from ixotools.settings import parse_setting

HERE = Path(__file__).resolve().parent
STAGES = ("decode", "engine", "snapshot", "detector", "publishing", "collector", "other")
ENTRY = "import sys; sys.argv[0] = 'ixo-detect'; from ixotools.detect.cli import main; sys.exit(main())"
IDLE_TIMEOUT_S = 60.0
# The clock starts once three messages agree on the time: with one message a
# sample, at the third sample.
CLOCK_START_SAMPLES = 3
MIB = 1024 * 1024


@dataclass
class Figures:
    features: int
    rounds: int            # steady rounds measured
    messages_per_sample: int
    recording_bytes: int
    generate_s: float
    cpu_per_round_s: float
    stage_per_round_s: dict[str, float]
    process_cpu_s: float   # user and system of the whole run: start, creation, every round, the end
    system_share: float    # of process_cpu_s
    creation_ns_per_leaf: float
    resident_between: int  # bytes
    resident_peak: int

    @property
    def per_feature_us(self) -> float:
        return self.cpu_per_round_s / self.features * 1e6


def service_env(state: str) -> dict[str, str]:
    return {**os.environ, "QUARN_DB": f"{state}/quarn.db", "MIRTEL_DIR": f"{state}/traces"}


def measure(plan: StreamPlan, recording: Path, args: argparse.Namespace, folder: Path) -> dict[str, Any]:
    """Runs the service over the recording; its stage records, with the
    process's own resource usage."""
    out = folder / "stages.json"
    command = [sys.executable, str(HERE / "service_stages.py"), str(out), str(recording), "--clock", "telemetry",
               "--quiet", "--cadence", f"{args.cadence:g}",
               *(f"--configure={key}={value}" for key, value in args.configure)]
    with open(folder / "stdout", "w+b") as stdout, open(folder / "stderr", "w+b") as stderr:
        process = subprocess.Popen(command, stdout=stdout, stderr=stderr, env=service_env(str(folder)))
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        stdout.seek(0)
        stderr.seek(0)
        said = stdout.read().decode(errors="replace") + stderr.read().decode(errors="replace")
    if process.returncode or not out.exists():
        raise SystemExit(f"bench_device: ixo-detect on {plan.features} features failed (status "
                         f"{process.returncode}):\n{said}")
    found = re.search(r"(\d+) features", said)
    if found is None or int(found.group(1)) != plan.features:
        raise SystemExit(f"bench_device: ixo-detect ended with {found.group(1) if found else 'no'} features of "
                         f"{plan.features} (a limit reached? see --configure):\n{said}")
    result: dict[str, Any] = json.loads(out.read_text())
    result["user_s"], result["system_s"] = usage.ru_utime, usage.ru_stime
    result["max_rss"] = usage.ru_maxrss * 1024
    return result


def figures(plan: StreamPlan, run: dict[str, Any], args: argparse.Namespace, size: int,
            generate_s: float) -> Figures:
    rounds = run["rounds"]
    if len(rounds) < args.rounds:
        raise SystemExit(f"bench_device: {len(rounds)} rounds closed of the {args.rounds} asked for")
    first, start, end = rounds[0], rounds[args.warmup - 1], rounds[args.rounds - 1]
    steady = rounds[args.warmup:args.rounds]
    if any(r["features"] != plan.features for r in steady):
        raise SystemExit(f"bench_device: the features changed in steady state: "
                         f"{sorted({r['features'] for r in steady})}, not {plan.features}")
    n = end["round"] - start["round"]
    stage = {s: (end["stages"][s] - start["stages"][s]) / n for s in STAGES}
    decode_per_message = (end["stages"]["decode"] - start["stages"]["decode"]) / (end["messages"] - start["messages"])
    # Before the first round closes, the first message of the next sample may have been decoded too.
    creation_s = first["stages"]["decode"] - (first["messages"] - plan.messages_per_sample) * decode_per_message
    return Figures(features=plan.features, rounds=n, messages_per_sample=plan.messages_per_sample,
                   recording_bytes=size, generate_s=generate_s,
                   cpu_per_round_s=(end["cpu"] - start["cpu"]) / n, stage_per_round_s=stage,
                   process_cpu_s=run["user_s"] + run["system_s"],
                   system_share=run["system_s"] / (run["user_s"] + run["system_s"]),
                   creation_ns_per_leaf=creation_s / plan.features * 1e9,
                   resident_between=max(r["rss"] for r in steady),
                   # The kernel's count at exit and the process's own reads may
                   # differ by its per-thread batching: the larger is the peak.
                   resident_peak=max(run["max_rss"], *(r["peak"] for r in rounds)))


def idle_resident() -> int:
    """VmRSS of ixo-detect listening on the loopback with nothing arriving."""
    with tempfile.TemporaryDirectory(prefix="ixo-bench-idle-") as state:
        process = subprocess.Popen([sys.executable, "-c", ENTRY, "--listen", "tcp://127.0.0.1:0", "--quiet"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=service_env(state),
                                   text=True)
        try:
            deadline = time.monotonic() + IDLE_TIMEOUT_S
            assert process.stderr is not None
            for line in process.stderr:
                if "listening on" in line:
                    break
                if time.monotonic() > deadline:
                    raise SystemExit("bench_device: ixo-detect did not say it was listening")
            else:
                raise SystemExit(f"bench_device: the idle ixo-detect ended (status {process.wait()}) before it "
                                 "was listening")
            time.sleep(1.0)  # let it settle into waiting
            with open(f"/proc/{process.pid}/status", encoding="ascii") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))
        finally:
            process.terminate()
            process.wait(timeout=IDLE_TIMEOUT_S)


def table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def amount(n: float) -> str:
    """Three significant digits, thousands separated."""
    digits = max(0, 2 - int(f"{abs(n):e}".split("e")[1])) if n else 0
    return f"{n:,.{digits}f}"


def report(results: list[Figures], idle: int, cadence_s: float) -> str:
    main = table(["features", "CPU per round", "per feature per round", f"share of a core at {cadence_s:g} s",
                  "resident between rounds", "per feature", "peak resident", "per feature"],
                 [[f"{f.features:,}", f"{amount(f.cpu_per_round_s)} s", f"{amount(f.per_feature_us)} µs",
                   f"{amount(100 * f.cpu_per_round_s / cadence_s)} %", f"{amount(f.resident_between / MIB)} MiB",
                   f"{amount(f.resident_between / f.features)} B", f"{amount(f.resident_peak / MIB)} MiB",
                   f"{amount(f.resident_peak / f.features)} B"] for f in results])
    split = table(["features", *(f"{s} µs" for s in STAGES), "system share", "creation per leaf"],
                  [[f"{f.features:,}", *(amount(f.stage_per_round_s[s] / f.features * 1e6) for s in STAGES),
                    f"{amount(100 * f.system_share)} %", f"{amount(f.creation_ns_per_leaf)} ns"] for f in results])
    parts = ["CPU and memory in steady state, one process per size:", main, "",
             "CPU per feature per round by stage; the system time's share of the whole process; feature creation:",
             split]
    if len(results) > 1:
        growth = table(["from", "to", "between rounds per feature", "peak per feature", "creation per leaf"],
                       [[f"{a.features:,}", f"{b.features:,}",
                         f"{amount((b.resident_between - a.resident_between) / (b.features - a.features))} B",
                         f"{amount((b.resident_peak - a.resident_peak) / (b.features - a.features))} B",
                         f"{amount(b.creation_ns_per_leaf / a.creation_ns_per_leaf)}x"]
                        for a, b in itertools.pairwise(results)])
        parts += ["", "Growth per feature from one size to the next:", growth]
    parts += ["", f"idle process (listening, no input): {amount(idle / MIB)} MiB resident"]
    return "\n".join(parts)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--features", default="10000,100000,1000000", help="comma-separated sizes")
    parser.add_argument("--rounds", type=int, default=59, help="rounds per size (default 59)")
    parser.add_argument("--warmup", type=int, default=3, help="first rounds left out of steady state (default 3)")
    parser.add_argument("--cadence", type=float, default=30.0, help="seconds between samples and rounds")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--configure", type=parse_setting, action="append", metavar="KEY=VALUE",
                        default=[], help="ixo-detect engine setting, repeatable (default none)")
    parser.add_argument("--json", type=Path, metavar="FILE", help="also write the figures as JSON")
    args = parser.parse_args()
    try:
        sizes = sorted({int(n) for n in args.features.split(",")})
    except ValueError:
        parser.error(f"--features takes comma-separated counts, not {args.features!r}")
    if not all(27 <= n <= 10_000_000 for n in sizes):
        parser.error("each size is from 27 to 10,000,000 features")
    if not 1 <= args.warmup < args.rounds <= 10_000:
        parser.error("--warmup is at least 1 and below --rounds, which is at most 10,000")
    if not 1 <= args.cadence <= 3600:
        parser.error("--cadence is from 1 to 3600 seconds")
    idle = idle_resident()
    results = []
    for features in sizes:
        plan = StreamPlan(rows=rows_for(features), samples=args.rounds + CLOCK_START_SAMPLES, cadence_s=args.cadence,
                          seed=args.seed)
        with tempfile.TemporaryDirectory(prefix="ixo-bench-device-") as folder:
            recording = Path(folder) / "device.tap"
            started = time.monotonic()
            size = write_stream(str(recording), plan)
            generate_s = time.monotonic() - started
            print(f"{plan.features:,} features: {plan.rows:,} rows, {plan.samples} samples of "
                  f"{plan.messages_per_sample} messages, {size / MIB:,.0f} MiB written in {generate_s:.1f} s; "
                  "detecting ...", file=sys.stderr, flush=True)
            run = measure(plan, recording, args, Path(folder))
        results.append(figures(plan, run, args, size, generate_s))
        steady = results[-1]
        print(f"  {steady.per_feature_us:.3f} µs per feature per round, {steady.resident_between / MIB:,.0f} MiB "
              f"between rounds, {steady.resident_peak / MIB:,.0f} MiB at peak", file=sys.stderr)
    print(report(results, idle, args.cadence))
    if args.json:
        args.json.write_text(json.dumps({"idle": idle, "sizes": [asdict(f) for f in results]}, indent=1))


if __name__ == "__main__":
    main()
