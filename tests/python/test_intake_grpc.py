"""Who may call the gRPC listener and how much of it a caller can take, in
the test process: client certificates good, missing, untrusted and naming
another device; calls above the listener's limit and calls that never send,
which must not lock the real device out for longer than the idle timeout;
an address that cannot be bound is one OSError naming it. Each case says
what was refused and counted, and that the real device's messages all
arrived afterwards."""
import os
import socket
import subprocess
import threading

import grpc
import pytest

from conftest import tool_command
from intake_harness import NODE, grpc_args, payloads, running_intake, sample, send_grpc, wait_for
from ixotools.intake import grpc_listener
from ixotools.intake.admission import Admission
from ixotools.intake.grpc_listener import GrpcListener
from ixotools.intake.grpc_options import MAX_REQUEST_BYTES
from ixotools.intake.handoff import Handoff
from ixotools.intake.listen_address import parse_listen_address
from ixotools.tap import MAX_PAYLOAD


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def _issue(folder, name, subject, ca, extra=()):
    """A key and a certificate for subject, signed by ca (a name made
    before), as PEM files in folder."""
    key, csr, cert = (folder / f"{name}.{s}" for s in ("key", "csr", "pem"))
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             f"/CN={subject}" if subject else "/O=no common name", "-keyout", str(key), "-out", str(csr))
    _openssl("x509", "-req", "-in", str(csr), "-CA", str(folder / f"{ca}.pem"), "-CAkey", str(folder / f"{ca}.key"),
             "-set_serial", str(abs(hash(name)) % 10**9), "-days", "1", "-out", str(cert), *extra)
    return cert, key


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """Two authorities: the one the listener trusts for clients (which also
    signed the server's certificate) and a stranger's; client certificates
    for the device, for another device, and one the stranger signed."""
    folder = tmp_path_factory.mktemp("pki")
    for ca in ("ca", "stranger"):
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                 "-subj", f"/CN={ca} authority", "-keyout", str(folder / f"{ca}.key"),
                 "-out", str(folder / f"{ca}.pem"))
    san = folder / "san.ext"
    san.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    files = {"server": _issue(folder, "server", "localhost", "ca", ("-extfile", str(san))),
             "device": _issue(folder, "device", NODE, "ca"),
             "other": _issue(folder, "other", "router-b", "ca"),
             "untrusted": _issue(folder, "untrusted", NODE, "stranger"),
             "nameless": _issue(folder, "nameless", "", "ca")}
    return folder / "ca.pem", files


def _credentials(ca, client):
    cert_key = [path.read_bytes() for path in client] if client else [None, None]
    return grpc.ssl_channel_credentials(ca.read_bytes(), cert_key[1], cert_key[0])


def _call(port, credentials, payloads):
    """The status the call ended with (OK when it ended cleanly)."""
    try:
        send_grpc(port, [grpc_args(p) for p in payloads], credentials)
    except grpc.RpcError as e:
        return e.code()
    return grpc.StatusCode.OK


# (client certificate, device pinned, how the call ends, the refusal counted).
# A missing or untrusted certificate fails the handshake, which no handler
# sees: nothing arrives and the listener cannot count it.
MUTUAL_TLS = [
    ("device", NODE, grpc.StatusCode.OK, None),
    ("other", None, grpc.StatusCode.OK, None),
    ("other", NODE, grpc.StatusCode.UNAUTHENTICATED, "unauthenticated"),
    ("nameless", NODE, grpc.StatusCode.UNAUTHENTICATED, "unauthenticated"),
    (None, NODE, grpc.StatusCode.UNAVAILABLE, None),
    ("untrusted", NODE, grpc.StatusCode.UNAVAILABLE, None),
]


@pytest.mark.parametrize("client, device, status, refusal", MUTUAL_TLS,
                         ids=[f"{c}-pinned-{d is not None}" for c, d, _, _ in MUTUAL_TLS])
