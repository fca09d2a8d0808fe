"""Who a peer is, as the transports learn it: the common name of the client
certificate a mutual-TLS peer presented. When the device is pinned
(--device), the certificate must name it, so that a certificate issued to
one router cannot feed another's telemetry."""
from __future__ import annotations


def certificate_allows(common_name: str | None, device: str | None) -> bool:
    """Whether a verified client certificate with this subject common name
    may send: any, when no device is pinned; else only the pinned one."""
    return device is None or common_name == device


def certificate_common_name(certificate: object) -> str | None:
    """The subject's common name of a certificate as getpeercert() gives it."""
    if not isinstance(certificate, dict):
        return None
    for rdn in certificate.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return str(value)
    return None
