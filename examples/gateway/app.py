"""A guarding gateway for OpenAI-style and Messages-style model APIs.

Every route in ROUTES is served by the same handler: the request body goes through a
zarvo_guard run (direction "request") as it arrives and is streamed upstream as it is
released; the upstream's answer comes back through a second run (direction "response"), fed
with the upstream's reads as they come, and every released part is written to the client at
once. The guard reads JSON bodies and event streams itself and decides on the text a reader
gets (the strings of a body, the deltas of a streamed answer put together), so the gateway
never looks inside the content.
"""
import json
import logging
from dataclasses import dataclass
from typing import AsyncIterator, Optional, Tuple

import aiohttp
from aiohttp import web

import zarvo_guard

from .settings import Settings, token_digest

log = logging.getLogger("gateway")

SETTINGS = web.AppKey("settings", Settings)
SESSION = web.AppKey("session", aiohttp.ClientSession)

# What a client is told when content could not be checked or the upstream failed; the cause
# goes to the log only.
UNAVAILABLE_MESSAGE = "The content could not be checked, so it was not passed on."
UNAVAILABLE = {"error": {"type": "guard_unavailable", "message": UNAVAILABLE_MESSAGE}}
UPSTREAM_FAILED = {"error": {"type": "upstream_unreachable", "message": "The upstream API could not be reached."}}
UNAUTHORIZED = {"error": {"type": "unauthorized", "message": "A valid bearer token is required."}}


def sse(data: dict, event: Optional[str] = None) -> bytes:
    head = f"event: {event}\n".encode() if event else b""
    return head + b"data: " + json.dumps(data).encode() + b"\n\n"


@dataclass(frozen=True)
class Route:
    """What differs between the APIs the gateway serves."""
    upstream_key_header: str = "Authorization"   # where the gateway's upstream key goes
    upstream_key_format: str = "Bearer {}"
    # Client headers passed on upstream besides Content-Type and Accept. The client's own token
    # (Authorization, x-api-key) is its key to this gateway and is never among them.
    forwarded: Tuple[str, ...] = ()
    # A header the client may carry its token in instead of "Authorization: Bearer".
    client_key_header: Optional[str] = None
    # The event that ends a streamed answer the guard stopped part way.
    error_event: bytes = sse(UNAVAILABLE)


OPENAI = Route()
RESPONSES = Route(error_event=sse({"type": "error", "code": "guard_unavailable", "message": UNAVAILABLE_MESSAGE,
                                   "param": None}, event="error"))
MESSAGES = Route(upstream_key_header="x-api-key", upstream_key_format="{}",
                 forwarded=("anthropic-version", "anthropic-beta"), client_key_header="x-api-key",
                 error_event=sse({"type": "error", "error": UNAVAILABLE["error"]}, event="error"))

ROUTES = {
    "/v1/chat/completions": OPENAI,
    "/v1/completions": OPENAI,
    "/v1/responses": RESPONSES,
    "/v1/messages": MESSAGES,
}

FORWARDED_HEADERS = ("Content-Type", "Accept")


@dataclass
class Caller:
    api_user: Optional[str]
    api_id: Optional[str]
    # The decision in force after the request: on whose behalf the answer is handled.
    obo_user: Optional[str] = None
    obo_api: Optional[str] = None


def presented_token(request: web.Request, route: Route) -> Optional[str]:
    scheme, _, token = request.headers.get("Authorization", "").partition(" ")
    if scheme.lower() == "bearer" and token.strip():
        return token.strip()
    if route.client_key_header:
        return request.headers.get(route.client_key_header, "").strip() or None
    return None


def authenticate(request: web.Request, route: Route, settings: Settings) -> Optional[Caller]:
    """The caller its token names; an anonymous caller (no identity: OBO off for the call) when
    the gateway allows those; None when the request must be refused."""
    token = presented_token(request, route)
    if token:
        known = settings.callers.get(token_digest(token))
        if known is not None:
            return Caller(api_user=known[0], api_id=known[1])
    return Caller(api_user=None, api_id=None) if settings.anonymous else None


def unavailable(error: Exception) -> web.Response:
    log.error("guard unavailable, answered 503: %s", error)
    return web.json_response(UNAVAILABLE, status=503)


def cut_off(request: web.Request) -> None:
    """Ends a started answer without its proper end, so that the client cannot take it for whole."""
    if request.transport is not None:
        request.transport.close()


def upstream_headers(request: web.Request, route: Route, settings: Settings) -> dict:
    names = FORWARDED_HEADERS + route.forwarded
    headers = {name: request.headers[name] for name in names if name in request.headers}
    if settings.upstream_api_key:
        headers[route.upstream_key_header] = route.upstream_key_format.format(settings.upstream_api_key)
    return headers


