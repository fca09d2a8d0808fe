"""The intake's rules that need no network: listen addresses and the TLS
rule for addresses off the loopback, the connection limit the descriptors
allow, which TCP frames are decoded, and what the top-level header tells
about node and rows."""
import resource

import pytest

from ixotools.detect.cli import parse_args
from ixotools.intake import limits
from ixotools.intake.intake import Intake, IntakeSettings
from ixotools.intake.listen_address import ListenAddress, check_exposure, parse_listen_address
from ixotools.intake.tcp_framing import frame_refusal
from ixotools.telemetry_header import read_header
from ixotools.telemetry_messages import Telemetry, leaf, message, row


@pytest.mark.parametrize("text, address, loopback", [
    ("tcp://127.0.0.1:5432", ListenAddress("tcp", "127.0.0.1", 5432), True),
    ("grpc://:57500", ListenAddress("grpc", "127.0.0.1", 57500), True),
    ("tcp://localhost:0", ListenAddress("tcp", "localhost", 0), True),
    ("grpc://[::1]:9", ListenAddress("grpc", "::1", 9), True),
    ("tcp://0.0.0.0:5432", ListenAddress("tcp", "0.0.0.0", 5432), False),
    ("grpc://collector.example:1", ListenAddress("grpc", "collector.example", 1), False),
])
def test_listen_addresses(text, address, loopback):
    parsed = parse_listen_address(text)
    assert parsed == address and parsed.loopback is loopback
    assert parse_listen_address(parsed.url()) == parsed


@pytest.mark.parametrize("text", ["udp://1.2.3.4:5", "tcp://1.2.3.4", "tcp://h:port", "grpc://h:70000", "h:5"])
def test_bad_listen_addresses(text):
    with pytest.raises(ValueError, match="expected"):
        parse_listen_address(text)


@pytest.mark.parametrize("host, tls, allow_insecure, refused", [
    ("127.0.0.1", False, False, False),
    ("0.0.0.0", False, False, True),
    ("0.0.0.0", True, False, False),
    ("0.0.0.0", False, True, False),
])
def test_off_loopback_needs_tls_or_an_explicit_opt_out(host, tls, allow_insecure, refused):
    addresses = [ListenAddress("tcp", "127.0.0.1", 1), ListenAddress("grpc", host, 2)]
    if refused:
        with pytest.raises(ValueError, match="--allow-insecure"):
            check_exposure(addresses, tls, allow_insecure)
    else:
        check_exposure(addresses, tls, allow_insecure)


def test_the_intake_refuses_to_expose_telemetry_before_binding_anything():
    with pytest.raises(ValueError, match=r"tcp://0\.0\.0\.0:0"):
        Intake(IntakeSettings((parse_listen_address("tcp://0.0.0.0:0"),)))


# (the soft descriptor limit, listeners, --max-connections, the limit each
# listener gets or the start refused): all the listeners' connections leave
# the reserve free.
@pytest.mark.parametrize("soft, listeners, requested, expected", [
    (1 << 20, 2, None, 1024),            # the default, when the descriptors allow it
    (1024, 1, None, 1024 - 64),
    (1024, 2, None, (1024 - 64) // 2),
    (128, 2, 32, 32),
    (128, 2, 33, "at most 32 each"),     # asked above what the descriptors allow: refused, not capped
    (64, 1, None, "leaves none for connections"),
    (resource.RLIM_INFINITY, 1, 5000, 5000),
    (resource.RLIM_INFINITY, 1, 0, "at least 1"),
])
def test_the_connection_limit_leaves_descriptors_for_the_service(monkeypatch, capsys, soft, listeners, requested,
                                                                 expected):
    monkeypatch.setattr(limits.resource, "getrlimit", lambda _: (soft, resource.RLIM_INFINITY))
    argv = [f for n in range(listeners) for f in ("--listen", f"{'tcp' if n % 2 == 0 else 'grpc'}://127.0.0.1:0")]
    argv += [] if requested is None else ["--max-connections", str(requested)]
    if isinstance(expected, int):
        assert parse_args(argv).max_connections == expected
    else:
        with pytest.raises(SystemExit) as stop:
            parse_args(argv)
        error = capsys.readouterr().err.splitlines()[-1]
        assert stop.value.code == 2 and expected in error and error.startswith("ixo-detect: error: --max-connections")


@pytest.mark.parametrize("words, refusal", [
    ((1, 1, 1, 0), None), ((1, 3, 1, 0), None), ((1, 4, 1, 0), None), ((2, 4, 1, 0), None),
    ((1, 2, 1, 0), "json_payloads"), ((1, 4, 1, 0x8), "flagged"), ((1, 2, 1, 1), "flagged"),
    ((3, 4, 1, 0), "unknown_header"), ((1, 5, 1, 0), "unknown_header"), ((1, 4, 2, 0), "unknown_header"),
])
def test_which_frames_are_decoded(words, refusal):
    assert frame_refusal(*words) == refusal


def _compact():
    m = Telemetry(node_id_str="r1", encoding_path="p")
    m.data_gpb.row.add(content=b"\x01")
    return m


@pytest.mark.parametrize("msg, node_id, kv_rows, compact_rows", [
    (message("p", [row({"k": 1}, [leaf("x", 1)])], node_id_str="r1"), "r1", True, False),
    (message("p"), "", False, False),
    (_compact(), "r1", False, True),
])
def test_the_header_tells_the_node_and_the_kind_of_rows(msg, node_id, kv_rows, compact_rows):
    header = read_header(msg.SerializeToString())
    assert (header.encoding_path, header.node_id, header.kv_rows, header.compact_rows) == (
        "p", node_id, kv_rows, compact_rows)
