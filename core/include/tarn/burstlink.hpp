// Four-channel AWG driver arithmetic: sample scaling, offset codes, and the
// idle plan of the linear instruction list.
//
// Samples: v = clamp(x * factor, -1, 1); the image then holds trunc(v * 32767)
// (codes -32767..32767). Offsets: the same clamp, then trunc(t * 32767).
// Delays are whole nanoseconds (>= 0) and become 4 ns clock cycles; one idle
// entry holds at most 32767 cycles, so a wait of m cycles takes
// floor(m / 32767) full idles and one idle of the remainder when it is not 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::burst {

inline constexpr std::int64_t kIdleMax = 32767;   // cycles in one idle entry
inline constexpr std::int64_t kNsPerCycle = 4;    // clock period in nanoseconds
inline constexpr double kFullScale = 32767.0;
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// out[i] = clamp(in[i] * factor, -1, 1) for i < n; the index of the first
// input that is NaN or infinite, else npos (`out` then holds no meaning).
// `in` and `out` may be the same buffer.
std::size_t scale_clip(const double* in, std::size_t n, double factor, double* out);

// One segment of a scaling job: `bad` receives scale_clip's answer.
struct ScaleSpan {
    const double* in;
    double* out;
    std::size_t n;
    std::size_t bad = npos;
};

// scale_clip over every span. Runs without Python: safe to call with the
// GIL released. (Threads do not pay here: the pass is bound by memory, and
// a thread's start costs more than a segment's share of it.)
void scale_clip_spans(ScaleSpan* spans, std::size_t count, double factor) noexcept;

// trunc(clamp(t, -1, 1) * 32767); `t` is not NaN (infinities clamp).
long long offset_code(double t);

// Clock cycles of a delay in nanoseconds (>= 0), truncated.
inline std::int64_t delay_cycles(std::int64_t delay_ns) { return delay_ns / kNsPerCycle; }

// Number of idle entries a wait of `cycles` (>= 0) takes.
inline std::int64_t idle_entries(std::int64_t cycles) {
    return cycles / kIdleMax + (cycles % kIdleMax != 0 ? 1 : 0);
}

// The idle counts of a wait of `cycles` (>= 0), in order: full idles of
// 32767 first, then the remainder.
std::vector<std::int64_t> idle_counts(std::int64_t cycles);

}  // namespace tarn::burst
