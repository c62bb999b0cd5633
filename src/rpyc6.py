"""RPyC's connect, as the remote access client takes it.

A plain re-export of the installed RPyC's ``connect``: ``src.tarnportal`` reads
it from here (as its own ``rpyc_connect``) each time it opens a connection.
"""
from rpyc import connect

__all__ = ["connect"]
