"""The gateway's settings, read from GATEWAY_* environment variables.

The library's own settings (database, Zarvo service, OBO switch) are not repeated here:
pyzarvo.configure() reads them from their usual variables (POSTGRES_*, DQZ_API_KEY,
DQZ_ZARVO_HOST, ENABLE_OBO).
"""
import os
from dataclasses import dataclass
from typing import Mapping, Optional


def _flag(value: Optional[str]) -> bool:
    return value is not None and value.strip().lower() in ("1", "true", "yes", "on")


@dataclass(frozen=True)
class Settings:
    upstream_url: str                       # base URL of the OpenAI-style API, e.g. https://api.openai.com
    upstream_api_key: Optional[str] = None  # sent upstream as "Authorization: Bearer ..."
    host: str = "127.0.0.1"
    port: int = 8080                        # 0 picks a free port
    fail_closed: bool = False               # answer 503 when a guard decision cannot be made
    user_header: str = "X-Api-User"         # request header naming the caller (api_user)
    api_header: str = "X-Api-Id"            # request header naming the calling application (api_id)
    default_api_user: Optional[str] = None  # used when the header is absent
    default_api_id: Optional[str] = None
    chunk_size: int = 8192                  # read size for request bodies and non-SSE responses
    upstream_timeout: float = 300.0         # seconds for one whole upstream call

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
            user_header=env.get("GATEWAY_USER_HEADER", cls.user_header),
            api_header=env.get("GATEWAY_API_HEADER", cls.api_header),
            default_api_user=env.get("GATEWAY_API_USER") or None,
            default_api_id=env.get("GATEWAY_API_ID") or None,
            chunk_size=int(env.get("GATEWAY_CHUNK_SIZE", cls.chunk_size)),
            upstream_timeout=float(env.get("GATEWAY_UPSTREAM_TIMEOUT", cls.upstream_timeout)),
        )