def test_mutual_tls_admits_only_a_certificate_of_the_authority_for_the_device(pki, client, device, status, refusal):
    ca, files = pki
    cert, key = files["server"]
    node = "router-b" if client == "other" else NODE
    sent = [sample(1, node=node), sample(2, node=node)]
    with running_intake(tls_cert=cert, tls_key=key, tls_client_ca=ca, device=device) as run:
        port = run.port("grpc")
        assert _call(port, _credentials(ca, files[client] if client else None), sent) == status
        if status == grpc.StatusCode.OK:
            wait_for(lambda: len(run.received) == len(sent))
            assert run.received == sent
        else:
            assert run.received == []
            if refusal:
                wait_for(lambda: run.intake.counters.refusals() == {refusal: 1})
            # The real device, after the refused peer, gets everything through.
            good = [sample(n) for n in range(10, 13)]
            assert _call(port, _credentials(ca, files["device"]), good) == grpc.StatusCode.OK
            wait_for(lambda: len(run.received) == len(good))
            assert run.received == good
    assert run.intake.counters.refusals() == ({refusal: 1} if refusal else {})


def test_ixo_send_presents_its_client_certificate_and_keeps_the_key_path_out_of_errors(pki, tmp_path):
    ca, files = pki
    cert, key = files["server"]
    recording = tmp_path / "r.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "-o", str(recording), "--ticks", "3", "--interfaces", "2"],
                   check=True, capture_output=True, timeout=60)
    client_cert, client_key = files["device"]
    missing_key = tmp_path / "secret-place" / "device.key"
    with running_intake(tls_cert=cert, tls_key=key, tls_client_ca=ca) as run:
        url = run.url("grpc")
        tls = ["--tls-ca", str(ca), "--tls-client-cert", str(client_cert)]
        sent = subprocess.run([*tool_command("ixo-send"), str(recording), url, *tls, "--tls-client-key",
                               str(client_key)], capture_output=True, text=True, timeout=60)
        assert sent.returncode == 0, sent.stderr
        lost = subprocess.run([*tool_command("ixo-send"), str(recording), url, *tls, "--tls-client-key",
                               str(missing_key)], capture_output=True, text=True, timeout=60)
        wait_for(lambda: len(run.received) == len(payloads(recording)))
    assert run.received == payloads(recording) and not run.intake.counters.refusals()
    assert lost.returncode == 1 and "the client key" in lost.stderr and "secret-place" not in lost.stderr
    assert len(lost.stderr.strip().splitlines()) == 1


def test_calls_that_never_send_hold_the_device_off_only_until_the_idle_timeout():
    limit, squatters, extra = 4, 4, 6
    release = threading.Event()
    statuses = []

    def quiet_call(port):
        def nothing():
            release.wait(30)
            yield from ()
        try:
            send_grpc(port, nothing())
            statuses.append(grpc.StatusCode.OK)
        except grpc.RpcError as e:
            statuses.append(e.code())

    with running_intake(max_connections=limit, idle_timeout_s=1.5) as run:
        port = run.port("grpc")
        threads = [threading.Thread(target=quiet_call, args=(port,)) for _ in range(squatters)]
        for t in threads:
            t.start()
        wait_for(lambda: run.counters.open_connections == limit)
        more = [threading.Thread(target=quiet_call, args=(port,)) for _ in range(extra)]
        for t in more:
            t.start()
        # Above the limit: ended at once and counted, not queued by gRPC.
        wait_for(lambda: run.intake.counters.connection_limit == extra)
        assert _call(port, None, [sample(1)]) == grpc.StatusCode.RESOURCE_EXHAUSTED
        # The squatters are closed as idle; then the device is served.
        wait_for(lambda: run.intake.counters.idle == squatters)
        good = [sample(n) for n in range(2, 6)]
        assert _call(port, None, good) == grpc.StatusCode.OK
        wait_for(lambda: len(run.received) == len(good))
        release.set()
        for t in threads + more:
            t.join(30)
    assert run.received == good
    assert sorted(statuses, key=str) == sorted([grpc.StatusCode.DEADLINE_EXCEEDED] * squatters
                                               + [grpc.StatusCode.RESOURCE_EXHAUSTED] * extra, key=str)
    assert run.intake.counters.refusals() == {"connection_limit": extra + 1, "idle": squatters}
    assert run.counters.open_connections == 0


