"""Type information for the pyzarvo extension module.

Names starting with an underscore exist for type checkers only: pyzarvo itself has no such
attributes at run time.
"""

import asyncio
import os
from typing import (Any, AsyncIterable, Dict, Iterator, List, Literal, Optional, Protocol, Sequence,
                    SupportsFloat, SupportsIndex, TypedDict, Union)

from rkcqf import _HashEntry, _IndexMetadata  # the same index classes back both modules
from typing_extensions import NotRequired
from zarvo_errors import (ConfigurationError as ConfigurationError, DatabaseError as DatabaseError,
                          GuardUnavailable as GuardUnavailable, IndexFileError as IndexFileError,
                          InputError as InputError, InputNotFoundError as InputNotFoundError,
                          InputTypeError as InputTypeError, InputValueError as InputValueError,
                          ServiceError as ServiceError, ZarvoError as ZarvoError)

__version__: str

# What the streaming functions read: a file path, an iterator of bytes chunks (a generator, an open
# binary file, iter(chunks)) or an async iterable of them. Content in memory goes in as
# iter([data]): bytes, a list or a tuple themselves are refused, and so are chunks of any type but
# bytes (bytearray, memoryview).
_Input = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", Iterator[bytes], AsyncIterable[bytes]]

_Direction = Literal["request", "response"]

class _Readable(Protocol):
    def read(self) -> bytes: ...

class _Sha256Result(TypedDict):
    sha256: bytes
    chunks: List[bytes]

_OboResult = TypedDict(
    "_OboResult",
    {"obo.user.name": str, "obo.api.id": str, "obo.redact.nmers": NotRequired[List[str]]},
)

# A stream's OBO dict: filled by each decision the stream made, empty when it made none.
_StreamObo = TypedDict(
    "_StreamObo",
    {"obo.user.name": str, "obo.api.id": str, "obo.redact.nmers": List[str]},
    total=False,
)

def stream_process(
    filename_or_generator: _Input,
    mime_type: Optional[str] = None,
    direction: Optional[_Direction] = None,
    api_user: Optional[str] = None,
    api_id: Optional[str] = None,
    obo_user: Optional[str] = None,
    obo_api: Optional[str] = None,
) -> asyncio.Future[DqzResults]: ...
def process_sha256(filename_or_generator: _Input) -> asyncio.Future[_Sha256Result]: ...
def process_json(filename_or_generator: _Input) -> asyncio.Future[Dict[bytes, Any]]: ...
def process_ae(filename_or_generator: _Input) -> asyncio.Future[Dict[int, bytes]]: ...
def configure(
    api_key: Optional[str] = None,
    zarvo_host: Union[str, Sequence[str], None] = None,
    config_override: Optional[Dict[str, Any]] = None,
    timeout_secs: Optional[SupportsIndex] = None,
    max_retries: Optional[SupportsIndex] = None,
    initial_backoff: Optional[SupportsFloat] = None,
    backoff_factor: Optional[SupportsFloat] = None,
    *,
    strict: bool = False,
) -> bool: ...

class _Setting(TypedDict):
    value: Any
    source: Literal["argument", "environment", "service document", "default"]
    keys: List[str]
    environment: List[str]

def settings() -> Dict[str, _Setting]: ...
def set_diagnostics(route: Literal["stdout", "stderr", "logging", "off"]) -> None: ...
def request_obo(
    chunk: bytes,
    chunk_dict: Dict[int, bytes],
    mime_type: Optional[str] = None,
    api_user: Optional[str] = None,
    api_id: Optional[str] = None,
) -> asyncio.Future[_OboResult]: ...
def response_obo(
    chunk: bytes,
    chunk_dict: Dict[int, bytes],
    mime_type: Optional[str] = None,
    api_user: Optional[str] = None,
    api_id: Optional[str] = None,
    obo_user: Optional[str] = None,
    obo_api: Optional[str] = None,
) -> asyncio.Future[_OboResult]: ...
def original_call_terminated(
    api_user: Optional[str] = None, api_id: Optional[str] = None
) -> asyncio.Future[int]: ...
def post_object(
    filename: str,
    owner: str,
    data: Union[bytes, _Readable, None] = None,
    copy_from: Optional[str] = None,
    from_host: Optional[str] = None,
    bucket: Optional[str] = None,
    bucket_host: Optional[str] = None,
) -> asyncio.Future[bool]: ...

class DqzResults:
    """Results of stream_process."""

    @property
    def sha256(self) -> bytes: ...
    @property
    def input_blocks(self) -> List[bytes]: ...
    @property
    def json(self) -> Optional[List[Dict[bytes, Any]]]: ...
    @property
    def fingerprints(self) -> Dict[int, bytes]: ...
    @property
    def obo(self) -> Optional[_StreamObo]: ...
    @property
    def index_filename(self) -> Optional[str]: ...
    @property
    def nmer_to_edges(self) -> Dict[str, List[str]]: ...
    @property
    def edge_to_auth(self) -> Dict[str, Optional[List[str]]]: ...

class Index:
    """Wrapper for PyCQF that automatically uses global configuration"""

    def __init__(self) -> None: ...
    def filename(self) -> str: ...
    def from_hashlist(self, filename: str, hash_list: List[int]) -> None: ...
    def read_file(self, filename: str, read_only: bool = False) -> None: ...
    def dump_hashdict(self) -> Dict[int, _HashEntry]: ...
    def metadata(
        self,
        record_id: Optional[str] = None,
        obj_name: Optional[str] = None,
        sha256_pri: Optional[bytes] = None,
        sha256_ext: Optional[bytes] = None,
    ) -> _IndexMetadata: ...
    def append_hashlist(self, hash_list: List[int]) -> int: ...
    def count_key_value(self, key: int, value: int) -> int: ...
    def close_file(self) -> bool: ...


def metrics() -> Dict[str, Any]:
    """Counters and gauges of the OBO decisions of this process (see the module's documentation)."""
    ...
