"""What SIGHUP does, on the thread that owns the engine: the log set up
again (its file reopened, and the level, format and file read again from
--config), the recording reopened when it was moved, and every other
option that the --config file now sets differently named in the log as
needing a restart, since the engine, the listeners and the database are
built from them once. A config file that no longer parses changes nothing
and says why."""
from __future__ import annotations

import argparse
import contextlib
import io
import logging
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO

from ..tap import TapFormatError, reopen_if_moved
from .log_setup import setup_logging

_log = logging.getLogger("ixotools.detect.reload")

# What a reload applies; the options derived from the others (the engine
# settings, the rounds, the detector) follow the options they come from.
LIVE = ("log_level", "log_format", "log_file")
_DERIVED = ("settings", "rounds", "round_detector")


class Reload:
    def __init__(self, program: str, args: argparse.Namespace,
                 options: Callable[[], argparse.Namespace], record: BinaryIO | None = None) -> None:
        """options() parses the command line again, with the config file as
        it is now; it may exit as argparse does on a usage error."""
        self.program = program
        self.args = args
        self.options = options
        self.record = record

    def __call__(self) -> None:
        new = self._read_options() if self.args.config is not None else self.args
        if new is not None:
            self._apply_log(new)
            self._name_restarts(new)
        self._reopen_record()
        _log.info("reloaded on SIGHUP")

    def _read_options(self) -> argparse.Namespace | None:
        said = io.StringIO()
        try:
            with contextlib.redirect_stderr(said):
                return self.options()
        except SystemExit:
            problem = said.getvalue().strip().splitlines()[-1:] or ["cannot be read"]
            _log.error("the config file %s is not applied, the running settings stay: %s", self.args.config,
                       problem[0])
            return None

    def _apply_log(self, new: argparse.Namespace) -> None:
        try:
            setup_logging(self.program, new.log_level, log_format=new.log_format, file=new.log_file)
        except OSError as e:
            _log.error("cannot open the log file %s, the log stays where it was: %s", new.log_file,
                       e.strerror or e)
            return
        for name in LIVE:
            if getattr(new, name) != getattr(self.args, name):
                _log.info("--%s is now %s", name.replace("_", "-"), getattr(new, name))
                setattr(self.args, name, getattr(new, name))

    def _name_restarts(self, new: argparse.Namespace) -> None:
        for name, value in vars(new).items():
            if name in LIVE or name in _DERIVED:
                continue
            if value != getattr(self.args, name, None):
                _log.warning("--%s changed in %s to %s: a restart is needed to apply it", name.replace("_", "-"),
                             self.args.config, value)

    def _reopen_record(self) -> None:
        if self.record is None:
            return
        path: Path = self.args.record
        try:
            reopened, torn = reopen_if_moved(self.record, path)
        except (OSError, TapFormatError) as e:
            _log.error("cannot reopen the recording %s, recording on into the file open before: %s", path,
                       getattr(e, "strerror", None) or e)
            return
        if torn is not None:
            _log.warning("%s", torn.note(path))
        if reopened:
            _log.info("recording into %s anew", path)
