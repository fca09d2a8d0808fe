"""Messages per second into the engine through the live intake, over TCP and
gRPC on the loopback, against reading the same recording from its file; and
the resident size of the process while many senders flood it.

Whole service (the fair comparison, same detection work in every arm):
ixo-detect reading the recording from its file, against ixo-detect --listen
--clock telemetry fed by ixo-send over TCP and over gRPC. Each arm is timed
from the service's first log line (start-up before it is left out) to its
exit; the network arms include the sender's start-up and the stop by
SIGTERM, so they are if anything unfavoured.

Intake alone:
The workload is a synthetic recording (ixo-gen-recording). Every arm does
what the service does with each message before detection: its header read
once (the file arm reads it; the intake reads it on admission and hands it
along) and pyixo.process_gpbkv_data on one consumer thread, in steady state
(every feature exists before timing). The file arm reads the recorded stream;
the network arms run the intake in this process and ixo-send in another, and
are timed from the first message consumed to the last, so the sender's
start-up is not counted. The arms take turns, one pass each per
round; each figure is the best pass of its arm. All ratios come from this one
run.

Flood: SENDERS copies of ixo-send per transport at once, as fast as they can,
into a bounded queue; the resident size is sampled throughout and reported
against the size before the flood.

Run: PYTHONPATH=build/pymodule IXO_LIB_DIR=build/lib python3 bench/bench_intake.py [--ticks N] [--rounds R]
[--check]
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pyixo

from ixotools.detect.service_stats import process_memory
from ixotools.intake.intake import Intake, IntakeSettings
from ixotools.intake.listen_address import parse_listen_address
from ixotools.tap import read_blocks
from ixotools.telemetry_header import Header, read_header

REQUIRED = {"tcp": 0.8, "grpc": 0.5}
AIM = {"tcp": 0.95, "grpc": 0.8}
FLOOD_SENDERS = 8


def tool(name: str) -> list[str]:
    module = {"ixo-send": "ixotools.intake.sender", "ixo-gen-recording": "ixotools.generator",
              "ixo-detect": "ixotools.detect.cli"}[name]
    return [sys.executable, "-c", f"import sys; from {module} import main; sys.exit(main())"]


def file_pass(path: Path) -> float:
    started = time.perf_counter()
    count = 0
    with open(path, "rb") as f:
        for block in read_blocks(f):
            read_header(block.payload)
            pyixo.process_gpbkv_data(block.payload)
            count += 1
    return count / (time.perf_counter() - started)


class Timed:
    """The consumer: feeds the engine and notes when the first and the
    expected last message arrived."""

    def __init__(self, expected: int) -> None:
        self.expected = expected
        self.count = 0
        self.first = self.last = 0.0

    def __call__(self, payload: bytes, header: Header) -> None:
        pyixo.process_gpbkv_data(payload)
        self.count += 1
        if self.count == 1:
            self.first = time.perf_counter()
        if self.count == self.expected:
            self.last = time.perf_counter()

    def rate(self) -> float:
        return (self.expected - 1) / (self.last - self.first)


def network_pass(path: Path, scheme: str, messages: int, senders: int = 1,
                 sample_memory: list[int] | None = None) -> float:
    intake = Intake(IntakeSettings((parse_listen_address(f"{scheme}://127.0.0.1:0"),)))
    intake.start()
    consumer = Timed(messages * senders)
    procs = [subprocess.Popen([*tool("ixo-send"), str(path), intake.urls[0]], stdout=subprocess.DEVNULL)
             for _ in range(senders)]
    deadline = time.monotonic() + 600

    def should_stop() -> bool:
        if sample_memory is not None:
            sample_memory.append(process_memory()[0])
        return consumer.count >= consumer.expected or time.monotonic() > deadline

    intake.serve(consumer, should_stop)
    for p in procs:
        if p.wait(60) != 0:
            raise SystemExit(f"ixo-send failed over {scheme}")
    if consumer.count != consumer.expected:
        raise SystemExit(f"{scheme}: {consumer.count} of {consumer.expected} messages arrived")
    return consumer.rate()


def service_pass(path: Path, scheme: str | None, folder: Path) -> float:
    """Messages per second of one ixo-detect run over the recording, read
    from its file (scheme None) or sent to it over scheme."""
    run = folder / (scheme or "file")
    run.mkdir(exist_ok=True)
    env = dict(os.environ, QUARN_DB=str(run / "quarn.db"), MIRTEL_DIR=str(run / "traces"))
    source = [str(path)] if scheme is None else ["--listen", f"{scheme}://127.0.0.1:0", "--clock", "telemetry"]
    # At debug the first log line (the mapping in use) comes in every arm.
    proc = subprocess.Popen([*tool("ixo-detect"), *source, "--log-level", "debug"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    assert proc.stderr is not None and proc.stdout is not None
    proc.stderr.readline()  # the first log line: the service has started
    started = time.perf_counter()
    if scheme is not None:
        url = ""
        while "listening on " not in url:
            url = proc.stderr.readline()
            if not url:
                raise SystemExit(f"ixo-detect did not listen on {scheme}")
        subprocess.run([*tool("ixo-send"), str(path), url.split("listening on ")[1].strip()], check=True,
                       stdout=subprocess.DEVNULL, timeout=600)
        line = "-"
        while line and "all it sent is queued" not in line:
            line = proc.stderr.readline()
        proc.send_signal(signal.SIGTERM)
    threading.Thread(target=proc.stderr.read, daemon=True).start()
    summary = proc.stdout.read().rsplit("\n", 2)[-2]  # events, then the summary line
    if proc.wait(600) != 0:
        raise SystemExit(f"ixo-detect failed ({scheme or 'file'})")
    elapsed = time.perf_counter() - started
    return int(summary.split("ixo-detect: ")[1].split()[0]) / elapsed


def whole_service(path: Path, rounds: int) -> dict[str, float]:
    best = {"file": 0.0, "tcp": 0.0, "grpc": 0.0}
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(rounds):
            for arm in best:
                best[arm] = max(best[arm], service_pass(path, None if arm == "file" else arm, Path(folder)))
    return best


def report(title: str, best: dict[str, float]) -> int:
    status = 0
    print(title)
    print(f"  file  {best['file']:>9,.0f} messages/s")
    for scheme in ("tcp", "grpc"):
        ratio = best[scheme] / best["file"]
        verdict = "ok" if ratio >= REQUIRED[scheme] else "BELOW REQUIRED"
        print(f"  {scheme:<5} {best[scheme]:>9,.0f} messages/s  {ratio:.2f} of the file rate "
              f"(required {REQUIRED[scheme]}, aim {AIM[scheme]}): {verdict}")
        status |= ratio < REQUIRED[scheme]
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ticks", type=int, default=240)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--check", action="store_true", help="exit 1 below the required ratios")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "bench.tap"
        subprocess.run([*tool("ixo-gen-recording"), "-o", str(path), "--ticks", str(args.ticks)], check=True,
                       stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            payloads = [b.payload for b in read_blocks(f)]
        pyixo.create_ctx()
        for p in payloads:  # steady state: every feature exists
            pyixo.process_gpbkv_data(p)
        print(f"recording: {len(payloads)} messages, {path.stat().st_size / 1e6:.1f} MB, "
              f"{pyixo.num_features()} features")
        best = {"file": 0.0, "tcp": 0.0, "grpc": 0.0}
        for _ in range(args.rounds):
            best["file"] = max(best["file"], file_pass(path))
            for scheme in ("tcp", "grpc"):
                best[scheme] = max(best[scheme], network_pass(path, scheme, len(payloads)))
        status = report("whole service (ixo-detect):", whole_service(path, args.rounds))
        report("intake alone (header and the engine's decode, no detection):", best)
        for scheme in ("tcp", "grpc"):
            samples: list[int] = []
            before = process_memory()[0]
            network_pass(path, scheme, len(payloads), FLOOD_SENDERS, samples)
            print(f"flood {scheme:<4}: {FLOOD_SENDERS} senders, {FLOOD_SENDERS * path.stat().st_size / 1e6:.0f} MB "
                  f"sent; resident {before / 1e6:.0f} MB before, at most {max(samples) / 1e6:.0f} MB during")
        pyixo.destroy_ctx()
    return status if args.check else 0


if __name__ == "__main__":
    sys.exit(main())
