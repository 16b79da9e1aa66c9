"""Expanding SOURCE arguments into the list of input paths.

A SOURCE is a file; a directory, walked recursively; a glob pattern; or "@FILE", a text file
naming one input path per line. Paths are made absolute (symbolic links keep their own names, a
dangling one stays an input and fails later) and each path is kept once, in the order first seen.
A path that does not exist, or a pattern that matches nothing, is kept too, so that it shows up
as a failed input.
"""

import glob
import os
from typing import Iterable, Iterator, List, Optional


def _walk(directory: str, skip: Optional[str]) -> Iterator[str]:
    for root, dirs, files in os.walk(directory):
        dirs.sort()
        if skip is not None:
            dirs[:] = [d for d in dirs if os.path.join(root, d) != skip]
        for name in sorted(files):
            yield os.path.join(root, name)


def _listed(list_file: str) -> Iterator[str]:
    # Entries of a list are inputs as they stand: a directory named here is not walked.
    with open(list_file, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.strip():
                yield line


def _expand_one(source: str, skip: Optional[str]) -> Iterator[str]:
    if source.startswith("@"):
        yield from _listed(source[1:])
    elif os.path.isdir(source):
        yield from _walk(source, skip)
    elif not os.path.lexists(source) and glob.has_magic(source):
        # A pattern that matches nothing stays an input, and fails as a missing file.
        for match in sorted(glob.glob(source, recursive=True)) or [source]:
            if os.path.isdir(match):
                yield from _walk(match, skip)
            else:
                yield match
    else:
        yield source


def expand_sources(sources: Iterable[str], skip_dir: Optional[str] = None) -> List[str]:
    """Input paths named by `sources`; files under `skip_dir` (the output directory) are left out.

    Raises OSError when an @list file cannot be read."""
    skip = os.path.abspath(skip_dir) if skip_dir else None
    seen = set()
    paths = []
    for source in sources:
        for path in _expand_one(source, skip):
            path = os.path.abspath(path)
            if path not in seen and not (skip and os.path.dirname(path) == skip):
                seen.add(path)
                paths.append(path)
    return paths
