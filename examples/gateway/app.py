"""A guarding gateway for OpenAI-style and Messages-style model APIs.

Every route in ROUTES is served by the same handler: the request body goes through a
zarvo_guard run (direction "request") as it arrives and is streamed upstream as it is
released; the upstream's answer comes back through a second run (direction "response"), fed
with the upstream's reads as they come, and every released part is written to the client at
once. The guard reads JSON bodies and event streams itself and decides on the text a reader
gets (the strings of a body, the deltas of a streamed answer put together), so the gateway
never looks inside the content. It only takes off the content codings (gzip, deflate) in both
directions before the guard sees the content: the guard decides on what a reader gets, and what
it releases goes on uncompressed.
"""
import asyncio
import functools
import json
import logging
from dataclasses import dataclass
from typing import Optional, Tuple

import aiohttp
from aiohttp import web

import zarvo_guard

from .bodies import (ACCEPTED_ENCODINGS, DECODABLE, BodyError, BodyTooLarge, Inflow, Stopped, UnreadableBody,
                     content_codings)
from . import metrics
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
UPSTREAM_TIMEOUT = {"error": {"type": "upstream_timeout", "message": "The upstream API did not answer in time."}}
UPSTREAM_UNREADABLE = {"error": {"type": "upstream_unreadable",
                                 "message": "The upstream API's answer could not be read, so it was not passed on."}}
TOO_LARGE = {"error": {"type": "request_too_large",
                       "message": "The request body is larger than this gateway accepts."}}
UNSUPPORTED_ENCODING = {"error": {"type": "unsupported_content_encoding",
                                  "message": "The request body's Content-Encoding cannot be read here; "
                                             f"send it uncompressed or as {ACCEPTED_ENCODINGS}."}}
UNREADABLE_REQUEST = {"error": {"type": "invalid_request_body",
                                "message": "The request body does not decode as its Content-Encoding says."}}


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


def upstream_headers(request: web.Request, route: Route, settings: Settings, passed_coding: bool) -> dict:
    names = FORWARDED_HEADERS + route.forwarded
    headers = {name: request.headers[name] for name in names if name in request.headers}
    if settings.upstream_api_key:
        headers[route.upstream_key_header] = route.upstream_key_format.format(settings.upstream_api_key)
    # Only what the gateway can decode; the client's own Accept-Encoding is no concern of the
    # upstream's, since the gateway answers the client uncompressed.
    headers["Accept-Encoding"] = ACCEPTED_ENCODINGS
    if passed_coding:
        headers["Content-Encoding"] = ", ".join(request.headers.getall("Content-Encoding"))
    return headers


class RequestBody:
    """The request body on its way upstream, part by part: read and decoded by `inflow`, then
    guarded (unless its coding cannot be read and it passes unchecked).

    aiohttp's upload task iterates it, while the handler may close it at any time (a time-out, a
    refusal): aclose() closes the guard stream and the reads under it, which is safe while the
    upload task waits in __anext__; that task then sees Stopped rather than an end, so the upstream
    never gets a body that looks complete. Why the body stopped is in `failure`.
    """

    def __init__(self, inflow: Inflow, stream: Optional[zarvo_guard.GuardStream], caller: Caller):
        self.inflow = inflow
        self.stream = stream
        self.caller = caller
        self.first: Optional[bytes] = None
        self.refusal: Optional[zarvo_guard.GuardUnavailable] = None
        self.closed = False

    @property
    def failure(self) -> Optional[BaseException]:
        return self.inflow.failure or self.refusal

    async def start(self) -> bool:
        """Takes the first part before anything goes upstream, so that a refusal of the first
        decision leaves the upstream untouched. False for an empty body."""
        try:
            self.first = await self.__anext__()
        except StopAsyncIteration:
            return False
        return True

    def __aiter__(self) -> "RequestBody":
        return self

    async def __anext__(self) -> bytes:
        if self.first is not None:
            first, self.first = self.first, None
            return first
        if self.stream is None:
            return await self.inflow.__anext__()
        while True:
            try:
                part = await self.stream.__anext__()
            except zarvo_guard.GuardUnavailable as e:
                self.refusal = e
                raise
            except (StopAsyncIteration, RuntimeError):
                # Closed under this wait (RuntimeError), or just before it (an end): stopped.
                if self.closed:
                    raise Stopped() from None
                raise
            if self.closed:
                raise Stopped()
            self.caller.obo_user, self.caller.obo_api = part.obo_user, part.obo_api
            if part.data:
                return part.data

    async def aclose(self) -> None:
        self.closed = True
        if self.stream is not None:
            await self.stream.aclose()
        await self.inflow.aclose()


def request_failed(cause: BaseException, settings: Settings) -> web.Response:
    """The answer to a call that failed before any of its answer went out."""
    if isinstance(cause, zarvo_guard.GuardUnavailable):
        return unavailable(cause)
    if isinstance(cause, BodyTooLarge):
        log.warning("request body %s, answered 413", cause)
        return web.json_response(TOO_LARGE, status=413)
    if isinstance(cause, UnreadableBody):
        log.warning("request body unreadable, answered 400: %s", cause)
        return web.json_response(UNREADABLE_REQUEST, status=400)
    if isinstance(cause, asyncio.TimeoutError):
        log.warning("upstream call timed out, answered 504: %s",
                    str(cause) or f"no complete answer within {settings.upstream_timeout:g} s")
        return web.json_response(UPSTREAM_TIMEOUT, status=504)
    log.warning("upstream call failed, answered 502: %s", cause)
    return web.json_response(UPSTREAM_FAILED, status=502)


