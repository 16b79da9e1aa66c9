"""The zarvo subcommands, one module each.

A subcommand module defines NAME, HELP, a docstring (its --help text), add_arguments(parser) and
run(args) -> exit status; it may set DIAGNOSTICS to the ZARVO_DIAGNOSTICS mode it needs. Adding
one is a new module here and one entry in COMMAND_MODULES. They are imported when the parser is
built, not with this package, so that `python -m zarvo_cli.commands.index` runs the module once.
"""

import importlib
from types import ModuleType
from typing import Tuple

COMMAND_MODULES = ("scan", "inspect_index", "doctor", "index")


def commands() -> Tuple[ModuleType, ...]:
    return tuple(importlib.import_module(f"{__name__}.{name}") for name in COMMAND_MODULES)
