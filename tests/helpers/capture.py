"""What the tests of the capture transports (npcapport, Snifport) share."""

# the shortfall warning both transports log
SHORT = "{} pkts should be captured, but only {} captured"


def running(transport, bench, log):
    """Fixture body: a running `transport` to the bench board, as (bench,
    port, log); closed at the end."""
    port = transport(bench.board_mac, bench.host_if, host_mac=bench.board_mac_text, logger=log)
    port.run()
    yield bench, port, log
    port.close()
