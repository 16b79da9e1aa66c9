"""The installed package's version: pyproject.toml is its one source."""

from importlib import metadata


def package_version() -> str:
    try:
        return metadata.version("pyzarvo")
    except metadata.PackageNotFoundError:
        return "unknown"
