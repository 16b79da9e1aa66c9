"""The zarvo subcommands, one module each.

A subcommand module defines NAME, HELP, a docstring (its --help text), add_arguments(parser) and
run(args) -> exit status; it may set DIAGNOSTICS to the ZARVO_DIAGNOSTICS mode it needs. Adding
one is a new module here and one entry in COMMANDS.
"""

from . import doctor, index, inspect_index, scan

COMMANDS = (scan, inspect_index, doctor, index)
