"""Type information for the zarvo_guard extension module."""

from types import TracebackType
from typing import Awaitable, List, Literal, Optional, Type

# A guard reads what stream_process reads, and its results are stream_process's.
from pyzarvo import DqzResults, _Input

from zarvo_errors import (ConfigurationError as ConfigurationError, DatabaseError as DatabaseError,
                          GuardUnavailable as GuardUnavailable, IndexFileError as IndexFileError,
                          InputError as InputError, InputNotFoundError as InputNotFoundError,
                          InputTypeError as InputTypeError, InputValueError as InputValueError,
                          ServiceError as ServiceError, ZarvoError as ZarvoError)

__version__: str

class GuardPart:
    """A decided piece of content."""

    @property
    def data(self) -> bytes: ...
    @property
    def obo_user(self) -> Optional[str]: ...
    @property
    def obo_api(self) -> Optional[str]: ...
    @property
    def redacted(self) -> List[str]: ...

class GuardStream:
    """An async iterator of GuardPart; see guard()."""

    def __aiter__(self) -> GuardStream: ...
    def __anext__(self) -> Awaitable[GuardPart]: ...
    def __aenter__(self) -> Awaitable[GuardStream]: ...
    def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> Awaitable[None]: ...
    def aclose(self) -> Awaitable[None]: ...
    @property
    def results(self) -> DqzResults: ...

def guard(
    source: _Input,
    *,
    direction: Literal["request", "response"],
    api_user: Optional[str] = None,
    api_id: Optional[str] = None,
    obo_user: Optional[str] = None,
    obo_api: Optional[str] = None,
    mime_type: Optional[str] = None,
    fail_closed: bool = False,
    decision_budget: Optional[float] = None,
    results: bool = False,
) -> GuardStream: ...
