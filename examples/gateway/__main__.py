"""Runs the gateway: python -m gateway [--workers N] (from the examples directory); settings in
README.md.

With several workers, the process configures the library once, binds the port (SO_REUSEPORT,
without listening, to hold it and learn it when it is 0) and forks the workers; each opens its
own listening socket on that port, and the kernel spreads new connections over them. The
library is fork-safe after configure: a child starts its own worker threads, database and HTTP
connections on first use. SIGTERM (or SIGINT) stops the gateway gracefully: each worker stops
accepting at once, lets the calls in flight finish within GATEWAY_GRACE_PERIOD seconds, then
closes; the parent exits once all workers have, 0 when each stopped cleanly. A worker that dies
otherwise is replaced. Since every listener takes SO_REUSEPORT, a new gateway started on the
same port serves beside the old one, which can then be stopped without cutting its streams.
"""
import argparse
import asyncio
import contextlib
import dataclasses
import logging
import os
import select
import signal
import socket
import sys
import time

from aiohttp import web

from .settings import Settings

log = logging.getLogger("gateway")


def reuseport_socket(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind((host, port))
    return sock


async def serve(settings: Settings, sock: socket.socket, ready=None) -> None:
    """Serves on `sock` until SIGTERM or SIGINT, then stops gracefully."""
    from .app import make_app
    runner = web.AppRunner(make_app(settings), access_log=None, shutdown_timeout=settings.grace_period,
                           handle_signals=False)
    await runner.setup()
    await web.SockSite(runner, sock, backlog=1024).start()
    stop = asyncio.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(signum, stop.set)
    if ready is not None:
        ready()
    try:
        await stop.wait()
        log.info("stopping: no new connections, %g s for the calls in flight", settings.grace_period)
    finally:
        # Closes the listening socket first, then waits for the handlers in flight.
        await runner.cleanup()


def run_worker(settings: Settings, port: int, ready_fd: int) -> int:
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    sock = reuseport_socket(settings.host, port)

    def ready():
        log.info("worker %d serving", os.getpid())
        os.write(ready_fd, b".")
        os.close(ready_fd)
    asyncio.run(serve(settings, sock, ready))
    return 0


class Supervisor:
    """The parent of the workers: forks them, replaces one that dies, stops them all on SIGTERM."""

    def __init__(self, settings: Settings, held: socket.socket):
        self.settings, self.held, self.port = settings, held, held.getsockname()[1]
        self.workers = {}   # pid -> ready pipe's read end
        self.stopping = False

    def fork(self) -> int:
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            self.held.close()
            code = 1
            try:
                code = run_worker(self.settings, self.port, write_end)
            except BaseException:
                log.exception("worker %d failed", os.getpid())
            finally:
                logging.shutdown()
                os._exit(code)
        os.close(write_end)
        self.workers[pid] = read_end
        return pid

    def wait_ready(self, timeout: float = 60) -> bool:
        deadline = time.monotonic() + timeout
        for pid, fd in list(self.workers.items()):
            while not self.stopping and time.monotonic() < deadline:
                if select.select([fd], [], [], 0.1)[0]:
                    if not os.read(fd, 1):
                        return False   # it exited before listening
                    break
            else:
                return False
        return True

    def stop(self, *_):
        if not self.stopping:
            self.stopping = True
            for pid in self.workers:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGTERM)

    def run(self) -> int:
        signal.signal(signal.SIGTERM, self.stop)
        signal.signal(signal.SIGINT, self.stop)
        for _ in range(self.settings.workers):
            self.fork()
        if not self.wait_ready():
            log.error("workers did not start")
            self.stop()
        else:
            log.info("listening on http://%s:%d (%d workers)", self.settings.host, self.port, self.settings.workers)
        failed = False
        while self.workers:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                time.sleep(0.1)
                continue
            os.close(self.workers.pop(pid))
            code = os.waitstatus_to_exitcode(status)
            if self.stopping:
                failed |= code != 0
                if code != 0:
                    log.error("worker %d exited with %d while stopping", pid, code)
            else:
                log.error("worker %d exited with %d; starting another", pid, code)
                self.fork()
        return 1 if failed else 0


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m gateway", description="A guarding gateway (see README.md).")
    parser.add_argument("--workers", type=int, default=None,
                        help="worker processes (default GATEWAY_WORKERS, else 1)")
    args = parser.parse_args()
    logging.basicConfig(level=os.environ.get("GATEWAY_LOG_LEVEL", "INFO"), stream=sys.stderr,
                        format="%(asctime)s %(process)d %(levelname)s %(name)s: %(message)s")
    # The library reports every decision at INFO; its warnings and errors are what an operator needs.
    logging.getLogger("pyzarvo").setLevel(os.environ.get("GATEWAY_LIBRARY_LOG_LEVEL", "WARNING"))
    try:
        settings = Settings.from_env()
        if args.workers is not None:
            settings = dataclasses.replace(settings, workers=args.workers)
        if settings.workers < 1:
            raise ValueError("the number of workers must be at least 1")
    except ValueError as e:
        log.error("%s", e)
        return 2
    # The library's diagnostic lines (a database fallback, for one) go to the `pyzarvo` logger, so
    # they land in the gateway's log with everything else, in every worker; read when pyzarvo is
    # first imported.
    os.environ.setdefault("ZARVO_DIAGNOSTICS", "logging")
    import pyzarvo
    # Database, Zarvo service and the OBO switch come from the library's own variables.
    pyzarvo.configure()
    # Bound here, before any fork: the port is known (port 0 picks one) and held for the workers.
    held = reuseport_socket(settings.host, settings.port)
    if settings.workers == 1:
        held.listen(1024)
        log.info("listening on http://%s:%d", settings.host, held.getsockname()[1])
        asyncio.run(serve(settings, held))
        return 0
    return Supervisor(settings, held).run()


sys.exit(main())
