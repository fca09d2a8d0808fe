"""pyixo.process_gpbkv_data against a plain-Python flattening of the same
messages, and the share of the engine's time that goes to protobuf-c unpacking.

The workload is a synthetic recording held in memory (ixotools.generator).
Both sides are timed in steady state: every message is fed once before timing,
so each timed pass only updates features that exist. Each figure is the best
of several passes over all messages, with the garbage collector off.

The module has no unpack-only entry, so the unpacking share is estimated by
two runs in which the decoder unpacks each message and then stops:
  - an encoding-path filter that rejects every path (this includes one call of
    a Python callable per message, timed separately and shown);
  - every encoding path switched off by a vacuum (no Python call, but the one
    path that makes no features is still walked: its rows are dropped at their
    first key).

Run: PYTHONPATH=build/pymodule:scripts python3 bench/bench_python.py [--ticks N] [--passes P]
"""
import argparse
import gc
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))

import numpy as np  # noqa: E402
import pyixo  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402

from ixotools.flatten import Flattener  # noqa: E402
from ixotools.generator import RecordingPlan, generate_messages  # noqa: E402

TARGET_RATIO = 10


def best_pass(feed, payloads, passes: int) -> float:
    """Seconds of the fastest pass of feed over all payloads."""
    best = float("inf")
    gc.disable()
    try:
        for _ in range(passes):
            started = time.perf_counter()
            for p in payloads:
                feed(p)
            best = min(best, time.perf_counter() - started)
    finally:
        gc.enable()
    return best


def fresh_context(**settings) -> None:
    pyixo.destroy_ctx()
    pyixo.create_ctx()
    for key, value in settings.items():
        pyixo.configure(key, value)


def engine_features() -> dict:
    values = np.frombuffer(pyixo.feature_values_uint64(), np.uint64)
    return {pyixo.feature_flat_name(i): int(values[i]) for i in range(pyixo.num_features())}


def time_engine(payloads, passes: int) -> float:
    fresh_context()
    for p in payloads:
        pyixo.process_gpbkv_data(p)
    return best_pass(pyixo.process_gpbkv_data, payloads, passes)


def time_filtered_out(payloads, passes: int) -> tuple:
    """Decoding with every path rejected by a Python filter; returns that time
    and the time of as many calls of the filter made from Python."""
    reject = lambda path: False  # noqa: E731
    fresh_context()
    pyixo.set_encoding_path_filter(reject)
    decode = best_pass(pyixo.process_gpbkv_data, payloads, passes)
    calls = best_pass(lambda p: reject("x"), payloads, passes)
    pyixo.destroy_ctx()
    return decode, calls


def time_switched_off(payloads, passes: int) -> tuple:
    """Decoding with every path that has features switched off by a vacuum."""
    fresh_context(max_features_per_path=1)
    for p in payloads:
        pyixo.process_gpbkv_data(p)
    pyixo.vacuum()
    live = [e["encpath"] for e in pyixo.stats_encoding_path() if e["features_limit"]]
    return best_pass(pyixo.process_gpbkv_data, payloads, passes), live


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ticks", type=int, default=60, help="ticks of the synthetic recording (default 60)")
    parser.add_argument("--interfaces", type=int, default=48)
    parser.add_argument("--passes", type=int, default=5, help="timed passes per figure; the best counts (default 5)")
    args = parser.parse_args()

    payloads = [m.SerializeToString() for m in
                generate_messages(RecordingPlan(ticks=args.ticks, interfaces=args.interfaces))]
    size = sum(map(len, payloads))
    n = len(payloads)
    print(f"workload: {n} messages, {size} bytes ({args.ticks} ticks, {args.interfaces} interfaces); "
          f"best of {args.passes} passes, steady state (all features exist), gc off")

    engine_s = time_engine(payloads, args.passes)
    engine_view = engine_features()
    flattener = Flattener()
    for p in payloads:
        flattener.feed(p)
    python_s = best_pass(flattener.feed, payloads, args.passes)
    agree = engine_view == flattener.features
    print(f"pyixo.process_gpbkv_data : {engine_s * 1e3:9.2f} ms  {engine_s / n * 1e6:8.2f} us/message  "
          f"{size / engine_s / 1e6:8.1f} MB/s")
    print(f"plain Python flattening  : {python_s * 1e3:9.2f} ms  {python_s / n * 1e6:8.2f} us/message  "
          f"(protobuf backend {api_implementation.Type()}, dict of flat name -> value)")
    ratio = python_s / engine_s
    verdict = "met" if ratio >= TARGET_RATIO else "NOT met"
    print(f"speed ratio              : {ratio:9.1f}x  (target {TARGET_RATIO}x: {verdict})")
    print(f"same features            : {'yes' if agree else 'NO'} ({len(engine_view)} in the engine, "
          f"{len(flattener.features)} in Python, names and values compared)")

    filtered_s, filter_calls_s = time_filtered_out(payloads, args.passes)
    unpack_s = max(filtered_s - filter_calls_s, 0.0)
    print(f"unpack share, filter     : {filtered_s / engine_s * 100:5.1f}% of decoding time "
          f"({filtered_s * 1e3:.2f} ms with every path rejected by a Python filter); "
          f"{unpack_s / engine_s * 100:.1f}% without the {filter_calls_s * 1e3:.2f} ms that "
          f"{n} filter calls take from Python")
    off_s, live = time_switched_off(payloads, args.passes)
    print(f"unpack share, paths off  : {off_s / engine_s * 100:5.1f}% of decoding time "
          f"({off_s * 1e3:.2f} ms with every path that has features switched off by a vacuum; "
          f"still walked: {', '.join(live) or 'none'})")
    pyixo.destroy_ctx()
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
