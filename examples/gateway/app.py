"""A guarding gateway for OpenAI-style and Messages-style model APIs.

Every route in GUARDED is served by the same handler: the request body goes through a
zarvo_guard run (direction "request") as it arrives and is streamed upstream as it is
released; the upstream's answer comes back through a second run (direction "response"), fed
with the upstream's reads as they come, and every released part is written to the client at
once. The guard reads JSON bodies and event streams itself and decides on the text a reader
gets (the strings of a body, the deltas of a streamed answer put together), so the gateway
never looks inside the content. It only takes off the content codings (gzip, deflate) in both
directions before the guard sees the content: the guard decides on what a reader gets, and what
it releases goes on uncompressed.

Reads that carry no content (GET /v1/models) and the routes a setting lists pass through as they
are; any other route is refused. The upstream's answer keeps its end-to-end headers (headers.py),
and every answer the gateway makes itself is in the error envelope of the API's dialect.
"""
import asyncio
import functools
import logging
import re
from dataclasses import dataclass
from typing import Optional

import aiohttp
from aiohttp import web

import zarvo_guard

from . import metrics
from .bodies import (ACCEPTED_ENCODINGS, DECODABLE, BodyError, BodyTooLarge, Inflow, Stopped, UnreadableBody,
                     content_codings)
from .calls import Call, current, log_calls
from .dialects import ANTHROPIC, OPENAI, Dialect, sse
from .headers import REQUEST_ID, answer_headers, upstream_request_headers
from .settings import Settings, token_digest

log = logging.getLogger("gateway")

SETTINGS = web.AppKey("settings", Settings)
SESSION = web.AppKey("session", aiohttp.ClientSession)


@dataclass(frozen=True)
class Refusal:
    """An answer the gateway gives itself: a fixed message (the cause goes to the log only)."""
    status: int
    kind: str
    message: str


UNAVAILABLE = Refusal(503, "guard_unavailable", "The content could not be checked, so it was not passed on.")
UPSTREAM_FAILED = Refusal(502, "upstream_unreachable", "The upstream API could not be reached.")
UNAUTHORIZED = Refusal(401, "unauthorized", "A valid bearer token is required.")
UPSTREAM_TIMEOUT = Refusal(504, "upstream_timeout", "The upstream API did not answer in time.")
UPSTREAM_UNREADABLE = Refusal(502, "upstream_unreadable",
                              "The upstream API's answer could not be read, so it was not passed on.")
TOO_LARGE = Refusal(413, "request_too_large", "The request body is larger than this gateway accepts.")
UNSUPPORTED_ENCODING = Refusal(415, "unsupported_content_encoding",
                               "The request body's Content-Encoding cannot be read here; "
                               f"send it uncompressed or as {ACCEPTED_ENCODINGS}.")
UNREADABLE_REQUEST = Refusal(400, "invalid_request_body",
                             "The request body does not decode as its Content-Encoding says.")
NOT_SERVED = Refusal(404, "not_found", "This gateway does not serve this route.")
WRONG_METHOD = Refusal(405, "method_not_allowed", "This route does not take this method here.")


def answer(call: Call, refusal: Refusal, headers: Optional[dict] = None) -> web.Response:
    return call.dialect.error_response(refusal.status, refusal.kind, refusal.message, headers)


@dataclass(frozen=True)
class Route:
    """A route whose content is guarded."""
    dialect: Dialect = OPENAI
    # The event that ends a streamed answer the guard stopped part way (None: the dialect's error).
    error_event: Optional[bytes] = None
    # An answer that carries no text (embedding vectors) is passed on unchecked.
    guard_answer: bool = True

    def stopped_event(self) -> bytes:
        return self.error_event or sse(self.dialect.error(UNAVAILABLE.kind, UNAVAILABLE.message))


RESPONSES_ERROR = sse({"type": "error", "code": UNAVAILABLE.kind, "message": UNAVAILABLE.message, "param": None},
                      event="error")

GUARDED = {
    "/v1/chat/completions": Route(),
    "/v1/completions": Route(),
    "/v1/responses": Route(error_event=RESPONSES_ERROR),
    "/v1/messages": Route(ANTHROPIC, error_event=sse(ANTHROPIC.error(UNAVAILABLE.kind, UNAVAILABLE.message),
                                                     event="error")),
    "/v1/embeddings": Route(guard_answer=False),
}
# Reads that carry no content: passed through as they are (the caller's token still required).
READS = ("/v1/models", "/v1/models/{model}")


