"""What ixo-detect writes for a reader that is not a terminal: event lines
on standard output whole and flushed at once (a file holds every event
published before a SIGKILL); log lines with a time and a level, as text or
one JSON object each, with "listening on URL" at every level; an address in
use as one line; metrics off the loopback only with TLS or an explicit
opt-out, and over https with the listeners' certificate."""
import http.client
import io
import json
import logging
import re
import signal
import socket
import ssl
import subprocess
import urllib.request

import pytest

import test_detect_live
from conftest import tool_command
from intake_harness import reaped, wait_for
from ixotools.detect.cli import parse_args
from ixotools.detect.log_setup import setup_logging
from log_lines import LINE, plain
from test_detect_live import TIMEOUT, command, send_with_ixo_send, service_env

live, recording, certificate = test_detect_live.live, test_detect_live.recording, test_detect_live.certificate


def published_events(env):
    table = command(env, "ixo_show_output", "-e")
    return int(re.search(r"Number of Events :\s+(\d+)", table).group(1))


def test_event_lines_in_a_file_hold_every_event_published_before_a_kill(live, recording, tmp_path):
    out = tmp_path / "events.txt"
    with open(out, "w") as stdout:
        service = live("--clock", "telemetry", stdout=stdout)
    send_with_ixo_send(service.urls["tcp"], recording)
    service.wait_for("the device closed the connection")
    # Until what was received went through the engine: the count stays put.
    counts = [-1]

    def settled():
        counts.append(published_events(service.env))
        return counts[-1] == counts[-2] > 0

    wait_for(settled, TIMEOUT)
    service.proc.send_signal(signal.SIGKILL)
    service.proc.wait(TIMEOUT)
    ids = [int(m) for m in re.findall(r"^event +(\d+)  ", out.read_text(), re.MULTILINE)]
    # Counted again after the kill: a slow engine (a sanitized build) may
    # still publish after the count looked settled, and the file has those too.
    assert ids == list(range(1, published_events(service.env) + 1)) and len(ids) >= counts[-1]
    # Each event's explanation lines follow it, none cut off.
    assert out.read_text().endswith("\n") and re.search(r"^ {11}\S+: ", out.read_text(), re.MULTILINE)


@pytest.mark.parametrize("log_format", ["text", "json"])
def test_listening_on_is_logged_at_every_level_in_the_format_asked(tmp_path, log_format):
    proc = subprocess.Popen([*tool_command("ixo-detect"), "--listen", "tcp://127.0.0.1:0", "--log-level", "error",
                             "--log-format", log_format], env=service_env(tmp_path / "run"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with reaped(proc):
        line = proc.stderr.readline()
        proc.send_signal(signal.SIGTERM)
        _, rest = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, line + rest
    assert rest == ""  # nothing else passes the error level
    if log_format == "text":
        assert LINE.match(line), line
        assert re.fullmatch(r"ixo-detect: listening on tcp://127\.0\.0\.1:\d+\n", plain(line)), line
    else:
        record = json.loads(line)
        assert set(record) == {"time", "level", "logger", "message"}
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", record["time"])
        assert (record["level"], record["logger"]) == ("info", "ixotools.detect.cli")
        assert re.fullmatch(r"listening on tcp://127\.0\.0\.1:\d+", record["message"])


@pytest.mark.parametrize("flag, value, named", [
    ("--listen", "tcp://127.0.0.1:{port}", "cannot listen on tcp://127.0.0.1:{port}: "),
    ("--metrics", "127.0.0.1:{port}", "cannot serve the metrics on 127.0.0.1:{port}: "),
], ids=["tcp", "metrics"])
def test_an_address_in_use_is_one_line_naming_it(tmp_path, flag, value, named):
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        port = held.getsockname()[1]
        extra = [] if flag == "--listen" else ["--listen", "tcp://127.0.0.1:0"]
        run = subprocess.run([*tool_command("ixo-detect"), flag, value.format(port=port), *extra],
                             env=service_env(tmp_path / "run"), stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=TIMEOUT)
    assert run.returncode == 1, run.stderr
    assert plain(run.stderr) == f"ixo-detect: {named.format(port=port)}Address already in use\n"


@pytest.mark.parametrize("address, refused", [
    ("192.0.2.1:9464", True),
    ("[2001:db8::1]:9464", True),
    ("metrics.example:9464", True),  # a name could resolve anywhere
    ("127.0.0.1:0", False),
    ("[::1]:0", False),
    ("localhost:0", False),
], ids=["IPv4", "IPv6", "a name", "loopback", "IPv6 loopback", "localhost"])
def test_metrics_off_the_loopback_need_tls_or_an_explicit_opt_out(capsys, certificate, address, refused):
    cert, key = certificate
    args = ["--metrics", address]
    if refused:
        with pytest.raises(SystemExit) as usage:
            parse_args(args)
        assert usage.value.code == 2
        assert f"--metrics {address.replace('[', '').replace(']', '')} is reachable from the network" \
            in capsys.readouterr().err
    else:
        assert parse_args(args).metrics is not None
    # Either way the metrics may be served over TLS, or in clear text when asked.
    assert parse_args([*args, "--tls-cert", str(cert), "--tls-key", str(key)]).tls_cert == cert
    assert parse_args([*args, "--allow-insecure"]).allow_insecure


def test_metrics_with_the_listeners_certificate_are_served_over_https_only(tmp_path, certificate):
    cert, key = certificate
    proc = subprocess.Popen([*tool_command("ixo-detect"), "--listen", "tcp://127.0.0.1:0", "--metrics",
                             "127.0.0.1:0", "--tls-cert", str(cert), "--tls-key", str(key)],
                            env=service_env(tmp_path / "run"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    with reaped(proc):
        url, listening = None, False
        while url is None or not listening:  # listening, SIGTERM stops in order with status 0
            line = proc.stderr.readline()
            assert line, "ixo-detect ended before serving the metrics"
            if m := re.fullmatch(r"ixo-detect: metrics on (https://127\.0\.0\.1:\d+/metrics)\n", plain(line)):
                url = m.group(1)
            listening = listening or "listening on" in line
        # Clear text gets nothing, and the server goes on.
        with pytest.raises((ConnectionError, http.client.HTTPException)):
            urllib.request.urlopen(url.replace("https:", "http:"), timeout=10).read()
        trusted = ssl.create_default_context(cafile=str(cert))
        with urllib.request.urlopen(url, timeout=10, context=trusted) as response:
            assert "ixo_messages_total 0.0" in response.read().decode()
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err


def test_a_json_log_line_carries_the_fields_passed_with_it():
    stream = io.StringIO()
    package = logging.getLogger("ixotools")
    before = (package.handlers[:], package.level, package.propagate)
    setup_logging("ixo-detect", "warning", stream, log_format="json")
    try:
        log = logging.getLogger("ixotools.intake.anything")
        log.info("left out")
        log.warning("refused %d messages", 3, extra={"peer": "tcp 127.0.0.1:5", "reason": "other_node"})
    finally:  # as it was, for the tests that run after in this process
        package.handlers[:], package.propagate = before[0], before[2]
        package.setLevel(before[1])
    (line,) = stream.getvalue().splitlines()
    record = json.loads(line)
    del record["time"]
    assert record == {"level": "warning", "logger": "ixotools.intake.anything", "message": "refused 3 messages",
                      "peer": "tcp 127.0.0.1:5", "reason": "other_node"}
