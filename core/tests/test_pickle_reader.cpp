// The pickle subset reader: trees of golden pickles (written by Python's
// pickler and NumPy), refusals, damage, limits and the array copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "tarn/pickle_reader.hpp"

using tarn::PickleKind;

namespace {

// The array size N keeps embedded zero bytes in the string; only the terminating NUL is dropped,
// whereas building from a plain const char* would stop at the first "\x00".
template <std::size_t N>
std::string raw(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// Without explicit limits, the ones derived from the input length are used; for 1000 bytes that is
// 64 bytes of output per input byte plus 2**20, as MemoAndOutputLimits checks.
tarn::PickleTree read(const std::string& s, const tarn::PickleLimits* limits = nullptr) {
    const std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return tarn::read_pickle(in, limits ? *limits : tarn::PickleLimits::for_input(s.size()));
}

// A damage error comes back with a prefix, so a test that expects a refusal fails visibly instead
// of matching; "read" means no exception at all, and MemoAndOutputLimits uses it to assert
// success.
std::string refused(const std::string& s, const tarn::PickleLimits* limits = nullptr) {
    try {
        read(s, limits);
    } catch (const tarn::PickleRefused& e) {
        return e.what();
    } catch (const tarn::PickleDamaged& e) {
        return std::string("damaged, not refused: ") + e.what();
    }
    return "read";
}

// The mirror of refused: a refusal here carries a prefix, so a damage test cannot pass on the
// wrong kind of error.
std::string damaged(const std::string& s) {
    try {
        read(s);
    } catch (const tarn::PickleDamaged& e) {
        return e.what();
    } catch (const tarn::PickleRefused& e) {
        return std::string("refused, not damaged: ") + e.what();
    }
    return "read";
}

// Views the value's byte span as characters; both Str and Bytes values keep their content there.
std::string text(const tarn::PickleValue& v) { return std::string(reinterpret_cast<const char*>(v.bytes.p), v.bytes.n); }

// pickle.dumps([1, "ab", b"x", 2.5, None, True, (2**70, -1), {"k": {3}}], 4)
const std::string kPlain = raw(
    "\x80\x04\x95\x3a\x00\x00\x00\x00\x00\x00\x00\x5d\x94\x28\x4b\x01\x8c\x02\x61\x62\x94\x43\x01\x78\x94\x47\x40"
    "\x04\x00\x00\x00\x00\x00\x00\x4e\x88\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x00\x40\x4a\xff\xff\xff\xff\x86\x94"
    "\x7d\x94\x8c\x01\x6b\x94\x8f\x94\x28\x4b\x03\x90\x73\x65\x2e");

// x = [7]; pickle.dumps([x, x], 4)
const std::string kShared =
    raw("\x80\x04\x95\x0c\x00\x00\x00\x00\x00\x00\x00\x5d\x94\x28\x5d\x94\x4b\x07\x61\x68\x01\x65\x2e");

// pickle.dumps(np.arange(3, dtype=">i2"), 2): _reconstruct, BUILD, bytes through _codecs.encode
const std::string kArray2 = raw(
    "\x80\x02\x63\x6e\x75\x6d\x70\x79\x2e\x5f\x63\x6f\x72\x65\x2e\x6d\x75\x6c\x74\x69\x61\x72\x72\x61\x79\x0a\x5f"
    "\x72\x65\x63\x6f\x6e\x73\x74\x72\x75\x63\x74\x0a\x71\x00\x63\x6e\x75\x6d\x70\x79\x0a\x6e\x64\x61\x72\x72\x61"
    "\x79\x0a\x71\x01\x4b\x00\x85\x71\x02\x63\x5f\x63\x6f\x64\x65\x63\x73\x0a\x65\x6e\x63\x6f\x64\x65\x0a\x71\x03"
    "\x58\x01\x00\x00\x00\x62\x71\x04\x58\x06\x00\x00\x00\x6c\x61\x74\x69\x6e\x31\x71\x05\x86\x71\x06\x52\x71\x07"
    "\x87\x71\x08\x52\x71\x09\x28\x4b\x01\x4b\x03\x85\x71\x0a\x63\x6e\x75\x6d\x70\x79\x0a\x64\x74\x79\x70\x65\x0a"
    "\x71\x0b\x58\x02\x00\x00\x00\x69\x32\x71\x0c\x89\x88\x87\x71\x0d\x52\x71\x0e\x28\x4b\x03\x58\x01\x00\x00\x00"
    "\x3e\x71\x0f\x4e\x4e\x4e\x4a\xff\xff\xff\xff\x4a\xff\xff\xff\xff\x4b\x00\x74\x71\x10\x62\x89\x68\x03\x58\x06"
    "\x00\x00\x00\x00\x00\x00\x01\x00\x02\x71\x11\x68\x05\x86\x71\x12\x52\x71\x13\x74\x71\x14\x62\x2e");

// pickle.dumps(np.arange(3, dtype=">i2"), 5): _frombuffer of an in-band bytearray
const std::string kArray5 = raw(
    "\x80\x05\x95\x7a\x00\x00\x00\x00\x00\x00\x00\x8c\x13\x6e\x75\x6d\x70\x79\x2e\x5f\x63\x6f\x72\x65\x2e\x6e\x75"
    "\x6d\x65\x72\x69\x63\x94\x8c\x0b\x5f\x66\x72\x6f\x6d\x62\x75\x66\x66\x65\x72\x94\x93\x94\x28\x96\x06\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x02\x94\x8c\x05\x6e\x75\x6d\x70\x79\x94\x8c\x05\x64\x74\x79\x70\x65"
    "\x94\x93\x94\x8c\x02\x69\x32\x94\x89\x88\x87\x94\x52\x94\x28\x4b\x03\x8c\x01\x3e\x94\x4e\x4e\x4e\x4a\xff\xff"
    "\xff\xff\x4a\xff\xff\xff\xff\x4b\x00\x74\x94\x62\x4b\x03\x85\x94\x8c\x01\x43\x94\x74\x94\x52\x94\x2e");

// pickle.dumps(np.float64(0.5), 4)
const std::string kScalar = raw(
    "\x80\x04\x95\x6a\x00\x00\x00\x00\x00\x00\x00\x8c\x16\x6e\x75\x6d\x70\x79\x2e\x5f\x63\x6f\x72\x65\x2e\x6d\x75"
    "\x6c\x74\x69\x61\x72\x72\x61\x79\x94\x8c\x06\x73\x63\x61\x6c\x61\x72\x94\x93\x94\x8c\x05\x6e\x75\x6d\x70\x79"
    "\x94\x8c\x05\x64\x74\x79\x70\x65\x94\x93\x94\x8c\x02\x66\x38\x94\x89\x88\x87\x94\x52\x94\x28\x4b\x03\x8c\x01"
    "\x3c\x94\x4e\x4e\x4e\x4a\xff\xff\xff\xff\x4a\xff\xff\xff\xff\x4b\x00\x74\x94\x62\x43\x08\x00\x00\x00\x00\x00"
    "\x00\xe0\x3f\x94\x86\x94\x52\x94\x2e");

// pickle.dumps(frozenset({1}), 2): frozenset(list)
const std::string kFrozen2 = raw(
    "\x80\x02\x63\x5f\x5f\x62\x75\x69\x6c\x74\x69\x6e\x5f\x5f\x0a\x66\x72\x6f\x7a\x65\x6e\x73\x65\x74\x0a\x71\x00"
    "\x5d\x71\x01\x4b\x01\x61\x85\x71\x02\x52\x71\x03\x2e");

// pickle.dumps(np.arange(8, dtype="u1").reshape(2, 2, 2).transpose(2, 0, 1), 5):
// neither C nor F contiguous, _frombuffer(buffer, dtype, (2, 2, 2), "K", (2, 0, 1))
const std::string kArrayK = raw(
    "\x80\x05\x95\x88\x00\x00\x00\x00\x00\x00\x00\x8c\x13\x6e\x75\x6d\x70\x79\x2e\x5f\x63\x6f\x72\x65\x2e\x6e\x75"
    "\x6d\x65\x72\x69\x63\x94\x8c\x0b\x5f\x66\x72\x6f\x6d\x62\x75\x66\x66\x65\x72\x94\x93\x94\x28\x96\x08\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x94\x8c\x05\x6e\x75\x6d\x70\x79\x94\x8c\x05\x64\x74\x79"
    "\x70\x65\x94\x93\x94\x8c\x02\x75\x31\x94\x89\x88\x87\x94\x52\x94\x28\x4b\x03\x8c\x01\x7c\x94\x4e\x4e\x4e\x4a"
    "\xff\xff\xff\xff\x4a\xff\xff\xff\xff\x4b\x00\x74\x94\x62\x4b\x02\x4b\x02\x4b\x02\x87\x94\x8c\x01\x4b\x94\x4b"
    "\x02\x4b\x00\x4b\x01\x87\x94\x74\x94\x52\x94\x2e");

// Builds a protocol-4 FRAME by hand: the opcode byte, then the body length as eight little-endian
// bytes, then the body. This lets the tests place frame boundaries wherever they want.
std::string frame(const std::string& body) {
    std::string f = "\x95";
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
    return f + body;
}

}  // namespace

TEST(PickleReader, PlainValuesAndTheirOrder) {
    const auto t = read(kPlain);
    const auto& root = t.at(t.root);
    ASSERT_EQ(root.kind, PickleKind::List);
    auto items = t.items_of(t.root);
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(t.at(items[0]).kind, PickleKind::Int);
    EXPECT_EQ(t.at(items[0]).i, 1);
    EXPECT_EQ(t.at(items[1]).kind, PickleKind::Str);
    EXPECT_EQ(text(t.at(items[1])), "ab");
    EXPECT_EQ(t.at(items[2]).kind, PickleKind::Bytes);
    EXPECT_EQ(text(t.at(items[2])), "x");
    EXPECT_EQ(t.at(items[3]).kind, PickleKind::Float);
    EXPECT_EQ(t.at(items[3]).f[0], 2.5);
    EXPECT_EQ(t.at(items[4]).kind, PickleKind::None);
    EXPECT_EQ(t.at(items[5]).kind, PickleKind::Bool);
    EXPECT_EQ(t.at(items[5]).i, 1);
    const auto pair = t.items_of(items[6]);
    ASSERT_EQ(pair.size(), 2u);
    // The value is kept as little-endian two's-complement bytes: 70 = 8 * 8 + 6 sets bit 6 of byte
    // 8, which is 0x40.
    EXPECT_EQ(t.at(pair[0]).kind, PickleKind::BigInt);  // 2**70: 9 bytes
    EXPECT_EQ(t.at(pair[0]).bytes.n, 9u);
    EXPECT_EQ(t.at(pair[0]).bytes.p[8], 0x40);
    EXPECT_EQ(t.at(pair[1]).i, -1);
    // A tuple of ints is hashable, so it may serve as a dict key or set member.
    EXPECT_TRUE(t.at(items[6]).hashable);
    const auto dict = t.items_of(items[7]);
    ASSERT_EQ(dict.size(), 2u);
    EXPECT_EQ(text(t.at(dict[0])), "k");
    EXPECT_EQ(t.at(dict[1]).kind, PickleKind::Set);
    // Depth counts container levels and includes the innermost one, so an empty set alone is 1 and
    // the root list reaches 3.
    EXPECT_EQ(t.at(t.root).depth, 3u);  // list > dict > set
    // every value after the values it holds, the root last
    ASSERT_FALSE(t.order.empty());
    EXPECT_EQ(t.order.back(), t.root);
    // place maps a value id to its position in order, -1 for ids not in order. A child's place
    // must fall before its container's.
    std::vector<int> place(t.values.size(), -1);
    for (std::size_t i = 0; i < t.order.size(); ++i) place[t.order[i]] = static_cast<int>(i);
    for (std::uint32_t id : t.order) {
        const auto kind = t.at(id).kind;
        if (kind == PickleKind::List || kind == PickleKind::Tuple || kind == PickleKind::Dict || kind == PickleKind::Set) {
            for (std::uint32_t c : t.items_of(id)) EXPECT_LT(place[c], place[id]);
        }
    }
    // bytes after STOP are not read
    EXPECT_EQ(read(kPlain + "\xff garbage").at(read(kPlain).root).kind, PickleKind::List);
}

TEST(PickleReader, MemoReferencesShareOneValue) {
    const auto t = read(kShared);
    const auto items = t.items_of(t.root);
    ASSERT_EQ(items.size(), 2u);
    // A memo fetch yields the same value id, not a copy, and order lists that shared value only
    // once.
    EXPECT_EQ(items[0], items[1]);
    EXPECT_EQ(std::count(t.order.begin(), t.order.end(), items[0]), 1);
}

TEST(PickleReader, ArraysOfBothRoads) {
    // protocol 2: NumPy turns the big-endian data into native order
    const auto t2 = read(kArray2);
    ASSERT_EQ(t2.at(t2.root).kind, PickleKind::Array);
    const auto& a2 = t2.arrays[t2.at(t2.root).ref];
    EXPECT_EQ(a2.shape, std::vector<std::uint64_t>{3});
    EXPECT_EQ(a2.dtype.str(), std::endian::native == std::endian::little ? "<i2" : ">i2");
    EXPECT_EQ(a2.swap, std::endian::native == std::endian::little);
    EXPECT_TRUE(a2.writeable);
    EXPECT_FALSE(a2.fortran);
    ASSERT_EQ(a2.nbytes, 6u);
    std::uint8_t out[6];
    tarn::copy_array_data(a2, out);
    const std::int16_t want[3] = {0, 1, 2};
    if (std::endian::native == std::endian::little) {
        EXPECT_EQ(std::memcmp(out, want, 6), 0);
    }
    // protocol 5: the dtype keeps its byte order, the data is taken as it is
    const auto t5 = read(kArray5);
    const auto& a5 = t5.arrays[t5.at(t5.root).ref];
    EXPECT_EQ(a5.dtype.str(), ">i2");
    EXPECT_FALSE(a5.swap);
    EXPECT_TRUE(a5.writeable);  // a bytearray
    EXPECT_EQ(std::memcmp(a5.data, "\x00\x00\x00\x01\x00\x02", 6), 0);
}

TEST(PickleReader, ScalarsAndSetBuilders) {
    const auto t = read(kScalar);
    const auto& s = t.at(t.root);
    ASSERT_EQ(s.kind, PickleKind::Scalar);
    // A scalar's ref indexes tree.dtypes, unlike an array's, which indexes tree.arrays; its bytes
    // are the 8 raw bytes of the float.
    EXPECT_EQ(t.dtypes[s.ref].str(), std::endian::native == std::endian::little ? "<f8" : ">f8");
    EXPECT_EQ(s.bytes.n, 8u);
    const auto f = read(kFrozen2);
    EXPECT_EQ(f.at(f.root).kind, PickleKind::FrozenSet);
    EXPECT_EQ(f.items_of(f.root).size(), 1u);
}

TEST(PickleReader, RefusedOpcodesAndGlobals) {
    EXPECT_EQ(refused("\x80\x02\x82\x01)R."), "an extension code (EXT1)");
    EXPECT_EQ(refused("\x80\x02\x83\x01\x02)R."), "an extension code (EXT2)");
    EXPECT_EQ(refused("\x80\x02\x84\x01\x02\x03\x04)R."), "an extension code (EXT4)");
    // The text and the binary persistent-id opcodes are both refused with one message.
    EXPECT_EQ(refused("\x80\x02Pboard\n."), "a persistent id");
    EXPECT_EQ(refused("\x80\x02NQ."), "a persistent id");
    EXPECT_EQ(refused(raw("\x80\x02" "cposix\nsystem\nX\x04\x00\x00\x00true\x85R.")), "global posix.system");
    EXPECT_EQ(refused("\x80\x04\x8c\x02os\x8c\x06system\x93."), "global os.system");
    // A global that is only loaded and never called is refused, even when calling it would be
    // allowed.
    EXPECT_EQ(refused("\x80\x02" "c__builtin__\ncomplex\n."),
              "the global __builtin__.complex itself (a type or function), not a value it builds");
    // The text INT opcode is refused even inside a protocol-2 pickle.
    EXPECT_EQ(refused("\x80\x02I1\n."), "opcode INT (protocol 0)");
    EXPECT_EQ(refused("\x80\x05\x97."), "an out-of-band buffer");
    EXPECT_EQ(refused(raw("\x80\x02" "cnumpy\ndtype\nX\x02\x00\x00\x00O8\x85R.")), "dtype 'O8'");
    // A direct call of numpy.ndarray is refused; arrays reach the tree through _reconstruct and
    // BUILD, as in kArray2.
    EXPECT_EQ(refused("\x80\x02" "cnumpy\nndarray\n)R."), "a call of numpy.ndarray");
    // a builder's other uses
    EXPECT_EQ(refused("\x80\x02" "c__builtin__\nset\nK\x01\x85R."), "set of anything but a list");
    EXPECT_EQ(refused(raw("\x80\x02" "c_codecs\nencode\nX\x02\x00\x00\x00\xc4\x80X\x06\x00\x00\x00latin1\x86R.")),
              "_codecs.encode of text outside latin-1");
}

TEST(PickleReader, BuildersMakeWhatPythonMakes) {
    // _codecs.encode("\u00e9a", "latin1") -> b"\xe9" "a"
    const auto t = read(raw("\x80\x02" "c_codecs\nencode\nX\x03\x00\x00\x00\xc3\xa9" "aX\x06\x00\x00\x00latin1\x86R."));
    EXPECT_EQ(t.at(t.root).kind, PickleKind::Bytes);
    EXPECT_EQ(text(t.at(t.root)), "\xe9" "a");
    // complex(1.0, complex(0, 2)) is (1-2)+0j... as CPython combines them: -1+0j
    const auto c = read(raw("\x80\x02" "c__builtin__\ncomplex\nG?\xf0\x00\x00\x00\x00\x00\x00"
                            "c__builtin__\ncomplex\nK\x00K\x02\x86R\x86R."));
    EXPECT_EQ(c.at(c.root).kind, PickleKind::Complex);
    EXPECT_EQ(c.at(c.root).f[0], -1.0);
    EXPECT_EQ(c.at(c.root).f[1], 0.0);
}

TEST(PickleReader, NestingDepthIsLimitedExactly) {
    // Each added byte wraps the int in one more one-item tuple, so levels is the nesting depth
    // under test.
    auto nested = [](std::size_t levels) {
        return raw("\x80\x02K\x00") + std::string(levels, '\x85') + ".";
    };
    // Value 0 is the preset None counted in the output base; reading it only shows that 1000
    // levels were accepted.
    EXPECT_EQ(read(nested(1000)).at(0).kind, PickleKind::None);  // reads
    EXPECT_EQ(refused(nested(1001)), "nesting deeper than 1000 levels");
    EXPECT_EQ(refused(nested(1000000)), "nesting deeper than 1000 levels");
    // depth grown after the fact: 600 tuples around a list that later gets
    // 600 levels appended; found by the pass over the result
    const std::string late = raw("\x80\x02]q\x00") + std::string(600, '\x85') + raw("h\x00]") +
                             std::string(600, '\x85') + "a0.";
    EXPECT_EQ(refused(late), "nesting deeper than 1000 levels");
    const std::string fits = raw("\x80\x02]q\x00") + std::string(400, '\x85') + raw("h\x00]") +
                             std::string(400, '\x85') + "a0.";
    // The root is the outer tower: 400 tuples over the list, which holds 400 tuples over an empty
    // list, so 400 + 1 + 400 + 1 = 802.
    const auto t = read(fits);
    EXPECT_EQ(t.at(t.root).depth, 802u);
    // The list fetched from the memo is appended to itself, which would give an unbounded depth.
    EXPECT_EQ(refused(raw("\x80\x02]q\x00h\x00" "a.")), "a container that holds itself");
}

TEST(PickleReader, MemoAndOutputLimits) {
    EXPECT_EQ(refused(raw("\x80\x02Nr\x00\x00\x00\x40.")), "a memo index of 1073741824 (the limit is 256)");
    // Index 255 is stored and fetched under the same limit of 256, so the bound is exclusive.
    EXPECT_EQ(read(raw("\x80\x02Nr\xff\x00\x00\x00h\xff.")).at(0).kind, PickleKind::None);
    tarn::PickleLimits small = tarn::PickleLimits::for_input(0);
    // None, False, True and () (a 32-byte node each), then 16 bytes (96: 64
    // for the object, 32 for its node)
    small.max_output = 224;
    // The four preset values take 4 * 32 = 128 bytes, and the 16 bytes add 64 + 32 = 96, for 224
    // exactly; one byte less is refused.
    EXPECT_EQ(refused("\x80\x02" "C\x10" + std::string(16, 'x') + ".", &small), "read");
    small.max_output = 223;
    EXPECT_EQ(refused("\x80\x02" "C\x10" + std::string(16, 'x') + ".", &small),
              "more than 223 bytes of values from a reply of 21 bytes");
    small.max_output = 400;
    // A bytearray built from the same memo bytes is charged as a second object, pushing the
    // 54-byte reply past 400.
    EXPECT_EQ(refused("\x80\x02" "C\x10" + std::string(16, 'x') + raw("q\x00" "c__builtin__\nbytearray\nq\x01h\x01h\x00\x85R."),
                      &small),
              "more than 400 bytes of values from a reply of 54 bytes");
    const auto l = tarn::PickleLimits::for_input(1000);
    // The depth and memo limits equal the input length here, and output and work both allow 64
    // units per input byte plus 2**20.
    EXPECT_EQ(l.max_depth, 1000u);
    EXPECT_EQ(l.max_memo, 1000u);
    EXPECT_EQ(l.max_output, 64000u + (1u << 20));
    EXPECT_EQ(l.max_work, 64000u + (1u << 20));
}

TEST(PickleReader, AnAxisOrderMakesATransposedView) {
    const auto t = read(kArrayK);
    ASSERT_EQ(t.at(t.root).kind, PickleKind::Array);
    const auto& a = t.arrays[t.at(t.root).ref];
    EXPECT_EQ(a.shape, (std::vector<std::uint64_t>{2, 2, 2}));  // of the data, in C order
    EXPECT_EQ(a.axes, (std::vector<std::uint8_t>{2, 0, 1}));
    EXPECT_FALSE(a.fortran);
    EXPECT_EQ(a.nbytes, 8u);
    // the same with an axis order that is no permutation, or none
    auto with_axes = [&](const std::string& axes) {
        std::string r = kArrayK;
        const std::string old = raw("\x4b\x02\x4b\x00\x4b\x01\x87\x94\x74");
        r.replace(r.find(old), old.size(), axes + raw("\x94\x74"));
        return r.substr(0, 2) + r.substr(11);  // without its frame (its length changed)
    };
    // Putting back the original tuple reads the same axes, which shows the rewrite itself breaks
    // nothing.
    EXPECT_EQ(read(with_axes(raw("\x4b\x02\x4b\x00\x4b\x01\x87"))).arrays[0].axes, (std::vector<std::uint8_t>{2, 0, 1}));
    // A repeated axis, too few axes and an axis out of range all get one message naming the shape.
    EXPECT_EQ(refused(with_axes(raw("\x4b\x02\x4b\x00\x4b\x00\x87"))),
              "_frombuffer axis order that is no order of the 3 axes of shape (2, 2, 2)");
    EXPECT_EQ(refused(with_axes(raw("\x4b\x02\x4b\x00\x86"))),
              "_frombuffer axis order that is no order of the 3 axes of shape (2, 2, 2)");
    EXPECT_EQ(refused(with_axes(raw("\x4b\x02\x4b\x00\x4b\x03\x87"))),
              "_frombuffer axis order that is no order of the 3 axes of shape (2, 2, 2)");
    // Order 'K' with None in place of the axis tuple is refused as missing its order.
    EXPECT_EQ(refused(with_axes("N")), "_frombuffer order 'K' without an axis order");
}

// What the output count charges, against sys.getsizeof on CPython 3.11 (the
// largest of 3.11-3.13) rounded up to 16 bytes, plus a 32-byte node each and
// 8 bytes an item id.
TEST(PickleReader, OutputCountsWhatTheObjectsTake) {
    // Even a bare None pays for the four preset values, at 32 bytes of node each.
    const std::size_t base = read("\x80\x02N.").output_bytes;  // None, False, True, ()
    EXPECT_EQ(base, 4u * 32);
    auto extra = [&](const std::string& body) { return read("\x80\x04" + body + ".").output_bytes - base; };
    EXPECT_EQ(extra("]"), 64u + 32);                      // [] : 56
    EXPECT_EQ(extra("}"), 64u + 32);                      // {} : 64
    EXPECT_EQ(extra("\x8f"), 224u + 32);                  // set(): 216
    EXPECT_EQ(extra(raw("G?\xf0\x00\x00\x00\x00\x00\x00")), 32u + 32);  // 1.0: 24
    EXPECT_EQ(extra("K\x07"), 32u);                       // 7: one of CPython's small ints
    EXPECT_EQ(extra(raw("M\x00\x10")), 32u + 32);         // 4096: 28
    EXPECT_EQ(extra(raw("\x8c\x03" "abc")), 64u + 32);    // "abc": 52
    EXPECT_EQ(extra(raw("\x8c\x04\xf0\x9f\x98\x80")), 80u + 32);  // one character beyond the BMP: 80
    EXPECT_EQ(extra(raw("C\x03" "abc")), 48u + 32);       // b"abc": 36
    // set of 5 ints put in one by one: 728 (a table of 32 slots)
    EXPECT_EQ(extra(raw("\x8f(M\x00\x10M\x01\x10M\x02\x10M\x03\x10M\x04\x10\x90")),
              5 * (32u + 32) + 32 + 48 + 5 * 8 + 736);
    // dict of 6 ints: 352 (16 slots, 10 entries)
    EXPECT_EQ(extra(raw("}(M\x00\x10NM\x01\x10NM\x02\x10NM\x03\x10NM\x04\x10NM\x05\x10Nu")),
              6 * (32u + 32) + 32 + 48 + 12 * 8 + 352);
    // (1, 2): 56
    EXPECT_EQ(extra(raw("K\x01K\x02\x86")), 2 * 32u + 64 + 32 + 48 + 2 * 8);
}

TEST(PickleReader, KeyHashingIsWork) {
    // an int of 1000 bytes put into a dict twice: hashed twice at each insert
    const std::string big = raw("\x8b\xe8\x03\x00\x00") + std::string(1000, '\x01') + raw("q\x00");
    const auto t = read("\x80\x02" + big + raw("}(h\x00Nh\x00Nu."));
    // Each of the 2 inserts hashes the 1000-byte key twice, at 16 + 1000 units a hash: 2 * 2 *
    // 1016 = 4064.
    EXPECT_EQ(t.work, 2 * 2 * (16u + 1000));
    // a tuple hashes its items at every insert too; a text keeps its hash
    const auto tu = read(raw("\x80\x02}(K\x01K\x02\x86N\x8c\x01kNu."));
    // The tuple (1, 2) costs 16 + 2 * (8 + 16) = 64 a hash, 128 over its two hashes. The text key
    // "k" costs 16 each time, 32 in all, for a total of 160.
    EXPECT_EQ(tu.work, 2 * (16u + 2 * (8 + 16)) + 2 * 16u);
    // a tower of tuples of two: 2**100 leaves, refused before anything is built
    std::string tower = raw("\x80\x02}K\x01");
    for (int i = 0; i < 100; ++i) tower += "q" + std::string(1, static_cast<char>(i)) + "h" + std::string(1, static_cast<char>(i)) + "\x86";
    EXPECT_EQ(refused(tower + "Ns."), "more than " + std::to_string((1u << 20) + 64 * (tower.size() + 3)) +
                                          " units of work hashing and comparing keys for a reply of " +
                                          std::to_string(tower.size() + 3) + " bytes");
}

TEST(PickleReader, KeysOfOneHashAreComparedWithEachOther) {
    // five distinct ints and the first again, put into a dict
    const std::string body = raw("}(M\x00\x10NM\x01\x10NM\x02\x10NM\x03\x10NM\x04\x10Nu.");
    // The read already charged its own work; only the difference after charge_key_work is checked.
    auto t = read("\x80\x02" + body);
    const std::size_t before = t.work;
    const auto items = t.items_of(t.root);
    std::vector<std::uint32_t> keys;
    for (std::size_t i = 0; i < items.size(); i += 2) keys.push_back(items[i]);
    keys.push_back(keys[0]);  // the same value again: found by identity, not compared
    // hashes: the first three alike, the last two alike, the repeat alike with the first
    const std::vector<std::int64_t> hashes{7, 7, 7, -3, -3, 7};
    tarn::charge_key_work(t, keys, hashes);
    // comparing two ints costs 32 + 16 + 16: 0 + 1 + 2 for the first group,
    // 1 for the second; the repeat is compared with the two other entries
    // of its hash
    EXPECT_EQ(t.work - before, (0 + 1 + 2 + 1 + 2) * 64u);
    // no two values of one hash: nothing
    const std::size_t again = t.work;
    tarn::charge_key_work(t, keys, std::vector<std::int64_t>{1, 2, 3, 4, 5, 1});
    EXPECT_EQ(t.work, again);
    // past the limit: refused, with the reply's length
    t.max_work = t.work + 100;
    try {
        tarn::charge_key_work(t, keys, std::vector<std::int64_t>(6, 0));
        ADD_FAILURE() << "not refused";
    } catch (const tarn::PickleRefused& e) {
        EXPECT_EQ(std::string(e.what()), "more than " + std::to_string(t.max_work) +
                                             " units of work hashing and comparing keys for a reply of " +
                                             std::to_string(body.size() + 2) + " bytes");
    }
}

TEST(PickleReader, ArrayShapesCheckedBeforeAnything) {
    // BUILD of an empty shell with a shape of (2**31-1)**3 and 8 bytes of data
    auto state = [](const std::string& shape) {
        return raw("\x80\x02" "cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85" "C\x01" "b\x87R"
                   "(K\x01") +
               shape + raw("cnumpy\ndtype\nX\x02\x00\x00\x00" "f8\x85R\x89" "C\x08") + std::string(8, '\0') + "tb.";
    };
    const std::string big = raw("J\xff\xff\xff\x7f");
    EXPECT_EQ(refused(state(big + big + big + "\x87")),
              "an array of shape (2147483647, 2147483647, 2147483647) and 8-byte items: too big");
    // A zero dimension does not let the others pass: 2**62 items of 8 bytes alone are 2**65 bytes,
    // beyond 64 bits.
    EXPECT_EQ(refused(state(raw("K\x00\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x40\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x40\x87"))),
              "an array of shape (0, 4611686018427387904, 4611686018427387904) and 8-byte items: too big");
    // Shape (2,) of 8-byte items needs 16 bytes, and the state holds only 8.
    EXPECT_EQ(refused(state(raw("K\x02\x85"))), "array data of 8 bytes for shape (2,) of dtype <f8");
    EXPECT_EQ(refused(state(raw("J\xff\xff\xff\xff\x85"))), "array shape holding a negative int");
    // With shape (1,) the 8 bytes fit exactly, so the same state reads.
    const auto t = read(state(raw("K\x01\x85")));
    EXPECT_EQ(t.arrays[t.at(t.root).ref].nbytes, 8u);
}

TEST(PickleReader, DamageIsDamage) {
    EXPECT_EQ(damaged(""), "pickle data was truncated at offset 0");
    EXPECT_EQ(damaged("\x80\x02\xffN."), "invalid load key 0xff at offset 2");
    EXPECT_EQ(damaged("\x80\x02" "0"), "unpickling stack underflow at offset 2");
    // The byte at offset 4 empties the stack back to the mark, leaving nothing for the tuple
    // opcode at offset 5.
    EXPECT_EQ(damaged("\x80\x02(N1\x85."), "unpickling stack underflow at offset 5");
    EXPECT_EQ(damaged("\x80\x02Nt."), "could not find MARK at offset 3");
    EXPECT_EQ(damaged("\x80\x02h\x03."), "memo value not found at index 3 at offset 2");
    EXPECT_EQ(damaged("\x80\x02\x8fNNs."), "SETITEM on a set (it takes a dict) at offset 5");
    EXPECT_EQ(damaged("\x80\x02}]Ns."), "unhashable dict key (a list) at offset 5");
    EXPECT_EQ(damaged("\x80\x02K\x01)R."), "REDUCE of a int, which is no callable at offset 5");
    EXPECT_EQ(damaged(raw("\x80\x02T\xff\xff\xff\xff.")), "BINSTRING pickle has negative byte count at offset 2");
    // A buffer length larger than the rest of the input is reported as truncation at the opcode's
    // own offset.
    EXPECT_EQ(damaged(raw("\x80\x05\x96\x00\x00\x00\x00\x10\x00\x00\x00.")), "pickle data was truncated at offset 2");
    // frames: every opcode and its argument inside its frame
    EXPECT_EQ(damaged("\x80\x04" + frame("\x8c\x05h") + "ello."),
              "an opcode argument that runs past the end of its frame at offset 11");
    EXPECT_EQ(damaged("\x80\x04" + frame("c__builtin__\nse") + "t\n)R."),
              "an opcode argument that runs past the end of its frame at offset 11");
    EXPECT_EQ(damaged("\x80\x04" + frame("N" + frame("N") + "0") + "."),
              "a new frame before the end of the current one at offset 12");
    // A frame length of 255 beyond the input is truncation, not a frame-boundary error.
    EXPECT_EQ(damaged(raw("\x80\x04\x95\xff\x00\x00\x00\x00\x00\x00\x00N.")), "pickle data was truncated at offset 2");
    // Values from the first frame are used by the opcode in the second, so frames only bound
    // opcodes, not the stack.
    const auto two = read("\x80\x04" + frame("K\x01") + frame("K\x02\x86") + ".");
    EXPECT_EQ(two.items_of(two.root).size(), 2u);
}

TEST(PickleReader, EveryCutOfARealPickleIsDamage) {
    for (const std::string* whole : {&kPlain, &kShared, &kArray2, &kArray5, &kScalar, &kFrozen2, &kArrayK}) {
        for (std::size_t cut = 0; cut < whole->size(); ++cut) {
            const std::string part = whole->substr(0, cut);
            // Every strict prefix of a valid pickle must be damage with an offset: never refused,
            // never read.
            EXPECT_NE(damaged(part).find("at offset"), std::string::npos) << cut;
        }
    }
}

TEST(PickleReader, LargeCopiesSwapEachItemAcrossThreads) {
    for (const char* dt : {"f8", "c16", "i2", "u1"}) {
        tarn::PickleArray a;
        a.dtype.kind = dt[0];
        a.dtype.itemsize = static_cast<std::uint8_t>(std::stoi(dt + 1));
        a.swap = a.dtype.itemsize > 1;
        // The 7 items beyond a round 13 MiB leave a tail, so a split into equal shares cannot
        // cover the copy exactly.
        const std::size_t items = (std::size_t(13) << 20) / a.dtype.itemsize + 7;  // over the threads' share
        std::vector<std::uint8_t> src(items * a.dtype.itemsize);
        // Adding i >> 9 keeps the byte pattern from repeating within short spans, so a misplaced
        // block does not copy the right values by chance.
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        a.data = src.data();
        a.nbytes = src.size();
        std::vector<std::uint8_t> dst(src.size());
        tarn::copy_array_data(a, dst.data());
        // A complex item is two floats, so each half is swapped on its own; u1 has swap off and
        // must copy unchanged.
        const std::size_t unit = a.dtype.kind == 'c' ? a.dtype.itemsize / 2u : a.dtype.itemsize;
        bool ok = true;
        for (std::size_t i = 0; i < src.size() && ok; i += unit)
            for (std::size_t b = 0; b < unit; ++b) ok = ok && dst[i + b] == src[i + (a.swap ? unit - 1 - b : b)];
        EXPECT_TRUE(ok) << dt;
    }
}
