"""The catalogue row of one input, as it moves from the survey to the final catalogue."""

import dataclasses
from typing import Optional

INDEXED = "indexed"
SKIPPED = "skipped"
FAILED = "failed"
# Surveyed, not yet streamed; never reaches the catalogue.
PENDING = "pending"


@dataclasses.dataclass
class Row:
    path: str
    size: Optional[int] = None
    sha256: Optional[str] = None  # lowercase hex
    nmers: Optional[int] = None  # distinct fingerprints in the index
    index_file: Optional[str] = None
    status: str = PENDING
    error: Optional[str] = None

    def fail(self, error: str) -> "Row":
        return dataclasses.replace(self, status=FAILED, error=error)


def error_text(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"
