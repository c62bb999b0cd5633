// Loop counter pool and sequence layout.
#include <tarn/seqlayout.hpp>

#include <algorithm>

namespace tarn::seq {

using tarn::flow::Error;
using tarn::flow::Fault;

// A count already stored returns its existing index, so equal counts share one slot; a new count
// is appended while fewer than kAmount are in use, and past that it throws.
int CounterPool::set_counter(long long count) {
    auto it = std::find(counters_.begin(), counters_.end(), count);
    if (it != counters_.end()) return static_cast<int>(it - counters_.begin());
    if (cur_ < kAmount) {
        counters_.push_back(count);
        return cur_++;
    }
    throw Error(Fault::Assertion, "计数器使用超出数量限制: " + std::to_string(kAmount));
}

long long CounterPool::get_counter(long long index) const {
    // Valid indexes are 0 to cur_ - 1; slots added by fill stay outside that range.
    if (index < 0 || index >= cur_) throw Error(Fault::Assertion, "错误的计数器下标: " + std::to_string(index));
    return counters_[static_cast<std::size_t>(index)];
}

// Pads with counts of 1 up to kAmount without changing cur_.
void CounterPool::fill() {
    while (counters_.size() < static_cast<std::size_t>(kAmount)) counters_.push_back(1);
}

// Makes one row per descriptor, plus a joining row in front of each wave that directly follows
// another wave. The entry counter i grows for each descriptor that takes an entry and for each
// joining row; o counts descriptors since the last wave. Example with is_wave T,T,F and
// takes_entry all true: row p0 gets entry 0 and offset 0; the joining row from 0 to 1 gets entry 1
// and offset 1; p1 gets entry 2 and offset 0; p2 gets entry 3 and offset 1; entries is 4.
Layout lay_out(const std::vector<bool>& is_wave, const std::vector<bool>& takes_entry) {
    const int n = static_cast<int>(is_wave.size());
    Layout l;
    l.rows.reserve(static_cast<std::size_t>(n) * 2);
    l.row_of_desc.assign(static_cast<std::size_t>(n), -1);
    l.lastwave_incl.assign(static_cast<std::size_t>(n), -1);
    l.nextwave_incl.assign(static_cast<std::size_t>(n), -1);
    long long i = 0, o = 0;
    int w = -1;
    for (int p = 0; p < n; ++p) {
        Row r;
        r.desc = p;
        if (is_wave[p]) {
            if (p > 0 && is_wave[p - 1]) {
                Row j;
                j.from_desc = p - 1;
                j.to_desc = p;
                j.entry = i;
                j.waveoffset = o;
                j.lastwave = w;  // the earlier wave (index table only)
                l.rows.push_back(j);
                ++i;
            }
            w = p;
            o = 0;
        }
        r.entry = i;
        r.waveoffset = o;
        r.lastwave = w;
        l.lastwave_incl[p] = w;
        // The index of the descriptor's own row, which differs from p once joining rows have been
        // added.
        l.row_of_desc[p] = static_cast<int>(l.rows.size());
        l.rows.push_back(r);
        if (takes_entry[p]) ++i;
        ++o;
    }
    int next = -1;
    // A backward pass gives the nearest wave at or after p, or -1 when none follows.
    for (int p = n - 1; p >= 0; --p) {
        if (is_wave[p]) next = p;
        l.nextwave_incl[p] = next;
    }
    l.entries = i;
    return l;
}

}  // namespace tarn::seq
