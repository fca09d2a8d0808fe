"""ixo-detect: the reference detection process on a recorded stream, or on a
stream arriving on standard input (behind a live collector)."""
from __future__ import annotations

import argparse
import logging
import signal
import sys
import traceback
from collections.abc import Callable, Iterator, Sequence
from contextlib import ExitStack
from dataclasses import fields
from pathlib import Path
from typing import BinaryIO

from ..bus.settings import add_bus_options, bus_settings
from ..detector import DetectorFailed, DetectorNameError, load_detector
from ..driver import ClockMode, DriverSettings
from ..features import Engine
from ..intake.intake import Intake, IntakeSettings
from ..intake.limits import (
    DEFAULT_FRAME_TIMEOUT_S,
    DEFAULT_IDLE_TIMEOUT_S,
    DEFAULT_MAX_BYTES,
    DEFAULT_MAX_CONNECTIONS,
    DESCRIPTOR_RESERVE,
    connection_limit,
)
from ..intake.listen_address import ListenAddress, check_exposure, parse_listen_address
from ..platform import Cause, PlatformError, load_libraries
from ..settings import (
    DEFAULT_CADENCE_SECONDS,
    DEFAULT_ENGINE_SETTINGS,
    DEFAULT_VACUUM_EVERY,
    engine_settings,
    parse_setting,
    settings_text,
)
from ..tap import Block, TapFormatError, open_for_append, read_blocks
from ..telemetry_header import Header
from .allocator import keep_round_memory
from .clock_notes import summary_text
from .config import add_config_option, parse_with_config
from .engine_output import EngineOutput
from .hangup import Hangups
from .line_limiter import LineLimiter
from .log_setup import add_log_options, always_shown, setup_logging
from .mapping_choice import choose_mapping
from .method import MethodSettings
from .metrics_option import add_metrics_option, check_metrics_exposure
from .reload import Reload
from .round_detectors import ReferenceDetector, RoundDetector, UserDetector
from .service import DetectionService, ServiceSettings
from .service_lock import ServiceLock, ServiceLockError
from .status import StatusLine
from .stop_signals import StopRequested, StopSignals
from .trace_points import Tracer
from .write_failures import WriteFailures

__all__ = ["DEFAULT_ENGINE_SETTINGS", "main", "parse_args"]  # score draws with the service's defaults

PROGRAM = "ixo-detect"
# Exit status of a service refused because another one holds the database.
REFUSED = 3
NOTES_PER_PERIOD, NOTES_PERIOD_S = 20, 60.0  # intake notes written to the log and the trace

# Named, not __name__: run as python -m it would be __main__, outside the package logger.
_log = logging.getLogger("ixotools.detect.cli")


