// Core jump table helpers: image layout, reading back, and the sequence layout.
#include <gtest/gtest.h>

#include "tarn/flowdeck.hpp"
#include "tarn/seqlayout.hpp"

#include <algorithm>

namespace fl = tarn::flow;
namespace sq = tarn::seq;

// Each entry is nine bytes, so the expected 576-byte body is 64 entry slots behind a 16-byte
// header, though only five entries are given. The parser stops at the END entry (index 3), so the
// trigger entry written after it is not returned.
TEST(FlowImage, RoundTripUpToFirstEnd) {
    std::vector<fl::Entry> entries = {fl::nop_entry(63), fl::make_entry(fl::idle_word(10), 64, 64),
                                      fl::make_entry(fl::jump_word(2047, 2047), 65, 1),
                                      fl::make_entry(fl::kEndWord, 66, 66), fl::make_entry(fl::kTrigWord, 0, 0)};
    std::vector<fl::EntryView> views;
    for (auto& e : entries) views.push_back({e.data(), e.size()});
    // The first argument holds the four counters; the parse below reads the first one back as 3.
    tarn::Bytes img = fl::build_image({3, 1, 1, 1}, views, -1);
    ASSERT_EQ(img.size(), 16u + 576u);
    fl::Parsed p = fl::parse_image(img.data(), img.size());
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.counters[0], 3u);
    ASSERT_EQ(p.entries.size(), 4u);  // the entry behind the END is not read
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(p.entries[i], tarn::Bytes(entries[i].begin(), entries[i].end()));
}

// With 2 as the last argument the body doubles to 128 slots (1152 / 9). Byte 6 of an entry is its
// word's first byte, so the check compares the words of slots 100 and 99.
TEST(FlowImage, SecondBranchFill) {
    std::vector<fl::Entry> entries(5, fl::make_entry(fl::idle_word(1), 0, 0));
    std::vector<fl::EntryView> views;
    for (auto& e : entries) views.push_back({e.data(), e.size()});
    tarn::Bytes img = fl::build_image({0, 0, 0, 0}, views, 2);
    ASSERT_EQ(img.size(), 16u + 1152u);
    EXPECT_EQ(img[16 + 9 * 100 + 6], 0x10);  // list position 3 at jump entry 100
    EXPECT_EQ(img[16 + 9 * 99 + 6], 0x00);
}

// An image counts as complete only once a whole nine-byte END entry follows the 16-byte header. A
// bare header, no data, and an END word whose entry stops two bytes short all leave it incomplete.
TEST(FlowImage, TruncatedAndEmpty) {
    tarn::Bytes header(16, 0);
    EXPECT_FALSE(fl::parse_image(header.data(), header.size()).complete);
    EXPECT_FALSE(fl::parse_image(nullptr, 0).complete);
    tarn::Bytes short_end = header;
    short_end.insert(short_end.end(), {0, 0, 0, 0, 0, 0, 0x0F});  // an END entry cut short
    EXPECT_FALSE(fl::parse_image(short_end.data(), short_end.size()).complete);
    short_end.insert(short_end.end(), {0, 0});  // whole: read
    EXPECT_TRUE(fl::parse_image(short_end.data(), short_end.size()).complete);
}

// The single byte 0x0F decodes as END, but 0x0D alone throws, as does an empty input.
TEST(FlowDecode, MasksInOrder) {
    const std::uint8_t check[] = {0xF9, 0xA5, 0x3D};
    EXPECT_EQ(fl::decode(check, 3), "CHECK ID7 jt1445 n1");
    const std::uint8_t end[] = {0x0F};
    EXPECT_EQ(fl::decode(end, 1), "END");
    const std::uint8_t jump[] = {0x0D};
    EXPECT_THROW(fl::decode(jump, 1), fl::Error);
    EXPECT_THROW(fl::decode(nullptr, 0), fl::Error);
}

