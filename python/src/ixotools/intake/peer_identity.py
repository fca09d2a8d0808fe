"""Who a peer is, as the transports learn it: the common name of the client
certificate a mutual-TLS peer presented. When the device is pinned
(--device), the certificate must name it, so that a certificate issued to
one router cannot feed another's telemetry."""
from __future__ import annotations


def certificate_allows(common_name: str | None, device: str | None) -> bool:
    """Whether a verified client certificate with this subject common name
    may send: any, when no device is pinned; else only the pinned one."""
    return device is None or common_name == device
