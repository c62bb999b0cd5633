// Opcode walk of a pickle: see tarn/pickle_scan.hpp.
#include "tarn/pickle_scan.hpp"

#include <initializer_list>

namespace tarn {
namespace {

// How an opcode's argument is laid out (the pickle formats of protocols 0-5).
enum class Arg {
    // No argument bytes follow the opcode.
    None,
    Fixed,       // `n` bytes
    Line,        // text up to a newline
    TwoLines,    // two such lines (GLOBAL, INST)
    Count1,      // 1-byte length, then that many bytes
    Count4,      // 4-byte unsigned little-endian length
    Count4s,     // 4-byte signed length (negative refused)
    Count8,      // 8-byte length
    Frame,       // 8-byte frame length (the frame holds opcodes)
    PutLine,     // decimal memo index on a line
    Put1,        // 1-byte memo index
    Put4,        // 4-byte memo index
};

// Table entry for one opcode byte; known stays false for every byte the table never sets, and
// scan_pickle stops at such a byte.
struct Op {
    Arg arg = Arg::None;
    // Argument byte count, read only for Arg::Fixed.
    std::uint8_t n = 0;
    bool known = false;
};

// Indexed directly by the opcode byte, so the lookup needs no range check.
struct Table {
    Op ops[256];
    Table() {
        // The mask keeps the index within the 256 entries.
        auto set = [this](int c, Arg a, std::uint8_t n = 0) { ops[c & 0xff] = Op{a, n, true}; };
        // Opcodes with no argument; '.' among them is the one that ends the scan.
        for (int c : std::initializer_list<int>{'N', 0x88, 0x89, 0x97, 0x98, ']', 'a', 'e', 'l', ')', 't', 0x85, 0x86, 0x87, '}', 'd',
                                's', 'u', 0x8f, 0x90, 0x91, '0', '2', '(', '1', 0x94, 0x93, 'R', 'b', 'o', 0x81,
                                0x92, '.', 'Q'})
            set(c, Arg::None);
        set('J', Arg::Fixed, 4);
        set('K', Arg::Fixed, 1);
        set('M', Arg::Fixed, 2);
        set('G', Arg::Fixed, 8);
        set('h', Arg::Fixed, 1);
        set('j', Arg::Fixed, 4);
        set(0x82, Arg::Fixed, 1);
        set(0x83, Arg::Fixed, 2);
        set(0x84, Arg::Fixed, 4);
        set(0x80, Arg::Fixed, 1);
        for (int c : std::initializer_list<int>{'I', 'L', 'S', 'V', 'F', 'g', 'P'}) set(c, Arg::Line);
        set('c', Arg::TwoLines);
        set('i', Arg::TwoLines);
        for (int c : std::initializer_list<int>{0x8a, 'U', 'C', 0x8c}) set(c, Arg::Count1);
        for (int c : std::initializer_list<int>{'B', 'X'}) set(c, Arg::Count4);
        set(0x8b, Arg::Count4s);
        set('T', Arg::Count4s);
        for (int c : std::initializer_list<int>{0x8e, 0x96, 0x8d}) set(c, Arg::Count8);
        set(0x95, Arg::Frame);
        set('p', Arg::PutLine);
        set('q', Arg::Put1);
        set('r', Arg::Put4);
    }
};

// Built once, during static initialization.
const Table kTable{};

// Assembles n bytes little-endian by starting at the highest byte: bytes 01 02 give 0x0201.
std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Steps through opcodes from offset 0 and skips each argument by its layout, without building any
// values. It stops at the first '.', or at the first fault with its kind, the offset of the opcode
// and the opcode byte.
PickleScanResult scan_pickle(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    auto fail = [&](PickleScan s, std::size_t at, std::uint8_t op) { return PickleScanResult{s, at, op}; };
    // Returns size when no newline follows, and every caller treats that as Truncated.
    auto find_nl = [&](std::size_t from) -> std::size_t {
        for (std::size_t i = from; i < size; ++i)
            if (data[i] == '\n') return i;
        return size;
    };
    while (pos < size) {
        const std::size_t at = pos;
        const std::uint8_t code = data[pos++];
        const Op& op = kTable.ops[code];
        if (!op.known) return fail(PickleScan::UnknownOpcode, at, code);
        // pos never passes size, so this subtraction cannot wrap.
        const std::size_t left = size - pos;
        switch (op.arg) {
            case Arg::None:
                // Bytes after the first '.' are never examined.
                if (code == '.') return {};
                break;
            case Arg::Fixed:
                if (left < op.n) return fail(PickleScan::Truncated, at, code);
                pos += op.n;
                break;
            case Arg::Line:
            case Arg::TwoLines: {
                std::size_t nl = find_nl(pos);
                if (nl == size) return fail(PickleScan::Truncated, at, code);
                pos = nl + 1;
                if (op.arg == Arg::TwoLines) {
                    nl = find_nl(pos);
                    if (nl == size) return fail(PickleScan::Truncated, at, code);
                    pos = nl + 1;
                }
                break;
            }
            case Arg::Count1:
            case Arg::Count4:
            case Arg::Count4s:
            case Arg::Count8: {
                // Example: Count1 gives width 1, Count8 gives 8, and Count4 and Count4s both give
                // 4.
                const int width = op.arg == Arg::Count1 ? 1 : op.arg == Arg::Count8 ? 8 : 4;
                if (left < static_cast<std::size_t>(width)) return fail(PickleScan::Truncated, at, code);
                std::uint64_t n = le(data + pos, width);
                // The 4-byte length is read unsigned, so the sign bit is tested directly: FF FF FF
                // FF reads as 0xFFFFFFFF, bit 31 is set, and the result is NegativeLength.
                if (op.arg == Arg::Count4s && (n & 0x80000000u)) return fail(PickleScan::NegativeLength, at, code);
                pos += width;
                // Comparing with size - pos rather than pos + n cannot overflow, even for an
                // 8-byte length near 2^64; example: size 10 and pos 5 leave 5 bytes, so n = 6 is
                // Truncated.
                if (n > size - pos) return fail(PickleScan::Truncated, at, code);
                pos += static_cast<std::size_t>(n);
                break;
            }
            case Arg::Frame: {
                if (left < 8) return fail(PickleScan::Truncated, at, code);
                std::uint64_t n = le(data + pos, 8);
                pos += 8;
                if (n > size - pos) return fail(PickleScan::Truncated, at, code);
                // Only the declared frame length is checked against what remains; pos stays at the
                // frame start so that the opcodes inside it are walked one by one.
                break;  // the frame's opcodes follow
            }
            case Arg::PutLine: {
                const std::size_t nl = find_nl(pos);
                if (nl == size) return fail(PickleScan::Truncated, at, code);
                // a memo index written in decimal: more digits than the input
                // length has is out of range at once
                std::uint64_t idx = 0;
                bool big = false;
                // Only digit bytes are counted. Once idx exceeds size, the loop stops before
                // multiplying again; example: with size 100, the text 12345 reaches 123 and is
                // refused at the next digit.
                for (std::size_t i = pos; i < nl; ++i) {
                    const std::uint8_t c = data[i];
                    if (c < '0' || c > '9') continue;  // the unpickler judges the text itself
                    if (idx > size) {
                        big = true;
                        break;
                    }
                    idx = idx * 10 + (c - '0');
                }
                // An index equal to size still passes; only larger ones are refused.
                if (big || idx > size) return fail(PickleScan::MemoIndex, at, code);
                pos = nl + 1;
                break;
            }
            case Arg::Put1:
                // A 1-byte index is at most 255 and is not compared with size.
                if (left < 1) return fail(PickleScan::Truncated, at, code);
                pos += 1;
                break;
            case Arg::Put4: {
                if (left < 4) return fail(PickleScan::Truncated, at, code);
                // The 4-byte index gets the same bound as the decimal one: anything above size is
                // refused.
                if (le(data + pos, 4) > size) return fail(PickleScan::MemoIndex, at, code);
                pos += 4;
                break;
            }
        }
    }
    // The input ran out before any '.', which is reported as Truncated at offset size with opcode
    // 0.
    return fail(PickleScan::Truncated, size, 0);
}

}  // namespace tarn
