"""Indexing a whole corpus: the engine behind `zarvo index`.

sources expands the command's SOURCE arguments into input paths; rows holds the catalogue row of
one input; work does one input's steps (hash and look for its index, then stream it through the
pipeline); plan decides which inputs need streaming and folds duplicates back in; gate lets a stream
run alone; local and cluster run the steps in one process or as Dask tasks; outdir guards the
output directory; progress draws the bars; catalogue writes the Parquet catalogue; run ties them
together.
"""
