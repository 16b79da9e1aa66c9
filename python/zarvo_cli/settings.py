"""The deployment-relevant settings as the library resolves them, each with its source.

Precedence, lowest first: built-in default, service document, override document, environment
(the library's own order). The service document is fetched by the library only; values it may
set are reported as coming from it when service credentials are configured and neither the
override nor the environment sets them.
"""

import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple


@dataclass
class Check:
    status: str  # OK, WARN or FAIL
    name: str
    detail: str
    fix: str = ""


@dataclass
class Setting:
    name: str
    value: Any
    source: str
    secret: bool = False

    def shown(self) -> str:
        if self.secret:
            return "(set)" if self.value else "(not set)"
        return "(not set)" if self.value is None else str(self.value)


def _flag(text: str) -> bool:
    return text == "1" or text.lower() == "true"


def _lookup(document: Optional[Dict[str, Any]], dotted: str) -> Any:
    node: Any = document
    for part in dotted.split("."):
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node


_DB_TARGET = "Dependencies.postgres-db"

# name, environment variables (first wins), override key (or a database target member), default,
# is secret, parse the environment text as a flag
_TABLE: Tuple[Tuple[str, Tuple[str, ...], str, Any, bool, bool], ...] = (
    ("OBO enabled", ("ENABLE_OBO",), "dqz_genai_lib.processPipeline.enableOBO", False, False, True),
    ("index writing enabled", ("CQF_ENABLE_CQF",), "dqz_genai_lib.processPipeline.enableCQF", False, False, True),
    ("index directory", ("CQF_FILE_PATH",), "", None, False, False),
    ("PostgreSQL host", ("POSTGRES_HOST", "DQZ_POSTGRES_HOST"), "db:host", None, False, False),
    ("PostgreSQL port", ("POSTGRES_PORT", "DQZ_POSTGRES_PORT"), "db:port", "5432", False, False),
    ("PostgreSQL user", ("POSTGRES_USER", "DQZ_POSTGRES_USER"), "db:accessKey", "postgres", False, False),
    ("PostgreSQL password", ("POSTGRES_PASSWORD", "DQZ_POSTGRES_PASSWORD"), "db:secretKey", "(built-in)",
     True, False),
    ("PostgreSQL database", ("POSTGRES_DATABASE", "DQZ_POSTGRES_DATABASE"), "db:dbName", "obo_db", False, False),
)


@dataclass
class Settings:
    values: Dict[str, Setting] = field(default_factory=dict)
    hosts: List[str] = field(default_factory=list)
    hosts_source: str = "default"
    api_key_set: bool = False

    def __getitem__(self, name: str) -> Any:
        return self.values[name].value

    @classmethod
    def resolve(cls, override: Optional[Dict[str, Any]], hosts: Sequence[str]) -> "Settings":
        out = cls()
        api_key = os.environ.get("DQZ_API_KEY")
        env_host = os.environ.get("DQZ_ZARVO_HOST")
        out.api_key_set = bool(api_key)
        if hosts:
            out.hosts, out.hosts_source = list(hosts), "command line (configure argument)"
        elif env_host:
            out.hosts, out.hosts_source = [env_host], "environment (DQZ_ZARVO_HOST)"
        online = out.api_key_set and bool(out.hosts)
        target = _lookup(override, f"{_DB_TARGET}.useTarget")
        for name, variables, key, default, secret, is_flag in _TABLE:
            value, source = default, "default"
            if name == "index directory":
                value = os.environ.get("TMPDIR", "/tmp")
                source = "default (TMPDIR)" if "TMPDIR" in os.environ else "default"
            elif online:
                source = "default or service document"
            found = None
            if key.startswith("db:") and target is not None:
                found = _lookup(override, f"{_DB_TARGET}.targets.{target}.{key[3:]}")
            elif key and not key.startswith("db:"):
                found = _lookup(override, key)
            if found is not None:
                value, source = found, f"override ({key})"
            for variable in variables:
                if variable in os.environ:
                    text = os.environ[variable]
                    value, source = (_flag(text) if is_flag else text), f"environment ({variable})"
                    break
            out.values[name] = Setting(name, value, source, secret)
        return out

    def checks(self) -> List["Check"]:
        result = [Check("OK", f"config {s.name}", f"{s.shown()} [{s.source}]") for s in self.values.values()]
        hosts = ", ".join(self.hosts) if self.hosts else "(none)"
        result.append(Check("OK", "config service hosts", f"{hosts} [{self.hosts_source}]"))
        result.append(Check("OK", "config API key",
                            f"{'(set)' if self.api_key_set else '(not set)'} [environment (DQZ_API_KEY)]"))
        return result
