#!/usr/bin/env python3
"""A scriptable stand-in for the Zarvo HTTP service, for tests (C++ and Python alike).

Start:
    python3 fake_service.py [--host 127.0.0.1] [--port 0] [--api-key KEY]
                            [--tls-dir DIR [--tls-names localhost,127.0.0.1] [--control-port 0]]

The first line written to standard output is "READY <port> <plain_port>" once the server listens
(port 0 picks a free port). <plain_port> equals <port> for a plain HTTP server; with TLS it is a
second, plain HTTP listener of the same service (chosen by --control-port, default a free port),
convenient for the control interface. With --tls-dir the server speaks HTTPS with a certificate issued by a
throwaway CA created for this run; the CA certificate is written to DIR/ca.pem (point
SSL_CERT_FILE at it to trust it) next to DIR/server.pem and DIR/server.key. --tls-names lists the
names (DNS names or IP addresses) the server certificate is valid for. --keepalive-timeout SECS
closes idle kept-alive client connections after SECS (default 75). With --api-key, requests
whose "Authorization" header is not "Bearer KEY" are answered 401 (unless a scripted rule matched
first). The process ends on SIGTERM/SIGINT or when its standard input is closed.

Control interface (plain HTTP/JSON on the same port, paths under /_control/, never logged):
    POST /_control/rules     body: a JSON rule or a list of rules, appended in order
    POST /_control/reset     forget all rules and all received requests
    GET  /_control/requests  the received requests, oldest first (see below)

A rule is a JSON object; every member is optional:
    "method": "GET"            match only this method
    "path": "/v1/config"       match only this exact path (raw, before percent-decoding)
    "path_prefix": "/v1/"      match only paths starting with this
    "times": 1                 how many requests the rule answers (default 1; null = forever)
    "status": 200              response status (default 200)
    "json": {...}              response body, serialised as JSON (application/json)
    "body": "text"             response body as given (text/plain unless "content_type" says)
    "content_type": "..."      Content-Type of the response
    "delay": 0.5               seconds to wait before answering
    "close": true              drop the connection without any answer
The first rule that matches and still has answers left is used. Without a matching rule, the
built-in answers are: GET /v1/config -> 200 {}; PUT /v1/storage/... -> 200 {"stored": path};
POST /v1/queue/... -> 202 {"MessageId": "<uuid>"}; POST /v1/graph/query -> 200
{"edges": [], "nmer_map": {}}; anything else -> 404 {"error": "not found"}.

Each received request is recorded as {"method", "path" (raw, percent-encoding kept), "query",
"headers" (object, names as sent), "body" (text, undecodable bytes replaced), "body_base64",
"peer_port"}. peer_port is the client's source port, which shows whether connections are reused.
"""

import argparse
import asyncio
import base64
import datetime
import ipaddress
import json
import os
import signal
import ssl
import sys
import uuid

from aiohttp import web


class State:
    def __init__(self, api_key):
        self.api_key = api_key
        self.rules = []
        self.requests = []


def pick_rule(state, method, path):
    for rule in state.rules:
        left = rule.get("times", 1)
        if left is not None and left <= 0:
            continue
        if "method" in rule and rule["method"].upper() != method:
            continue
        if "path" in rule and rule["path"] != path:
            continue
        if "path_prefix" in rule and not path.startswith(rule["path_prefix"]):
            continue
        if left is not None:
            rule["times"] = left - 1
        return rule
    return None


def rule_response(rule):
    status = int(rule.get("status", 200))
    headers = {}
    if "json" in rule:
        text = json.dumps(rule["json"])
        ctype = rule.get("content_type", "application/json")
    else:
        text = rule.get("body", "")
        ctype = rule.get("content_type", "text/plain")
    if status in (204, 304):
        return web.Response(status=status, headers=headers)
    headers["Content-Type"] = ctype
    return web.Response(status=status, body=text.encode("utf-8"), headers=headers)