def unreadable_codings(codings) -> list:
    return [c for c in codings if c not in DECODABLE]


def handler(path: str, route: Route):
    async def handle(request: web.Request) -> web.StreamResponse:
        settings = request.app[SETTINGS]
        caller = authenticate(request, route, settings)
        if caller is None:
            return web.json_response(UNAUTHORIZED, status=401, headers={"WWW-Authenticate": "Bearer"})
        limit = settings.max_body_bytes
        if limit and request.content_length is not None and request.content_length > limit:
            # Refused on its announced length: nothing of it is read or goes upstream.
            return request_failed(BodyTooLarge(f"of {request.content_length} bytes is over {limit} bytes"), settings)
        codings = content_codings(request.headers)
        unreadable = unreadable_codings(codings)
        if unreadable:
            if settings.fail_closed:
                log.warning("request body in Content-Encoding %s cannot be read, answered 415", ", ".join(codings))
                return web.json_response(UNSUPPORTED_ENCODING, status=415,
                                         headers={"Accept-Encoding": ACCEPTED_ENCODINGS})
            log.warning("request body in Content-Encoding %s cannot be read, passed on unchecked", ", ".join(codings))
        inflow = Inflow(functools.partial(request.content.read, settings.chunk_size), [] if unreadable else codings,
                        step=settings.chunk_size, limit=limit)
        stream = None if unreadable else zarvo_guard.guard(
            inflow, direction="request", api_user=caller.api_user, api_id=caller.api_id,
            mime_type=request.headers.get("Content-Type"), fail_closed=settings.fail_closed)
        body = RequestBody(inflow, stream, caller)
        try:
            has_body = await body.start()
            async with request.app[SESSION].post(f"{settings.upstream_url}{path}", params=request.rel_url.query,
                                                 data=body if has_body else b"",
                                                 headers=upstream_headers(request, route, settings,
                                                                          bool(unreadable))) as upstream:
                return await relay(request, upstream, route, settings, caller)
        except (zarvo_guard.GuardUnavailable, BodyError, asyncio.TimeoutError, aiohttp.ClientError,
                ConnectionResetError) as e:
            # What stopped the body, when something did, rather than the failed upload it caused.
            return request_failed(body.failure or e, settings)
        finally:
            await body.aclose()
    return handle


async def relay(request: web.Request, upstream: aiohttp.ClientResponse, route: Route, settings: Settings,
                caller: Caller) -> web.StreamResponse:
    """Streams the upstream's answer to the client through the response guard. The guard gets the
    reads as they come, decoded: it finds the events and the JSON values itself, wherever the
    reads fall."""
    is_sse = upstream.content_type == "text/event-stream"
    read = upstream.content.readany if is_sse else functools.partial(upstream.content.read, settings.chunk_size)
    reply = web.StreamResponse(status=upstream.status)
    if "Content-Type" in upstream.headers:
        reply.headers["Content-Type"] = upstream.headers["Content-Type"]
    if is_sse:
        reply.headers["Cache-Control"] = "no-cache"
    codings = content_codings(upstream.headers)
    unreadable = unreadable_codings(codings)
    if unreadable:
        if settings.fail_closed:
            log.error("answer in Content-Encoding %s cannot be read, answered 502", ", ".join(codings))
            return web.json_response(UPSTREAM_UNREADABLE, status=502)
        log.warning("answer in Content-Encoding %s cannot be read, passed on unchecked", ", ".join(codings))
        reply.headers["Content-Encoding"] = ", ".join(upstream.headers.getall("Content-Encoding"))
    inflow = Inflow(read, [] if unreadable else codings, step=settings.chunk_size,
                    idle=settings.upstream_idle_timeout)
    stream = None if unreadable else zarvo_guard.guard(
        inflow, direction="response", api_user=caller.api_user, api_id=caller.api_id, obo_user=caller.obo_user,
        obo_api=caller.obo_api, mime_type=upstream.headers.get("Content-Type"), fail_closed=settings.fail_closed)
    try:
        async for part in stream if stream is not None else inflow:
            if not reply.prepared:
                await reply.prepare(request)
            data = part.data if stream is not None else part
            if data:
                await reply.write(data)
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
    except UnreadableBody as e:
        if not reply.prepared:
            log.error("answer unreadable, answered 502: %s", e)
            return web.json_response(UPSTREAM_UNREADABLE, status=502)
        log.error("answer unreadable, answer cut off: %s", e)
        cut_off(request)
        return reply
    except asyncio.TimeoutError as e:
        if not reply.prepared:
            raise
        log.warning("upstream timed out during its answer, answer cut off: %s",
                    str(e) or f"no complete answer within {settings.upstream_timeout:g} s")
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
    finally:
        if stream is not None:
            await stream.aclose()
        await inflow.aclose()
    if not reply.prepared:
        await reply.prepare(request)
    await reply.write_eof()
    return reply


def make_app(settings: Settings) -> web.Application:
    # Bodies arrive as sent, in either direction: the gateway takes their codings off itself (see
    # bodies.py), so that nothing it cannot read gets past the guard decoded by someone else.
    app = web.Application(handler_args={"auto_decompress": False})
    app[SETTINGS] = settings

    async def client_session(app: web.Application):
        # The whole call is bounded here; the silence inside an answer by the reads (Inflow).
        timeout = aiohttp.ClientTimeout(total=settings.upstream_timeout or None)
        async with aiohttp.ClientSession(timeout=timeout, auto_decompress=False) as session:
            app[SESSION] = session
            yield

    app.cleanup_ctx.append(client_session)
    metrics.install(app)
    for path, route in ROUTES.items():
        app.router.add_post(path, handler(path, route))
    return app
