"""The gateway's settings, read from GATEWAY_* environment variables.

The library's own settings (database, Zarvo service, OBO switch) are not repeated here:
pyzarvo.configure() reads them from their usual variables (POSTGRES_*, DQZ_API_KEY,
DQZ_ZARVO_HOST, ENABLE_OBO).
"""
import hashlib
import json
import os
from dataclasses import dataclass, field
from typing import Mapping, Optional, Tuple


def _flag(value: Optional[str]) -> bool:
    return value is not None and value.strip().lower() in ("1", "true", "yes", "on")


@dataclass(frozen=True)
class Settings:
    upstream_url: str                       # base URL of the upstream API, e.g. https://api.openai.com
    # Sent upstream as "Authorization: Bearer ..." ("x-api-key: ..." for /v1/messages); without
    # it no key goes upstream (the caller's own token never does).
    upstream_api_key: Optional[str] = None
    host: str = "127.0.0.1"
    port: int = 8080                        # 0 picks a free port
    fail_closed: bool = False               # answer 503 when a guard decision cannot be made
    # Who may call: SHA-256 (hex) of a caller's token -> (api_user, api_id). A caller is
    # known by its token only; nothing the client claims about itself names a user.
    callers: Mapping[str, Tuple[str, str]] = field(default_factory=dict)
    anonymous: bool = False                 # let requests without a known token through, as no one
    chunk_size: int = 8192                  # read size for request bodies and non-SSE responses
    upstream_timeout: float = 300.0         # seconds for one whole upstream call (0: no limit)
    # The longest silence allowed in the upstream's answer once it has started (0: no limit).
    upstream_idle_timeout: float = 60.0
    max_body_bytes: int = 32 << 20          # largest request body, as sent and decoded (0: no limit)
    # Client headers passed on upstream besides those the official clients need (headers.py).
    forward_headers: Tuple[str, ...] = ()
    # Other routes passed through unchecked, as (method, path) with aiohttp's {name} segments.
    passthrough_routes: Tuple[Tuple[str, str], ...] = ()
    workers: int = 1                        # processes serving the port
    grace_period: float = 30.0              # seconds a stopping worker gives the calls in flight

    @classmethod
    def from_env(cls, env: Mapping[str, str] = os.environ) -> "Settings":
        url = env.get("GATEWAY_UPSTREAM_URL")
        if not url:
            raise ValueError("GATEWAY_UPSTREAM_URL is not set")
        return cls(
            upstream_url=url.rstrip("/"),
            upstream_api_key=env.get("GATEWAY_UPSTREAM_API_KEY") or None,
            host=env.get("GATEWAY_HOST", cls.host),
            port=int(env.get("GATEWAY_PORT", cls.port)),
            fail_closed=_flag(env.get("GATEWAY_FAIL_CLOSED")),
            callers=load_callers(env.get("GATEWAY_CALLERS_FILE")),
            anonymous=_flag(env.get("GATEWAY_ANONYMOUS")),
            chunk_size=int(env.get("GATEWAY_CHUNK_SIZE", cls.chunk_size)),
            upstream_timeout=float(env.get("GATEWAY_UPSTREAM_TIMEOUT", cls.upstream_timeout)),
            upstream_idle_timeout=float(env.get("GATEWAY_UPSTREAM_IDLE_TIMEOUT", cls.upstream_idle_timeout)),
            max_body_bytes=int(env.get("GATEWAY_MAX_BODY_BYTES", cls.max_body_bytes)),
            forward_headers=tuple(h.strip() for h in env.get("GATEWAY_FORWARD_HEADERS", "").split(",") if h.strip()),
            passthrough_routes=parse_routes(env.get("GATEWAY_PASSTHROUGH_ROUTES", "")),
            workers=int(env.get("GATEWAY_WORKERS", cls.workers)),
            grace_period=float(env.get("GATEWAY_GRACE_PERIOD", cls.grace_period)),
        )


def parse_routes(text: str) -> Tuple[Tuple[str, str], ...]:
    """"GET /v1/files, POST /v1/moderations" -> (("GET", "/v1/files"), ("POST", "/v1/moderations"))."""
    routes = []
    for item in filter(None, (i.strip() for i in text.split(","))):
        method, _, path = item.partition(" ")
        path = path.strip()
        if not method.isalpha() or not path.startswith("/"):
            raise ValueError(f"GATEWAY_PASSTHROUGH_ROUTES: {item!r} is not 'METHOD /path'")
        routes.append((method.upper(), path))
    return tuple(routes)


def token_digest(token: str) -> str:
    return hashlib.sha256(token.encode()).hexdigest()


def load_callers(path: Optional[str]) -> Mapping[str, Tuple[str, str]]:
    """Reads {"<token>": {"api_user": ..., "api_id": ...}, ...}; only the tokens' digests are kept."""
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    return {token_digest(token): (str(who["api_user"]), str(who["api_id"])) for token, who in entries.items()}
