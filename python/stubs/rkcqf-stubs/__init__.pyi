"""Type information for the rkcqf extension module.

Names starting with an underscore exist for type checkers only: rkcqf itself has no such
attributes at run time.
"""

from typing import Dict, List, Literal, Optional, TypedDict

from zarvo_errors import (ConfigurationError as ConfigurationError, DatabaseError as DatabaseError,
                          GuardUnavailable as GuardUnavailable, IndexFileError as IndexFileError,
                          InputError as InputError, InputNotFoundError as InputNotFoundError,
                          InputTypeError as InputTypeError, InputValueError as InputValueError,
                          ServiceError as ServiceError, ZarvoError as ZarvoError)

__version__: str

class _HashEntry(TypedDict):
    value: int
    count: int

class _IndexMetadata(TypedDict):
    magic_endian_number: int
    hash_mode: int
    total_size_in_bytes: int
    seed: int
    nslots: int
    key_bits: int
    value_bits: int
    dqz_record: str
    dqz_objname: str
    dqz_nmers_pri: int
    dqz_nmers_ext: int
    sha256_pri: bytes
    sha256_ext: bytes

class PyCQF:
    """A counting quotient filter bound to an index file"""

    def __init__(self) -> None: ...
    @staticmethod
    def with_config(
        key_bits: Optional[int] = None,
        value_bits: Optional[int] = None,
        log2_slots: Optional[int] = None,
        _auto_resize: Optional[bool] = None,
        _debug: Optional[bool] = None,
    ) -> PyCQF: ...
    def filename(self) -> str: ...
    def from_hashlist(self, filename: str, hash_list: List[int]) -> None: ...
    def from_hashlist_with_config(
        self, filename: str, hash_list: List[int], key_bits: int, value_bits: int
    ) -> None: ...
    def read_file(self, filename: str, _read_only: bool) -> None: ...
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
    def dump(self) -> None: ...
    def close_file(self) -> bool: ...

def set_diagnostics(route: Literal["stdout", "stderr", "logging", "off"]) -> None: ...
