"""ixo-detect: the reference detection process on a recorded stream, or on a
stream arriving on standard input (behind a live collector)."""
from __future__ import annotations

import argparse
import sys
import traceback
from collections.abc import Sequence
from dataclasses import fields
from typing import BinaryIO

from ..features import Engine
from ..platform import PlatformError
from ..tap import TapFormatError, read_blocks
from .engine_output import EngineOutput
from .method import MethodSettings
from .service import DetectionService, ServiceSettings
from .service_lock import ServiceLock, ServiceLockError
from .stop_signals import StopRequested, StopSignals
from .trace_points import Tracer


# Features that see no sample for two minutes expire; readings sent as
# doubles (temperatures, power) become features too.
DEFAULT_ENGINE_SETTINGS = {"feature_timeout": 120_000, "float_features": 1}

# Exit status of a service refused because another one holds the database.
REFUSED = 3


def _setting(text: str) -> tuple[str, int]:
    key, sep, value = text.partition("=")
    try:
        if not sep or not key:
            raise ValueError
        return key, int(value, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected KEY=INTEGER, got {text!r}") from None


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    method = MethodSettings()
    parser = argparse.ArgumentParser(
        prog="ixo-detect",
        description="Feeds telemetry to the pyixo engine, starts a round at each cadence tick of the telemetry's "
                    "own clock, finds anomalies per feature (rate of counters, level of gauges, against a rolling "
                    "median and MAD) and publishes events, statistics and subscriptions in the system database "
                    "($QUARN_DB) and trace records in the trace buffers ($MIRTEL_DIR). One service per "
                    "database: a second one is refused. A restart keeps the events published before.",
        epilog=f"Exit status: 0 done; 1 a stream, file or write that failed; 2 a setting refused; {REFUSED} the "
               "database in use by another detection service; 128 + the signal number when stopped by SIGTERM "
               "or SIGINT (after publishing that the service stopped).")
    parser.add_argument("source", nargs="?", default="-",
                        help="recorded stream file, or - (the default) for a stream on standard input")
    parser.add_argument("--mapping", help="leaf-to-key mapping file")
    parser.add_argument("--cadence", type=float, default=30.0, help="seconds between rounds (default 30)")
    parser.add_argument("--vacuum-every", type=int, default=4, help="rounds between vacuums (0: never; default 4)")
    parser.add_argument("--configure", type=_setting, action="append", default=[], metavar="KEY=VALUE",
                        help="engine setting, repeatable (default: " +
                             " ".join(f"{k}={v}" for k, v in DEFAULT_ENGINE_SETTINGS.items()) + ")")
    parser.add_argument("--root", default="/oper/ixo/gl/", help="database folder the service publishes under")
    parser.add_argument("--quiet", action="store_true", help="print the summary only, not each event")
    group = parser.add_argument_group("detection method")
    for f in fields(MethodSettings):
        group.add_argument(f"--{f.name.replace('_', '-')}", type=type(getattr(method, f.name)),
                           default=getattr(method, f.name), help=f"(default {getattr(method, f.name)})")
    args = parser.parse_args(argv)
    if args.cadence <= 0 or args.vacuum_every < 0:
        parser.error("--cadence must be positive and --vacuum-every not negative")
    try:
        args.method = MethodSettings(**{f.name: getattr(args, f.name) for f in fields(MethodSettings)})
    except ValueError as e:
        parser.error(str(e))
    if not args.configure:
        args.configure = list(DEFAULT_ENGINE_SETTINGS.items())
    return args


def _open(source: str) -> BinaryIO:
    return sys.stdin.buffer if source == "-" else open(source, "rb")


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        lock = ServiceLock()
    except ServiceLockError as e:
        print(f"ixo-detect: {e}", file=sys.stderr)
        return REFUSED
    except PlatformError as e:  # the database's location cannot be had
        print(f"ixo-detect: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"ixo-detect: {e.strerror or e}", file=sys.stderr)
        return 1
    with lock:
        return _serve(args)


def _serve(args: argparse.Namespace) -> int:
    try:
        engine = Engine(dict(args.configure), args.mapping)
    except ValueError as e:  # a setting the engine refuses
        print(f"ixo-detect: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"ixo-detect: {e}", file=sys.stderr)
        return 1
    try:
        stream = _open(args.source)
    except OSError as e:
        print(f"ixo-detect: cannot read {args.source}: {e.strerror}", file=sys.stderr)
        return 1
    status = 0
    with engine, Tracer() as tracer, stream, EngineOutput(tracer) as engine_output, StopSignals() as stop:
        service = DetectionService(engine, ServiceSettings(cadence_ms=int(args.cadence * 1000),
                                                           vacuum_every=args.vacuum_every, root=args.root),
                                   args.method, tracer, engine_output, out=None if args.quiet else sys.stdout)
        try:
            try:
                service.start()
                service.run(read_blocks(stream))
            finally:
                stop.disarm()  # from here a signal cannot cut the stop short
        except TapFormatError as e:
            tracer.error(f"stream: {e}")
            print(f"ixo-detect: {args.source}: {e}", file=sys.stderr)
            status = 1
        except StopRequested as e:
            tracer.info(f"stop requested by {e}")
            print(f"ixo-detect: stopped by {e}", file=sys.stderr)
            status = 128 + e.signum
        except Exception:
            tracer.python_error(traceback.format_exc(limit=-1).strip().splitlines()[-1])
            raise
        finally:
            service.finish()
        s, gate = service.stats, service.gate
        # The statistics record has no field for timestamps off the clock.
        off_clock = (f", {gate.outliers} timestamps far from the round clock ({gate.dropped} messages dropped, "
                     f"{gate.moves} clock moves)" if gate.outliers or gate.dropped else "")
        print(f"ixo-detect: {s.messages} messages ({s.bytes_received} bytes), {s.rounds} rounds, "
              f"{len(engine.snapshot())} features, {len(service.events)} events{off_clock}")
        for problem, count in (("database writes failed", service.publisher.failures),
                               ("trace writes failed", tracer.failures)):
            if count:
                print(f"ixo-detect: {count} {problem}", file=sys.stderr)
                status = status or 1
        if tracer.first_failure:
            print(f"ixo-detect: first trace failure: {tracer.first_failure}", file=sys.stderr)
    if engine_output.lines:
        print(f"ixo-detect: the engine wrote {engine_output.lines} diagnostic lines, traced in ixo/internal "
              f"({engine_output.left_out} left out)", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
