// Jump table entries, words, decoder and image.
#include <tarn/flowdeck.hpp>

#include <algorithm>

namespace tarn::flow {

namespace {

// Every check in this file reports through Error with a Fault kind, so callers can tell range,
// value and index problems apart.
[[noreturn]] void fail(Fault f, const std::string& msg) { throw Error(f, msg); }

[[noreturn]] void index_fault() { fail(Fault::Index, "index out of range"); }

}  // namespace

// Used by every check of a jump-table index, so loop, jump and check entries report the same
// bound.
std::string jump_range_message(long long max_index) {
    return "jumpAddress仅支持[0, " + std::to_string(max_index) + "]";
}

// Accepts 0..255 only; negative or larger values throw Overflow instead of wrapping.
std::uint8_t byte_of(long long v) {
    if (v < 0 || v > 255) fail(Fault::Overflow, "byte must be in range(0, 256)");
    return static_cast<std::uint8_t>(v);
}

// The count sits above a zero low nibble, and decode reads a zero code as IDLE; n = 1 gives bytes
// 10 00 00 and decodes back to "IDLE:1".
Word idle_word(long long n) {
    if (n < 1 || n > 1048574) fail(Fault::Value, "周期数应为20位无符号数，范围为1至2^20-2");
    Word w{};
    put_le(w.data(), static_cast<std::uint64_t>(n) << 4, 3);
    return w;
}

// The high nibble of byte 0 carries the counter and the low nibble the cycle kind; an 11-bit
// target is split low byte first.
Word loop_word(bool realcycle, long long target, long long counter, long long max_index) {
    // The target must name an entry of the table, as for a jump.
    if (target < 0 || target > max_index) fail(Fault::Assertion, jump_range_message(max_index));
    if (counter < 0 || counter > 15) fail(Fault::Overflow, "byte must be in range(0, 256)");
    Word w{};
    w[0] = byte_of((counter << 4) | (realcycle ? kRealCycle : kCycle));
    if (max_index == 2047) {
        w[1] = static_cast<std::uint8_t>(target & 0xFF);
        w[2] = byte_of(target >> 8);
    } else {
        w[1] = byte_of(target);
        w[2] = 0;
    }
    return w;
}

// For a max_index other than 255 or 2047 the target bytes stay zero.
Word jump_word(long long target, long long max_index) {
    if (target < 0 || target > max_index) fail(Fault::Assertion, jump_range_message(max_index));
    Word w{kJump, 0, 0};
    if (max_index == 255) {
        w[1] = byte_of(target);
    } else if (max_index == 2047) {
        w[1] = static_cast<std::uint8_t>(target & 0xFF);
        w[2] = byte_of(target >> 8);
    }
    return w;
}

// The 20-bit data is shifted above the four code bits and stored little-endian in three bytes.
Word fiber_word(long long channel, long long data) {
    if (channel != 0 && channel != 1) fail(Fault::Value, "channel仅支持0或1");
    if (data < 0 || data > 1048575) fail(Fault::Value, "data仅支持20位int");
    Word w{};
    put_le(w.data(), (static_cast<std::uint64_t>(data) << 4) | (channel == 0 ? kFiber0 : kFiber1), 3);
    return w;
}

// Only the low 24 bits of the address are kept, stored little-endian.
void set_from(Entry& e, std::uint32_t address) { put_le(e.data() + kFromAt, address & 0xFFFFFFu, 3); }

void set_to(Entry& e, std::uint32_t address) { put_le(e.data() + kToAt, address & 0xFFFFFFu, 3); }

// A null from or to leaves that field zero; the word is copied into the entry at kWordAt.
Entry make_entry_opt(const Word& w, const std::uint32_t* from, const std::uint32_t* to) {
    Entry e{};
    if (from) set_from(e, *from);
    if (to) set_to(e, *to);
    std::copy(w.begin(), w.end(), e.begin() + kWordAt);
    return e;
}

// Every bound here raises an Assertion fault, unlike the Value and Overflow faults of the word
// builders.
void check_ranges(long long target, long long daisy, long long n, long long feedback_id,
                  long long max_index) {
    if (target < 0 || target > max_index) fail(Fault::Assertion, jump_range_message(max_index));
    if (daisy < 0 || daisy > 15) fail(Fault::Assertion, "daisyChain仅支持[0,15]");
    if (n != 0 && n != 1) fail(Fault::Assertion, "n仅支持 0, 1");
    if (feedback_id < 0 || feedback_id > 7) fail(Fault::Assertion, "feedback_ID仅支持[0,7]");
}

// In 2047 mode byte 2 packs feedback_id above the target's top three bits; target 1000 with
// feedback_id 2 gives bytes 232 and 19, which decode reads back as ID2 and jt1000.
Entry check_entry(std::uint32_t from, std::uint32_t to, long long target, long long daisy,
                  long long n, long long feedback_id, long long max_index) {
    check_ranges(target, daisy, n, feedback_id, max_index);
    Word w{};
    w[0] = static_cast<std::uint8_t>((daisy << 4) | (n << 3) | 1);
    // For any other max_index the target bytes stay zero.
    if (max_index == 255) {
        w[1] = byte_of(target);
    } else if (max_index == 2047) {
        w[1] = static_cast<std::uint8_t>(target & 0xFF);
        w[2] = byte_of((feedback_id << 3) | (target >> 8));
    }
    return make_entry(w, from, to);
}

// Little-endian, 24 bits; an address that is negative or at least 2^24 makes byte_of throw on the
// top byte.
std::array<std::uint8_t, 3> address3(long long address) {
    std::array<std::uint8_t, 3> a{};
    a[0] = static_cast<std::uint8_t>(address & 0xFF);
    a[1] = static_cast<std::uint8_t>((address >> 8) & 0xFF);
    a[2] = byte_of(address >> 16);
    return a;
}

// Writes the same address into both leading three-byte fields and places the NOP code at byte 6.
Entry nop_entry(long long address) {
    auto a = address3(address);
    Entry e{};
    std::copy(a.begin(), a.end(), e.begin());
    std::copy(a.begin(), a.end(), e.begin() + 3);
    e[6] = kNop;
    return e;
}

// at() bounds every read against n, so a short word throws an Index fault rather than reading past
// the buffer.
std::string decode(const std::uint8_t* w, std::size_t n) {
    auto at = [&](std::size_t i) -> unsigned {
        if (i >= n) index_fault();
        return w[i];
    };
    const unsigned b0 = at(0);
    const unsigned code = b0 & 0x0F;
    // has(mask) is true when every bit of the mask is set in the code, so a code matches every
    // mask that is a subset of its bits; the tests therefore run from the masks with most bits to
    // those with fewest, and code 15 must be caught as END before it also passes 13, 11 and the
    // rest.
    auto has = [&](unsigned mask) { return (code & mask) == mask; };
    auto num = [](unsigned long v) { return std::to_string(v); };
    if (has(15)) return "END";
    if (has(13)) return "JUMP->" + num(at(1) + 256u * at(2));
    if (has(11) || has(14)) {
        const unsigned counter = (b0 >> 4) % 4;
        const unsigned target = at(1) + 256u * (at(2) & 7u);
        return std::string(has(11) ? "CYCLE=W@" : "CYCLE=J@") + num(counter) + "->" + num(target);
    }
    if (has(7)) return "FIBER1";
    if (has(5)) return "NOP";
    if (has(3)) return "FIBER0";
    if (has(1)) {
        const unsigned b1 = at(1), b2 = at(2);
        return "CHECK ID" + num(b2 >> 3) + " jt" + num((b1 + 256u * b2) % 2048) + " n" +
               num((b0 >> 3) % 2);
    }
    if (has(2)) return "TRIG";
    if (has(4)) return "WAVE";
    // A code of zero matches no mask and falls through to IDLE, rebuilding the 20-bit count from
    // the three bytes.
    return "IDLE:" + num((b0 >> 4) + 16ul * at(1) + 4096ul * at(2));
}

std::uint32_t entry_from(const std::uint8_t* e, std::size_t n) {
    if (n < kFromAt + 3) index_fault();
    return static_cast<std::uint32_t>(get_le(e + kFromAt, 3));
}

std::uint32_t entry_to(const std::uint8_t* e, std::size_t n) {
    if (n < kToAt + 3) index_fault();
    return static_cast<std::uint32_t>(get_le(e + kToAt, 3));
}

std::string entry_word_text(const std::uint8_t* e, std::size_t n) {
    // Clamping makes an input shorter than kWordAt reach decode with length zero, which throws on
    // its first read.
    const std::size_t at = std::min(n, kWordAt);
    return decode(e + at, n - at);
}

// Treats the entry as three-byte fields; as_values prints each field's bytes in reverse, so the
// little-endian bytes 34 12 00 show as 001234, or as 341200 when raw.
std::string hex_fields(const std::uint8_t* e, std::size_t n, std::size_t first, std::size_t count, bool as_values) {
    static const char digits[] = "0123456789abcdef";
    // The whole range of fields must fit in n, checked once before any output.
    if (n < 3 * (first + count)) index_fault();
    std::string s;
    s.reserve(7 * count);
    for (std::size_t f = first; f < first + count; ++f) {
        if (f != first) s.push_back(' ');
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint8_t b = e[3 * f + (as_values ? 2 - k : k)];
            s.push_back(digits[b >> 4]);
            s.push_back(digits[b & 15]);
        }
    }
    return s;
}

