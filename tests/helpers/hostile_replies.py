"""Hand-made adcwrite replies that cost the reader (or `pickle.loads`) far
more time or memory than their length suggests.

`FORMS` maps a name to `(build, refusal)`: `build(count)` returns a reply
(protocol 2, no frames) that does its costly step `count` times, and
`refusal` is the start of the message the reader refuses it with once it
does that too often for its length ("" for a form that reads at any
length: plain data within every limit). `fit(build, size)` gives the reply
of the largest count within `size` bytes; `padded(raw, size)` fills a reply
up to `size` bytes with bytes after its STOP, which no reader looks at but
which raise the reply's limits. Shared by tests/test_reply_decoder.py and
bench/tarnportal_bench.py (which times each at up to 1 MB).
"""
import struct

MERSENNE = 2 ** 61 - 1  # CPython hashes an int by its remainder modulo this
OUTPUT = "adcwrite reply refused: more than %d bytes of values from a reply of %d bytes"
WORK = "adcwrite reply refused: more than %d units of work hashing and comparing keys for a reply of %d bytes"


def long_op(value, width=None):
    """LONG1 / LONG4 of an int, in `width` bytes if given."""
    raw = value.to_bytes(width or value.bit_length() // 8 + 1, "little", signed=True)
    if len(raw) < 256:
        return b"\x8a" + bytes([len(raw)]) + raw
    return b"\x8b" + struct.pack("<i", len(raw)) + raw


def put(i):
    return b"r" + struct.pack("<I", i)


def get(i):
    return b"j" + struct.pack("<I", i)


def big_int_key(count, width=100_000):
    """One memoised int of `width` bytes put into a dict `count` times:
    CPython hashes an int at every insert (pickle.loads: 11 s for an int of
    250 KB put in 83,000 times)."""
    head = b"\x8b" + struct.pack("<i", width) + b"\x01" * width + put(0)
    return b"\x80\x02" + head + b"}(" + (get(0) + b"N") * count + b"u."


def big_int_set(count, width=100_000):
    """The same int added to a set `count` times."""
    head = b"\x8b" + struct.pack("<i", width) + b"\x01" * width + put(0)
    return b"\x80\x02" + head + b"\x8f(" + get(0) * count + b"\x90."


def colliding_keys(count):
    """`count` distinct int keys of one hash (multiples of 2**61 - 1): each
    insert compares with every earlier key (pickle.loads: 2.8 s for 20,000)."""
    return b"\x80\x02}(" + b"".join(long_op(k * MERSENNE, 10) + b"N" for k in range(1, count + 1)) + b"u."


def colliding_set_items(count):
    """The same in a set."""
    return b"\x80\x02\x8f(" + b"".join(long_op(k * MERSENNE, 10) for k in range(1, count + 1)) + b"\x90."


def colliding_tuple_keys(count):
    """1-tuples of those ints: a tuple's hash is made from its items'."""
    return b"\x80\x02}(" + b"".join(long_op(k * MERSENNE, 10) + b"\x85N" for k in range(1, count + 1)) + b"u."


def colliding_wide_keys(count, width=8192):
    """Eight memoised ints of `width` bytes with one hash and a long common
    head, the keys of `count` small dicts: each dict compares them pairwise,
    digit by digit."""
    base = 1 << (8 * width)
    head = b"".join(long_op((base + i) * MERSENNE) + put(i) + b"0" for i in range(8))
    one = b"}(" + b"".join(get(i) + b"N" for i in range(8)) + b"u"
    return b"\x80\x02" + head + b"](" + one * count + b"e."


def tuple_tower_key(count):
    """A tuple of two of a tuple of two of ... `count` levels, each level one
    memoised tuple, as a dict key: hashing it walks 2**count leaves."""
    body = b"K\x01"
    for i in range(count):
        body += put(i) + get(i) + b"\x86"
    return b"\x80\x02}" + body + b"Ns."


def equal_text_keys(count, width=100_000):
    """Two equal memoised texts of `width` bytes, the second put into a dict
    `count` times after the first: each insert compares the two."""
    text = b"X" + struct.pack("<I", width) + b"t" * width
    head = text + put(0) + b"0" + text + put(1) + b"0"
    return b"\x80\x02" + head + b"}(" + get(0) + b"N" + (get(1) + b"N") * count + b"u."


def sets_from_one_list(count, items=90_000):
    """`count` sets made from one memoised list of `items` ints (30 sets of
    90,000 in 450 KB): a set takes several times the memory of a list."""
    head = b"](" + b"".join(b"J" + struct.pack("<i", 1000 + i) for i in range(items)) + b"e" + put(0)
    head += b"c__builtin__\nset\n" + put(1)
    return b"\x80\x02" + head + b"](" + (get(1) + get(0) + b"\x85R") * count + b"e."


def empty_sets(count):
    """A list of `count` empty sets, one byte each."""
    return b"\x80\x04](" + b"\x8f" * count + b"e."


def frozensets_from_one_list(count, items=20_000):
    """`count` frozensets made from one memoised list of `items` ints."""
    head = b"](" + b"".join(b"J" + struct.pack("<i", 1000 + i) for i in range(items)) + b"e" + put(0)
    head += b"c__builtin__\nfrozenset\n" + put(1)
    return b"\x80\x02" + head + b"](" + (get(1) + get(0) + b"\x85R") * count + b"e."


def empty_lists(count):
    """A list of `count` empty lists."""
    return b"\x80\x04](" + b"]" * count + b"e."


def empty_dicts(count):
    """A list of `count` empty dicts."""
    return b"\x80\x04](" + b"}" * count + b"e."


def int_keys(count):
    """A dict of `count` distinct int keys and None, six bytes an entry."""
    return b"\x80\x02}(" + b"".join(b"J" + struct.pack("<i", 1000 + k) + b"N" for k in range(count)) + b"u."


def bytearray_copies(count, width=4096):
    """One memoised byte string copied into `count` bytearrays."""
    head = b"B" + struct.pack("<I", width) + b"x" * width + put(0) + b"c__builtin__\nbytearray\n" + put(1)
    return b"\x80\x02" + head + b"](" + (get(1) + get(0) + b"\x85R") * count + b"e."


def wide_text(count):
    """Text of `count` ASCII characters after one beyond the BMP: Python
    stores every character in four bytes."""
    raw = "\U0001F600".encode() + b"a" * count
    return b"\x80\x02X" + struct.pack("<I", len(raw)) + raw + b"."


def small_arrays(count):
    """The same 8-byte buffer made into an array `count` times."""
    head = (b"\x96" + struct.pack("<Q", 8) + b"\x00" * 8 + put(0) +
            b"cnumpy\ndtype\nX\x02\x00\x00\x00f8\x85R" + put(2) + b"K\x01\x85" + put(3) +
            b"X\x01\x00\x00\x00C" + put(4) + b"cnumpy._core.numeric\n_frombuffer\n" + put(1))
    return b"\x80\x02" + head + b"](" + (get(1) + b"(" + get(0) + get(2) + get(3) + get(4) + b"tR") * count + b"e."


def scalars(count):
    """`count` NumPy scalars made from memoised arguments."""
    head = (b"cnumpy.core.multiarray\nscalar\n" + put(1) + b"cnumpy\ndtype\nX\x02\x00\x00\x00f8\x85R" + put(2) +
            b"C\x08" + b"\x00" * 8 + put(3))
    return b"\x80\x02" + head + b"](" + (get(1) + get(2) + get(3) + b"\x86R") * count + b"e."


# name: (build, what refuses it once its count is too high for its length)
FORMS = {
    # time: hashing and comparing keys
    "big_int_key": (big_int_key, WORK),
    "big_int_set": (big_int_set, WORK),
    "colliding_keys": (colliding_keys, WORK),
    "colliding_set_items": (colliding_set_items, WORK),
    "colliding_tuple_keys": (colliding_tuple_keys, WORK),
    "colliding_wide_keys": (colliding_wide_keys, WORK),
    "tuple_tower_key": (tuple_tower_key, WORK),
    "equal_text_keys": (equal_text_keys, WORK),
    # memory: objects that take far more than the bytes they are made from
    "sets_from_one_list": (sets_from_one_list, OUTPUT),
    "frozensets_from_one_list": (frozensets_from_one_list, OUTPUT),
    "empty_sets": (empty_sets, OUTPUT),
    "empty_lists": (empty_lists, OUTPUT),
    "empty_dicts": (empty_dicts, OUTPUT),
    "int_keys": (int_keys, OUTPUT),
    "bytearray_copies": (bytearray_copies, OUTPUT),
    "wide_text": (wide_text, ""),
    # plain data that reads at any length
    "small_arrays": (small_arrays, ""),
    "scalars": (scalars, ""),
}


def largest(ok, hi=1):
    """The largest count >= 0 for which ok(count) holds, ok being true up to
    some count and false after it; None if it never holds."""
    if not ok(0):
        return None
    while ok(hi):
        hi *= 2
    lo = hi // 2 if hi > 1 else 0
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if ok(mid):
            lo = mid
        else:
            hi = mid
    return lo


def fit(build, size):
    """The reply of the largest count within `size` bytes (a form's length
    grows by the same bytes with each count)."""
    first = len(build(0))
    count = (size - first) // (len(build(1)) - first)
    raw = build(count)
    assert len(raw) <= size < len(build(count + 1))
    return raw


def padded(raw, size):
    """The reply filled up to `size` bytes after its STOP."""
    return raw + b"\x00" * max(0, size - len(raw))
