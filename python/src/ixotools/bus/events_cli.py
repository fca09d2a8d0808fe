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
import datetime as dt
import os
import re
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import TextIO

from .event_file_reader import read_file
from .event_listing import PROGRAM, Lister, SourceError, parse_since
from .event_stream_reader import read_bus
from .settings import EVENTS_SUBJECTS, add_bus_options, bus_settings, events_subject, parse_servers

_CONSUMER_NAME = re.compile(r"[A-Za-z0-9_-]{1,64}")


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
            asyncio.run(read_bus(settings, subject, since, args.follow, args.name, lister))
        else:
            if any(getattr(args, name) is not None
                   for name in ("bus_ca", "bus_cert", "bus_key", "bus_creds", "bus_token_file")):
                parser.error("the --bus-* options go with a bus URL, not a file")
            read_file(Path(args.source), args.device, since, args.follow, lister)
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
