// Demodulation window planning: requested readout windows of one channel
// (whole-ns point ranges) merged into the board's hardware windows.
//
// A window starting at `start` with width `width` occupies the points
// start, start + 1, ..., start + width. Windows whose point ranges overlap or
// touch (the next starts at most 1 ns after the last point of the run) share
// one hardware window, their seat. Only points below `maxlen` take part: a run
// still open at point maxlen - 1 is not emitted (its windows are then given
// the index the next seat would have), and a window that starts at or after
// `maxlen`, or has a negative width, has no seat at all. The runs are built
// from the sorted ranges, never by visiting every point, and give the same
// seats as a scan of every point from the earliest start to maxlen - 1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarn::demod {

inline constexpr long long kWindowMargin = 80;    // ns before the first filler, +100 ns per further one
inline constexpr long long kWindowMinwidth = 20;  // ns, length of a filler window
inline constexpr long long kNoSeat = -1;

struct Seat {
    long long delay;   // ns, first point of the run
    long long length;  // ns, last point minus first point
    bool operator==(const Seat&) const = default;
};

struct ChannelPlan {
    std::vector<Seat> seats;           // in time order
    std::vector<long long> seat_of;    // per window position: seat index, or kNoSeat
};

// Seats of one channel's windows (starts and widths of equal length).
// Throws std::invalid_argument when the lengths differ.
ChannelPlan plan_runs(std::span<const long long> starts, std::span<const long long> widths, long long maxlen);

// Append filler windows after the channel's last seat until it holds
// `win_count` windows: each starts kWindowMargin * (w + 1) + kWindowMinwidth * w
// after the end of the window before it and lasts kWindowMinwidth.
void add_fillers(std::vector<Seat>& seats, long long win_count);

}  // namespace tarn::demod
