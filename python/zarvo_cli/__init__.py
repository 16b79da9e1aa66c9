"""Command-line front end of pyzarvo."""
