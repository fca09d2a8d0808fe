"""SIGHUP to a live ixo-detect reloads and never stops it: signals that land
while a recording streams in lose nothing (the events equal those of the
recording read from its file) and the recording moved aside is started
anew; a changed --config applies the log level at once and names each other
changed option as needing a restart; a config file that no longer parses
changes nothing; a log file moved aside is reopened."""
import signal
import subprocess
import time

import test_detect_live
from conftest import tool_command
from intake_harness import frame, payloads, reaped, sample, wait_for
from log_lines import LINE, plain
from test_detect_live import TIMEOUT, connect, service_env

live, recording, file_run = test_detect_live.live, test_detect_live.recording, test_detect_live.file_run


def test_hangups_mid_stream_lose_nothing_and_rotate_the_recording(live, recording, file_run, tmp_path):
    record, moved = tmp_path / "record.tap", tmp_path / "record.tap.1"
    service = live("--clock", "telemetry", "--record", str(record))
    sender = subprocess.Popen([*tool_command("ixo-send"), str(recording), service.urls["tcp"], "--rate", "3000"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        service.wait_for("serving device")
        record.rename(moved)
        hangups = 0
        while sender.poll() is None and hangups < 200:
            service.proc.send_signal(signal.SIGHUP)
            hangups += 1
            time.sleep(0.02)
        assert sender.wait(TIMEOUT) == 0, sender.stderr.read()
    finally:
        sender.kill()
        sender.wait(TIMEOUT)
    service.wait_for("the device closed the connection")
    status, out = service.stop()
    service.wait_for("stopped by SIGTERM")  # the last line: every line before it is read
    said = plain("".join(service.said))
    assert status == 0, said
    assert hangups > 1 and "ixo-detect: reloaded on SIGHUP" in said
    assert f"ixo-detect: recording into {record} anew" in said
    assert out == file_run[0]  # every event of the recording, none twice
    assert payloads(moved) + payloads(record) == payloads(recording)


def test_a_changed_config_applies_the_log_level_and_names_what_needs_a_restart(live, tmp_path):
    config = tmp_path / "detect.toml"
    config.write_text('log-level = "warning"\ncadence = 60\n')
    service = live("--config", str(config))
    assert LINE.match(service.said[-1]), service.said  # "listening on" is shown at the warning level too

    config.write_text('log-level = "info"\ncadence = 30\n')
    service.proc.send_signal(signal.SIGHUP)
    service.wait_for("--log-level is now info")
    restart = service.wait_for("a restart is needed")
    assert "--cadence changed" in restart and "warning" in restart
    with connect(service.urls["tcp"]) as conn:  # an info line: shown now
        conn.sendall(frame(sample(1)))
    service.wait_for("the device closed the connection")

    config.write_text("log-level = \n")
    service.proc.send_signal(signal.SIGHUP)
    refused = service.wait_for("is not applied")
    assert f"the config file {config} is not applied, the running settings stay: " in refused
    assert " error " in LINE.match(refused).group(0)
    status, _ = service.stop()
    assert status == 0, "".join(service.said)


def test_a_moved_log_file_is_reopened_on_sighup(tmp_path):
    log, moved = tmp_path / "detect.log", tmp_path / "detect.log.1"
    env = service_env(tmp_path / "run")
    proc = subprocess.Popen([*tool_command("ixo-detect"), "--listen", "tcp://127.0.0.1:0", "--log-file", str(log)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with reaped(proc):
        wait_for(lambda: log.exists() and "listening on tcp://" in log.read_text(), TIMEOUT)
        log.rename(moved)
        proc.send_signal(signal.SIGHUP)
        wait_for(lambda: log.exists() and "reloaded on SIGHUP" in log.read_text(), TIMEOUT)
        proc.send_signal(signal.SIGTERM)
        err = proc.communicate(timeout=TIMEOUT)[1]
    assert proc.returncode == 0, err
    assert err == ""  # all of the log went to the files
    lines = (moved.read_text() + log.read_text()).splitlines()
    assert all(LINE.match(line) for line in lines), lines
    before, after = plain(moved.read_text()), plain(log.read_text())
    assert "listening on tcp://" in before and "reloaded" not in before
    assert "ixo-detect: stopped by SIGTERM" in after


def test_hangups_while_reading_a_stream_lose_nothing(recording, file_run, tmp_path):
    data = recording.read_bytes()
    proc = subprocess.Popen([*tool_command("ixo-detect"), "-", "--mapping", str(recording.with_suffix(".l2kmap"))],
                            env=service_env(tmp_path / "run"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    with reaped(proc):
        for part in range(8):  # each part ends mid-block, the signal lands while a read waits
            proc.stdin.write(data[part * len(data) // 8:(part + 1) * len(data) // 8])
            proc.stdin.flush()
            proc.send_signal(signal.SIGHUP)
        out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    assert out.decode() == file_run[0]
