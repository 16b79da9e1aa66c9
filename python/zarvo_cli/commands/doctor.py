"""Check what a deployment needs, one line per check with OK, WARN or FAIL and, when something
is wrong, how to fix it: the configuration and where each value comes from, the library itself,
the service hosts (reachability and TLS trust, see SSL_CERT_FILE and SSL_CERT_DIR), the OBO
database and its three stored functions, and the index directory. Secrets are never printed.
The exit status is 1 when any check fails.
"""

import argparse
import json
import sys
from typing import Any, Dict, List, Optional

from ..doctor_checks import Check, check_database, check_index_directory, check_services, configure_library
from ..settings import Settings

NAME = "doctor"
HELP = "check the configuration, service, database and index directory"
# The library's lines are collected through `logging` and judged, not printed.
DIAGNOSTICS = "logging"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--override", metavar="FILE.json",
                        help="the override document the application passes to configure()")
    parser.add_argument("--host", action="append", default=[], metavar="URL",
                        help="a service host the application passes to configure() (repeatable)")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds per network check (default 5)")


def print_checks(checks: List[Check]) -> None:
    for check in checks:
        line = f"{check.status:<4} {check.name}: {check.detail}"
        if check.fix and check.status != "OK":
            line += f"\n     fix: {check.fix}"
        print(line, flush=True)


def run(args: argparse.Namespace) -> int:
    override: Optional[Dict[str, Any]] = None
    if args.override:
        try:
            with open(args.override) as f:
                override = json.load(f)
        except (OSError, ValueError) as exc:
            print(f"zarvo doctor: {args.override}: {exc}", file=sys.stderr)
            return 2
    checks, problems = configure_library(override, args.host)
    if any(c.name == "library import" for c in checks):
        print_checks(checks)
        return 1
    settings = Settings.from_library(args.host)
    print_checks(settings.checks())
    print_checks(checks)
    more = [*check_services(settings, args.timeout), *check_database(settings, override, problems, args.timeout),
            *check_index_directory(settings)]
    print_checks(more)
    return 1 if any(c.status == "FAIL" for c in checks + more) else 0
