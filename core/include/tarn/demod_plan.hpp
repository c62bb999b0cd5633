// Demodulation window planning: the requested readout windows of one channel
// derived in whole ns from their description in seconds, checked, and merged
// into the board's hardware windows.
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

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::demod {

inline constexpr long long kWindowMargin = 80;    // ns before the first filler, +100 ns per further one
inline constexpr long long kWindowMinwidth = 20;  // ns, length of a filler window
inline constexpr long long kNoSeat = -1;

inline constexpr long long kIqMaxlen = 600000;      // ns, end of the IQ readout's scan
inline constexpr long long kDemodMaxlen = 2000000;  // ns, end of the demodulation readout's scan
inline constexpr double kLongestWindow = 4e-6;      // s, longer windows are cut to it
inline constexpr std::size_t kMaxWindowsRead = 16;  // frequency points of a result
inline constexpr long long kMaxTableEntries = 12288;  // coefficient pairs per frequency point

// ---------------------------------------------------------------------------
// One requested window in ns, derived from its description in seconds with
// Python's float arithmetic, step by step:
//
//   frequency  Delta / 1e9 (GHz)
//   start      IQ: ceil(t0 * 1e9); demodulation: int((trigger_delay + t0) * 1e9)
//   length     end - begin of the weight (s), at most kLongestWindow
//   width      int(length * rate * 1e9); IQ: rate 1, the length in ns
//
// A whole number is an integral double, so a value beyond 64 bits still
// reaches the checks with its exact value; NaN and infinity are reported as
// Python's int() and math.ceil() refuse them.
enum class Whole { ok, nan, infinite, too_large };
struct WholeNs {
    Whole status = Whole::ok;
    double value = 0;  // integral when ok
};

double frequency_ghz(double delta_hz);
WholeNs iq_start(double t0_s);
WholeNs demod_start(double trigger_delay_s, double t0_s);
double window_length(double begin_s, double end_s);
WholeNs window_width(double length_s, double rate);

// A derived window as the checks take it: start and width in ns (whole), the
// samples per ns of its coefficient table.
struct Window {
    double start = 0, width = 0;
    double table_rate = 1;
};

// The first window of a channel the readout cannot give a result for.
enum class Refusal {
    none,
    too_many,        // more windows than a result has frequency points
    too_short,       // width below 1 ns (or beyond 64 bits)
    ends_late,       // its last point lies beyond maxlen - 2 (or the start beyond 64 bits)
    starts_early,    // start below -2**52
    table_too_long,  // floor(width / (1 / table_rate)) coefficient pairs, more than the board holds
};
struct Verdict {
    Refusal refusal = Refusal::none;
    std::size_t window = 0;   // the window refused
    double entries = 0;       // table_too_long: the pairs it would take (whole)
};
Verdict check_windows(std::span<const Window> windows, long long maxlen);

// The phase the IQ readout adds to a window's own: 2 pi f (ceil(td / T) +
// ceil(t0 * 1e9 / T)) T, f in GHz, td the channel's start delay in ns, T the
// board's clock period in ns; each quotient is taken to its ceiling by itself.
// `zero_division` when T is 0; a ceiling of NaN or infinity as its Whole
// status, a count of periods no double holds as too_large.
struct Turn {
    bool zero_division = false;
    Whole status = Whole::ok;
    double value = 0;
};
Turn phase_turn(double freq_ghz, double start_delay_ns, double t0_s, double period_ns);

// ---------------------------------------------------------------------------
// Hardware windows.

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
