// Sequence compiler helpers in plain C++: the loop counter pool and the layout
// of a sequence description into jump table entries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <tarn/flowdeck.hpp>

namespace tarn::seq {

// Hands out the sequencer's four loop counters: equal repeat counts share a
// counter; at most four distinct counts per sequence.
class CounterPool {
   public:
    static constexpr int kAmount = 4;

    // Counter index for `count` (found or newly placed); Fault::Assertion
    // "计数器使用超出数量限制: 4" when a fifth distinct count is asked for.
    int set_counter(long long count);
    // Count of a handed-out counter; Fault::Assertion "错误的计数器下标: <i>".
    long long get_counter(long long index) const;
    // Pad with counts of 1 up to four entries.
    void fill();
    const std::vector<long long>& counters() const { return counters_; }
    int cur() const { return cur_; }

   private:
    std::vector<long long> counters_;
    int cur_ = 0;
};

// One segment of the handling order: a segment of the description, or a
// connecting jump inserted between two directly consecutive waves.
struct Row {
    int desc = -1;        // description position; -1 for a connecting jump
    int from_desc = -1;   // connecting jump: the earlier wave
    int to_desc = -1;     // connecting jump: the later wave
    long long entry = 0;  // entry number (list position of its entry)
    long long waveoffset = 0;
    int lastwave = -1;    // nearest wave at or before (description position); -1 none
};

struct Layout {
    std::vector<Row> rows;             // handling order
    std::vector<int> row_of_desc;      // description position -> row
    std::vector<int> lastwave_incl;    // nearest wave at or before each position
    std::vector<int> nextwave_incl;    // nearest wave at or after each position
    long long entries = 0;             // number of entries the rows append
};

// `is_wave[p]`: the segment at description position p is a wave segment.
// `takes_entry[p]`: it appends an entry (a wave or cycle with count 0 does
// not, and then shares its entry number with the entry that follows it, so
// entry numbers stay equal to list positions).
Layout lay_out(const std::vector<bool>& is_wave, const std::vector<bool>& takes_entry);

}  // namespace tarn::seq
