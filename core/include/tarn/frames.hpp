// ADC result frames: the lengths the frames of each board generation and
// acquisition mode arrive with, big-endian signed 16-bit samples to float64,
// frame by frame into one result buffer, and the packet-number ordering of
// "v5" frames.
//
// Plain C++, no Python: the bindings take the frame buffers under the GIL,
// check their sizes, and call these with the GIL released. Nothing here
// checks sizes again; every span handed in must hold the bytes asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::frames {

// ---------------------------------------------------------------------------
// Frame lengths. A receive selects the result frames of an acquisition by
// their length alone, so these are the whole of what host and board agree on
// before the first value is read.
//
//            average          raw              demodulation (w windows, f frequency points)
//  "v5"      1026 = 2 + 1024  1282 = 2 + 1280  32 w f + 66 = 2 + w f x 8 channels x (I, Q) x 2 bytes + 64
//  "v9"      1024             1024             80 w + 8
//  others    1024             1024             80 w + 4
//
// A "v5" frame starts with its 2-byte big-endian packet number, which the
// decoders skip (average and raw frames are put in its order first); the
// frames of the other generations start with values. The last 64 bytes of a
// "v5" demodulation frame are not decoded. The average body is 512 samples,
// the raw body 80 time points of 8 channels.
enum class Generation { v5, v9, other };
enum class Mode { average, raw };

// "v5", "v9", anything else.
Generation generation_of(std::string_view version);

inline constexpr long AVG_MODE_DATA_LEN = 1024;
inline constexpr long Demodulation_MODE_DATA_LEN = 88;  // a length no receive reads
inline constexpr long AVG_MODE_DATA_LEN_V5 = 1026;
inline constexpr long RAW_MODE_DATA_LEN_V5 = 1282;

inline constexpr std::size_t kPacketNumberLen = 2;
inline constexpr std::size_t kChannels = 8;
inline constexpr std::size_t kAvgBody = AVG_MODE_DATA_LEN;                     // 512 samples
inline constexpr std::size_t kRawBody = RAW_MODE_DATA_LEN_V5 - kPacketNumberLen;  // 1280
inline constexpr std::size_t kRawPoints = kRawBody / (kChannels * 2);         // 80

// The length average and raw frames are received by.
long frame_length(Generation g, Mode m);

// Demodulation frames: length = wid_count x (per_window_point x freq_cnt +
// per_window) + fixed; the values start at `offset`.
struct DemodLayout {
    long long per_window_point;  // bytes per window and frequency point
    long long per_window;        // bytes per window whatever the frequency points
    long long fixed;             // bytes besides the windows
    std::size_t offset;          // first decoded byte
};
DemodLayout demod_layout(Generation g);

// The demodulation frame length; nullopt when a count is negative or the
// length is beyond 64 bits.
std::optional<long long> demod_frame_length(Generation g, long long wid_count, long long freq_cnt);

// ---------------------------------------------------------------------------
// Decoding.

// One frame as the caller holds it (a view; nothing is copied or owned).
struct Span {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// `count` big-endian int16 values from `src` as float64 into `dst`.
void be16_to_f64(const std::uint8_t* src, std::size_t count, double* dst) noexcept;

// Frame i's values (from byte `offset`, `per_frame` of them) go to
// dst[i * per_frame ...]: the frames one after another. Only the first
// `limit` values are written (the last frame written may be cut short).
// Every frame must hold offset + 2 * per_frame bytes, except those past the
// limit, which are not read.
void decode_slots(const Span* frames, std::size_t nframes, std::size_t offset, std::size_t per_frame,
                  double* dst, std::size_t limit) noexcept;

// How many threads decode_slots splits such a decode over (1: this thread
// alone): a large result is mostly fresh memory, whose first touch costs more
// than the conversion, so up to 4 threads share it, 4 MiB of result each at
// least, no more than the processor has.
std::size_t decode_threads(std::size_t nframes, std::size_t per_frame, std::size_t limit) noexcept;

// decode_slots as the frames arrive: frame k's values (from byte `offset`,
// `per_frame` of them) go to dst[k * per_frame ...], for up to `slots`
// frames, each as soon as it is put. A receive decodes into its result this
// way while the rest of its frames are still on their way.
class SlotWriter {
public:
    SlotWriter(double* dst, std::size_t slots, std::size_t offset, std::size_t per_frame) noexcept
        : dst_(dst), slots_(slots), offset_(offset), per_frame_(per_frame) {}
    // The next frame into the next slot. False (nothing written, no slot
    // used) when every slot is filled or the frame holds fewer than
    // offset + 2 x per_frame bytes.
    bool put(const std::uint8_t* frame, std::size_t n) noexcept;
    std::size_t count() const noexcept { return count_; }

private:
    double* dst_;
    std::size_t slots_, offset_, per_frame_;
    std::size_t count_ = 0;
};

// A result buffer that a receive fills as its frames arrive is fresh memory:
// the first touch of each page (a fault, the kernel clearing it, with huge
// pages perhaps a compaction first) would stall the receive while frames
// queue up behind it. Prefault faults the pages in on a thread of its own,
// ahead of the writer, without writing to them (MADV_POPULATE_WRITE; where
// the system lacks it, nothing happens and the writer faults them itself).
// Buffers under kMinBytes are left alone. The destructor stops after the
// piece in progress and joins.
class Prefault {
public:
    static constexpr std::size_t kMinBytes = std::size_t(8) << 20;
    Prefault(void* data, std::size_t bytes) noexcept;
    ~Prefault();
    Prefault(const Prefault&) = delete;
    Prefault& operator=(const Prefault&) = delete;

private:
    struct State;
    State* state_ = nullptr;
};

// The refusal of a demodulation decode whose frames do not match its
// triggers: "3 frames for 4 triggers: the decoder needs exactly 4 (one per trigger)".
std::string demod_count_message(std::size_t frames, std::size_t triggers);

// Packet-number order of "v5" frames. The number is the frame's first two
// bytes, big-endian unsigned; of several frames with one number the last one
// wins; numbers ascend; missing numbers leave no gap. Every frame must hold
// at least two bytes.
struct Order {
    std::vector<std::size_t> index;         // frame positions, ascending number
    std::size_t repeated = 0;               // frames replaced by a later one of the same number
    std::vector<std::uint16_t> repeated_first;  // their numbers, first few, in arrival order
    std::size_t missing = 0;                // numbers absent between the lowest and the highest
    std::vector<std::uint16_t> missing_first;   // first few of them, ascending
    std::uint16_t lowest = 0, highest = 0;  // valid when index is not empty
};
Order order_by_number(const Span* frames, std::size_t nframes, std::size_t first_few = 8);

}  // namespace tarn::frames
