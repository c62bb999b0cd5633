// A pass over the opcodes of a pickle, before anything of it is built.
//
// The unpicklers size some buffers from numbers in the stream: a memo index of
// four bytes makes the C unpickler grow (and clear) its memo table to twice
// that index, and a counted byte string is allocated before its bytes are
// read. A few bytes from a peer could so ask for gigabytes. The scan checks
// that every length fits in what is left of the input and every memo index is
// below the input's length (a valid pickle never needs more memo entries than
// it has bytes), and that every opcode is known. It builds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {

enum class PickleScan { Ok, Truncated, UnknownOpcode, MemoIndex, NegativeLength };

struct PickleScanResult {
    PickleScan status = PickleScan::Ok;
    std::size_t offset = 0;  // where the fault is
    std::uint8_t opcode = 0;
};

// Scan up to and including the STOP opcode (what follows it is ignored, as the
// unpicklers do).
PickleScanResult scan_pickle(const std::uint8_t* data, std::size_t size);

}  // namespace tarn