// Bad arguments throw fl::Error. The second case also checks that its fault is Overflow. 1 << 24
// is one past a 24-bit count, and -1 is below zero.
TEST(FlowEncode, RangeFaults) {
    EXPECT_THROW(fl::loop_word(false, 256, 0, 255), fl::Error);
    try {
        fl::loop_word(false, 3, 16, 255);
        FAIL();
    } catch (const fl::Error& e) {
        EXPECT_EQ(e.fault, fl::Fault::Overflow);
    }
    EXPECT_THROW(fl::nop_entry(1 << 24), fl::Error);
    EXPECT_THROW(fl::nop_entry(-1), fl::Error);
}

// The first list marks the steps with a wave and the second the steps whose count is not zero.
// Each pair of neighbouring waves gets a connecting row. D, whose count is 0, gets no entry of its
// own, so its connecting row shares entry 5.
TEST(SeqLayout, ConnectingJumpsAndCountZero) {
    // nop, A(wave), B(wave), I, D(wave, count 0), E(wave), end
    sq::Layout l = sq::lay_out({false, true, true, false, true, true, false},
                               {true, true, true, true, false, true, true});
    std::vector<long long> entries;
    for (const auto& r : l.rows) entries.push_back(r.entry);
    // nop 0, A 1, A->B 2, B 3, I 4, D 5 (no entry), D->E 5, E 6, end 7
    EXPECT_EQ(entries, (std::vector<long long>{0, 1, 2, 3, 4, 5, 5, 6, 7}));
    EXPECT_EQ(l.entries, 8);
    // Row 2 is the connecting A->B row, and it carries no descriptor.
    EXPECT_EQ(l.rows[2].desc, -1);
    // For step 3 (I), the nearest wave at or before it is step 2 (B), and the nearest at or after
    // it is step 4 (D).
    EXPECT_EQ(l.lastwave_incl[3], 2);
    EXPECT_EQ(l.nextwave_incl[3], 4);
}

// Equal values share one slot, and slots are handed out in first-seen order up to four. A fifth
// distinct value throws, but a value already held still gets its slot. After fill(), counters()
// lists the values in slot order.
TEST(CounterPool, SharesAndLimits) {
    sq::CounterPool p;
    EXPECT_EQ(p.set_counter(1), 0);
    EXPECT_EQ(p.set_counter(100), 1);
    EXPECT_EQ(p.set_counter(1), 0);
    EXPECT_EQ(p.set_counter(7), 2);
    EXPECT_EQ(p.set_counter(8), 3);
    EXPECT_THROW(p.set_counter(9), fl::Error);
    EXPECT_EQ(p.set_counter(100), 1);
    p.fill();
    EXPECT_EQ(p.counters(), (std::vector<long long>{1, 100, 7, 8}));
}

