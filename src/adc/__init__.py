"""ADC boards: command packets, result decoders and the board class."""