def test_a_device_sending_slower_than_the_idle_timeout_but_steadily_is_kept():
    with running_intake(idle_timeout_s=0.5) as run:
        def steady():
            for n in range(4):
                threading.Event().wait(0.3)
                yield grpc_args(sample(n))
        send_grpc(run.port("grpc"), steady())
        wait_for(lambda: len(run.received) == 4)
    assert run.received == [sample(n) for n in range(4)] and not run.intake.counters.refusals()


# (the request, how the call ends, the refusal counted). The largest payload
# TCP takes is taken; a request above the limit is refused by gRPC from its
# length prefix, before it is buffered, and ends the call where the handler
# cannot count it: the device learns it from the status.
SIZES = [
    (grpc_args(b"\0" * MAX_PAYLOAD, req_id=2**62), grpc.StatusCode.OK, "undecodable"),
    (b"\0" * (MAX_REQUEST_BYTES + 1), grpc.StatusCode.RESOURCE_EXHAUSTED, None),
]


@pytest.mark.parametrize("request_, status, refusal", SIZES, ids=["largest payload", "above the limit"])
def test_requests_are_bounded_as_tcp_frames_are(request_, status, refusal):
    with running_intake() as run:
        port = run.port("grpc")
        try:
            send_grpc(port, [grpc_args(sample(1)), request_], raw=True)
            ended = grpc.StatusCode.OK
        except grpc.RpcError as e:
            ended = e.code()
        assert ended == status
        assert _call(port, None, [sample(2)]) == grpc.StatusCode.OK
        wait_for(lambda: len(run.received) == 2)
    assert run.received == [sample(1), sample(2)]
    assert run.intake.counters.refusals() == ({refusal: 1} if refusal else {})


class _Refusing:
    """A gRPC server whose ports cannot be bound, either way gRPC has of
    saying so."""

    def __init__(self, server, how):
        self._server, self._how = server, how

    def add_insecure_port(self, target):
        if self._how == "raises":
            raise RuntimeError(f"Failed to bind to address {target}")
        return 0

    def __getattr__(self, name):
        return getattr(self._server, name)


@pytest.mark.parametrize("how", ["raises", "returns 0"])
def test_an_address_grpc_cannot_bind_is_one_oserror_naming_it(monkeypatch, how):
    real = grpc.aio.server
    monkeypatch.setattr(grpc_listener.grpc.aio, "server", lambda **kw: _Refusing(real(**kw), how))
    with pytest.raises(OSError, match=r"^cannot listen on grpc://127\.0\.0\.1:1: [^\n]+$"):
        GrpcListener(parse_listen_address("grpc://127.0.0.1:1"), Admission(Handoff()))


@pytest.mark.parametrize("reuse_port", [False, True], ids=["held", "held with SO_REUSEPORT"])
def test_ixo_detect_on_a_grpc_port_in_use_says_so_in_one_line(tmp_path, reuse_port):
    with socket.socket() as holder:
        # A holder that allows port sharing would let a second listener
        # bind beside it silently and split the device's connections.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, int(reuse_port))
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        url = f"grpc://127.0.0.1:{holder.getsockname()[1]}"
        env = {**os.environ, "QUARN_DB": str(tmp_path / "q.db"), "MIRTEL_DIR": str(tmp_path / "traces")}
        r = subprocess.run([*tool_command("ixo-detect"), "--listen", url], env=env, capture_output=True, text=True,
                           timeout=60)
    lines = r.stderr.strip().splitlines()
    assert r.returncode == 1 and len(lines) == 1, r.stderr
    assert url in lines[0] and "Address already in use" in lines[0] and "Traceback" not in r.stderr
