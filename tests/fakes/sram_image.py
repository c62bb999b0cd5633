"""A stand-in for a finished SRAM image, as the jump table compilers see it.

``AddressImage({"wa": [64, 70], "wb": [80, 90]}, base=64)`` answers
``getSramAddressList()`` with a new dict of the given waveform address pairs
(in the given order) and carries ``BaseAddress``. Use it where a test needs
exact addresses rather than an image built from waveforms.
"""


class AddressImage:
    def __init__(self, addresses, base=64):
        self._addresses = {name: list(pair) for name, pair in addresses.items()}
        self.BaseAddress = base

    def getSramAddressList(self):
        return {name: list(pair) for name, pair in self._addresses.items()}
