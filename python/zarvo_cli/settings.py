"""The settings `zarvo doctor` shows: the library's own resolved settings (pyzarvo.settings()),
each with its source, plus the service hosts and key, which live outside the configuration record.
"""

import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence

# Shown whatever their source: what a deployment has to get right.
DEPLOYMENT = ("obo.enable_obo", "obo.postgres_host", "obo.postgres_port", "obo.postgres_user",
              "obo.postgres_password", "obo.postgres_database", "cqf.enable_cqf", "cqf.file_path")


@dataclass
class Check:
    status: str  # OK, WARN or FAIL
    name: str
    detail: str
    fix: str = ""


def _lookup(document: Optional[Dict[str, Any]], dotted: str) -> Any:
    node: Any = document
    for part in dotted.split("."):
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node


@dataclass
class Settings:
    values: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    hosts: List[str] = field(default_factory=list)
    hosts_source: str = "default"
    api_key_set: bool = False

    def __getitem__(self, name: str) -> Any:
        return self.values[name]["value"]

    @classmethod
    def from_library(cls, hosts: Sequence[str]) -> "Settings":
        """The settings of the configuration in place (configure() has run)."""
        import pyzarvo

        out = cls(values=pyzarvo.settings(), api_key_set=bool(os.environ.get("DQZ_API_KEY")))
        env_host = os.environ.get("DQZ_ZARVO_HOST")
        if hosts:
            out.hosts, out.hosts_source = list(hosts), "command line (configure argument)"
        elif env_host:
            out.hosts, out.hosts_source = [env_host], "environment (DQZ_ZARVO_HOST)"
        return out

    def source(self, name: str) -> str:
        """The source, naming the variable or key that gave the value."""
        entry = self.values[name]
        if entry["source"] == "environment":
            variable = next((v for v in entry["environment"] if v in os.environ), entry["environment"][0])
            return f"environment ({variable})"
        if entry["source"] == "argument" and entry["keys"]:
            return f"override ({entry['keys'][0]})"
        return entry["source"]

    def value_from(self, name: str, override: Optional[Dict[str, Any]]) -> Optional[str]:
        """A setting's text where this process can read it (the environment or the override);
        None when it comes from the service document or the default."""
        entry = self.values[name]
        if entry["source"] == "environment":
            return next((os.environ[v] for v in entry["environment"] if v in os.environ), None)
        if entry["source"] == "argument":
            target = _lookup(override, "Dependencies.postgres-db.useTarget")
            for key in entry["keys"]:
                found = _lookup(override, key.replace("*", str(target)))
                if found is not None:
                    return str(found)
        return None

    def checks(self) -> List[Check]:
        shown = [n for n in self.values if n in DEPLOYMENT or self.values[n]["source"] != "default"]
        result = []
        for name in shown:
            value = self.values[name]["value"]
            text = "(not set)" if value is None else str(value)
            result.append(Check("OK", f"config {name}", f"{text} [{self.source(name)}]"))
        hosts = ", ".join(self.hosts) if self.hosts else "(none)"
        result.append(Check("OK", "config service hosts", f"{hosts} [{self.hosts_source}]"))
        result.append(Check("OK", "config API key",
                            f"{'(set)' if self.api_key_set else '(not set)'} [environment (DQZ_API_KEY)]"))
        return result