def presented_token(request: web.Request, dialect: Dialect) -> Optional[str]:
    scheme, _, token = request.headers.get("Authorization", "").partition(" ")
    if scheme.lower() == "bearer" and token.strip():
        return token.strip()
    if dialect.client_key_header:
        return request.headers.get(dialect.client_key_header, "").strip() or None
    return None


def authenticate(request: web.Request, call: Call, settings: Settings) -> bool:
    """Names the caller its token names, or no one (OBO off for the call) when the gateway lets
    anonymous callers through; False when the request must be refused."""
    token = presented_token(request, call.dialect)
    known = settings.callers.get(token_digest(token)) if token else None
    if known is not None:
        call.api_user, call.api_id = known
        return True
    return settings.anonymous


def unauthorized(call: Call) -> web.Response:
    call.outcome = "refused"
    return answer(call, UNAUTHORIZED, {"WWW-Authenticate": "Bearer"})


def unavailable(call: Call, error: Exception) -> web.Response:
    log.error("guard unavailable, answered 503: %s", error)
    call.outcome, call.refusal = "refused", "refused"
    return answer(call, UNAVAILABLE)


def cut_off(request: web.Request, call: Call) -> None:
    """Ends a started answer without its proper end, so that the client cannot take it for whole."""
    call.outcome = "cut off"
    if request.transport is not None:
        request.transport.close()


def client_gone(request: web.Request) -> bool:
    return request.transport is None or request.transport.is_closing()


def upstream_headers(request: web.Request, call: Call, settings: Settings, *, passed_coding: bool = False,
                     accept_encoding: Optional[str] = ACCEPTED_ENCODINGS) -> dict:
    headers = upstream_request_headers(request.headers, settings.forward_headers)
    headers[REQUEST_ID] = call.id
    if settings.upstream_api_key:
        headers[call.dialect.upstream_key_header] = call.dialect.upstream_key_format.format(settings.upstream_api_key)
    # By default only what the gateway can decode; the client's own Accept-Encoding is no concern
    # of the upstream's, since the gateway answers the client uncompressed.
    if accept_encoding:
        headers["Accept-Encoding"] = accept_encoding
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

    def __init__(self, inflow: Inflow, stream: Optional[zarvo_guard.GuardStream], call: Call):
        self.inflow = inflow
        self.stream = stream
        self.call = call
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
            self.call.obo_user, self.call.obo_api = part.obo_user, part.obo_api
            self.call.redacted_request += len(part.redacted)
            if part.data:
                return part.data

    async def aclose(self) -> None:
        self.closed = True
        if self.stream is not None:
            await self.stream.aclose()
        await self.inflow.aclose()


# What the log says a client got that left before its answer started (nginx's "client closed request").
CLIENT_LEFT = 499


def request_failed(request: web.Request, call: Call, cause: BaseException, settings: Settings) -> web.Response:
    """The answer to a call that failed before any of its answer went out."""
    if client_gone(request):
        # Nobody to answer: the client left, and its leaving is what ended the upstream call.
        log.info("client left before its answer; upstream call dropped: %s", cause)
        call.outcome = "client left"
        return web.Response(status=CLIENT_LEFT)
    if isinstance(cause, zarvo_guard.GuardUnavailable):
        return unavailable(call, cause)
    call.outcome = "refused" if isinstance(cause, BodyError) else "failed"
    if isinstance(cause, BodyTooLarge):
        log.warning("request body %s, answered 413", cause)
        return answer(call, TOO_LARGE)
    if isinstance(cause, UnreadableBody):
        log.warning("request body unreadable, answered 400: %s", cause)
        return answer(call, UNREADABLE_REQUEST)
    if isinstance(cause, asyncio.TimeoutError):
        log.warning("upstream call timed out, answered 504: %s",
                    str(cause) or f"no complete answer within {settings.upstream_timeout:g} s")
        return answer(call, UPSTREAM_TIMEOUT)
    log.warning("upstream call failed, answered 502: %s", cause)
    return answer(call, UPSTREAM_FAILED)


def unreadable_codings(codings) -> list:
    return [c for c in codings if c not in DECODABLE]


# What ends an upstream call early: a refusal, a body that cannot go on, the upstream's failures.
CALL_FAILURES = (zarvo_guard.GuardUnavailable, BodyError, asyncio.TimeoutError, aiohttp.ClientError,
                 ConnectionResetError)