def builtin_response(method, path):
    if method == "GET" and path == "/v1/config":
        return web.json_response({})
    if method == "PUT" and path.startswith("/v1/storage/"):
        return web.json_response({"stored": path[len("/v1/storage/"):]})
    if method == "POST" and path.startswith("/v1/queue/"):
        return web.json_response({"MessageId": str(uuid.uuid4())}, status=202)
    if method == "POST" and path == "/v1/graph/query":
        return web.json_response({"edges": [], "nmer_map": {}})
    return web.json_response({"error": "not found"}, status=404)


def make_app(state):
    async def control(request):
        action = request.match_info["action"]
        if action == "rules" and request.method == "POST":
            rules = await request.json()
            state.rules.extend(rules if isinstance(rules, list) else [rules])
            return web.json_response({"rules": len(state.rules)})
        if action == "reset" and request.method == "POST":
            state.rules.clear()
            state.requests.clear()
            return web.json_response({"ok": True})
        if action == "requests" and request.method == "GET":
            return web.json_response(state.requests)
        return web.json_response({"error": "unknown control action"}, status=400)

    async def serve(request):
        raw = await request.read()
        path = request.raw_path.split("?", 1)[0]
        peer = request.transport.get_extra_info("peername") if request.transport else None
        state.requests.append({
            "method": request.method,
            "path": path,
            "query": request.query_string,
            "headers": {k: v for k, v in request.headers.items()},
            "body": raw.decode("utf-8", errors="replace"),
            "body_base64": base64.b64encode(raw).decode("ascii"),
            "peer_port": peer[1] if peer else None,
        })
        rule = pick_rule(state, request.method, path)
        if rule is not None:
            if rule.get("delay"):
                await asyncio.sleep(float(rule["delay"]))
            if rule.get("close"):
                if request.transport:
                    request.transport.abort()
                raise asyncio.CancelledError()
            return rule_response(rule)
        if state.api_key is not None and \
                request.headers.get("Authorization") != "Bearer " + state.api_key:
            return web.json_response({"error": "unauthorized"}, status=401)
        return builtin_response(request.method, path)

    app = web.Application(client_max_size=256 * 1024 * 1024)
    app.router.add_route("*", "/_control/{action}", control)
    app.router.add_route("*", "/{tail:.*}", serve)
    return app


def make_tls(directory, names):
    """Throwaway CA plus a server certificate for `names`; returns an SSLContext."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "zarvo test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name).issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                     content_commitment=False, key_encipherment=False,
                                     data_encipherment=False, key_agreement=False,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    sans = []
    for name in names:
        try:
            sans.append(x509.IPAddress(ipaddress.ip_address(name)))
        except ValueError:
            sans.append(x509.DNSName(name))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca_cert.public_bytes(pem))
    with open(os.path.join(directory, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(os.path.join(directory, "server.key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(directory, "server.pem"),
                            os.path.join(directory, "server.key"))
    return context


async def main():
    parser = argparse.ArgumentParser(description="Scriptable fake Zarvo service for tests.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--api-key", default=None)
    parser.add_argument("--tls-dir", default=None)
    parser.add_argument("--tls-names", default="localhost,127.0.0.1")
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--keepalive-timeout", type=float, default=75.0)
    args = parser.parse_args()

    ssl_context = None
    if args.tls_dir:
        ssl_context = make_tls(args.tls_dir, [n for n in args.tls_names.split(",") if n])

    state = State(args.api_key)
    runner = web.AppRunner(make_app(state), access_log=None, handle_signals=False,
                           keepalive_timeout=args.keepalive_timeout)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, ssl_context=ssl_context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    control_port = port
    if ssl_context is not None:
        # The same service over plain HTTP, so that tests can script it without TLS.
        plain = web.TCPSite(runner, args.host, args.control_port)
        await plain.start()
        control_port = plain._server.sockets[0].getsockname()[1]
    print(f"READY {port} {control_port}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    # Standard input closing (the test process ended) also stops the server.
    async def watch_stdin():
        try:
            await loop.run_in_executor(None, sys.stdin.buffer.read)
        except Exception:
            pass
        stop.set()

    if not sys.stdin.isatty():
        asyncio.ensure_future(watch_stdin())
    await stop.wait()
    await runner.cleanup()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
