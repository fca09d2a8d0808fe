"""ixo-events: the fleet's events read back, from the bus or from an
--events-jsonl file, one line per event (device, time, kind and the key tags
and leaf of its features) or, with --json, the documents as they were sent.

  ixo-events nats://HOST:PORT[,...] [--device D] [--since TIME] [--follow] [--json] [--name NAME]
  ixo-events FILE [--device D] [--since TIME] [--follow] [--json]

From the bus, a listing is an ephemeral consumer of the events stream that
ends once it has delivered what the stream held when it began; --follow is a
durable consumer (--name) that acknowledges each event once it is printed,
so that a reader stopped with Ctrl-C resumes where it stopped, with the
stream keeping the place rather than this tool. A file is read from its
start; --follow then waits for it to grow and reopens it when it is replaced
or truncated, as a log rotation does.

A document that is not an event is one line on stderr naming where it was
(the file's line, the stream's sequence), and is skipped and counted; the
reader goes on. Exit status: 0 done (or stopped by SIGINT/SIGTERM), 1 the
bus or the file cannot be read, 2 a usage error."""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import datetime as dt
import json
import os
import re
import signal
import ssl
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, TextIO

import nats
import nats.errors
import nats.js.errors
from nats.aio.client import Client
from nats.aio.msg import Msg
from nats.js.api import AckPolicy, ConsumerConfig, DeliverPolicy

from ixotools.bus.nats_options import connect_options, refused_identity, tls_context
from ixotools.bus.settings import (
    EVENTS_STREAM,
    EVENTS_SUBJECTS,
    BusSettings,
    add_bus_options,
    bus_settings,
    events_subject,
    parse_servers,
)

PROGRAM = "ixo-events"
CONNECT_TIMEOUT_S = 5.0      # the whole first connection, over every server of the list
_FETCH_TIMEOUT_S = 1.0       # one pull; also how soon --follow notices a stop
_LISTING_STALL_S = 10.0      # a listing gives up when the stream delivers nothing for this long
_FETCH_BATCH = 256
_FILE_POLL_S = 0.2
_MAX_DOCUMENT_BYTES = 8 << 20  # a longer file line is no event document (the bus refuses far less)
_SHOWN_FEATURES = 3            # per line; the rest are counted as "+N more"
_CONSUMER_NAME = re.compile(r"[A-Za-z0-9_-]{1,64}")
_DURATION = re.compile(r"(\d+(?:\.\d+)?)([smhd])")
_UNIT_S = {"s": 1, "m": 60, "h": 3600, "d": 86400}


# What a follower waits out: the bus between two servers, or its JetStream
# choosing a new leader.
_PASSING = (nats.errors.NoRespondersError, nats.errors.ConnectionReconnectingError,
            nats.js.errors.ServiceUnavailableError)


class SourceError(RuntimeError):
    """The bus or the file cannot be read; its text is the one line said."""


@dataclass(frozen=True)
class Since:
    """The earliest event time asked for."""
    ms: int

    @property
    def utc(self) -> dt.datetime:
        return dt.datetime.fromtimestamp(self.ms / 1000, dt.UTC)


def parse_since(text: str, now_ms: int) -> Since:
    """ISO 8601 (a time without a zone is UTC) or a span back from now_ms:
    90s, 15m, 2h, 1d; ValueError says what it takes."""
    span = _DURATION.fullmatch(text.strip())
    if span is not None:
        return Since(now_ms - round(float(span.group(1)) * _UNIT_S[span.group(2)] * 1000))
    try:
        when = dt.datetime.fromisoformat(text.strip())
    except ValueError:
        raise ValueError(f"{text!r} is no time: give ISO 8601 (2027-01-05T04:35:28Z) or a span back from "
                         f"now (90s, 15m, 2h, 1d)") from None
    if when.tzinfo is None:
        when = when.replace(tzinfo=dt.UTC)
    return Since(round(when.timestamp() * 1000))


