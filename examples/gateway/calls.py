"""One log line per call, with what the client actually got and what the guard decided.

It replaces aiohttp's access log, which writes the status of whatever the handler returned: a
handler that fails after its answer has gone out must not be logged with the status of an answer
nobody got. The line says who called (user, API), the decision in force for the answer, the
blocks redacted each way, why decisions fell back, the request ids and how the answer ended:

    INFO gateway.access: POST /v1/chat/completions 200 complete 0.412s client=127.0.0.1
        id=gw-5f0e... upstream_id=req_8c1d... user=bob api=support-bot obo=bob/support-bot
        redacted=0/3 fallback=-

The library counts fallbacks per process, not per call: `fallback` gives the causes counted
while the call ran when no other call ran beside it (then they are this call's), `fallback_seen`
the same counts when others did (then some may be theirs). A refusal's cause, failing closed, is
always the call's own.
"""
import logging
import time
from dataclasses import dataclass, field
from typing import Dict, Optional, Set

from aiohttp import web

import pyzarvo

from .dialects import Dialect, dialect_of
from .headers import request_id
from .metrics import OPERATOR_PATHS

access_log = logging.getLogger("gateway.access")


def _fallbacks() -> Dict[str, int]:
    return dict(pyzarvo.metrics()["decisions"]["fell_back"])


@dataclass(eq=False)
class Call:
    id: str
    dialect: Dialect
    started: float = field(default_factory=time.monotonic)
    api_user: Optional[str] = None
    api_id: Optional[str] = None
    # The decision in force: after the request, on whose behalf the answer is handled.
    obo_user: Optional[str] = None
    obo_api: Optional[str] = None
    redacted_request: int = 0
    redacted_answer: int = 0
    refusal: Optional[str] = None           # why a decision could not be made, failing closed
    upstream_id: Optional[str] = None
    reply: Optional[web.StreamResponse] = None   # the answer once it has started going out
    outcome: str = "complete"               # or: refused, cut off, client left, failed
    fell_back_before: Dict[str, int] = field(default_factory=_fallbacks)
    overlapped: bool = False


CALL = "gateway.call"
_in_flight: Set[Call] = set()


def current(request: web.Request) -> Call:
    return request[CALL]


def _fallback_field(call: Call) -> str:
    if call.refusal:
        return f"fallback={call.refusal}"
    after = _fallbacks()
    counted = {cause: n - call.fell_back_before.get(cause, 0) for cause, n in after.items()}
    text = ",".join(f"{cause}:{n}" for cause, n in sorted(counted.items()) if n > 0) or "-"
    return f"{'fallback_seen' if call.overlapped and text != '-' else 'fallback'}={text}"


def _log(request: web.Request, call: Call, status: int) -> None:
    def name(value: Optional[str]) -> str:
        return value if value else "-"
    access_log.info("%s %s %d %s %.3fs client=%s id=%s upstream_id=%s user=%s api=%s obo=%s/%s redacted=%d/%d %s",
                    request.method, request.path, status, call.outcome, time.monotonic() - call.started,
                    request.remote, call.id, name(call.upstream_id), name(call.api_user), name(call.api_id),
                    name(call.obo_user), name(call.obo_api), call.redacted_request, call.redacted_answer,
                    _fallback_field(call))


@web.middleware
async def log_calls(request: web.Request, handler):
    if request.path in OPERATOR_PATHS:
        return await handler(request)
    call = Call(id=request_id(request.headers), dialect=dialect_of(request))
    for other in _in_flight:
        other.overlapped = call.overlapped = True
    _in_flight.add(call)
    request[CALL] = call
    status = 500
    try:
        response = await handler(request)
        status = response.status
        if not response.prepared:
            response.headers.setdefault(call.dialect.request_id_header, call.id)
        return response
    except web.HTTPException as e:
        status = e.status
        raise
    except BaseException:
        # What went out, when the answer had started; else aiohttp answers 500.
        if call.reply is not None and call.reply.prepared:
            status = call.reply.status
        call.outcome = "failed"
        raise
    finally:
        _in_flight.discard(call)
        _log(request, call, status)
