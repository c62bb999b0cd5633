// The opcode pass over pickles (sizes and memo indices bounded by the input).
#include <gtest/gtest.h>

#include <string>

#include "tarn/pickle_scan.hpp"

using tarn::PickleScan;

// Passes the string's bytes with its full size, so embedded zero bytes count; that is why the
// tests build byte strings with an explicit length.
static tarn::PickleScanResult scan(const std::string& s) {
    return tarn::scan_pickle(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(PickleScan, PlainPicklesPass) {
    // pickle.dumps([1, "ab", b"x", 2.5], 4) and pickle.dumps({"a": (1, 2)}, 0)
    const std::string p4("\x80\x04\x95\x19\x00\x00\x00\x00\x00\x00\x00]\x94(K\x01\x8c\x02""ab\x94""C\x01x\x94G@\x04\x00\x00\x00\x00\x00\x00""e.", 36);
    EXPECT_EQ(scan(p4).status, PickleScan::Ok);
    EXPECT_EQ(scan("(dp0\nVa\np1\n(I1\nI2\ntp2\ns.").status, PickleScan::Ok);
    // The scan ends at the first STOP, so the status depends only on the bytes up to it.
    EXPECT_EQ(scan(std::string("\x80\x02N.trailing", 12)).status, PickleScan::Ok);  // after STOP: ignored
}

TEST(PickleScan, LengthsBeyondTheInput) {
    EXPECT_EQ(scan(std::string("\x80\x05\x96\x00\x00\x00\x00\x10\x00\x00\x00.", 12)).status, PickleScan::Truncated);
    EXPECT_EQ(scan(std::string("\x80\x04\x95\xff\x00\x00\x00\x00\x00\x00\x00N.", 13)).status, PickleScan::Truncated);
    EXPECT_EQ(scan(std::string("\x80\x02X\x05\x00\x00\x00""abc.", 11)).status, PickleScan::Truncated);
    // A four-byte length with every bit set is read as negative and reported as such, not as
    // Truncated.
    EXPECT_EQ(scan(std::string("\x80\x02T\xff\xff\xff\xff.", 8)).status, PickleScan::NegativeLength);
    EXPECT_EQ(scan("").status, PickleScan::Truncated);
    EXPECT_EQ(scan("\x80\x02N").status, PickleScan::Truncated);  // no STOP
    // Text opcodes without their closing newline or a STOP also end as Truncated.
    EXPECT_EQ(scan("cos\nsystem").status, PickleScan::Truncated);
}

TEST(PickleScan, MemoIndicesBoundedByTheInput) {
    auto r = scan(std::string("\x80\x02Nr\x00\x00\x00\x40.", 9));
    EXPECT_EQ(r.status, PickleScan::MemoIndex);
    // The offset names the opcode's position (after the two protocol bytes and one opcode), not
    // the position of its argument.
    EXPECT_EQ(r.offset, 3u);
    EXPECT_EQ(scan("\x80\x02Np99999999999999999999999\n.").status, PickleScan::MemoIndex);
    // An index smaller than the input length passes.
    EXPECT_EQ(scan(std::string("\x80\x02Nr\x05\x00\x00\x00.", 9)).status, PickleScan::Ok);
}

TEST(PickleScan, UnknownOpcodes) {
    auto r = scan("\x80\x02\xffN.");
    EXPECT_EQ(r.status, PickleScan::UnknownOpcode);
    EXPECT_EQ(r.opcode, 0xff);
    // The opcode value is reported, and its offset is 2, just after the protocol header.
    EXPECT_EQ(r.offset, 2u);
}
