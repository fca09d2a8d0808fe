"""--config FILE: a TOML file that holds any option of a command line.

Written over the argparse parser itself rather than a list of keys, so an
option added to the parser later is a key of the file at once. Each value is
checked by the option's own type function and choices, as the same text on
the command line would be, and becomes the option's default: a flag given on
the command line overrides the file. A repeatable option given on the
command line replaces the file's list rather than adding to it."""
from __future__ import annotations

import argparse
import tomllib
from collections.abc import Sequence
from typing import Any

# Options that configure the parsing itself, not the program.
_NOT_KEYS = ("help", "config")


def add_config_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--config", metavar="FILE",
                        help="TOML file of options: any option as a key, with dashes or underscores "
                             "(e.g. cadence = 60, quiet = true, configure = [\"feature_timeout=60000\"]); "
                             "options given on the command line override it")


def parse_with_config(parser: argparse.ArgumentParser, argv: Sequence[str] | None) -> argparse.Namespace:
    """parser.parse_args(argv) with the defaults the --config file sets."""
    pre = argparse.ArgumentParser(add_help=False)
    add_config_option(pre)
    file = pre.parse_known_args(argv)[0].config
    if file is None:
        return parser.parse_args(argv)
    lists = {}
    for action, value in _read(parser, file).items():
        parser.set_defaults(**{action.dest: value})
        if isinstance(action, argparse._AppendAction):
            lists[action.dest] = value
    args = parser.parse_args(argv)
    for dest, from_file in lists.items():
        given = getattr(args, dest)
        # argparse appends to a copy of the default, so a list that is not
        # the file's own object holds the command line's items after it.
        if given is not from_file:
            setattr(args, dest, given[len(from_file):])
    return args


def _read(parser: argparse.ArgumentParser, file: str) -> dict[argparse.Action, Any]:
    try:
        with open(file, "rb") as f:
            table = tomllib.load(f)
    except OSError as e:
        parser.error(f"cannot read the config file {file}: {e.strerror or e}")
    except tomllib.TOMLDecodeError as e:
        parser.error(f"config file {file} is not TOML: {e}")
    actions = _actions_by_key(parser)
    values = {}
    for key, value in table.items():
        action = actions.get(key.replace("-", "_"))
        if action is None:
            parser.error(f"config file {file}: unknown key {key!r}")
        try:
            values[action] = _value(action, value)
        except (argparse.ArgumentTypeError, TypeError, ValueError) as e:
            parser.error(f"config file {file}: {key}: {e}")
    return values


def _actions_by_key(parser: argparse.ArgumentParser) -> dict[str, argparse.Action]:
    keys = {}
    for action in parser._actions:
        if action.dest in _NOT_KEYS or action.dest == argparse.SUPPRESS:
            continue
        names = [action.dest] + [s.lstrip("-") for s in action.option_strings if s.startswith("--")]
        for name in names:
            keys[name.replace("-", "_")] = action
    return keys


def _value(action: argparse.Action, value: Any) -> Any:
    if isinstance(action, (argparse._StoreTrueAction, argparse._StoreFalseAction, argparse.BooleanOptionalAction)):
        if not isinstance(value, bool):
            raise TypeError(f"expected true or false, got {value!r}")
        return value
    if action.nargs == 0:
        raise ValueError("is not an option a file can set")
    if isinstance(action, argparse._AppendAction) or action.nargs in ("+", "*") or isinstance(action.nargs, int):
        if not isinstance(value, list):
            raise TypeError(f"expected a list, got {value!r}")
        return [_scalar(action, v) for v in value]
    return _scalar(action, value)


def _scalar(action: argparse.Action, value: Any) -> Any:
    """value as the option's type function makes it of the same text on a
    command line."""
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise TypeError(f"expected a text or a number, got {value!r}")
    text = value if isinstance(value, str) else repr(value)
    converted = action.type(text) if callable(action.type) else text
    if action.choices is not None and converted not in action.choices:
        raise ValueError(f"{value!r} is not one of {', '.join(map(repr, action.choices))}")
    return converted
