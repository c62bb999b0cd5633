"""What the AcqLink test files share: the driver on the fake ADC board.

Fixture ``acq_link``: an ``AcqLink`` to ``fake_adc`` (set the board with the
``fake_adc`` marker, e.g. ``pytestmark = pytest.mark.fake_adc(version="v5")``);
after the test its last readout is awaited and its board link closed.
"""
import pytest

from src.acqlink import AcqLink


@pytest.fixture
def acq_link(fake_adc):
    """An AcqLink to fake_adc, closed after the test (its last readout awaited)."""
    lk = AcqLink(fake_adc.host)
    yield lk
    if lk.f is not None:
        try:
            lk.f.result(timeout=10)
        except Exception:
            pass
    lk.handle.close()
