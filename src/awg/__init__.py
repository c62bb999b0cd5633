"""AWG boards: parameter blocks (pulse width, DDS, FIR, IIR) and the board protocol."""
