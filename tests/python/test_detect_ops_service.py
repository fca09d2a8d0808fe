"""What an operator of ixo-detect sees and sets, end to end: the status line
of each round, the log level, the config file under the flags, the metrics
endpoint agreeing with the database, the mapping taken from beside a
recording, the help naming the environment, and a missing platform library
in one line."""
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import build, tool_command
from ixotools.tap import read_blocks
from log_lines import plain

LIB_DIR = os.environ.get("IXO_LIB_DIR", str(build / "lib"))


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Half an hour of one interface's telemetry, its mapping beside it."""
    tap = tmp_path_factory.mktemp("recording") / "small.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "--output", str(tap), "--duration", "1800",
                    "--interfaces", "1", "--seed", "3"], check=True, capture_output=True, timeout=300)
    return tap


@pytest.fixture
def env(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "XDG_STATE_HOME"}
    env.update(QUARN_DB=str(tmp_path / "quarn.db"), MIRTEL_DIR=str(tmp_path / "traces"), TZ="UTC",
               IXO_LIB_DIR=LIB_DIR)
    return env


def detect(env, *args, timeout=300):
    return subprocess.run([*tool_command("ixo-detect"), *map(str, args)], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def summary(run):
    """rounds, features and events of the summary line."""
    m = re.search(r"(\d+) rounds, (\d+) features, (\d+) events", run.stdout)
    assert m, run.stdout
    return tuple(map(int, m.groups()))


STATUS = re.compile(r"^ixo-detect: round (\d+): \d+ messages/s, (\d+) features, (\d+) events$", re.MULTILINE)


@pytest.mark.parametrize("flags, status_lines", [
    ([], True),
    (["--quiet"], False),
    (["--log-level", "warning"], False),
])
def test_a_status_line_per_round_unless_quiet(env, recording, flags, status_lines):
    run = detect(env, recording, *flags)
    assert run.returncode == 0, run.stderr
    rounds, features, _ = summary(run)
    lines = STATUS.findall(plain(run.stderr))
    if status_lines:
        assert [int(n) for n, _, _ in lines] == list(range(1, rounds + 1))
        assert int(lines[-1][1]) == features
    else:
        assert lines == []


def test_the_mapping_beside_a_recording_is_taken_unless_one_is_given(env, recording, tmp_path):
    given = detect(env, recording, "--mapping", recording.with_suffix(".l2kmap"))
    beside = detect(env, recording)
    assert f"ixo-detect: leaf-to-key mapping {recording.with_suffix('.l2kmap')} (--mapping)" in plain(given.stderr)
    assert f"ixo-detect: leaf-to-key mapping {recording.with_suffix('.l2kmap')} (beside the recording)" \
        in plain(beside.stderr)
    assert summary(beside) == summary(given)
    alone = tmp_path / "alone.tap"
    shutil.copy(recording, alone)
    unmapped = detect(env, alone, "--log-level", "debug")
    assert "ixo-detect: no leaf-to-key mapping (none given, and no alone.l2kmap beside the recording)" \
        in plain(unmapped.stderr)
    assert "leaf-to-key" not in detect(env, alone).stderr  # the usual case for a stream says nothing
    assert summary(unmapped)[1] != summary(given)[1]  # the mapping names features differently


def test_a_config_file_sets_options_and_flags_override_it(env, recording, tmp_path):
    config = tmp_path / "detect.toml"
    config.write_text('cadence = 60\nquiet = true\nlog-level = "warning"\nconfigure = ["feature_timeout=240000"]\n')
    default = detect(env, recording)
    configured = detect(env, recording, "--config", config)
    overridden = detect(env, recording, "--config", config, "--cadence", "30")
    assert configured.returncode == overridden.returncode == 0, configured.stderr + overridden.stderr
    assert summary(configured)[0] == summary(default)[0] // 2
    assert summary(overridden)[0] == summary(default)[0]
    assert not configured.stdout.startswith("event") and STATUS.findall(plain(configured.stderr)) == []


def test_a_config_file_with_an_unknown_key_is_refused(env, recording, tmp_path):
    config = tmp_path / "detect.toml"
    config.write_text("cadense = 60\n")
    run = detect(env, recording, "--config", config)
    assert run.returncode == 2
    assert f"config file {config}: unknown key 'cadense'" in run.stderr


def scrape(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return {s.name: s.value for f in text_string_to_metric_families(response.read().decode())
                for s in f.samples}


def test_metrics_follow_the_service_and_agree_with_the_database(env, recording):
    with open(recording, "rb") as f:
        blocks = sum(1 for _ in read_blocks(f))
    service = subprocess.Popen([*tool_command("ixo-detect"), "-", "--metrics", "127.0.0.1:0", "--quiet"],
                               env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=False)
    try:
        line = plain(service.stderr.readline().decode())  # the first line: standard input has no mapping to name
        m = re.match(r"ixo-detect: metrics on (http://127\.0\.0\.1:\d+/metrics)$", line.strip())
        assert m, line
        url = m.group(1)
        assert scrape(url)["ixo_messages_total"] == 0
        service.stdin.write(recording.read_bytes())
        service.stdin.flush()
        # The stream stays open: the service is still running while it is scraped.
        deadline = time.monotonic() + 60
        figures = scrape(url)
        while figures["ixo_messages_total"] < blocks and time.monotonic() < deadline:
            time.sleep(0.1)
            figures = scrape(url)
        out, err = service.communicate(timeout=60)  # the end of the stream ends the service
    finally:
        if service.poll() is None:
            service.kill()
            service.wait(timeout=10)
    assert service.returncode == 0, err
    messages, rounds, features, events = map(int, re.search(
        rb"(\d+) messages \(\d+ bytes\), (\d+) rounds, (\d+) features, (\d+) events", out).groups())
    assert (figures["ixo_messages_total"], figures["ixo_round_duration_seconds_count"], figures["ixo_features"],
            figures["ixo_events_published_total"]) == (messages, rounds, features, events)
    assert messages == blocks
    assert rounds > 0 and figures["ixo_round_duration_seconds_sum"] > 0
    stats = subprocess.run([str(build / "bin" / "ixo_show_stats"), "statistics"], env=env,
                           capture_output=True, text=True, timeout=60).stdout
    assert re.search(rf"Total received messages\s+: {blocks}\n", stats), stats


def test_metrics_label_the_intake_figures_with_the_listeners(env, recording):
    service = subprocess.Popen([*tool_command("ixo-detect"), "--listen", "tcp://127.0.0.1:0", "--clock", "telemetry",
                                "--metrics", "127.0.0.1:0", "--quiet"],
                               env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        said = {}
        while len(said) < 2:  # both are said before anything is served
            line = service.stderr.readline()
            assert line, "ixo-detect ended before listening"
            if m := re.match(r"ixo-detect: (metrics|listening) on (\S+)$", plain(line).strip()):
                said[m.group(1)] = m.group(2)
        sent = subprocess.run([*tool_command("ixo-send"), str(recording), said["listening"]], env=env,
                              capture_output=True, text=True, timeout=120)
        assert sent.returncode == 0, sent.stderr
        messages = int(re.search(r"(\d+) messages", sent.stdout + sent.stderr).group(1))
        label = f'{{listener="{said["listening"]}"}}'
        deadline = time.monotonic() + 60
        figures = scrape(said["metrics"])
        # Until everything sent went through and the sender's connection closed.
        while (figures.get("ixo_messages_total"), figures.get("ixo_intake_open_connections")) != (messages, 0) \
                and time.monotonic() < deadline:
            time.sleep(0.1)
            figures = scrape(said["metrics"])
        with urllib.request.urlopen(said["metrics"], timeout=10) as response:
            text = response.read().decode()
        service.send_signal(signal.SIGTERM)
        out, err = service.communicate(timeout=60)
    finally:
        if service.poll() is None:
            service.kill()
            service.wait(timeout=10)
    assert service.returncode == 0, err
    assert f"ixo_intake_messages_total{label} {float(messages)}" in text
    assert f"ixo_intake_open_connections{label} 0.0" in text
    assert f"ixo-detect: {messages} messages" in out


def test_metrics_on_an_address_in_use_is_one_line(env, recording):
    with socket_in_use() as port:
        run = detect(env, recording, "--metrics", f"127.0.0.1:{port}", "--log-level", "warning")
    assert run.returncode == 1
    assert plain(run.stderr) == f"ixo-detect: cannot serve the metrics on 127.0.0.1:{port}: Address already in use\n"


@contextlib.contextmanager
def socket_in_use():
    """A port of the loopback address another socket listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(1)
        yield sock.getsockname()[1]


def test_help_names_every_option_and_the_environment(env):
    run = subprocess.run([*tool_command("ixo-detect"), "--help"], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0
    text = " ".join(run.stdout.split())
    for name in ("--config", "--metrics", "--log-level", "--quiet", "QUARN_DB", "MIRTEL_DIR", "IXO_LIB_DIR"):
        assert name in text, name


@pytest.mark.parametrize("libraries, missing", [
    ([], "libplok.so"),
    (["libplok.so", "libquarn.so"], "libmirtel.so"),
    (["libplok.so", "libquarn.so", "libmirtel.so"], "libixo_records.so"),
], ids=["none", "no trace library", "no record library"])
def test_a_missing_platform_library_is_one_line(env, recording, tmp_path, libraries, missing):
    folder = tmp_path / "lib"
    folder.mkdir()
    for name in libraries:
        shutil.copy(os.path.join(LIB_DIR, name), folder / name)
    run = detect(dict(env, IXO_LIB_DIR=str(folder)), recording)
    assert run.returncode == 1
    assert plain(run.stderr).startswith(f"ixo-detect: cannot load the platform library {missing} from "
                                 f"IXO_LIB_DIR={folder}: ")
    assert len(run.stderr.splitlines()) == 1, run.stderr
    assert not os.path.exists(env["QUARN_DB"])  # nothing started
