// DC bias boards: operation words, the operation table, level codes, the time
// table of dynamic level sequences, its compilation into an operation table and
// the memory packets that carry the table to the board.
//
// Operation word (24 bits, stored as 3 bytes, least significant first):
//
//     bits 23..20  opcode: 0 NOP, 1..8 set the level of that channel,
//                  12 OUTPUT (enable mask), 13 DELAY (clock cycles), 15 FINAL
//     bits 19..0   value, the low 20 bits of its two's complement
//
// Memory packet (769 bytes): one address byte, then the next 768 bytes of the
// table; the last packet is zero-filled.
//
// Plain C++: the Python modules (actionlist, veskscript, veskscript_first)
// convert arguments and raise the Python errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarn/bytes.hpp"

namespace tarn::vesk {

inline constexpr long long NOP = 0;
inline constexpr long long OUTPUT = 12;
inline constexpr long long DELAY = 13;
inline constexpr long long FINAL = 15;

inline constexpr long long kValueMask = 0xFFFFF;       // 20-bit value field
inline constexpr long long kMaxDelayCycles = 0xFFFFF;  // cycles one DELAY word holds
inline constexpr std::size_t kMemoryChunk = 768;        // table bytes per memory packet
inline constexpr std::size_t kMemoryPacket = kMemoryChunk + 1;
// Operation words a board's memory takes: the board protocol refuses a
// dynamic sequence whose table would be longer before the table is built.
// The packets carry no number or count, so nothing on the wire bounds a
// table; this is the bound the host keeps: 2^20 words (3 MiB of table, 4096
// memory packets), far beyond any sequence a board plays in practice and
// short of the tens of millions of DELAY words a wait of days compiles to.
inline constexpr std::uint64_t kMemoryWords = std::uint64_t(1) << 20;

// The word for (opcode, value already reduced to 20 bits), or nullopt when it
// does not fit the signed 32-bit form the 3-byte converter packs (opcodes
// outside -2048..2047).
std::optional<std::int32_t> make_word(long long opcode, long long masked_value);

// Level code of `volts`: round-half-even(104857.5 * volts - 0.000001), as a
// double (the caller checks it is finite and converts it).
double level_code(double volts);

// The operation table: entries (opcode, value) and their encoded words.
class OpTable {
public:
    explicit OpTable(long long clock_ns = 40) : clock(clock_ns) {}

    // Append one entry; false (nothing appended) when the word does not pack.
    bool insert(long long opcode, long long value);
    // Append one entry whose value was already reduced to 20 bits by the
    // caller (`value` is only recorded).
    bool insert_masked(long long opcode, long long masked, long long value);
    // DELAY words for a wait of `cycles` clock cycles (>= 0): k words of
    // 0xFFFFF and one with the remainder, 0 included.
    void insert_delay_cycles(long long cycles);
    // Cycles of a wait of `ns` nanoseconds: round-half-even(ns / clock).
    double cycles_of(double ns) const { return ns / static_cast<double>(clock); }
    void reset();

    std::size_t size() const { return ops.size(); }

    long long clock;
    std::vector<long long> ops;
    std::vector<long long> values;
    Bytes bytes;
};

// One channel's dynamic sequence: level codes and time lengths (ns), with for
// each length whether it is an integer (the running time stays an integer as
// long as every length before it is one).
struct Sequence {
    int channel = 0;  // 1-based
    std::vector<long long> levels;
    std::vector<double> lens;
    std::vector<std::uint8_t> len_is_int;
};

// One time of the time table; its levels are levels[begin, begin + count) of
// the table, channels ascending.
struct TimeSlot {
    double time = 0;
    bool time_is_int = true;   // the key as Python would hold it: int or float
    std::size_t first = 0;     // insertion rank of the key (dict order)
    std::size_t begin = 0, count = 0;
};

struct TimeTable {
    std::vector<TimeSlot> slots;                     // ascending time; the end slot is empty
    std::vector<std::pair<int, long long>> levels;   // (channel, code)
    bool empty() const { return slots.empty(); }
};

// The time table of `seqs` (channels ascending). The end slot (empty) is
// included whenever any level was placed. Throws std::out_of_range when a
// sequence has fewer levels than lengths.
TimeTable make_time_table(const std::vector<Sequence>& seqs);

// The instruction list of a time table: NOP, per time the DELAY words of a
// positive gap, the levels and one OUTPUT with their mask, then FINAL. Returns
// false (table left empty) for an empty time table. The table is reset first.
// Throws std::overflow_error for a gap whose cycle count is out of range.
bool compile(const TimeTable& tt, OpTable& table);

// The number of operation words compile() makes of `tt` at `clock_ns` per
// cycle, counted without building them (a wait of m cycles takes
// floor(m / 0xFFFFF) + 1 DELAY words); UINT64_MAX for a wait compile()
// refuses as out of range.
std::uint64_t table_words(const TimeTable& tt, long long clock_ns);

// Number of memory packets for a table of `table_len` bytes.
inline std::size_t memory_packet_count(std::size_t table_len) {
    return (table_len + kMemoryChunk - 1) / kMemoryChunk;
}
// Memory packet k (0-based) of `table` with address byte `address`, into out[769].
void memory_packet(const Bytes& table, std::uint8_t address, std::size_t k, std::uint8_t* out);

// Readback reply (70 bytes): byte 0 board version, bytes 1..4 trigger count
// (unsigned 32-bit little-endian), the rest not interpreted.
inline constexpr std::size_t kReadbackLength = 70;
struct Readback {
    std::uint8_t version = 0;
    std::uint32_t count = 0;
    std::uint8_t count_bytes[4] = {0, 0, 0, 0};
};
// The fields of a reply of at least 5 bytes; nullopt for a shorter one.
std::optional<Readback> decode_readback(const std::uint8_t* data, std::size_t n);

}  // namespace tarn::vesk
