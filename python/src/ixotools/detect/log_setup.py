"""The service's own log lines on standard error, through the standard
logging module so that --log-level chooses what an operator sees. Every
line keeps the program's name in front, as its messages always had, so a
line reads the same whichever level let it through. Only the package's
loggers are set up: a program that embeds ixotools keeps its own."""
from __future__ import annotations

import argparse
import logging
import sys
from typing import TextIO

LEVELS = ("debug", "info", "warning", "error")
DEFAULT_LEVEL = "info"  # the status lines and the mapping in use are info

# The package's loggers (ixotools.detect.*, ixotools.intake.*) log under it.
PACKAGE_LOGGER = "ixotools"


def add_log_level_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--log-level", choices=LEVELS, default=DEFAULT_LEVEL,
                        help=f"least severe log line shown on standard error (default {DEFAULT_LEVEL}; "
                             "warning leaves out the status lines)")


def setup_logging(program: str, level: str, stream: TextIO | None = None) -> logging.Logger:
    """The package logger, writing "program: message" lines at level and
    above to stream (standard error by default)."""
    logger = logging.getLogger(PACKAGE_LOGGER)
    for old in list(logger.handlers):
        logger.removeHandler(old)
    handler = logging.StreamHandler(sys.stderr if stream is None else stream)
    handler.setFormatter(logging.Formatter(f"{program}: %(message)s"))
    logger.addHandler(handler)
    logger.setLevel(level.upper())
    logger.propagate = False
    return logger