def _printable(text: str) -> str:
    """text with control characters escaped, so that a document cannot
    steer the terminal or split a line."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" if ord(c) < 256 else f"\\u{ord(c):04x}"
                   for c in text)


def check_event(doc: object) -> str | None:
    """Why doc is not an event document this tool reads, or None."""
    if not isinstance(doc, dict):
        return "not a JSON object"
    if doc.get("version") != 1:
        return f"version {doc.get('version')!r} is not 1"
    for name, kind in (("device", str), ("time", str), ("kind", str), ("time_ms", int), ("features", list)):
        value = doc.get(name)
        if not isinstance(value, kind) or isinstance(value, bool):
            return f"no {name} ({kind.__name__})"
    if not doc["device"]:
        return "an empty device"
    for k, feature in enumerate(doc["features"]):
        if not isinstance(feature, dict):
            return f"feature {k} is not an object"
        tags = feature.get("key_tags")
        if not isinstance(tags, dict) or not all(isinstance(v, str) for v in tags.values()):
            return f"feature {k} has no key_tags (an object of texts)"
        if not isinstance(feature.get("leaf"), str):
            return f"feature {k} has no leaf (text)"
    return None


def event_line(doc: dict[str, Any]) -> str:
    """device  time  kind  key tags and leaf of each feature, the first few."""
    features = [" ".join([*f["key_tags"].values(), f["leaf"]]) for f in doc["features"]]
    shown = ", ".join(features[:_SHOWN_FEATURES])
    if len(features) > _SHOWN_FEATURES:
        shown += f" (+{len(features) - _SHOWN_FEATURES} more)"
    return _printable("  ".join((doc["device"], doc["time"], doc["kind"], shown)).rstrip())


class Lister:
    """Prints the events it is handed, and says and counts what is none."""

    def __init__(self, out: TextIO, err: TextIO, as_json: bool) -> None:
        self.out = out
        self.err = err
        self.as_json = as_json
        self.skipped = 0

    def show(self, data: bytes, where: str, keep: Callable[[dict[str, Any]], bool] = lambda doc: True) -> None:
        try:
            text = data.decode("utf-8")
            doc = json.loads(text)
        except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as e:  # the last: nested too deep
            self.skip(where, f"not JSON ({e})")
            return
        why = check_event(doc)
        if why is not None:
            self.skip(where, why)
            return
        if not keep(doc):
            return
        if self.as_json:
            text = text.strip()
            # One document a line, as sent; one spread over lines is put on one.
            self.out.write((text if "\n" not in text else json.dumps(doc, ensure_ascii=False)) + "\n")
        else:
            self.out.write(event_line(doc) + "\n")
        self.out.flush()

    def skip(self, where: str, why: str) -> None:
        self.skipped += 1
        print(f"{PROGRAM}: {where}: skipped, {why}", file=self.err, flush=True)

    def finish(self) -> None:
        if self.skipped:
            print(f"{PROGRAM}: skipped {self.skipped} document{'s' if self.skipped != 1 else ''} that "
                  f"{'are' if self.skipped != 1 else 'is'} no event", file=self.err, flush=True)


# --- the bus ---------------------------------------------------------------

async def _connect(settings: BusSettings) -> Client:
    errors: list[Exception] = []
    refused = asyncio.Event()

    async def noted(e: Exception) -> None:
        """The client's own report of each try, kept for the one line said."""
        errors.append(e)
        del errors[:-8]
        if refused_identity(e):
            refused.set()

    try:
        tls = tls_context(settings)
    except ValueError as e:
        raise SourceError(str(e)) from None
    options: dict[str, Any] = {"servers": list(settings.servers), "error_cb": noted, "connect_timeout": 2,
                               "max_reconnect_attempts": -1, "reconnect_time_wait": 1, "name": PROGRAM,
                               **connect_options(settings, tls)}
    servers = ",".join(settings.servers)
    # Retrying without end keeps --follow alive across outages; the deadline
    # bounds the first connection, and a refusal of our credentials ends it.
    connecting = asyncio.ensure_future(nats.connect(**options))
    refusal = asyncio.ensure_future(refused.wait())
    await asyncio.wait((connecting, refusal), timeout=CONNECT_TIMEOUT_S, return_when=asyncio.FIRST_COMPLETED)
    refusal.cancel()
    if connecting.done():
        try:
            return connecting.result()
        except (nats.errors.Error, OSError, ssl.SSLError) as e:
            raise SourceError(f"cannot connect to the bus at {servers}: {e}") from None
    connecting.cancel()
    with contextlib.suppress(BaseException):
        await connecting
    if refused.is_set():
        why = next(e for e in errors if refused_identity(e))
        raise SourceError(f"the bus at {servers} refused the credentials: {why}")
    last = f": {str(errors[-1]).strip() or type(errors[-1]).__name__}" if errors else ""
    raise SourceError(f"cannot reach the bus at {servers} within {CONNECT_TIMEOUT_S:g} s{last}")


def _consumer_config(subject: str, since: Since | None, durable: str | None) -> ConsumerConfig:
    config = ConsumerConfig(filter_subject=subject, durable_name=durable, name=durable,
                            deliver_policy=DeliverPolicy.ALL if since is None else DeliverPolicy.BY_START_TIME,
                            opt_start_time=since.utc if since is not None else None)
    if durable is None:  # a listing: nothing to remember, gone soon after it ends
        config.ack_policy = AckPolicy.NONE
        config.inactive_threshold = 30.0
        config.mem_storage = True
        config.num_replicas = 1
    else:
        config.ack_policy = AckPolicy.EXPLICIT
    return config