def guarded(path: str, route: Route):
    async def handle(request: web.Request) -> web.StreamResponse:
        settings = request.app[SETTINGS]
        call = current(request)
        call.dialect = route.dialect
        if not authenticate(request, call, settings):
            return unauthorized(call)
        limit = settings.max_body_bytes
        if limit and request.content_length is not None and request.content_length > limit:
            # Refused on its announced length: nothing of it is read or goes upstream.
            too_large = BodyTooLarge(f"of {request.content_length} bytes is over {limit} bytes")
            return request_failed(request, call, too_large, settings)
        codings = content_codings(request.headers)
        unreadable = unreadable_codings(codings)
        if unreadable:
            if settings.fail_closed:
                log.warning("request body in Content-Encoding %s cannot be read, answered 415", ", ".join(codings))
                call.outcome = "refused"
                return answer(call, UNSUPPORTED_ENCODING, {"Accept-Encoding": ACCEPTED_ENCODINGS})
            log.warning("request body in Content-Encoding %s cannot be read, passed on unchecked", ", ".join(codings))
        inflow = Inflow(functools.partial(request.content.read, settings.chunk_size), [] if unreadable else codings,
                        step=settings.chunk_size, limit=limit,
                        read_nowait=functools.partial(request.content.read_nowait, settings.chunk_size))
        stream = None if unreadable else zarvo_guard.guard(
            inflow, direction="request", api_user=call.api_user, api_id=call.api_id,
            mime_type=request.headers.get("Content-Type"), fail_closed=settings.fail_closed)
        body = RequestBody(inflow, stream, call)
        try:
            has_body = await body.start()
            async with request.app[SESSION].post(f"{settings.upstream_url}{path}", params=request.rel_url.query,
                                                 data=body if has_body else b"",
                                                 headers=upstream_headers(request, call, settings,
                                                                          passed_coding=bool(unreadable))) as upstream:
                return await relay(request, upstream, call, settings, guard=route.guard_answer,
                                   stopped_event=route.stopped_event())
        except CALL_FAILURES as e:
            if call.reply is not None:
                return call.reply    # it went out as far as it could; relay logged why it ended
            # What stopped the body, when something did, rather than the failed upload it caused.
            return request_failed(request, call, body.failure or e, settings)
        finally:
            await body.aclose()
    return handle


async def passthrough(request: web.Request) -> web.StreamResponse:
    """A call passed on as it is, both ways: a read that carries no content, or a route a setting
    lists. The caller must still be known; the upstream gets the gateway's key."""
    settings = request.app[SETTINGS]
    call = current(request)
    if not authenticate(request, call, settings):
        return unauthorized(call)
    headers = upstream_headers(request, call, settings, accept_encoding=request.headers.get("Accept-Encoding"))
    if "Content-Encoding" in request.headers:
        headers["Content-Encoding"] = ", ".join(request.headers.getall("Content-Encoding"))
    data = request.content.iter_chunked(settings.chunk_size) if request.body_exists else None
    try:
        async with request.app[SESSION].request(request.method, f"{settings.upstream_url}{request.path}",
                                                params=request.rel_url.query, data=data,
                                                headers=headers) as upstream:
            return await relay(request, upstream, call, settings, guard=False, decode=False)
    except CALL_FAILURES as e:
        if call.reply is not None:
            return call.reply
        return request_failed(request, call, e, settings)


async def not_served(request: web.Request) -> web.Response:
    """Any other route: refused, in the envelope of the dialect the client speaks."""
    call = current(request)
    call.outcome = "refused"
    path = request.path
    allowed = ["POST"] if path in GUARDED else ["GET"] if re.fullmatch(r"/v1/models(/[^/]+)?", path) else []
    if allowed:
        return answer(call, WRONG_METHOD, {"Allow": ", ".join(allowed)})
    return answer(call, NOT_SERVED)