async def guarded_request_body(request: web.Request, settings: Settings, caller: Caller,
                               refusal: list) -> AsyncIterator[bytes]:
    """The request body after the guard, part by part. A refusal is kept in `refusal` (the HTTP
    client wraps whatever its body raises) and the upstream call fails without a complete body."""
    stream = zarvo_guard.guard(request.content.iter_chunked(settings.chunk_size), direction="request",
                               api_user=caller.api_user, api_id=caller.api_id,
                               mime_type=request.headers.get("Content-Type"), fail_closed=settings.fail_closed)
    async with stream:
        try:
            async for part in stream:
                caller.obo_user, caller.obo_api = part.obo_user, part.obo_api
                if part.data:
                    yield part.data
        except zarvo_guard.GuardUnavailable as e:
            refusal.append(e)
            raise


async def first_and_rest(parts: AsyncIterator[bytes]):
    """Pulls the first part before anything goes upstream, so that a refusal of the first
    decision leaves the upstream untouched. Returns None for an empty body."""
    try:
        first = await parts.__anext__()
    except StopAsyncIteration:
        return None

    async def all_parts():
        yield first
        async for part in parts:
            yield part
    return all_parts()


def handler(path: str, route: Route):
    async def handle(request: web.Request) -> web.StreamResponse:
        settings = request.app[SETTINGS]
        caller = authenticate(request, route, settings)
        if caller is None:
            return web.json_response(UNAUTHORIZED, status=401, headers={"WWW-Authenticate": "Bearer"})
        refusal: list = []
        parts = guarded_request_body(request, settings, caller, refusal)
        try:
            body = await first_and_rest(parts)
            async with request.app[SESSION].post(f"{settings.upstream_url}{path}", params=request.rel_url.query,
                                                 data=body if body is not None else b"",
                                                 headers=upstream_headers(request, route, settings)) as upstream:
                return await relay(request, upstream, route, settings, caller)
        except zarvo_guard.GuardUnavailable as e:
            return unavailable(e)
        except aiohttp.ClientError as e:
            if refusal:
                return unavailable(refusal[0])
            log.warning("upstream call failed, answered 502: %s", e)
            return web.json_response(UPSTREAM_FAILED, status=502)
        finally:
            await parts.aclose()
    return handle


async def relay(request: web.Request, upstream: aiohttp.ClientResponse, route: Route, settings: Settings,
                caller: Caller) -> web.StreamResponse:
    """Streams the upstream's answer to the client through the response guard. The guard gets the
    reads as they come: it finds the events and the JSON values itself, wherever the reads fall."""
    is_sse = upstream.content_type == "text/event-stream"
    source = upstream.content.iter_any() if is_sse else upstream.content.iter_chunked(settings.chunk_size)
    stream = zarvo_guard.guard(source, direction="response", api_user=caller.api_user, api_id=caller.api_id,
                               obo_user=caller.obo_user, obo_api=caller.obo_api,
                               mime_type=upstream.headers.get("Content-Type"), fail_closed=settings.fail_closed)
    reply = web.StreamResponse(status=upstream.status)
    if "Content-Type" in upstream.headers:
        reply.headers["Content-Type"] = upstream.headers["Content-Type"]
    if is_sse:
        reply.headers["Cache-Control"] = "no-cache"
    try:
        async with stream:
            async for part in stream:
                if not reply.prepared:
                    await reply.prepare(request)
                if part.data:
                    await reply.write(part.data)
    except zarvo_guard.GuardUnavailable as e:
        if not reply.prepared:
            return unavailable(e)
        # Part of the answer is out: an event stream ends with an error event, anything else is cut.
        log.error("guard unavailable, answer cut off: %s", e)
        if is_sse:
            # After an empty line, so that an event the guard stopped inside of cannot swallow it.
            await reply.write(b"\n\n" + route.error_event)
            await reply.write_eof()
        else:
            cut_off(request)
        return reply
    except (aiohttp.ClientError, ConnectionResetError) as e:
        if not reply.prepared:
            raise
        if request.transport is None or request.transport.is_closing():
            log.info("client left; upstream call dropped")
        else:
            log.warning("upstream failed during its answer, answer cut off: %s", e)
            cut_off(request)
        return reply
    if not reply.prepared:
        await reply.prepare(request)
    await reply.write_eof()
    return reply


def make_app(settings: Settings) -> web.Application:
    app = web.Application()
    app[SETTINGS] = settings

    async def client_session(app: web.Application):
        timeout = aiohttp.ClientTimeout(total=settings.upstream_timeout)
        async with aiohttp.ClientSession(timeout=timeout) as session:
            app[SESSION] = session
            yield

    app.cleanup_ctx.append(client_session)
    for path, route in ROUTES.items():
        app.router.add_post(path, handler(path, route))
    return app