def parse_args(argv: Sequence[str] | None, derive: bool = True) -> argparse.Namespace:
    """The options; with derive, also the engine settings, the rounds and
    the detector (loaded) made of them."""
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
               "or SIGINT (after publishing that the service stopped). Environment: QUARN_DB the system database "
               "file (else $XDG_STATE_HOME/quarn/quarn.db, else $HOME/.local/state/quarn/quarn.db); MIRTEL_DIR "
               "the trace buffers' folder (else $XDG_STATE_HOME/mirtel, else $HOME/.local/state/mirtel) and "
               "MIRTEL_SLOTS the slots of a new buffer; IXO_LIB_DIR the folder of the platform libraries (else "
               "the system loader's); PLOK_TABLES the error text tables.")
    parser.add_argument("source", nargs="?", default="-",
                        help="recorded stream file, or - (the default) for a stream on standard input")
    parser.add_argument("--mapping", help="leaf-to-key mapping file")
    parser.add_argument("--cadence", type=float, default=DEFAULT_CADENCE_SECONDS,
                        help=f"seconds between rounds (default {DEFAULT_CADENCE_SECONDS:g})")
    parser.add_argument("--vacuum-every", type=int, default=DEFAULT_VACUUM_EVERY,
                        help=f"rounds between vacuums (0: never; default {DEFAULT_VACUUM_EVERY})")
    parser.add_argument("--configure", type=parse_setting, action="append", default=[], metavar="KEY=VALUE",
                        help="engine setting over the defaults, repeatable (defaults: "
                             f"{settings_text(DEFAULT_ENGINE_SETTINGS)}: the store's limits let one encoding "
                             "path hold a million-feature router)")
    parser.add_argument("--detector", metavar="MODULE:FUNCTION",
                        help="run FUNCTION(snapshot) each round instead of the reference method: it gets an "
                             "ixotools.features.Snapshot of the store after the round's vacuum and returns "
                             "findings (objects with index, kind, explanation, and optionally score and "
                             "counter; see ixotools.detector), published and traced as events. MODULE is a "
                             "path to a .py file or a dotted module name. An exception from FUNCTION stops "
                             "the service with status 1")
    parser.add_argument("--root", default="/oper/ixo/gl/", help="database folder the service publishes under")
    parser.add_argument("--reenable-paths-after", type=float, default=0.0, metavar="SECONDS",
                        help="when the engine has switched an encoding path off (it reached max_features_per_path) "
                             "for SECONDS, switch it on again by clearing the engine's store: the engine can switch "
                             "paths on only so, and that clears every feature's history (default 0: never)")
    parser.add_argument("--quiet", action="store_true",
                        help="print the summary only: no events on standard output, no status lines on standard "
                             "error")
    live = parser.add_argument_group("live intake (instead of a stream)")
    live.add_argument("--listen", type=_listen_address, action="append", default=[], metavar="URL",
                      help="take telemetry from a device dialling out to tcp://HOST:PORT or grpc://HOST:PORT, "
                           "repeatable; port 0 picks a free port; each bound address is logged as 'listening on "
                           "URL'. SIGTERM or SIGINT stops accepting, finishes what was received and exits 0")
    live.add_argument("--tls-cert", type=Path, help="the listeners' certificate chain (PEM), with --tls-key")
    live.add_argument("--tls-key", type=Path, help="the private key of --tls-cert (PEM)")
    live.add_argument("--allow-insecure", action="store_true",
                      help="allow a listener off the loopback address without TLS")
    parser.add_argument("--device", metavar="NAME",
                        help="the device the events and statistics on the bus and in --events-jsonl name (else "
                             "the node its telemetry names); with --listen, serve only the device whose node name "
                             "is NAME (else the first that sends telemetry with a node name and rows), and with "
                             "--tls-client-ca, client certificates must name it")
    live.add_argument("--tls-client-ca", type=Path, metavar="FILE",
                      help="require a client certificate signed by the authority in FILE (PEM): mutual TLS")
    live.add_argument("--allow-uid", type=_uids, metavar="UID[,UID]",
                      help="users a peer on the loopback address, TCP or gRPC, may run as (default: this service's own "
                           "user and root)")
    live.add_argument("--max-connections", type=int, metavar="N",
                      help=f"connections open at once per listener; more are closed at once (default "
                           f"{DEFAULT_MAX_CONNECTIONS}, lowered so that all the listeners' connections leave "
                           f"{DESCRIPTOR_RESERVE} of the descriptor limit (ulimit -n) free for the database, "
                           f"traces and metrics; a value above that is refused at start)")
    live.add_argument("--idle-timeout", type=float, default=DEFAULT_IDLE_TIMEOUT_S, metavar="SECONDS",
                      help=f"close a connection that sends nothing this long (default {DEFAULT_IDLE_TIMEOUT_S:g})")
    live.add_argument("--frame-timeout", type=float, default=DEFAULT_FRAME_TIMEOUT_S, metavar="SECONDS",
                      help=f"close a connection that began a frame and did not finish it this long after "
                           f"(default {DEFAULT_FRAME_TIMEOUT_S:g})")
    live.add_argument("--intake-bytes", type=int, default=DEFAULT_MAX_BYTES, metavar="BYTES",
                      help=f"payload bytes the queue and the readers hold at once; readers beyond it wait "
                           f"(default {DEFAULT_MAX_BYTES})")
    live.add_argument("--record", type=Path, metavar="FILE",
                      help="append every message accepted to FILE, a recorded stream ixo-detect can read again")
    live.add_argument("--clock", choices=[m.value for m in ClockMode],
                      help="what starts rounds: the wall clock (the default with --listen: rounds and expiry go "
                           "on while nothing arrives) or the telemetry's own timestamps (the default for a "
                           "stream; with --listen, the results equal those of the same recording read from a file)")
    bus = add_bus_options(parser)
    bus.add_argument("--bus-replicas", type=int, default=1, metavar="N",
                     help="copies of each stream the service creates on the bus: 1 (the default), or 3 on a "
                          "cluster of three or more")
    parser.add_argument("--events-jsonl", type=Path, metavar="FILE",
                        help="append each event as a JSON document, one per line, to FILE (made mode 0600; "
                             "reopened on SIGHUP and when it was replaced), for log shippers")
    add_log_options(parser)
    add_metrics_option(parser)
    add_config_option(parser)
    group = parser.add_argument_group("detection method")
    for f in fields(MethodSettings):
        group.add_argument(f"--{f.name.replace('_', '-')}", type=type(getattr(method, f.name)),
                           default=getattr(method, f.name), help=f"(default {getattr(method, f.name)})")
    args = parse_with_config(parser, argv)
    if not args.cadence >= 0.001 or args.vacuum_every < 0:
        parser.error("--cadence must be at least 0.001 seconds and --vacuum-every not negative")
    if not 0 <= args.reenable_paths_after <= 10 * 365 * 86400:
        parser.error("--reenable-paths-after must be from 0 to ten years of seconds")
    try:
        method = MethodSettings(**{f.name: getattr(args, f.name) for f in fields(MethodSettings)})
    except ValueError as e:
        parser.error(str(e))
    _check_live(parser, args)
    if not 1 <= args.bus_replicas <= 5:
        parser.error("--bus-replicas must be from 1 to 5")
    if not derive:
        return args
    args.bus_settings = bus_settings(parser, args, args.bus, args.bus_replicas)
    args.settings = engine_settings(args.configure)
    args.rounds = DriverSettings(cadence_ms=int(args.cadence * 1000), vacuum_every=args.vacuum_every,
                                 clock=ClockMode(args.clock or ("wall" if args.listen else "telemetry")))
    args.round_detector = ReferenceDetector(method)
    if args.detector is not None:
        try:
            args.round_detector = UserDetector(load_detector(args.detector))
        except DetectorNameError as e:
            parser.error(str(e))
    return args


