"""/metrics and /healthz: what an operator scrapes and probes.

The library's counters (pyzarvo.metrics(): the OBO decisions made and fallen back by cause, their
latency, the database pool, the circuit breakers) are read at each scrape and served in the
Prometheus text format with the ecosystem's client library, beside the gateway's own count of the
calls it answered, by route and status.
"""
import math

from aiohttp import web
from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, Counter, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily

import pyzarvo

REGISTRY_KEY = web.AppKey("metrics_registry", CollectorRegistry)
CALLS_KEY = web.AppKey("metrics_calls", Counter)


class LibraryCollector:
    """pyzarvo.metrics() as Prometheus metric families, read at each scrape."""

    def collect(self):
        m = pyzarvo.metrics()
        decisions = CounterMetricFamily("zarvo_obo_decisions", "OBO decisions by outcome (decided, or the cause "
                                        "they fell back for).", labels=["outcome"])
        decisions.add_metric(["decided"], m["decisions"]["decided"])
        for cause, count in m["decisions"]["fell_back"].items():
            decisions.add_metric([f"fell_back_{cause}"], count)
        yield decisions

        seconds = m["decision_seconds"]
        histogram = HistogramMetricFamily("zarvo_obo_decision_seconds", "How long OBO decisions took.")
        histogram.add_metric([], [("+Inf" if math.isinf(bound) else repr(float(bound)), count)
                                  for bound, count in seconds["buckets"]], seconds["sum"])
        yield histogram

        pool = GaugeMetricFamily("zarvo_obo_pool_connections", "Database connections of the OBO pool.",
                                 labels=["state"])
        for state in ("in_use", "idle", "waiting", "max"):
            pool.add_metric([state], m["pool"][state])
        yield pool

        state = GaugeMetricFamily("zarvo_obo_breaker_state", "Circuit breakers: 1 for the state each is in.",
                                  labels=["service", "state"])
        openings = CounterMetricFamily("zarvo_obo_breaker_openings", "Times each circuit breaker opened.",
                                       labels=["service"])
        for service, breaker in m["breakers"].items():
            for name in ("closed", "open", "half_open"):
                state.add_metric([service, name], 1 if breaker["state"] == name else 0)
            openings.add_metric([service], breaker["openings"])
        yield state
        yield openings


OPERATOR_PATHS = ("/metrics", "/healthz")


@web.middleware
async def count_calls(request: web.Request, handler):
    """Counts every call the gateway answers by route and status (an exception counts as 500), the
    operator's own scrapes and probes aside."""
    if request.path in OPERATOR_PATHS:
        return await handler(request)
    resource = request.match_info.route.resource
    route = resource.canonical if resource is not None and resource.name != "not_served" else "unmatched"
    status = 500
    try:
        response = await handler(request)
        status = response.status
        return response
    except web.HTTPException as e:
        status = e.status
        raise
    finally:
        request.app[CALLS_KEY].labels(route=route, status=str(status)).inc()


async def serve_metrics(request: web.Request) -> web.Response:
    body = generate_latest(request.app[REGISTRY_KEY])
    return web.Response(body=body, headers={"Content-Type": CONTENT_TYPE_LATEST})


async def serve_health(request: web.Request) -> web.Response:
    """200 while the process serves; the breakers say whether its services answer."""
    breakers = {service: b["state"] for service, b in pyzarvo.metrics()["breakers"].items()}
    return web.json_response({"status": "ok", "breakers": breakers})


def install(app: web.Application) -> None:
    registry = CollectorRegistry()
    registry.register(LibraryCollector())
    app[REGISTRY_KEY] = registry
    app[CALLS_KEY] = Counter("gateway_calls", "Calls the gateway answered, by route and status.",
                             ["route", "status"], registry=registry)
    app.middlewares.append(count_calls)
    app.router.add_get(OPERATOR_PATHS[0], serve_metrics)
    app.router.add_get(OPERATOR_PATHS[1], serve_health)
