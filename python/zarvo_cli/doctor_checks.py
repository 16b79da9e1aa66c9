"""The checks of `zarvo doctor`. Each returns Check lines; none prints a secret."""

import logging
import os
import shutil
import socket
import ssl
import tempfile
from typing import Any, Dict, List, Optional, Sequence
from urllib.parse import urlsplit

from .settings import Check, Settings

INSTALL_DEPS = "scripts/install-deps.sh"

# The stored functions the OBO calls use, with the argument types they pass
# (sql/obo_reference.sql is the reference).
STORED_FUNCTIONS = {
    "request_obo": "bigint[], text, text",
    "response_obo": "bigint[], text, text, text, text",
    "original_call_terminated": "text, text",
}

MIN_FREE_BYTES = 256 << 20


class _Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: List[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


# The problem configure(strict=True) names for a database it could not reach.
DATABASE_PROBLEM = "the OBO database could not be reached: "


def _cause(problem: str) -> str:
    return problem.split(": ", 1)[-1]


def configure_library(override: Optional[Dict[str, Any]], hosts: Sequence[str]) -> "tuple[List[Check], List[str]]":
    """configure(strict=True) as the application would call it. Returns the library's findings,
    one per problem, and the problems themselves (the database one is judged with the database)."""
    collect = _Collect()
    loggers = [logging.getLogger("pyzarvo"), logging.getLogger("rkcqf")]
    for logger in loggers:
        logger.addHandler(collect)
        logger.setLevel(logging.INFO)
        logger.propagate = False
    problems: List[str] = []
    try:
        import pyzarvo

        pyzarvo.configure(zarvo_host=list(hosts) or None, config_override=override, strict=True)
    except ImportError as exc:
        return [Check("FAIL", "library import", str(exc), "reinstall pyzarvo")], []
    except RuntimeError as exc:
        problems = list(getattr(exc, "problems", None) or [])
        if not problems:
            return [Check("FAIL", "library configure()", str(exc), "fix the configuration named in the message")], []
    finally:
        for logger in loggers:
            logger.removeHandler(collect)
    result = [Check("OK", "library configure()", "configured" + (" with the problems below" if problems else ""))]
    for problem in problems:
        if problem.startswith(DATABASE_PROBLEM):
            continue
        ignored = "ignored" in problem
        result.append(Check("WARN" if ignored else "FAIL", "library", problem,
                            "correct or remove the setting" if ignored else "see the checks below"))
    # Lines of the library's that no problem already says (each failure is shown once).
    for record in collect.records:
        message = record.getMessage()
        if record.levelno >= logging.WARNING and not any(_cause(p) in message for p in problems):
            result.append(Check("WARN", "library", message, "see the checks below for the part that is missing"))
    return result, problems


def _host_port(url: str) -> "tuple[str, int, bool]":
    parts = urlsplit(url if "://" in url else f"https://{url}")
    tls = parts.scheme != "http"
    return parts.hostname or "", parts.port or (443 if tls else 80), tls


def check_services(settings: Settings, timeout: float) -> List[Check]:
    if not settings.hosts:
        return [Check("WARN", "service", "no service host configured: the library runs offline",
                      "pass zarvo_host to configure() or set DQZ_ZARVO_HOST (and DQZ_API_KEY)")]
    result = []
    if not settings.api_key_set:
        result.append(Check("WARN", "service API key", "DQZ_API_KEY is not set: the client is not initialised",
                            "set DQZ_API_KEY or pass api_key to configure()"))
    trust = ", ".join(f"{v}={os.environ[v]}" for v in ("SSL_CERT_FILE", "SSL_CERT_DIR") if v in os.environ)
    trust = trust or "system default CA store"
    for url in settings.hosts:
        host, port, tls = _host_port(url)
        name = f"service {url}"
        try:
            with socket.create_connection((host, port), timeout=timeout) as sock:
                if not tls:
                    result.append(Check("OK", name, f"reachable at {host}:{port} (plain HTTP)"))
                    continue
                context = ssl.create_default_context()
                with context.wrap_socket(sock, server_hostname=host):
                    result.append(Check("OK", name, f"reachable, TLS certificate trusted ({trust})"))
        except ssl.SSLCertVerificationError as exc:
            result.append(Check("FAIL", name, f"TLS certificate not trusted: {exc.verify_message} ({trust})",
                                "point SSL_CERT_FILE (or SSL_CERT_DIR) at the CA that signed the service's "
                                "certificate"))
        except (OSError, ssl.SSLError) as exc:
            result.append(Check("FAIL", name, f"not reachable at {host}:{port}: {exc}",
                                "check the host name and port, DNS and firewalls"))
    return result


def check_database(settings: Settings, override: Optional[Dict[str, Any]], problems: Sequence[str],
                   timeout: float) -> List[Check]:
    # The library switches OBO off when it cannot reach the database: then the database is judged.
    unreachable = next((p[len(DATABASE_PROBLEM):] for p in problems if p.startswith(DATABASE_PROBLEM)), None)
    if not settings["obo.enable_obo"] and unreachable is None:
        return [Check("OK", "database", "OBO is off: no database needed")]
    host = settings["obo.postgres_host"]
    if not host:
        return [Check("FAIL", "database", "OBO is on but no PostgreSQL host is set",
                      "set POSTGRES_HOST (and POSTGRES_PORT, POSTGRES_USER, POSTGRES_PASSWORD, POSTGRES_DATABASE)")]
    name = (f"database {settings['obo.postgres_user']}@{host}:{settings['obo.postgres_port']}/"
            f"{settings['obo.postgres_database']}")
    fix = "check the POSTGRES_* variables, that the server runs and accepts TCP connections"
    if unreachable is not None:  # the library could not connect: said once, here
        return [Check("FAIL", name, f"cannot connect: {unreachable}", fix)]
    try:
        import pg8000.dbapi
    except ImportError:
        return [Check("WARN", "database", "pg8000 is not installed, the stored functions were not checked",
                      "pip install 'pyzarvo[cli]'")]
    password = settings.value_from("obo.postgres_password", override)
    try:
        connection = pg8000.dbapi.connect(user=settings["obo.postgres_user"], password=password, host=host,
                                          port=int(settings["obo.postgres_port"]),
                                          database=settings["obo.postgres_database"], timeout=timeout)
    except Exception as exc:  # pg8000 raises its own and socket errors alike
        return [Check("FAIL", name, f"cannot connect: {_without_secrets(_readable(exc), password)}", fix)]
    result = [Check("OK", name, "connected")]
    try:
        cursor = connection.cursor()
        cursor.execute(
            "SELECT p.proname, pg_get_function_identity_arguments(p.oid), has_function_privilege(p.oid, 'EXECUTE') "
            "FROM pg_proc p WHERE p.proname = ANY(%s) AND pg_function_is_visible(p.oid)",
            (list(STORED_FUNCTIONS),))
        found: Dict[str, List[Any]] = {}
        for proname, arguments, executable in cursor.fetchall():
            found.setdefault(proname, []).append((_argument_types(arguments), executable))
        for function, expected in STORED_FUNCTIONS.items():
            overloads = found.get(function, [])
            match = [ok for types, ok in overloads if types == expected]
            label = f"stored function {function}({expected})"
            if not overloads:
                result.append(Check("FAIL", label, "missing", "load sql/obo_reference.sql into the database"))
            elif not match:
                got = "; ".join(types for types, _ in overloads)
                result.append(Check("FAIL", label, f"has other arguments: ({got})",
                                    "replace it with the definition in sql/obo_reference.sql"))
            elif not match[0]:
                result.append(Check("FAIL", label, "exists but this user may not execute it",
                                    f"GRANT EXECUTE ON FUNCTION {function}({expected}) TO the user"))
            else:
                result.append(Check("OK", label, "exists and is callable"))
    finally:
        connection.close()
    return result


def _argument_types(identity: str) -> str:
    """'nmers bigint[], api_user text' -> 'bigint[], text'."""
    types = []
    for argument in filter(None, (a.strip() for a in identity.split(","))):
        words = argument.split()
        types.append(" ".join(words[1:]) if len(words) > 1 else words[0])
    return ", ".join(types)


def _readable(exc: Exception) -> str:
    """pg8000 reports the server's error as its field dict: its message ('M') is what a reader wants."""
    if exc.args and isinstance(exc.args[0], dict):
        fields = exc.args[0]
        return str(fields.get("M", fields))
    return str(exc)


def _without_secrets(text: str, password: Optional[str]) -> str:
    return text.replace(password, "***") if password else text


def check_index_directory(settings: Settings) -> List[Check]:
    directory = settings["cqf.file_path"]
    name = f"index directory {directory}"
    need = "needed" if settings["cqf.enable_cqf"] else "used when index writing is enabled"
    bad = "FAIL" if settings["cqf.enable_cqf"] else "WARN"
    if not os.path.isdir(directory):
        return [Check(bad, name, f"does not exist ({need})", "create it or set CQF_FILE_PATH to a directory")]
    try:
        with tempfile.NamedTemporaryFile(dir=directory, prefix=".zarvo-doctor-"):
            pass
    except OSError as exc:
        return [Check(bad, name, f"not writable: {exc.strerror}",
                      "give the service's user write access or set CQF_FILE_PATH elsewhere")]
    free = shutil.disk_usage(directory).free
    if free < MIN_FREE_BYTES:
        return [Check("WARN", name, f"writable, only {free >> 20} MiB free", "free space or move CQF_FILE_PATH")]
    return [Check("OK", name, f"writable, {free >> 20} MiB free")]
