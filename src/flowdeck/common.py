"""Opcodes of the linear jump table builder (``StraightBuilder.addOpt``).

Six distinct values; callers take them from here and the builder compares them
by equality. The AWG drivers import this module as ``OptCommon``.
"""

__all__ = ["OP_IDLE", "OP_END", "OP_FIBER", "OP_NOP", "OP_TRIG", "OP_JUMP"]

OP_IDLE = 0
OP_END = 1
OP_FIBER = 2
OP_NOP = 3
OP_TRIG = 4
OP_JUMP = 5

