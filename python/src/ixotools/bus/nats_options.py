"""What every NATS client of ours passes the client library from the bus
settings: TLS (the servers' certificates checked against the authority and
the host of their URL), the token or the credentials file; and how a
refusal of who we are is told from other failures."""
from __future__ import annotations

import ssl
from typing import Any

from nats import errors as nats_errors

from .settings import BusSettings


def tls_context(settings: BusSettings) -> ssl.SSLContext | None:
    """None without TLS; ValueError when its files cannot be loaded."""
    if not settings.tls:
        return None
    try:
        context = ssl.create_default_context(cafile=str(settings.ca) if settings.ca is not None else None)
        if settings.cert is not None:
            context.load_cert_chain(settings.cert, settings.key)
    except (OSError, ssl.SSLError) as e:
        raise ValueError(f"cannot load the bus TLS files: {getattr(e, 'strerror', None) or e}") from None
    return context


def connect_options(settings: BusSettings, tls: ssl.SSLContext | None) -> dict[str, Any]:
    """The client's identity: the token or credentials file, and TLS."""
    options: dict[str, Any] = {}
    if settings.token is not None:
        options["token"] = settings.token
    if settings.creds is not None:
        options["user_credentials"] = str(settings.creds)
    if tls is not None:
        options["tls"] = tls
    return options


def refused_identity(error: BaseException) -> bool:
    """The server refused who we are, which no retry mends."""
    return isinstance(error, nats_errors.AuthorizationError) or "authorization violation" in str(error).lower()
