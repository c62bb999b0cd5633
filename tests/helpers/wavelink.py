"""What the WaveLink test files share: the driver on a fake AWG board, the
marker that a request reached the board, and the request kinds the board got."""
import pytest

from src.awg.awgboard import awgboard
from src.wavelink import WaveLink

needs_uploads = pytest.mark.skipif(not hasattr(awgboard, "flushSramContent"),
                                   reason="the board's uploads are not built yet")


def make(fake, **options):
    """A WaveLink to the fake board."""
    return WaveLink(fake.host, **options)


def sync(fake, driver, channel=0):
    """Everything sent before this call has reached the fake (one reset as a marker)."""
    before = len(fake.requests("reset"))
    driver.handle.reset(channel)
    assert len(fake.wait("reset", before + 1)) == before + 1


def kinds(fake):
    """The kind of every request the fake got, in order."""
    return [r.kind for r in fake.requests()]


def kinds_but_resets(fake):
    """The kinds of the requests the fake got, the resets (the ``sync`` markers) left out."""
    return [k for k in kinds(fake) if k != "reset"]
