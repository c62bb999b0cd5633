// Jump table entries: the 9-byte flowdeck entry, the instruction word of every
// sequencer instruction, the mnemonic decoder, and the byte image (counter
// header + 64-entry blocks) that the AWG board uploads and `.jt` files hold.
//
// Plain C++: the extension modules check Python types and hand over integers
// (values that do not fit int64 are saturated, so they fail the range tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tarn/bytes.hpp>

namespace tarn::flow {

constexpr std::size_t kEntrySize = 9;
constexpr std::size_t kBlockEntries = 64;
constexpr std::size_t kHeaderCounters = 4;
// The second branch of a two-branch program starts at this jump entry.
constexpr long long kSecondBranchEntry = 100;

using Entry = std::array<std::uint8_t, kEntrySize>;
using Word = std::array<std::uint8_t, 3>;

// Kind of a failure; the modules map it onto the Python exception class.
enum class Fault { Value, Assertion, Overflow, Index };

struct Error : std::runtime_error {
    Fault fault;
    Error(Fault f, const std::string& msg) : std::runtime_error(msg), fault(f) {}
};

// Instruction codes (low four bits of byte 6).
enum Code : std::uint8_t {
    kIdle = 0x0, kCheck = 0x1, kTrig = 0x2, kFiber0 = 0x3, kNop = 0x5,
    kFiber1 = 0x7, kCycle = 0xB, kJump = 0xD, kRealCycle = 0xE, kEnd = 0xF,
};

constexpr Word kEndWord{0x0F, 0, 0};
constexpr Word kTrigWord{0x02, 0, 0};

// "jumpAddress仅支持[0, <max>]"
std::string jump_range_message(long long max_index);

// Byte value as the sequencer word stores it: 0..255, else Overflow.
std::uint8_t byte_of(long long v);

// Word builders. `max_index` is the jump table's largest entry number: 255
// gives 8-bit targets, 2047 11-bit targets; any other value follows the rules
// of the individual instruction.
Word idle_word(long long n);
Word loop_word(bool realcycle, long long target, long long counter, long long max_index);
Word jump_word(long long target, long long max_index);
Word fiber_word(long long channel, long long data);

// An entry from a word and the optional addresses (already reduced to 24 bits).
Entry make_entry_opt(const Word& w, const std::uint32_t* from, const std::uint32_t* to);
inline Entry make_entry(const Word& w, std::uint32_t from, std::uint32_t to) {
    return make_entry_opt(w, &from, &to);
}

// The check entry; range tests in the order target, daisyChain, n, feedback_id.
void check_ranges(long long target, long long daisy, long long n, long long feedback_id,
                  long long max_index);
Entry check_entry(std::uint32_t from, std::uint32_t to, long long target, long long daisy,
                  long long n, long long feedback_id, long long max_index);

// 3-byte little-endian address 0..2^24-1, else Overflow.
std::array<std::uint8_t, 3> address3(long long address);
Entry nop_entry(long long address);

// Mnemonic of an instruction word of `n` bytes (Index when a needed byte lacks).
std::string decode(const std::uint8_t* w, std::size_t n);

// Entry layout: bytes 0-2 the from-address, 3-5 the to-address (24 bits
// each, little-endian), 6-8 the instruction word.
constexpr std::size_t kFromAt = 0;
constexpr std::size_t kToAt = 3;
constexpr std::size_t kWordAt = 6;

// From/to address of an entry (Index when too short).
std::uint32_t entry_from(const std::uint8_t* e, std::size_t n);
std::uint32_t entry_to(const std::uint8_t* e, std::size_t n);

// The writers: the address's low 24 bits into bytes 0-2 / 3-5, the rest of
// the entry unchanged.
void set_from(Entry& e, std::uint32_t address);
void set_to(Entry& e, std::uint32_t address);

// Mnemonic of an entry's instruction word (bytes 6-8; Index when a byte the
// decoder needs lacks).
std::string entry_word_text(const std::uint8_t* e, std::size_t n);

// Hex text of `count` 3-byte fields of an entry from field `first` (0: from-
// address, 1: to-address, 2: instruction word), separated by one space; each
// field's bytes in entry order, or with `as_values` highest byte first (the
// field's 24-bit little-endian value). Index when the entry is shorter.
//   e = 01 02 03 04 05 06 07 08 09:  hex_fields(e, 9, 0, 3, false) = "010203 040506 070809"
//                                    hex_fields(e, 9, 0, 3, true)  = "030201 060504 090807"
std::string hex_fields(const std::uint8_t* e, std::size_t n, std::size_t first, std::size_t count, bool as_values);

// The image: counters (4 bytes LE each), entries in list order with the fill
// behind `first_end` (up to jump entry 99; -1 or >= 99: none) and zero padding
// to whole 64-entry blocks.
struct EntryView {
    const std::uint8_t* data;
    std::size_t size;
};
Bytes build_image(const std::vector<std::uint32_t>& counters, const std::vector<EntryView>& entries,
                  long long first_end);

// Reading an image back, up to and including the first END entry.
struct Parsed {
    std::array<std::uint32_t, kHeaderCounters> counters{};
    std::vector<Bytes> entries;
    bool complete = false;  // false: the data ended before an END entry
};
Parsed parse_image(const std::uint8_t* data, std::size_t n);

}  // namespace tarn::flow
