"""What the BurstLink test files share: fixture `drv` (a BurstLink to
`fake_awg4`, closed after the test) and `settled`, the requests the board got."""
import pytest

from src.burstlink import BurstLink

MARK = b"mark!"


@pytest.fixture
def drv(fake_awg4):
    link = BurstLink()
    link.connect(fake_awg4.host, try_readback=False)
    yield link
    link.handle.close()


def settled(fake, link):
    """Every request the board got before now (a marker datagram closes the record)."""
    n = len(fake.requests("unknown"))
    link.handle.send(MARK)
    assert len(fake.wait("unknown", n + 1)) == n + 1
    return [r for r in fake.requests() if r.kind != "unknown"]
