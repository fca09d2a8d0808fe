"""--config FILE over any argparse parser: every option a key (dashes or
underscores), values checked by the options' own types and choices, flags on
the command line winning over the file, and errors that name the key and the
file."""
import argparse

import pytest

from ixotools.detect.config import add_config_option, parse_with_config


def _pair(text):
    key, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected KEY=INTEGER, got {text!r}")
    return key, int(value, 0)


def parser():
    """One option of each kind ixo-detect has."""
    p = argparse.ArgumentParser(prog="tool")
    p.add_argument("source", nargs="?", default="-")
    p.add_argument("--cadence", type=float, default=30.0)
    p.add_argument("--vacuum-every", type=int, default=4)
    p.add_argument("--mapping")
    p.add_argument("--configure", type=_pair, action="append", default=[])
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--log-level", choices=["info", "error"], default="info")
    add_config_option(p)
    return p


def parse(tmp_path, text, *argv):
    config = tmp_path / "service.toml"
    config.write_text(text)
    return parse_with_config(parser(), ["--config", str(config), *argv])


SAMPLE = """
source = "rec.tap"
cadence = 60
vacuum_every = 2
vacuum-every = 3
mapping = "rec.l2kmap"
configure = ["feature_timeout=60000", "float_features=0x1"]
quiet = true
log-level = "error"
"""


def test_every_kind_of_option_is_a_key_of_the_file(tmp_path):
    args = parse(tmp_path, SAMPLE)
    assert (args.source, args.cadence, args.mapping, args.quiet, args.log_level) == \
        ("rec.tap", 60.0, "rec.l2kmap", True, "error")
    assert args.vacuum_every == 3  # the spelling given last
    assert args.configure == [("feature_timeout", 60000), ("float_features", 1)]


@pytest.mark.parametrize("argv, name, expected", [
    (["--cadence", "5"], "cadence", 5.0),
    (["other.tap"], "source", "other.tap"),
    (["--log-level", "info"], "log_level", "info"),
    # A repeatable option on the command line replaces the file's list.
    (["--configure", "a=1", "--configure", "b=2"], "configure", [("a", 1), ("b", 2)]),
], ids=["scalar", "positional", "choice", "repeatable"])
def test_the_command_line_overrides_the_file(tmp_path, argv, name, expected):
    args = parse(tmp_path, SAMPLE, *argv)
    assert getattr(args, name) == expected
    assert args.mapping == "rec.l2kmap"  # what the command line leaves alone stays the file's


def test_without_a_file_the_parser_is_unchanged():
    assert vars(parse_with_config(parser(), ["--cadence", "5"])) == vars(parser().parse_args(["--cadence", "5"]))


@pytest.mark.parametrize("text, message", [
    ("threshold = 3", "unknown key 'threshold'"),
    ("config = 'other.toml'", "unknown key 'config'"),
    ("help = true", "unknown key 'help'"),
    ("cadence = 'fast'", "cadence: could not convert string to float: 'fast'"),
    ("vacuum_every = 2.5", "vacuum_every: invalid literal for int()"),
    ("cadence = true", "cadence: expected a text or a number, got True"),
    ("quiet = 1", "quiet: expected true or false, got 1"),
    ("configure = 'a=1'", "configure: expected a list, got 'a=1'"),
    ("configure = ['a']", "configure: expected KEY=INTEGER, got 'a'"),
    ("log_level = 'debug'", "log_level: 'debug' is not one of 'info', 'error'"),
    ("cadence = [1]", "cadence: expected a text or a number, got [1]"),
    ("cadence = ", "is not TOML"),
], ids=["unknown", "config itself", "help", "bad float", "bad int", "bool for number", "number for flag",
        "text for list", "type function refuses", "not a choice", "list for scalar", "not TOML"])
def test_a_bad_file_is_refused_naming_the_key_and_the_file(tmp_path, capsys, text, message):
    with pytest.raises(SystemExit) as exited:
        parse(tmp_path, text)
    assert exited.value.code == 2
    err = capsys.readouterr().err
    assert f"config file {tmp_path / 'service.toml'}" in err and message in err, err


def test_a_missing_file_is_refused(tmp_path, capsys):
    with pytest.raises(SystemExit):
        parse_with_config(parser(), ["--config", str(tmp_path / "none.toml")])
    assert f"cannot read the config file {tmp_path / 'none.toml'}: No such file or directory" in \
        capsys.readouterr().err