def _where(msg: Msg) -> str:
    try:
        return f"stream sequence {msg.metadata.sequence.stream}"
    except (ValueError, IndexError, AttributeError):
        return f"subject {msg.subject}"


async def _durable_subscription(nc: Client, subject: str, since: Since | None,
                                name: str) -> nats.js.JetStreamContext.PullSubscription:
    js = nc.jetstream()
    try:
        info = await js.consumer_info(EVENTS_STREAM, name)
    except nats.js.errors.NotFoundError:
        return await js.pull_subscribe(subject, durable=name, stream=EVENTS_STREAM,
                                       config=_consumer_config(subject, since, name))
    if info.config.filter_subject != subject:
        raise SourceError(f"the reader {name!r} follows {info.config.filter_subject or EVENTS_SUBJECTS}, not "
                          f"{subject}: give another --name")
    return await js.pull_subscribe_bind(name, stream=EVENTS_STREAM)


async def _read_bus(settings: BusSettings, subject: str, since: Since | None, follow: bool, name: str,
                    lister: Lister) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    nc = await _connect(settings)
    try:
        if follow:
            sub = await _durable_subscription(nc, subject, since, name)
            while not stop.is_set():
                try:
                    msgs = await sub.fetch(_FETCH_BATCH, timeout=_FETCH_TIMEOUT_S)
                except nats.errors.TimeoutError:
                    continue  # nothing new, or a reconnect under way
                except _PASSING:
                    await asyncio.sleep(_FETCH_TIMEOUT_S)
                    continue
                for msg in msgs:
                    lister.show(msg.data, _where(msg))
                    await msg.ack()
                await nc.flush()  # the acknowledgements are with the server before a stop
        else:
            await _list_stored(nc, subject, since, lister, stop)
    except nats.js.errors.NotFoundError:
        raise SourceError(f"the bus holds no stream {EVENTS_STREAM} (no service has published to it)") from None
    except (nats.errors.Error, OSError) as e:
        raise SourceError(f"reading the bus at {','.join(settings.servers)}: {e or type(e).__name__}") from None
    finally:
        await nc.close()


async def _list_stored(nc: Client, subject: str, since: Since | None, lister: Lister, stop: asyncio.Event) -> None:
    """Delivers what the stream holds now, counted at the start, then ends."""
    js = nc.jetstream()
    sub = await js.pull_subscribe(subject, stream=EVENTS_STREAM, config=_consumer_config(subject, since, None))
    info = await sub.consumer_info()
    try:
        remaining = info.num_pending or 0
        waited = 0.0
        while remaining > 0 and not stop.is_set():
            try:
                msgs = await sub.fetch(min(remaining, _FETCH_BATCH), timeout=_FETCH_TIMEOUT_S)
            except nats.errors.TimeoutError:
                waited += _FETCH_TIMEOUT_S
                if waited >= _LISTING_STALL_S:
                    raise SourceError(f"the stream delivered nothing for {_LISTING_STALL_S:g} s with "
                                      f"{remaining} events still to come") from None
                continue
            waited = 0.0
            for msg in msgs:
                lister.show(msg.data, _where(msg))
                remaining = msg.metadata.num_pending
    finally:
        with contextlib.suppress(nats.errors.Error):  # else the server forgets it once inactive
            await sub.unsubscribe()
            await js.delete_consumer(EVENTS_STREAM, info.name)


# --- the file --------------------------------------------------------------

