// Four-channel AWG driver arithmetic: sample scaling, the upload's image
// layout, offset codes, and the idle plan of the linear instruction list.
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
// `in` and `out` may be the same buffer. (The unit step alone; uploads use
// `convert`, which makes the same values and the board's words in one pass.)
std::size_t scale_clip(const double* in, std::size_t n, double factor, double* out);

// One segment of an upload, converted in one pass from the caller's samples:
//   unit[i]  = clamp(in[i] * factor, -1, 1)         (when `unit` is not null)
//   word i   = trunc(unit[i] * 32767), a little-endian int16 at words + 2 i
// and the last word repeated from words + 2 n up to words + padded (the
// segment's whole SRAM addresses). The same IEEE double steps as NumPy's
// np.clip(x * factor, -1, 1) and np.trunc(u * 32767).astype("<i2"), so the
// values are equal bit for bit. `words` may have any alignment.
struct Segment {
    const double* in = nullptr;
    double* unit = nullptr;
    std::uint8_t* words = nullptr;
    std::size_t n = 0;
    std::size_t padded = 0;   // bytes from `words` the segment takes (>= 2 n; 0: no padding)
    std::size_t bad = npos;   // out: index of the first input that is NaN or infinite
};

// Convert every segment (see Segment). Large jobs are split over the core's
// worker pool (tarn/workpool.hpp); the machine's widest vector form is
// chosen at run time. Runs without Python: call it with the GIL released.
// A segment with a bad input gets `bad` set; its outputs then hold no meaning.
void convert(Segment* segments, std::size_t count, double factor) noexcept;

// Jobs of at least this many samples in all are split over the pool.
inline constexpr std::size_t kParallelSamples = 1 << 17;

// convert, begun now and finished later: the last sample of every segment
// (its unit value, its word and the padding after it) is converted at once
// on the calling thread, so the caller may read it right away; the rest of a
// large job runs on the pool's workers while the caller does other work (a
// small one runs here and now). finish() takes the parts left, waits, and
// sets every segment's `bad`; the destructor finishes. The segments and
// their buffers must stay put until then. Not copyable, not movable.
class Pass {
public:
    Pass(Segment* segments, std::size_t count, double factor);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    void finish() noexcept;

private:
    struct State;
    State* state_;
};

// The vector forms of the pass. The widest the machine has is chosen at run
// time; every form gives the same values.
enum class Kernel { scalar, sse2, avx2 };
bool kernel_available(Kernel k);
const char* kernel_name(Kernel k);

// The single-thread pass over one run (what convert does per part), without
// the padding: the index of the first bad input, or npos. The second form
// uses the given vector form (the scalar one where the machine lacks it).
std::size_t convert_run(const double* in, std::size_t n, double factor, double* unit, std::uint8_t* words);
std::size_t convert_run(const double* in, std::size_t n, double factor, double* unit, std::uint8_t* words,
                        Kernel kernel);

// ------------------------------------------------------------ the image
//
// Where an upload's segments go in its SRAM image, as the channel's Sram lays
// them out: each segment of n samples padded to whole addresses with its last
// word, then its blank segment (kBlankSamples - n % 32 samples repeating that
// word) padded the same way; after all of them, zero bytes to whole packets.
inline constexpr std::size_t kBlankSamples = 2 * 32;  // two blocks of 32 samples
inline constexpr std::size_t kImagePacket = 1024;     // bytes of one upload packet

struct ImagePlan {
    std::vector<std::size_t> offsets;  // byte offset of each segment
    std::vector<std::size_t> padded;   // and the bytes it takes (whole addresses)
    std::size_t size = 0;              // image bytes before the zero fill
    bool operator==(const ImagePlan&) const = default;
};

// The plan of segments of `samples[k]` samples at `words_per_address` (> 0).
ImagePlan plan_image(const std::vector<std::size_t>& samples, std::size_t words_per_address);

// Zero bytes that take an image of `size` bytes to whole packets.
inline std::size_t packet_fill(std::size_t size) { return (kImagePacket - size % kImagePacket) % kImagePacket; }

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
