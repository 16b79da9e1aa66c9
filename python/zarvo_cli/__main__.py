"""`python -m zarvo_cli` is the `zarvo` command."""

from .app import main

raise SystemExit(main())
