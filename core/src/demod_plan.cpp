// Demodulation window planning (see demod_plan.hpp).
#include <tarn/demod_plan.hpp>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace tarn::demod {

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
