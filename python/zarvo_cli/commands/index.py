from ..index_command import __doc__, add_arguments, run  # noqa: F401  (the subcommand's interface)

NAME = "index"
HELP = "index a whole corpus, here or on a Dask cluster"
