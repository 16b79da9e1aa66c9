"""The two API dialects the gateway speaks: where the upstream key goes, what the request id header
is called and how an error looks, so that an answer the gateway makes itself reads, to the
client, like one from the upstream."""
import json
from dataclasses import dataclass
from typing import Optional

from aiohttp import web


def sse(data: dict, event: Optional[str] = None) -> bytes:
    head = f"event: {event}\n".encode() if event else b""
    return head + b"data: " + json.dumps(data).encode() + b"\n\n"


@dataclass(frozen=True)
class Dialect:
    name: str
    upstream_key_header: str      # where the gateway's upstream key goes
    upstream_key_format: str
    request_id_header: str        # where the upstream names its request, and the gateway its own
    # A header the client may carry its token in instead of "Authorization: Bearer".
    client_key_header: Optional[str] = None

    def error(self, kind: str, message: str) -> dict:
        if self.name == "anthropic":
            return {"type": "error", "error": {"type": kind, "message": message}}
        return {"error": {"message": message, "type": kind, "param": None, "code": kind}}

    def error_response(self, status: int, kind: str, message: str, headers: Optional[dict] = None) -> web.Response:
        return web.json_response(self.error(kind, message), status=status, headers=headers)


OPENAI = Dialect("openai", "Authorization", "Bearer {}", "x-request-id")
ANTHROPIC = Dialect("anthropic", "x-api-key", "{}", "request-id", client_key_header="x-api-key")


def dialect_of(request: web.Request) -> Dialect:
    """The dialect of a call on a route both APIs have (GET /v1/models) or on none: the Anthropic
    clients always send anthropic-version."""
    if "anthropic-version" in request.headers or request.path.startswith("/v1/messages"):
        return ANTHROPIC
    return OPENAI