def _listen_address(text: str) -> ListenAddress:
    try:
        return parse_listen_address(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _uids(text: str) -> tuple[int, ...]:
    try:
        uids = tuple(int(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: expected user ids separated by commas") from None
    if any(uid < 0 for uid in uids):
        raise argparse.ArgumentTypeError(f"{text!r}: a user id is not negative")
    return uids


def _check_live(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    try:
        if args.metrics is not None:  # served over TLS by the listeners' certificate, as they are
            check_metrics_exposure(args.metrics, args.tls_cert is not None, args.allow_insecure)
        if args.listen:
            check_exposure(args.listen, args.tls_cert is not None, args.allow_insecure)
    except ValueError as e:
        parser.error(str(e))
    if not args.listen:
        if args.clock == ClockMode.WALL.value or args.record or args.tls_client_ca or args.allow_uid:
            parser.error("--clock wall, --record, --tls-client-ca and --allow-uid need --listen")
        if args.metrics is None and (args.tls_cert or args.allow_insecure):
            parser.error("--tls-cert, --tls-key and --allow-insecure need --listen or --metrics")
        return
    if args.source != "-":
        parser.error("give a recorded stream or --listen, not both")
    if args.intake_bytes < 1:
        parser.error("--intake-bytes must be at least 1")
    try:
        args.max_connections = connection_limit(args.max_connections, len(args.listen))
    except ValueError as e:
        parser.error(f"--max-connections: {e}")
    if not (args.idle_timeout > 0 and args.frame_timeout > 0):
        parser.error("--idle-timeout and --frame-timeout must be above 0 seconds")
    if args.tls_client_ca is not None and args.tls_cert is None:
        parser.error("--tls-client-ca needs --tls-cert and --tls-key")


def _open(source: str) -> BinaryIO:
    return sys.stdin.buffer if source == "-" else open(source, "rb")


def _listen(args: argparse.Namespace, inputs: ExitStack) -> tuple[Intake, BinaryIO | None]:
    """Binds the listeners (so that their ports are known before anything
    arrives); they accept once served. The recording, if asked for, is
    opened to append, its torn tail cut."""
    record = None
    if args.record:
        try:
            record, torn = open_for_append(args.record)
        except TapFormatError as e:
            raise OSError(f"cannot append to the recording {args.record}: {e}") from e
        inputs.enter_context(record)
        if torn is not None:
            _log.warning("%s", torn.note(args.record))
    settings = IntakeSettings(tuple(args.listen), args.tls_cert, args.tls_key, args.allow_insecure,
                              device=args.device, tls_client_ca=args.tls_client_ca, allow_uids=args.allow_uid,
                              max_connections=args.max_connections, idle_timeout_s=args.idle_timeout,
                              frame_timeout_s=args.frame_timeout, max_bytes=args.intake_bytes)
    return Intake(settings, record), record


def _serve_live(intake: Intake, service: DetectionService, stop: StopSignals, reload: Callable[[], None],
                listening: Callable[[], None]) -> None:
    """The service on what the listeners receive, until SIGTERM or SIGINT;
    then everything received whole reaches the engine before this returns.
    reload() runs on this thread between messages when a SIGHUP asks;
    listening() once the listeners accept."""
    tracer = service.tracer
    intake.start()
    listening()
    for url in intake.urls:
        tracer.info(f"listening on {url}")
        _log.info("listening on %s", url, extra=always_shown())  # what a supervisor waits for

    def consume(message: bytes, header: Header) -> None:
        service.feed(message, header)
        service.engine_output.poll()

    # A flood of bad frames or connections must not bury the log and the
    # trace ring; the counters stay exact.
    limiter = LineLimiter(NOTES_PER_PERIOD, NOTES_PERIOD_S)

    def note(text: str) -> None:
        passed, refused = limiter.admit()
        if refused:
            write_note(f"{refused} more intake notes left out (at most {NOTES_PER_PERIOD} per {NOTES_PERIOD_S:g} s; "
                       "the counters keep every one)")
        if passed:
            write_note(text)

    def write_note(text: str) -> None:
        tracer.info(text)
        _log.info("%s", text)

    def should_stop() -> bool:
        reload()
        return stop.signum is not None

    intake.serve(consume, should_stop, service.tick, note)
    if refused := limiter.flush():
        write_note(f"{refused} more intake notes left out")
    if stop.signum is not None:
        name = signal.Signals(stop.signum).name
        tracer.info(f"stop requested by {name}: the listeners closed and what they received was detected")
        _log.info("stopped by %s", name)


def main(argv: Sequence[str] | None = None) -> int:
    with Hangups() as hangups:  # from the start: a SIGHUP while the service starts is taken once it runs
        return _main(argv, hangups)


def _main(argv: Sequence[str] | None, hangups: Hangups) -> int:
    args = parse_args(argv)
    try:
        setup_logging(PROGRAM, args.log_level, log_format=args.log_format, file=args.log_file)
    except OSError as e:
        print(f"{PROGRAM}: cannot open the log file {args.log_file}: {e.strerror or e}", file=sys.stderr)
        return 1
    keep_round_memory()
    try:
        load_libraries()  # all of them now: one missing is one line, before anything starts
    except OSError as e:
        _log.error("%s", e)
        return 1
    try:
        lock = ServiceLock()
    except ServiceLockError as e:
        _log.error("%s", e)
        return REFUSED
    except PlatformError as e:  # the database's location cannot be had
        _log.error("%s", e)
        return 1
    except OSError as e:
        _log.error("%s", e.strerror or e)
        return 1
    with lock:
        return _serve(args, lambda: parse_args(argv, derive=False), hangups)


def _serve(args: argparse.Namespace, options: Callable[[], argparse.Namespace], hangups: Hangups) -> int:
    """options() reads the options again, for a reload."""
    mapping = choose_mapping(args.source, args.mapping)
    _log.log(logging.INFO if mapping.path else logging.DEBUG, "%s", mapping.describe())
    try:
        engine = Engine(args.settings, mapping.path)
    except ValueError as e:  # a setting the engine refuses
        _log.error("%s", e)
        return 2
    except OSError as e:
        _log.error("%s", e)
        return 1
    inputs = ExitStack()  # closed with the service: the stream, or the recording the listeners write
    try:
        intake, record = _listen(args, inputs) if args.listen else (None, None)
    except OSError as e:  # an address in use, a certificate or a recording that cannot be read or written
        inputs.close()
        _log.error("%s", f"{e.filename}: {e.strerror}" if e.filename else e.strerror or e)
        return 1
    try:
        stream = inputs.enter_context(_open(args.source)) if intake is None else None
    except OSError as e:
        _log.error("cannot read %s: %s", args.source, e.strerror)
        return 1
    status = 0
    with engine, Tracer() as tracer, inputs, EngineOutput(tracer) as engine_output, StopSignals() as stop, \
            ExitStack() as served:
        reloader = Reload(PROGRAM, args, options, record)

        def reload() -> None:
            if hangups.take():
                reloader()
                if service.events_out is not None:
                    service.events_out.reopen()

        detector: RoundDetector = args.round_detector
        settings = ServiceSettings(rounds=args.rounds, root=args.root,
                                   reenable_paths_after_ms=int(args.reenable_paths_after * 1000))
        service = DetectionService(engine, settings, detector, tracer, engine_output,
                                   out=None if args.quiet else sys.stdout)
        if args.bus_settings is not None or args.events_jsonl is not None:
            from .events_out import EventsOut  # the bus and its client load only when asked for

            try:
                service.events_out = EventsOut(service.publisher, args.bus_settings, args.events_jsonl, args.device,
                                               service.publisher.keep_events)
            except OSError as e:
                _log.error("cannot open the events file %s: %s", args.events_jsonl, e.strerror or e)
                return 1
            except ValueError as e:  # the bus's TLS files cannot be loaded
                _log.error("%s", e)
                return 1
            served.callback(service.events_out.close)  # at once, should the service not start
        intake_figures = intake.by_listener if intake is not None else None
        bus_figures = service.events_out if args.bus_settings is not None else None
        service.status = None if args.quiet else StatusLine(service.stats, intake_figures, gate=service.gate,
                                                                  caps=service.path_caps, bus=bus_figures)
        started = False  # the service runs, and listens where it was asked to

        def set_started() -> None:
            nonlocal started
            started = True

        def not_ready() -> list[str]:
            reasons = [] if started else ["not listening yet" if intake is not None else "not started yet"]
            if intake is not None:
                reasons += [f"listener {url} down" for url in intake.down()]
            if bus_figures is not None and not bus_figures.connected:
                reasons.append("bus configured but unreachable")
            return reasons

        if args.metrics is not None:
            from .metrics import FiguresCollector, MetricsServer  # its library loads only when asked for

            collector = FiguresCollector(service.stats, intake_figures, service.gate, service.path_caps, bus_figures)
            try:
                metrics = served.enter_context(MetricsServer(args.metrics, collector, tls=_tls_pair(args),
                                                             ready=not_ready))
            except OSError as e:
                _log.error("%s", e)
                return 1
            _log.info("metrics on %s", metrics.url)
        try:
            try:
                service.start()
                if intake is not None:
                    service.intake_totals = lambda: intake.counters
                    stop.disarm()  # the intake polls for the stop and drains, with the engine on this thread
                    _serve_live(intake, service, stop, reload, set_started)
                elif stream is not None:
                    set_started()
                    service.run(_reloading(read_blocks(stream), reload))
            finally:
                stop.disarm()  # from here a signal cannot cut the stop short
        except TapFormatError as e:
            tracer.error(f"stream: {e}")
            _log.error("%s: %s", args.source, e)
            status = 1
        except DetectorFailed as e:
            tracer.python_error(f"the detector {args.detector} raised at round {e.round_number}: "
                                f"{type(e.error).__name__}: {e.error}")
            _log.error("the detector %s raised at round %d; the service stops:", args.detector, e.round_number)
            traceback.print_exception(e.error, file=sys.stderr)
            status = 1
        except StopRequested as e:
            tracer.info(f"stop requested by {e}")
            _log.info("stopped by %s", e)
            status = 128 + e.signum
        except Exception:
            tracer.python_error(traceback.format_exc(limit=-1).strip().splitlines()[-1])
            raise
        finally:
            service.finish()
        s = service.stats
        # The statistics record has no field for timestamps off the clock.
        off_clock = summary_text(service.gate)
        print(f"ixo-detect: {s.messages} messages ({s.bytes_received} bytes), {s.rounds} rounds, "
              f"{engine.feature_count()} features, {len(service.events)} events{off_clock}")
        for problem, writes in (("database writes failed", s.database_writes), ("trace writes failed", s.trace_writes)):
            if writes.total:
                _log.error("%d %s (%s)", writes.total, problem, _by_cause(writes))
                status = status or 1
        if unwritten := service.publisher.unwritten:  # what the database never took, even at the end
            _log.error("not in the database, its writes having failed to the end: %s", ", ".join(unwritten))
        if service.publisher.reopened:
            _log.warning("the database file was removed or replaced %d times; this run's events were written into "
                         "the new one", service.publisher.reopened)
        if service.publisher.read_failures:  # the history is short, but this run's work is whole
            _log.warning("%d reads of the earlier run's events failed", service.publisher.read_failures)
        if tracer.first_failure:
            _log.error("first trace failure: %s", tracer.first_failure)
    if engine_output.lines:
        _log.warning("the engine wrote %d diagnostic lines, traced in ixo/internal (%d left out)",
                     engine_output.lines, engine_output.left_out)
    return status


def _by_cause(writes: WriteFailures) -> str:
    return ", ".join(f"{count} {Cause(cause).text}" for cause, count in writes.by_cause.most_common())


def _reloading(blocks: Iterator[Block], reload: Callable[[], None]) -> Iterator[Block]:
    for block in blocks:
        reload()
        yield block


def _tls_pair(args: argparse.Namespace) -> tuple[Path, Path] | None:
    return (args.tls_cert, args.tls_key) if args.tls_cert is not None else None


if __name__ == "__main__":
    sys.exit(main())