// The address writers and readers, one golden entry per row: the entry given,
// the address written, the entry that results (and reads back).
TEST(FlowAddress, WritersAndReadersGolden) {
    struct Row {
        bool to;  // setToAddress, else setFromAddress
        fl::Entry before;
        std::uint32_t address;
        fl::Entry after;
    };
    // Bytes 0-2 hold the from address, 3-5 the to address and 6-8 the word, each address stored
    // low byte first.
    const fl::Entry check{0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x03, 0x00};  // check(1, 2, 3, 0, 0)
    // 4660 is 0x1234, which is written 34 12 00, and 70000 is 0x011170, written 70 11 01. Only the
    // low 24 bits are kept, so (1 << 24) + 5 writes 5 and 0xFFFFFFFF writes FF FF FF. The nop
    // entry's count 258 sits in the from field as 02 01 00.
    const Row rows[] = {
        {false, check, 4660, {0x34, 0x12, 0x00, 0x02, 0x00, 0x00, 0x01, 0x03, 0x00}},
        {true, check, 70000, {0x01, 0x00, 0x00, 0x70, 0x11, 0x01, 0x01, 0x03, 0x00}},
        {false, check, (1u << 24) + 5, {0x05, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x03, 0x00}},  // low 24 bits
        {true, check, 0xFFFFFFFFu, {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x03, 0x00}},
        {true, fl::nop_entry(258), 0, {0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}},
    };
    for (const Row& r : rows) {
        fl::Entry e = r.before;
        (r.to ? fl::set_to : fl::set_from)(e, r.address);
        EXPECT_EQ(e, r.after) << r.address;
        // The readers return only the 24 bits that the writers stored.
        const std::uint32_t low = r.address & 0xFFFFFFu;
        EXPECT_EQ(r.to ? fl::entry_to(e.data(), e.size()) : fl::entry_from(e.data(), e.size()), low);
        // the other address and the word are untouched
        EXPECT_EQ(r.to ? fl::entry_from(e.data(), e.size()) : fl::entry_to(e.data(), e.size()),
                  r.to ? fl::entry_from(r.before.data(), 9) : fl::entry_to(r.before.data(), 9));
        EXPECT_TRUE(std::equal(e.begin() + fl::kWordAt, e.end(), r.before.begin() + fl::kWordAt));
    }
    // the encoders write their addresses with the same writers
    EXPECT_EQ(fl::make_entry(fl::idle_word(5), 4660, 0), (fl::Entry{0x34, 0x12, 0, 0, 0, 0, 0x50, 0, 0}));
    // make_entry writes its second argument to bytes 0-2 (from) and its third to bytes 3-5 (to).
    EXPECT_EQ(fl::make_entry(fl::kTrigWord, 7, 7), (fl::Entry{7, 0, 0, 7, 0, 0, 0x02, 0, 0}));
    // The to field needs bytes 3-5, so a five-byte entry throws.
    EXPECT_THROW(fl::entry_to(check.data(), 5), fl::Error);
}

// The printed tables' texts of an entry: the hex fields in entry order and as
// values, and the mnemonic of its word; a short entry is an Index fault.
TEST(FlowText, HexFieldsGolden) {
    const fl::Entry e{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    // Fields are three bytes wide. as_values prints each field as a number, which reverses its
    // bytes; otherwise the bytes are printed in entry order.
    struct Row {
        std::size_t first, count;
        bool as_values;
        const char* text;
    };
    const Row rows[] = {
        {0, 3, false, "010203 040506 070809"}, {0, 3, true, "030201 060504 090807"},
        {0, 1, false, "010203"},               {1, 1, false, "040506"},
        {1, 1, true, "060504"},                {2, 1, true, "090807"},
    };
    for (const Row& r : rows) EXPECT_EQ(fl::hex_fields(e.data(), e.size(), r.first, r.count, r.as_values), r.text);
    const fl::Entry jump = fl::make_entry(fl::jump_word(2, 255), 0xABCDEF, 0x10);
    // 0xABCDEF and 0x10 print as lowercase six-digit values. In entry order the same fields print
    // with their bytes reversed.
    EXPECT_EQ(fl::hex_fields(jump.data(), 9, 0, 2, true), "abcdef 000010");
    EXPECT_EQ(fl::hex_fields(jump.data(), 9, 0, 2, false), "efcdab 100000");
    EXPECT_EQ(fl::entry_word_text(jump.data(), 9), fl::decode(jump.data() + fl::kWordAt, 3));
    EXPECT_EQ(fl::entry_word_text(fl::nop_entry(3).data(), 9), fl::decode(fl::nop_entry(3).data() + 6, 3));
    // Fields 0 to 2 need all nine bytes, so eight throw. Field 1 needs six bytes, so five throw
    // while six pass.
    EXPECT_THROW(fl::hex_fields(e.data(), 8, 0, 3, false), fl::Error);
    EXPECT_THROW(fl::hex_fields(e.data(), 5, 1, 1, true), fl::Error);
    EXPECT_EQ(fl::hex_fields(e.data(), 6, 1, 1, true), "060504");
}
