"""A user's detector, named on the command line as MODULE:FUNCTION, for
ixo-replay and ixo-detect alike.

The protocol: FUNCTION(snapshot) is called once per round with an
ixotools.features.Snapshot of the whole store, taken after the round's
vacuum (so its indices are the renumbered ones). It returns None or an
iterable of findings, each any object with the attributes
  index        int: the feature's index in that snapshot
  kind         str: what happened, e.g. "rate spike" (an event's description starts with it)
  explanation  str: why, in words an operator follows
and, if it has them,
  score        float: how strong the finding is (default 0)
  counter      bool: the feature counts (its data points are published as counters; default False, a gauge)
UserFinding below is one such record; the reference detector's own Finding
is another. ixo-detect publishes the findings as events; ixo-replay only
calls the function (its findings are not kept)."""
from __future__ import annotations

import importlib
import importlib.util
import os
import re
import sys
import traceback
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from types import ModuleType
from typing import Protocol

from .features import Snapshot


class FindingLike(Protocol):
    @property
    def index(self) -> int: ...
    @property
    def kind(self) -> str: ...
    @property
    def explanation(self) -> str: ...


@dataclass(frozen=True)
class UserFinding:
    index: int
    kind: str
    explanation: str
    score: float = 0.0
    counter: bool = False


DetectorFunction = Callable[[Snapshot], Iterable[FindingLike] | None]


class DetectorNameError(ValueError):
    """A MODULE:FUNCTION that names no callable."""


class DetectorFailed(Exception):  # noqa: N818 - the name callers already catch
    """The detector raised, or returned what is not findings; the tool ends with its traceback."""

    def __init__(self, round_number: int, error: BaseException) -> None:
        super().__init__(f"the detector raised at round {round_number}")
        self.round_number = round_number
        self.error = error


def _import_file(path: str) -> ModuleType:
    """Imports a .py file as a script run would: its folder goes first on
    sys.path, so that it can import the modules beside it."""
    if not os.path.isfile(path):
        raise DetectorNameError(f"detector file not found: {path}")
    folder = os.path.dirname(os.path.abspath(path))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    # A private name: a file called like a library module must not replace it.
    name = "_ixo_detector_" + re.sub(r"\W", "_", os.path.splitext(os.path.basename(path))[0])
    found = importlib.util.spec_from_file_location(name, path)
    if found is None or found.loader is None:
        raise DetectorNameError(f"cannot load {path} as a Python module")
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    try:
        found.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def load_detector(text: str) -> DetectorFunction:
    """The function that MODULE:FUNCTION names. MODULE is a path when it ends
    in .py or holds a path separator, else a dotted module name."""
    module_name, sep, function_name = text.rpartition(":")
    if not sep or not module_name or not function_name:
        raise DetectorNameError(f"expected MODULE:FUNCTION, got {text!r}")
    try:
        if module_name.endswith(".py") or os.sep in module_name or (os.altsep and os.altsep in module_name):
            module = _import_file(module_name)
        else:
            module = importlib.import_module(module_name)
    except DetectorNameError:
        raise
    except ImportError as e:
        raise DetectorNameError(f"cannot import the detector module {module_name}: {e}") from None
    except Exception:  # noqa: BLE001 - whatever the module raised, reported with its traceback
        raise DetectorNameError(f"importing the detector module {module_name} failed:\n"
                                f"{traceback.format_exc().rstrip()}") from None
    function: object = getattr(module, function_name, None)
    if function is None:
        raise DetectorNameError(f"the detector module {module_name} has no {function_name}")
    if not callable(function):
        raise DetectorNameError(f"{module_name}:{function_name} is not callable")
    found: DetectorFunction = function
    return found
