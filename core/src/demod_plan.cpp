// Demodulation window planning (see demod_plan.hpp).
#include <tarn/demod_plan.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace tarn::demod {

namespace {

constexpr double kE9 = 1e9;
constexpr double kTwo63 = 9223372036854775808.0;

WholeNs whole(double integral) {
    if (std::isnan(integral)) return {Whole::nan, 0};
    if (std::isinf(integral)) return {Whole::infinite, integral};
    return {Whole::ok, integral};
}

bool fits_i64(double v) { return v >= -kTwo63 && v < kTwo63; }

}  // namespace

double frequency_ghz(double delta_hz) { return delta_hz / kE9; }

WholeNs iq_start(double t0_s) { return whole(std::ceil(t0_s * kE9)); }

WholeNs demod_start(double trigger_delay_s, double t0_s) { return whole(std::trunc((trigger_delay_s + t0_s) * kE9)); }

double window_length(double begin_s, double end_s) {
    const double length = end_s - begin_s;
    return length > kLongestWindow ? kLongestWindow : length;  // NaN stays NaN
}

WholeNs window_width(double length_s, double rate) { return whole(std::trunc(length_s * rate * kE9)); }

Verdict check_windows(std::span<const Window> windows, long long maxlen) {
    if (windows.size() > kMaxWindowsRead) return {Refusal::too_many, windows.size(), 0};
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        if (!fits_i64(w.width) || w.width <= 0) return {Refusal::too_short, i, 0};
        const auto width = static_cast<long long>(w.width);
        if (!fits_i64(w.start) || static_cast<long long>(w.start) > maxlen - 2 - width)
            return {Refusal::ends_late, i, 0};
        if (static_cast<long long>(w.start) < -(1LL << 52)) return {Refusal::starts_early, i, 0};
        const double entries = std::floor(static_cast<double>(width) / (1.0 / w.table_rate));
        if (entries > static_cast<double>(kMaxTableEntries))
            return {Refusal::table_too_long, i, entries};
    }
    return {};
}

Turn phase_turn(double freq_ghz, double start_delay_ns, double t0_s, double period_ns) {
    if (period_ns == 0) return {true, Whole::ok, 0};
    const WholeNs delay = whole(std::ceil(start_delay_ns / period_ns));
    if (delay.status != Whole::ok) return {false, delay.status, 0};
    const WholeNs start = whole(std::ceil(t0_s * kE9 / period_ns));
    if (start.status != Whole::ok) return {false, start.status, 0};
    // the sum of two whole numbers, rounded once, as float(int + int) rounds it
    const double periods = delay.value + start.value;
    if (std::isinf(periods)) return {false, Whole::too_large, 0};
    return {false, Whole::ok, 2 * std::numbers::pi * freq_ghz * periods * period_ns};
}

ChannelPlan plan_runs(std::span<const long long> starts, std::span<const long long> widths, long long maxlen) {
    if (starts.size() != widths.size()) throw std::invalid_argument("plan_runs: starts and widths differ in length");
    ChannelPlan plan;
    const std::size_t n = starts.size();
    plan.seat_of.assign(n, kNoSeat);
    if (n == 0) return plan;
    const long long firstwin = *std::min_element(starts.begin(), starts.end());
    if (firstwin >= maxlen) return plan;  // nothing inside the scanned range
    const long long last_point = maxlen - 1;

    // Windows that occupy at least one scanned point, by start.
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (widths[i] >= 0 && starts[i] <= last_point) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });

    long long seat = 0;
    // The scan opens a run at the earliest start; when no window occupies
    // that point (a window of negative width starts there) the empty run is
    // closed at once as a seat of length -1.
    if (order.empty() || starts[order.front()] != firstwin) {
        plan.seats.push_back({firstwin, -1});
        ++seat;
    }
    std::size_t k = 0;
    std::vector<std::size_t> members;
    while (k < order.size()) {
        const long long run_start = starts[order[k]];
        long long run_end = run_start;  // last occupied point (clipped to last_point)
        members.clear();
        while (k < order.size()) {
            const std::size_t i = order[k];
            if (!members.empty() && starts[i] > run_end + 1) break;
            // start + width may exceed the range of long long only for absurd
            // widths: clip before adding.
            const long long end = widths[i] > last_point - starts[i] ? last_point : starts[i] + widths[i];
            run_end = std::max(run_end, end);
            members.push_back(i);
            ++k;
        }
        for (std::size_t i : members) plan.seat_of[i] = seat;
        if (run_end >= last_point) break;  // still open at the end of the scan: not emitted
        plan.seats.push_back({run_start, run_end - run_start});
        ++seat;
    }
    return plan;
}

void add_fillers(std::vector<Seat>& seats, long long win_count) {
    if (seats.empty()) return;
    const long long before = static_cast<long long>(seats.size());
    for (long long w = 0; w < win_count - before; ++w) {
        const Seat last = seats.back();
        seats.push_back({last.delay + last.length + kWindowMargin * (w + 1) + kWindowMinwidth * w, kWindowMinwidth});
    }
}

}  // namespace tarn::demod
