"""Which headers cross the gateway, each way, and the request id.

Upstream, only what the APIs' clients need goes on (a list, so that a client's credentials for
something else never reach the upstream by accident); the client's own token never does. Back
to the client, every end-to-end header of the upstream's answer goes on (Retry-After, the
x-ratelimit-* family, the upstream's request id...), except the hop-by-hop ones, those that
describe a body the guard may have changed, and those that belong to the gateway's own session
with the upstream.
"""
import re
import uuid
from typing import Iterable, Mapping

from multidict import CIMultiDict, CIMultiDictProxy

# Client headers passed on upstream (besides the request id), and prefixes of such headers.
PASSED_REQUEST_HEADERS = ("Content-Type", "Accept", "User-Agent", "Idempotency-Key", "OpenAI-Beta",
                          "anthropic-version", "anthropic-beta")
PASSED_REQUEST_PREFIXES = ("x-stainless-",)   # the official clients' retry count, time-out, platform

HOP_BY_HOP = frozenset({"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
                        "te", "trailer", "trailers", "transfer-encoding", "upgrade"})
# Of the upstream's answer, what does not describe what the client gets from the gateway: the body's
# length, coding and digests (the guard may change the body; it goes on chunked and decoded), the
# upstream's cookies (its session with the gateway's key; the gateway sends no client cookies back),
# and what the upstream says about its own origin (other ports, HTTPS only).
NOT_PASSED_BACK = frozenset({"content-length", "content-encoding", "content-md5", "content-digest", "repr-digest",
                             "digest", "set-cookie", "alt-svc", "strict-transport-security"})

REQUEST_ID = "X-Request-Id"
_SANE_ID = re.compile(r"[A-Za-z0-9._:@/+=-]{1,128}\Z")


def request_id(headers: Mapping[str, str]) -> str:
    """The client's X-Request-Id when it sent a sane one, else a new one."""
    given = headers.get(REQUEST_ID, "")
    return given if _SANE_ID.match(given) else f"gw-{uuid.uuid4().hex}"


def upstream_request_headers(headers: CIMultiDictProxy, extra: Iterable[str] = ()) -> CIMultiDict:
    names = {name.lower() for name in (*PASSED_REQUEST_HEADERS, *extra)}
    return CIMultiDict((name, value) for name, value in headers.items()
                       if name.lower() in names or name.lower().startswith(PASSED_REQUEST_PREFIXES))


def answer_headers(headers: CIMultiDictProxy, keep_coding: bool = False) -> CIMultiDict:
    """The upstream answer's end-to-end headers, as the client gets them; with `keep_coding`, the
    body goes on as it came and keeps its Content-Encoding."""
    listed = {token.strip().lower() for value in headers.getall("Connection", ()) for token in value.split(",")}
    dropped = HOP_BY_HOP | NOT_PASSED_BACK | listed
    if keep_coding:
        dropped -= {"content-encoding"}
    return CIMultiDict((name, value) for name, value in headers.items() if name.lower() not in dropped)