// Writes each header counter as four little-endian bytes, then the entries in order.
Bytes build_image(const std::vector<std::uint32_t>& counters, const std::vector<EntryView>& entries,
                  long long first_end) {
    std::size_t body_bytes = 0;
    for (const auto& e : entries) body_bytes += e.size;
    Bytes out;
    // Reserves past the exact size to leave room for the gap fill and block padding below.
    out.reserve(4 * counters.size() + body_bytes + kEntrySize * (kBlockEntries + 100));
    for (std::uint32_t c : counters) {
        std::uint8_t b[4];
        put_le(b, c, 4);
        out.insert(out.end(), b, b + 4);
    }
    std::size_t written = 0;
    for (std::size_t p = 0; p < entries.size(); ++p) {
        out.insert(out.end(), entries[p].data, entries[p].data + entries[p].size);
        ++written;
        // After entry first_end, zero entries are inserted so that written becomes exactly
        // kSecondBranchEntry and the next entry starts at that index; no fill is added when
        // first_end is negative or already at or past that index.
        if (first_end >= 0 && static_cast<long long>(p) == first_end &&
            first_end < kSecondBranchEntry - 1) {
            const std::size_t fill = static_cast<std::size_t>(kSecondBranchEntry - 1 - first_end);
            out.insert(out.end(), fill * kEntrySize, 0);
            written += fill;
        }
    }
    // Pads with zero entries to a whole number of blocks; the header counters are not counted in
    // written.
    if (written % kBlockEntries != 0) {
        const std::size_t pad = kBlockEntries - written % kBlockEntries;
        out.insert(out.end(), pad * kEntrySize, 0);
    }
    return out;
}

// A short header reads fewer than four bytes per counter and consumes what is left.
Parsed parse_image(const std::uint8_t* data, std::size_t n) {
    Parsed r;
    std::size_t pos = 0;
    for (std::size_t c = 0; c < kHeaderCounters; ++c) {
        const std::size_t take = std::min<std::size_t>(4, n - pos);
        r.counters[c] = static_cast<std::uint32_t>(get_le(data + pos, take));
        pos += take;
    }
    for (;;) {
        // At the end of the data take becomes zero, so an empty entry is appended and the result
        // stays incomplete.
        const std::size_t take = std::min<std::size_t>(kEntrySize, n - pos);
        r.entries.emplace_back(data + pos, data + pos + take);
        pos += take;
        // A cut entry refuses the file, whatever its code byte says: an END
        // entry short of its last bytes would make a misaligned image.
        if (take < kEntrySize) return r;
        // Byte 6 of each whole entry carries the code in its low nibble; an END stops the scan
        // with complete set.
        if ((data[pos - take + 6] & 0x0F) == kEnd) {
            r.complete = true;
            return r;
        }
    }
}

}  // namespace tarn::flow
