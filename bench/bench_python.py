"""pyixo.process_gpbkv_data against a plain-Python flattening of the same
messages, and the share of the engine's time spent before the rows are walked.

The workload is a synthetic recording held in memory (ixotools.generator).
Everything is timed in steady state: every message is fed once before timing,
so a timed pass only updates features that exist. The arms take turns, one
pass each per round, so that a busy machine slows them alike; each figure is
the best pass of its arm, timed with the garbage collector off.

The decoder walks the wire bytes after checking the whole message (it unpacks
with protobuf-c only the messages the walk declines, none here). The share of
that check, with the path's record and filter, is estimated by two arms in
which the decoder checks each message and then stops:
  - an encoding-path filter that rejects every path (this includes one call of
    a Python callable per message, timed separately and shown);
  - every encoding path switched off by a vacuum (no Python call, but the one
    path that makes no features is still walked: its rows are dropped at their
    first key).

Run: PYTHONPATH=build/pymodule python3 bench/bench_python.py [--ticks N] [--rounds R]
"""
import argparse
import gc
import sys
import time

import numpy as np
import pyixo
from google.protobuf.internal import api_implementation

from flatten import Flattener  # beside this script
from ixotools.generator import RecordingPlan, generate_messages

TARGET_RATIO = 30


def timed_pass(feed, payloads) -> float:
    gc.disable()
    try:
        started = time.perf_counter()
        for p in payloads:
            feed(p)
        return time.perf_counter() - started
    finally:
        gc.enable()


def reject_every_path(path: str) -> bool:
    return False


def fresh_context(payloads, **settings) -> None:
    """A new context with the settings, every message fed once."""
    pyixo.destroy_ctx()
    pyixo.create_ctx()
    for key, value in settings.items():
        pyixo.configure(key, value)
    for p in payloads:
        pyixo.process_gpbkv_data(p)


def prepare_engine(payloads) -> None:
    fresh_context(payloads)


def prepare_filtered(payloads) -> None:
    fresh_context([])
    pyixo.set_encoding_path_filter(reject_every_path)


def prepare_switched_off(payloads) -> None:
    """max_features_per_path 1 makes every path with a feature full; the vacuum switches it off."""
    fresh_context(payloads, max_features_per_path=1)
    pyixo.vacuum()


ENGINE_ARMS = {"engine": prepare_engine, "filtered": prepare_filtered, "switched off": prepare_switched_off}


def engine_features() -> dict:
    values = np.frombuffer(pyixo.feature_values_uint64(), np.uint64)
    return {pyixo.feature_flat_name(i): int(values[i]) for i in range(pyixo.num_features())}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ticks", type=int, default=60, help="ticks of the synthetic recording (default 60)")
    parser.add_argument("--interfaces", type=int, default=48)
    parser.add_argument("--rounds", type=int, default=7, help="timed passes per arm; the best counts (default 7)")
    args = parser.parse_args()

    payloads = [m.SerializeToString() for m in
                generate_messages(RecordingPlan(ticks=args.ticks, interfaces=args.interfaces))]
    size = sum(map(len, payloads))
    n = len(payloads)
    print(f"workload: {n} messages, {size} bytes ({args.ticks} ticks, {args.interfaces} interfaces); "
          f"best of {args.rounds} interleaved passes per arm, steady state (all features exist), gc off")

    prepare_engine(payloads)
    engine_view = engine_features()
    flattener = Flattener()
    for p in payloads:
        flattener.feed(p)
    agree = engine_view == flattener.features

    best = dict.fromkeys([*ENGINE_ARMS, "python", "filter calls"], float("inf"))
    still_walked = []
    for _ in range(args.rounds):
        for arm, prepare in ENGINE_ARMS.items():
            prepare(payloads)
            best[arm] = min(best[arm], timed_pass(pyixo.process_gpbkv_data, payloads))
            if arm == "switched off":
                still_walked = [e["encpath"] for e in pyixo.stats_encoding_path() if e["features_limit"]]
        best["python"] = min(best["python"], timed_pass(flattener.feed, payloads))
        best["filter calls"] = min(best["filter calls"], timed_pass(lambda p: reject_every_path("x"), payloads))
    pyixo.destroy_ctx()

    engine_s, python_s = best["engine"], best["python"]
    ratio = python_s / engine_s
    verdict = "met" if ratio >= TARGET_RATIO else "NOT met"
    print(f"pyixo.process_gpbkv_data : {engine_s * 1e3:9.2f} ms  {engine_s / n * 1e6:8.2f} us/message  "
          f"{size / engine_s / 1e6:8.1f} MB/s")
    print(f"plain Python flattening  : {python_s * 1e3:9.2f} ms  {python_s / n * 1e6:8.2f} us/message  "
          f"(protobuf backend {api_implementation.Type()}, dict of flat name -> value)")
    print(f"speed ratio              : {ratio:9.1f}x  (target {TARGET_RATIO}x: {verdict})")
    print(f"same features            : {'yes' if agree else 'NO'} ({len(engine_view)} in the engine, "
          f"{len(flattener.features)} in Python, names and values compared)")
    filtered_s, calls_s = best["filtered"], best["filter calls"]
    print(f"before the walk, filter  : {filtered_s / engine_s * 100:5.1f}% of decoding time "
          f"({filtered_s * 1e3:.2f} ms with every path rejected by a Python filter); "
          f"{max(filtered_s - calls_s, 0.0) / engine_s * 100:.1f}% without the {calls_s * 1e3:.2f} ms that "
          f"{n} filter calls take when made from Python")
    print(f"before the walk, off     : {best['switched off'] / engine_s * 100:5.1f}% of decoding time "
          f"({best['switched off'] * 1e3:.2f} ms with every path that has features switched off by a vacuum; "
          f"still walked: {', '.join(still_walked) or 'none'})")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
