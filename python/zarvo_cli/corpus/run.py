"""One run of `zarvo index`: inputs, survey, streaming, catalogue."""

from typing import Callable, List, Sequence

from . import plan, work
from .catalogue import write_catalogue
from .outdir import claimed
from .progress import Progress
from .rows import FAILED, PENDING, Row
from .sources import expand_sources


def _with_progress(label: str, step, rows: List[Row]) -> List[Row]:
    with Progress(label, len(rows), sum(r.size or 0 for r in rows)) as progress:
        return step(rows, progress.advance)


def index_corpus(sources: Sequence[str], out_dir: str, make_engine: Callable[[], object],
                 catalogue: str) -> List[Row]:
    """Indexes every input named by `sources` into `out_dir` (absolute) and writes the catalogue.

    `make_engine` builds the local or the cluster engine once the directory is held. Returns the
    catalogue rows."""
    inputs = [work.stat_input(path) for path in expand_sources(sources, skip_dir=out_dir)]
    with claimed(out_dir):
        engine = make_engine()
        try:
            surveyed = _with_progress("hash", engine.survey, [r for r in inputs if r.status == PENDING])
            streamed = _with_progress("index", engine.stream, plan.to_stream(surveyed))
        finally:
            engine.close()
    rows = plan.merge([r for r in inputs if r.status == FAILED] + surveyed, streamed)
    write_catalogue(rows, catalogue)
    return rows
