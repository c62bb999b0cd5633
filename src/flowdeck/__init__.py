"""Jump tables (flowdeck) and the sequence compilers that build them."""
