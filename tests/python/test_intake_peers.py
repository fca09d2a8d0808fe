"""Who may connect, over the real intake: on the loopback address only
peers running as the allowed users (TCP and gRPC); with a client authority only peers
with a certificate it signed, naming the pinned device if there is one.
Each refused peer is closed and counted, and gets nothing in."""
import os
import socket

import pytest

from intake_harness import NODE, frame, make_pki, running_intake, sample, send_as, send_tls, wait_for

NOBODY = 65534


@pytest.mark.skipif(os.getuid() != 0, reason="sending as another user needs root")
@pytest.mark.parametrize("scheme", ["tcp", "grpc"])
@pytest.mark.parametrize("allow_uids, sender, accepted", [
    (None, NOBODY, False),   # the default: the service's own user and root
    (None, 0, True),
    ((NOBODY,), NOBODY, True),
    ((NOBODY,), 0, False),
])
def test_loopback_peers_are_checked_for_their_user(scheme, allow_uids, sender, accepted):
    def send(uid, n):
        if scheme == "tcp":
            send_as(uid, run.port("tcp"), frame(sample(n)))
        else:
            send_as(uid, run.port("grpc"), sample(n), grpc_call=True)

    with running_intake(allow_uids=allow_uids, urls=(f"{scheme}://127.0.0.1:0",)) as run:
        send(sender, 1)
        wait_for(lambda: run.counters.messages == 1 or run.counters.unauthenticated == 1)
        if not accepted:  # the allowed user still is served
            send(NOBODY if sender == 0 else 0, 2)
            wait_for(lambda: run.counters.messages == 1)
    assert run.received == [sample(1 if accepted else 2)]
    assert run.intake.counters.refusals() == ({} if accepted else {"unauthenticated": 1})


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.mark.parametrize("client, device, refused", [
    ("good", None, None),
    ("good", NODE, None),
    ("other_device", None, None),            # no device pinned: any certificate the authority signed
    ("other_device", NODE, "unauthenticated"),
    ("from_other_ca", None, "unauthenticated"),
    (None, None, "unauthenticated"),         # no certificate at all
])
def test_mutual_tls_on_tcp(pki, client, device, refused):
    settings = dict(tls_cert=pki / "server.pem", tls_key=pki / "server.key", tls_client_ca=pki / "ca.pem",
                    device=device, urls=("tcp://127.0.0.1:0",))
    with running_intake(**settings) as run:
        port = run.port("tcp")
        send_tls(pki, port, client, frame(sample(1)))
        wait_for(lambda: run.counters.messages == 1 or sum(run.intake.counters.refusals().values()) == 1)
        send_tls(pki, port, "good", frame(sample(2)))  # the real device, after
        wait_for(lambda: run.received[-1:] == [sample(2)])
    assert run.received == ([sample(2)] if refused else [sample(1), sample(2)])
    assert run.intake.counters.refusals() == ({refused: 1} if refused else {})


def test_a_plain_client_is_a_tls_failure(pki):
    with running_intake(tls_cert=pki / "server.pem", tls_key=pki / "server.key",
                        urls=("tcp://127.0.0.1:0",)) as run:
        with socket.create_connection(("127.0.0.1", run.port("tcp")), timeout=10) as conn:
            conn.sendall(frame(sample(1)))
        wait_for(lambda: run.counters.tls_failures == 1)
    assert run.received == [] and run.intake.counters.refusals() == {"tls_failures": 1}