class _FileReader:
    """The lines of an --events-jsonl file; with follow, its growth and its
    successors at the same path."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.line = 0
        self._file = self._open()

    def _open(self) -> BinaryIO:
        try:
            return open(self.path, "rb")
        except OSError as e:
            raise SourceError(f"cannot read {self.path}: {e.strerror}") from None

    def lines(self, follow: bool, stop: threading.Event) -> Iterator[tuple[int, bytes | None]]:
        """(line number, bytes) of each whole line; a line longer than the
        bound comes as None."""
        partial = b""
        replaced = False
        while not stop.is_set():
            data = self._file.readline(_MAX_DOCUMENT_BYTES + 2 - len(partial))
            if data.endswith(b"\n") or len(partial) + len(data) > _MAX_DOCUMENT_BYTES + 1:
                self.line += 1
                whole, partial = partial + data, b""
                if len(whole.rstrip(b"\r\n")) > _MAX_DOCUMENT_BYTES:
                    yield self.line, None
                    if not whole.endswith(b"\n"):
                        self._skip_rest_of_line()
                else:
                    yield self.line, whole
                continue
            partial += data
            if not follow:
                if partial:
                    self.line += 1
                    yield self.line, partial  # a last line without its newline
                return
            if replaced:
                # The old file has been read to its end once more, for what
                # was written to it before it went; a line left unfinished
                # there is the writer's to write again, to the new one.
                partial, replaced = b"", False
                self._file.close()
                self._file = self._open_when_there(stop)
                self.line = 0
            elif self._replaced():
                replaced = True
            else:
                stop.wait(_FILE_POLL_S)

    def _skip_rest_of_line(self) -> None:
        while True:
            data = self._file.readline(1 << 16)
            if not data or data.endswith(b"\n"):
                return

    def _replaced(self) -> bool:
        """The path names another file now, or this one was truncated."""
        try:
            now = os.stat(self.path)
        except FileNotFoundError:
            return True
        mine = os.fstat(self._file.fileno())
        return (now.st_ino, now.st_dev) != (mine.st_ino, mine.st_dev) or now.st_size < self._file.tell()

    def _open_when_there(self, stop: threading.Event) -> BinaryIO:
        """The file at the path, once there is one again (a rotation may
        leave the path empty for a while)."""
        while True:
            try:
                return open(self.path, "rb")
            except FileNotFoundError:
                if stop.is_set():
                    return open(os.devnull, "rb")
                stop.wait(_FILE_POLL_S)
            except OSError as e:
                raise SourceError(f"cannot read {self.path}: {e.strerror}") from None

    def close(self) -> None:
        self._file.close()


def _read_file(path: Path, device: str | None, since: Since | None, follow: bool, lister: Lister) -> None:
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda signum, frame: stop.set())

    def keep(doc: dict[str, Any]) -> bool:
        return (device is None or doc["device"] == device) and (since is None or doc["time_ms"] >= since.ms)

    reader = _FileReader(path)
    try:
        for number, data in reader.lines(follow, stop):
            where = f"{path}:{number}"
            if data is None:
                lister.skip(where, f"longer than {_MAX_DOCUMENT_BYTES} bytes")
            elif data.strip():
                lister.show(data, where, keep)
    except OSError as e:
        raise SourceError(f"reading {path}: {e.strerror or e}") from None
    finally:
        reader.close()


# --- the command -----------------------------------------------------------

def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", metavar="SOURCE",
                        help="the bus, nats://HOST:PORT[,...] (tls://... for TLS), or an --events-jsonl file")
    parser.add_argument("--device", metavar="D", help="only the events of this device")
    parser.add_argument("--since", metavar="TIME",
                        help="only events from TIME on: ISO 8601 (UTC when it names no zone) or a span back from "
                             "now, 90s, 15m, 2h, 1d; on the bus the time the stream stored the event, in a file "
                             "the event's own. With --follow, where a new reader starts; a known one resumes")
    parser.add_argument("--follow", action="store_true",
                        help="go on printing new events until Ctrl-C; on the bus a durable reader (--name) that "
                             "resumes where it stopped, in a file following its growth and rotation")
    parser.add_argument("--json", action="store_true", help="the event documents themselves, one a line")
    parser.add_argument("--name", default="ixo-events", metavar="NAME",
                        help="the durable reader --follow keeps its place in (letters, digits, '-', '_'; "
                             "default %(default)s)")
    add_bus_options(parser, required=True)
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None, err: TextIO | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    out = out or sys.stdout
    err = err or sys.stderr
    if not _CONSUMER_NAME.fullmatch(args.name):
        parser.error(f"--name {args.name!r}: give 1 to 64 letters, digits, '-' or '_'")
    since = None
    if args.since is not None:
        try:
            since = parse_since(args.since, round(dt.datetime.now(dt.UTC).timestamp() * 1000))
        except ValueError as e:
            parser.error(f"--since: {e}")
    if args.device is not None and not args.device:
        parser.error("--device names a device")
    lister = Lister(out, err, args.json)
    try:
        if "://" in args.source:
            try:
                servers = parse_servers(args.source)
            except ValueError as e:
                parser.error(str(e))
            settings = bus_settings(parser, args, servers)
            assert settings is not None
            subject = events_subject(args.device) if args.device is not None else EVENTS_SUBJECTS
            asyncio.run(_read_bus(settings, subject, since, args.follow, args.name, lister))
        else:
            if any(getattr(args, name) is not None
                   for name in ("bus_ca", "bus_cert", "bus_key", "bus_creds", "bus_token_file")):
                parser.error("the --bus-* options go with a bus URL, not a file")
            _read_file(Path(args.source), args.device, since, args.follow, lister)
    except SourceError as e:
        lister.finish()
        print(f"{PROGRAM}: {e}", file=err, flush=True)
        return 1
    except KeyboardInterrupt:  # before the signal handlers were in place
        lister.finish()
        return 0
    except BrokenPipeError:
        # The reader of our output went away (| head): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    lister.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main())
