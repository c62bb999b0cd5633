// DC bias operation table, time table, compilation and memory packets.
#include "tarn/vesk.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tarn::vesk {

// Returns nullopt for an opcode outside the 12-bit signed range or for a combined word outside
// int32. For example, opcode 1 with value 5 gives 0x100005, and opcode -1 with value 0 gives
// -1048576.
std::optional<std::int32_t> make_word(long long opcode, long long masked_value) {
    // (opcode << 20) | value must lie in the signed 32-bit range.
    if (opcode < -2048 || opcode > 2047) return std::nullopt;
    // The shift is done on the unsigned form so that negative opcodes shift without undefined
    // behaviour; converting back yields the two's-complement value.
    const long long word = static_cast<long long>(static_cast<unsigned long long>(opcode) << 20) | masked_value;
    if (word < INT32_MIN || word > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(word);
}

// Scales by 0xFFFFF/10 codes per volt. The small subtraction pushes exact halves down before
// nearbyint, so 5 V gives 524287.5 - 0.000001, which rounds to 524287, while 10 V gives 1048575.
double level_code(double volts) { return std::nearbyint((static_cast<double>(0xFFFFF) / 10.0) * volts - 0.000001); }

// Appends nothing when the word is out of range, so ops, values and bytes stay in step at three
// bytes per op. The bytes are the word's low 24 bits, low byte first, while values keeps the
// unmasked value.
bool OpTable::insert_masked(long long opcode, long long masked, long long value) {
    auto word = make_word(opcode, masked);
    if (!word) return false;
    const auto w = static_cast<std::uint32_t>(*word);
    bytes.push_back(static_cast<std::uint8_t>(w));
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
    bytes.push_back(static_cast<std::uint8_t>(w >> 16));
    ops.push_back(opcode);
    values.push_back(value);
    return true;
}

bool OpTable::insert(long long opcode, long long value) { return insert_masked(opcode, value & kValueMask, value); }

// Emits cycles / kMaxDelayCycles + 1 DELAY words, each the remaining count capped at
// kMaxDelayCycles. With M for that maximum, 2M+5 cycles give M, M, 5, and exactly M cycles give M,
// 0. table_words counts delays with this same formula.
void OpTable::insert_delay_cycles(long long cycles) {
    const long long words = cycles / kMaxDelayCycles + 1;
    for (long long i = 0; i < words; ++i) {
        const long long left = cycles - i * kMaxDelayCycles;
        insert(DELAY, left >= kMaxDelayCycles ? kMaxDelayCycles : left);
    }
}

void OpTable::reset() {
    ops.clear();
    values.clear();
    bytes.clear();
}

namespace {

// One level change: order is its position across all sequences, and time_is_int stays true while
// every length summed so far was flagged an integer.
struct Event {
    double time;
    std::size_t order;
    int channel;
    bool time_is_int;
    long long level;
};

}  // namespace

// Each sequence starts at time 0 and puts its j-th level at the sum of its first j lengths; the
// end time is the largest total over all sequences.
TimeTable make_time_table(const std::vector<Sequence>& seqs) {
    std::vector<Event> events;
    std::size_t total = 0;
    for (const auto& s : seqs) total += s.lens.size();
    events.reserve(total);

    double end = 0;
    bool end_is_int = true;
    std::size_t order = 0;
    bool runs_sorted = true;                // every channel's times non-decreasing
    std::vector<std::size_t> run_starts;
    for (const auto& s : seqs) {
        run_starts.push_back(events.size());
        double t = 0;
        bool t_int = true;
        for (std::size_t j = 0; j < s.lens.size(); ++j) {
            // A sequence needs at least as many levels as lengths.
            if (j >= s.levels.size()) throw std::out_of_range("list index out of range");
            events.push_back(Event{t, order++, s.channel, t_int, s.levels[j]});
            // A negative length makes a later time smaller, so that run is no longer sorted.
            if (s.lens[j] < 0) runs_sorted = false;
            t = t + s.lens[j];
            t_int = t_int && s.len_is_int[j];
        }
        // The test is strictly greater, so among sequences with the same total the first one keeps
        // its end_is_int.
        if (end < t) {
            end = t;
            end_is_int = t_int;
        }
    }
    TimeTable tt;
    // With no events there is no end slot either.
    if (events.empty()) return tt;

    // Order by time, keeping insertion order among equal times. Sequences
    // without negative lengths are sorted runs already: merge them.
    auto by_time = [](const Event& a, const Event& b) { return a.time < b.time; };
    // Each inplace_merge folds the next run into the merged prefix, and it is stable, so equal
    // times keep insertion order as stable_sort would. With runs starting at 0, 3 and 5 and 8
    // events, it merges [0,3) with [3,5), then [0,5) with [5,8).
    if (runs_sorted) {
        run_starts.push_back(events.size());
        for (std::size_t r = 1; r + 1 < run_starts.size(); ++r)
            std::inplace_merge(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(run_starts[r]),
                               events.begin() + static_cast<std::ptrdiff_t>(run_starts[r + 1]), by_time);
    } else {
        std::stable_sort(events.begin(), events.end(), by_time);
    }

    tt.levels.reserve(events.size());
    // Groups the events of one time into a slot whose levels are tt.levels[begin, begin + count).
    for (std::size_t i = 0; i < events.size();) {
        TimeSlot slot;
        slot.time = events[i].time;
        slot.time_is_int = events[i].time_is_int;
        slot.first = events[i].order;
        slot.begin = tt.levels.size();
        std::size_t j = i;
        for (; j < events.size() && events[j].time == slot.time; ++j) {
            const Event& e = events[j];
            // Only an entry that directly follows the same channel's entry in this slot is
            // overwritten; other repeats of a channel stay as separate entries.
            if (tt.levels.size() > slot.begin && tt.levels.back().first == e.channel)
                tt.levels.back().second = e.level;  // the channel's later level at the same time
            else
                tt.levels.emplace_back(e.channel, e.level);
            slot.first = std::min(slot.first, e.order);
        }
        slot.count = tt.levels.size() - slot.begin;
        tt.slots.push_back(slot);
        i = j;
    }

    // The end entry: empty, replacing whatever sits at the end time.
    auto at = std::lower_bound(tt.slots.begin(), tt.slots.end(), end,
                               [](const TimeSlot& s, double t) { return s.time < t; });
    // An existing slot at the end time keeps its levels in tt.levels, but count 0 hides them;
    // otherwise a new empty slot goes in at its sorted place.
    if (at != tt.slots.end() && at->time == end) {
        at->count = 0;
    } else {
        TimeSlot e;
        e.time = end;
        e.time_is_int = end_is_int;
        e.first = order;  // inserted after every level
        tt.slots.insert(at, e);
    }
    return tt;
}

namespace {

// Cycles of a positive gap as compile() rounds them; nullopt out of range.
std::optional<long long> gap_cycles(double gap, const OpTable& table) {
    // The bound sits just below the largest long long so the cast is defined; the negated test
    // also turns NaN away.
    const double cycles = std::nearbyint(table.cycles_of(gap));
    if (!(cycles < 9.2e18)) return std::nullopt;
    return static_cast<long long>(cycles);
}

}  // namespace

// Counts the words compile would emit without building them, and returns UINT64_MAX where compile
// would throw. A local OpTable is made only for its cycles_of at this clock. For a slot at time 0
// with two levels and an end slot one gap of fewer than kMaxDelayCycles later: 2 + 3 + 1 = 6.
std::uint64_t table_words(const TimeTable& tt, long long clock_ns) {
    if (tt.empty()) return 0;
    const OpTable rule(clock_ns);
    std::uint64_t words = 2;  // NOP and FINAL
    double last = 0;
    for (const auto& slot : tt.slots) {
        const double gap = slot.time - last;
        // A gap of zero or less emits no delay and leaves last where it is.
        if (gap > 0) {
            const auto cycles = gap_cycles(gap, rule);
            if (!cycles) return UINT64_MAX;
            words += static_cast<std::uint64_t>(*cycles / kMaxDelayCycles) + 1;
            last = slot.time;
        }
        if (slot.count) words += slot.count + 1;  // the levels and their OUTPUT
    }
    return words;
}

// Resets first, so an empty time table yields false and an empty table; on overflow_error the
// table is left partly filled. The reservation allows three words per slot besides its levels,
// plus NOP and FINAL.
bool compile(const TimeTable& tt, OpTable& table) {
    table.reset();
    if (tt.empty()) return false;
    table.ops.reserve(tt.levels.size() + 3 * tt.slots.size() + 2);
    table.values.reserve(tt.levels.size() + 3 * tt.slots.size() + 2);
    table.bytes.reserve(3 * (tt.levels.size() + 3 * tt.slots.size() + 2));
    table.insert(NOP, 0);
    double last = 0;
    for (const auto& slot : tt.slots) {
        const double gap = slot.time - last;
        if (gap > 0) {
            const auto cycles = gap_cycles(gap, table);
            if (!cycles) throw std::overflow_error("wait too long for the operation table");
            table.insert_delay_cycles(*cycles);
            last = slot.time;
        }
        long long mask = 0;
        for (std::size_t k = slot.begin; k < slot.begin + slot.count; ++k) {
            const auto& [ch, code] = tt.levels[k];
            table.insert(ch, code);
            // Channels 1 to 62 set bit ch-1 of the OUTPUT mask, so channels 1 and 3 give 5; any
            // other channel is written but sets no bit.
            if (ch >= 1 && ch <= 62) mask |= 1LL << (ch - 1);
        }
        // The end slot has count 0, so it adds no OUTPUT, only any delay before FINAL.
        if (slot.count) table.insert(OUTPUT, mask);
    }
    table.insert(FINAL, 0);
    return true;
}

// Writes the address byte, then exactly kMemoryChunk bytes of chunk k, zero-filled past the
// table's end, so out needs 1 + kMemoryChunk bytes. A chunk wholly past the end is all zeros.
void memory_packet(const Bytes& table, std::uint8_t address, std::size_t k, std::uint8_t* out) {
    out[0] = address;
    const std::size_t from = k * kMemoryChunk;
    const std::size_t n = from < table.size() ? std::min(kMemoryChunk, table.size() - from) : 0;
    if (n) std::memcpy(out + 1, table.data() + from, n);
    std::memset(out + 1 + n, 0, kMemoryChunk - n);
}

// Needs at least 5 bytes and ignores any beyond them; bytes 1 to 4 are kept raw and are also
// turned into count by get_le.
std::optional<Readback> decode_readback(const std::uint8_t* data, std::size_t n) {
    if (n < 5) return std::nullopt;
    Readback r;
    r.version = data[0];
    std::memcpy(r.count_bytes, data + 1, 4);
    r.count = static_cast<std::uint32_t>(get_le(data + 1, 4));
    return r;
}

}  // namespace tarn::vesk
