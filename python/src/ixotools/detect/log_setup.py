"""The service's own log lines, on standard error or in --log-file, through
the standard logging module so that --log-level chooses what an operator
sees. A text line keeps the program's name in front, as its messages always
had, then the time (UTC, to the millisecond) and the level, so a line reads
the same whichever level let it through; --log-format json writes one JSON
object per line instead, for a collector. Only the package's loggers are set
up: a program that embeds ixotools keeps its own.

The level is a filter on the handler, not the logger's level, so that a line
logged with always_shown() (where the service listens) passes at every
level in the same format as the rest; setting up again (at a reload) swaps
the handler whole."""
from __future__ import annotations

import argparse
import json
import logging
import sys
from pathlib import Path
from typing import Any, TextIO

from ..timetext import iso_utc

LEVELS = ("debug", "info", "warning", "error")
DEFAULT_LEVEL = "info"  # the status lines and the mapping in use are info
FORMATS = ("text", "json")

# The package's loggers (ixotools.detect.*, ixotools.intake.*) log under it.
PACKAGE_LOGGER = "ixotools"
_ALWAYS = "always_shown"
# What every LogRecord has; anything else on a record was passed in extra.
_STANDARD = frozenset(vars(logging.LogRecord("", 0, "", 0, "", None, None))) | {"message", "asctime", _ALWAYS}


def add_log_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--log-level", choices=LEVELS, default=DEFAULT_LEVEL,
                        help=f"least severe log line shown (default {DEFAULT_LEVEL}; warning leaves out the status "
                             "lines; where the service listens is shown at every level)")
    parser.add_argument("--log-format", choices=FORMATS, default="text",
                        help="text: 'PROGRAM: TIME LEVEL MESSAGE' lines; json: one JSON object per line with time, "
                             "level, logger and message (default text)")
    parser.add_argument("--log-file", type=Path, metavar="FILE",
                        help="append the log to FILE instead of standard error; SIGHUP reopens it, so that it can "
                             "be rotated")


def always_shown() -> dict[str, Any]:
    """extra= for a line that passes whatever the level."""
    return {_ALWAYS: True}


def iso_time(seconds: float) -> str:
    """2027-01-04T19:00:00.123Z"""
    return iso_utc(int(seconds * 1000))


class _TextFormatter(logging.Formatter):
    def __init__(self, program: str) -> None:
        super().__init__()
        self.program = program

    def format(self, record: logging.LogRecord) -> str:
        text = f"{self.program}: {iso_time(record.created)} {record.levelname.lower()} {record.getMessage()}"
        if record.exc_info:
            text += "\n" + self.formatException(record.exc_info)
        return text


class _JsonFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        line = {"time": iso_time(record.created), "level": record.levelname.lower(), "logger": record.name,
                "message": record.getMessage()}
        line.update({k: v for k, v in vars(record).items() if k not in _STANDARD and k not in line})
        if record.exc_info:
            line["exception"] = self.formatException(record.exc_info)
        return json.dumps(line, default=str)


class _LevelFilter(logging.Filter):
    def __init__(self, level: str) -> None:
        super().__init__()
        self.levelno = logging.getLevelName(level.upper())

    def filter(self, record: logging.LogRecord) -> bool:
        return record.levelno >= self.levelno or bool(getattr(record, _ALWAYS, False))


def setup_logging(program: str, level: str, stream: TextIO | None = None, log_format: str = "text",
                  file: Path | None = None) -> logging.Logger:
    """The package logger, writing lines at level and above to file
    (appended), else to stream (standard error by default). An OSError says
    why the file cannot be opened; the logging set up before stays."""
    handler: logging.Handler
    if file is not None:
        handler = logging.FileHandler(file, mode="a", encoding="utf-8")
    else:
        handler = logging.StreamHandler(sys.stderr if stream is None else stream)
    handler.setFormatter(_JsonFormatter() if log_format == "json" else _TextFormatter(program))
    handler.addFilter(_LevelFilter(level))
    logger = logging.getLogger(PACKAGE_LOGGER)
    for old in list(logger.handlers):
        logger.removeHandler(old)
        old.close()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    return logger
