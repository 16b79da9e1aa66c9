"""The exceptions of pyzarvo, rkcqf and zarvo_guard.

Every error these modules raise for a cause of their own is a ``ZarvoError``, which is a
``RuntimeError``: code that catches ``RuntimeError`` keeps working, and code that wants only this
library's errors catches ``ZarvoError``. The subclasses name the cause::

    ZarvoError(RuntimeError)
    ├── ConfigurationError      settings that cannot be used; a call made before configure()
    ├── InputError              an argument or an input the call cannot take
    │   ├── InputTypeError      ... of the wrong type (also a TypeError)
    │   ├── InputValueError     ... with a value out of range (also a ValueError)
    │   └── InputNotFoundError  ... naming a path that is not a file (also a FileNotFoundError)
    ├── IndexFileError          an index file that cannot be read, written or used
    ├── ServiceError            the graph or object service refused or failed a request
    ├── DatabaseError           the OBO database refused or failed a statement
    └── GuardUnavailable        a guarded stream opened with fail_closed=True met a decision
                                that could not be made

Each module exports the same classes (``pyzarvo.ZarvoError is rkcqf.ZarvoError``).
"""

__all__ = [
    "ZarvoError",
    "ConfigurationError",
    "InputError",
    "InputTypeError",
    "InputValueError",
    "InputNotFoundError",
    "IndexFileError",
    "ServiceError",
    "DatabaseError",
    "GuardUnavailable",
]


class ZarvoError(RuntimeError):
    """An error of pyzarvo, rkcqf or zarvo_guard."""


class ConfigurationError(ZarvoError):
    """The configuration cannot be used, or a call needs configure() first."""


class InputError(ZarvoError):
    """An argument or input that the call cannot take."""


class InputTypeError(InputError, TypeError):
    """An argument or input of a type the call does not take."""


class InputValueError(InputError, ValueError):
    """An argument or input whose value is out of range."""


class InputNotFoundError(InputError, FileNotFoundError):
    """A path that does not name an existing regular file."""


class IndexFileError(ZarvoError):
    """An index file that cannot be read, written or used."""


class ServiceError(ZarvoError):
    """The graph or object service refused or failed a request."""


class DatabaseError(ZarvoError):
    """The OBO database refused or failed a statement."""


class GuardUnavailable(ZarvoError):
    """A decision on the content could not be made (no OBO database, a database error or time-out, or a
    failed graph lookup) and the stream was opened with fail_closed=True."""