async def relay(request: web.Request, upstream: aiohttp.ClientResponse, call: Call, settings: Settings, *,
                guard: bool, decode: bool = True, stopped_event: bytes = b"") -> web.StreamResponse:
    """Streams the upstream's answer to the client, through the response guard when `guard`. The
    guard gets the reads as they come, decoded: it finds the events and the JSON values itself,
    wherever the reads fall. Without `decode`, the answer goes on as it came, coding and all."""
    is_sse = upstream.content_type == "text/event-stream"
    read = upstream.content.readany if is_sse else functools.partial(upstream.content.read, settings.chunk_size)
    read_nowait = functools.partial(upstream.content.read_nowait, -1 if is_sse else settings.chunk_size)
    call.upstream_id = upstream.headers.get(call.dialect.request_id_header)
    codings = content_codings(upstream.headers) if decode else []
    unreadable = unreadable_codings(codings)
    if unreadable:
        if guard and settings.fail_closed:
            log.error("answer in Content-Encoding %s cannot be read, answered 502", ", ".join(codings))
            call.outcome = "refused"
            return answer(call, UPSTREAM_UNREADABLE)
        log.warning("answer in Content-Encoding %s cannot be read, passed on unchecked", ", ".join(codings))
    reply = web.StreamResponse(status=upstream.status,
                               headers=answer_headers(upstream.headers, keep_coding=not decode or bool(unreadable)))
    # The upstream's request id goes back as it came; an upstream that names none, the gateway's.
    reply.headers.setdefault(call.dialect.request_id_header, call.id)
    if is_sse:
        reply.headers.setdefault("Cache-Control", "no-cache")
    inflow = Inflow(read, [] if unreadable else codings, step=settings.chunk_size,
                    idle=settings.upstream_idle_timeout, read_nowait=read_nowait)
    stream = None if unreadable or not guard else zarvo_guard.guard(
        inflow, direction="response", api_user=call.api_user, api_id=call.api_id, obo_user=call.obo_user,
        obo_api=call.obo_api, mime_type=upstream.headers.get("Content-Type"), fail_closed=settings.fail_closed)

    async def start() -> None:
        call.reply = reply
        await reply.prepare(request)

    written = False   # all of the answer went to the client but its end
    try:
        async for part in stream if stream is not None else inflow:
            if stream is not None:
                data = part.data
                call.obo_user, call.obo_api = part.obo_user, part.obo_api
                call.redacted_answer += len(part.redacted)
            else:
                data = part
            if not reply.prepared:
                await start()
            if data:
                await reply.write(data)
        if not reply.prepared:
            await start()
        written = True
        await reply.write_eof()
    except zarvo_guard.GuardUnavailable as e:
        if not reply.prepared:
            return unavailable(call, e)
        # Part of the answer is out: an event stream ends with an error event, anything else is cut.
        log.error("guard unavailable, answer cut off: %s", e)
        call.refusal = "refused"
        if is_sse:
            call.outcome = "cut off"
            # After an empty line, so that an event the guard stopped inside of cannot swallow it.
            await reply.write(b"\n\n" + stopped_event)
            await reply.write_eof()
        else:
            cut_off(request, call)
    except UnreadableBody as e:
        if not reply.prepared:
            log.error("answer unreadable, answered 502: %s", e)
            call.outcome = "refused"
            return answer(call, UPSTREAM_UNREADABLE)
        log.error("answer unreadable, answer cut off: %s", e)
        cut_off(request, call)
    except asyncio.TimeoutError as e:
        if not reply.prepared:
            raise
        log.warning("upstream timed out during its answer, answer cut off: %s",
                    str(e) or f"no complete answer within {settings.upstream_timeout:g} s")
        cut_off(request, call)
    except (aiohttp.ClientError, ConnectionResetError) as e:
        if not reply.prepared:
            raise
        if written:
            # The client closed as soon as it had the whole answer (after [DONE], say): only the
            # chunked body's last, empty chunk did not go out.
            pass
        elif client_gone(request):
            log.info("client left; upstream call dropped")
            call.outcome = "client left"
        else:
            log.warning("upstream failed during its answer, answer cut off: %s", e)
            cut_off(request, call)
    finally:
        if stream is not None:
            await stream.aclose()
        await inflow.aclose()
    return reply


def make_app(settings: Settings) -> web.Application:
    # Bodies arrive as sent, in either direction: the gateway takes their codings off itself (see
    # bodies.py), so that nothing it cannot read gets past the guard decoded by someone else.
    app = web.Application(handler_args={"auto_decompress": False}, middlewares=[log_calls])
    app[SETTINGS] = settings

    async def client_session(app: web.Application):
        # The whole call is bounded here; the silence inside an answer by the reads (Inflow).
        timeout = aiohttp.ClientTimeout(total=settings.upstream_timeout or None)
        async with aiohttp.ClientSession(timeout=timeout, auto_decompress=False) as session:
            app[SESSION] = session
            yield

    app.cleanup_ctx.append(client_session)
    metrics.install(app)
    for path, route in GUARDED.items():
        app.router.add_post(path, guarded(path, route))
    for path in READS:
        app.router.add_get(path, passthrough, allow_head=False)
    for method, path in settings.passthrough_routes:
        log.warning("%s %s passes through unchecked (GATEWAY_PASSTHROUGH_ROUTES)", method, path)
        app.router.add_route(method, path, passthrough)
    app.router.add_route("*", "/{tail:.*}", not_served, name="not_served")
    return app
