// The Python side of the DC bias operation table (class OperationTable of
// src.vesk.actionlist), shared with the command editors, which fill the table
// in C++ through this struct after importing src.vesk.actionlist.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <unordered_map>
#include <utility>

#include "tarn/vesk.hpp"

namespace tarn {

struct OperationTable {
    explicit OperationTable(long long clock_ns) : table(clock_ns) {}

    void reset() {
        table.reset();
        originals.clear();
    }

    vesk::OpTable table;
    // Entries whose opcode or value was passed as something other than an int
    // that fits 64 bits (a NumPy integer, a huge int): the objects as passed,
    // by entry index. The table itself holds the 64-bit forms.
    std::unordered_map<std::size_t, std::pair<pybind11::object, pybind11::object>> originals;
};

}  // namespace tarn
