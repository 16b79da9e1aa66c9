"""Runs the gateway: python -m gateway (from the examples directory); settings in README.md."""
import asyncio
import logging
import os
import signal
import sys

# The library's diagnostic lines (a database fallback, for one) go to the `pyzarvo` logger, so
# they land in the gateway's log with everything else. Read when pyzarvo is first imported.
os.environ.setdefault("ZARVO_DIAGNOSTICS", "logging")

from aiohttp import web  # noqa: E402

import pyzarvo  # noqa: E402

from .app import make_app  # noqa: E402
from .settings import Settings  # noqa: E402

log = logging.getLogger("gateway")


async def serve(settings: Settings) -> None:
    runner = web.AppRunner(make_app(settings))
    await runner.setup()
    await web.TCPSite(runner, settings.host, settings.port).start()
    host, port = runner.addresses[0][:2]
    log.info("listening on http://%s:%d", host, port)
    stop = asyncio.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(signum, stop.set)
    try:
        await stop.wait()
    finally:
        await runner.cleanup()


def main() -> int:
    logging.basicConfig(level=os.environ.get("GATEWAY_LOG_LEVEL", "INFO"), stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    # The library reports every decision at INFO; its warnings and errors are what an operator needs.
    logging.getLogger("pyzarvo").setLevel(os.environ.get("GATEWAY_LIBRARY_LOG_LEVEL", "WARNING"))
    try:
        settings = Settings.from_env()
    except ValueError as e:
        log.error("%s", e)
        return 2
    # Database, Zarvo service and the OBO switch come from the library's own variables.
    pyzarvo.configure()
    asyncio.run(serve(settings))
    return 0


sys.exit(main())
