"""Session settings shared by every test file: Matplotlib draws headless (Agg)
before pyplot is first imported anywhere, and the fixtures of the fake peers
and of the shared test helpers are registered here, once, for every test."""
import os

os.environ["MPLBACKEND"] = "Agg"

pytest_plugins = [
    "tests.fakes.udp_board",
    "tests.fakes.ethbench",
    "tests.fakes.awg_board",
    "tests.fakes.adc_board",
    "tests.fakes.vesk_board",
    "tests.fakes.board_service",
    "tests.fakes.boards_file",
    "tests.helpers.acqlink",
    "tests.helpers.awgboard",
    "tests.helpers.burstlink",
]


def pytest_configure(config):
    from tests.fakes.wired import MARKERS

    for name, what in MARKERS.items():
        config.addinivalue_line("markers", "%s(**kwargs): %s" % (name, what))
