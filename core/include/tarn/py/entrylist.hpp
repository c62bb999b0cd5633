// The ordered store of a jump table's entries (`SingleLinkList`, module
// src.flowdeck.list). It keeps the Python objects it is given, so a mutable
// entry (bytearray) fetched by index can be patched in place.
//
// The class is declared here so that every module sees the same C++ type: the
// compilers append to a jump table's list directly instead of through Python.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace tarn {

struct EntryList {
    std::vector<pybind11::object> items;
};

}  // namespace tarn
