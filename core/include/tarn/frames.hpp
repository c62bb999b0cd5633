// ADC result frames: big-endian signed 16-bit samples to float64, frame by
// frame into one result buffer, and the packet-number ordering of "v5" frames.
//
// Plain C++, no Python: the bindings take the frame buffers under the GIL,
// check their sizes, and call these with the GIL released. Nothing here
// checks sizes again; every span handed in must hold the bytes asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::frames {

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
