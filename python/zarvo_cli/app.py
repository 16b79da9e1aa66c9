"""zarvo: fingerprint content, look into index files and check a deployment.

The library's diagnostics go to standard error (unless ZARVO_DIAGNOSTICS says otherwise), so
standard output carries only each command's results.
"""

import argparse
import os
import sys
from typing import List, Optional

from .version import package_version


def build_parser() -> argparse.ArgumentParser:
    from .commands import commands as command_modules

    parser = argparse.ArgumentParser(prog="zarvo", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar and none of the library's diagnostics")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in command_modules():
        sub = commands.add_parser(command.NAME, help=command.HELP, description=command.__doc__,
                                  parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter)
        command.add_arguments(sub)
        sub.set_defaults(run=command.run, diagnostics=getattr(command, "DIAGNOSTICS", "stderr"))
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    # Read by the modules when they are imported, which the commands do only when they run.
    if args.diagnostics == "logging":
        os.environ["ZARVO_DIAGNOSTICS"] = "logging"
    elif args.quiet:
        os.environ["ZARVO_DIAGNOSTICS"] = "off"
    else:
        os.environ.setdefault("ZARVO_DIAGNOSTICS", args.diagnostics)
    try:
        return int(args.run(args))
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (zarvo scan ... | head): not an error of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
