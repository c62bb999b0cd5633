// A map from Python str to int for the compiler's name lookups: keyed by the
// str objects themselves (their owner keeps them alive), using the hash that
// every str caches, with no Python object made per lookup.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarn::compiler_py {

namespace pb = pybind11;

// Python str -> int, keyed by the str objects themselves (their owner keeps
// them alive); uses the hash that every str caches. Other kinds are never
// found.
class StrMap {
   public:
    void clear() {  // keeps the table's memory for the next compile
        if (count_ != 0) std::fill(slots_.begin(), slots_.end(), Slot{});
        count_ = 0;
    }
    // Room for n keys without growing.
    void reserve(std::size_t n) {
        std::size_t cap = 16;
        while (cap < n + n / 2 + 2) cap *= 2;
        if (cap > slots_.size()) grow_to(cap);
    }
    void put(PyObject* key, int value) {
        if (!PyUnicode_CheckExact(key)) return;
        if ((count_ + 1) * 4 > slots_.size() * 3) grow();
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw pb::error_already_set();
        for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.key) {
                s = {key, static_cast<std::uint32_t>(h), value};
                ++count_;
                return;
            }
            if (same(s, key, h)) {
                s.value = value;
                return;
            }
        }
    }
    int get(PyObject* key) const {
        if (slots_.empty() || !PyUnicode_CheckExact(key)) return -1;
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw pb::error_already_set();
        for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.key) return -1;
            if (same(s, key, h)) return s.value;
        }
    }

   private:
    struct Slot {
        PyObject* key = nullptr;
        std::uint32_t hash = 0;  // low bits of the str hash
        int value = 0;
    };
    static bool same(const Slot& s, PyObject* key, Py_hash_t h) {
        return s.key == key || (s.hash == static_cast<std::uint32_t>(h) && PyUnicode_Compare(s.key, key) == 0);
    }
    void reinsert(const Slot& s) {
        for (std::size_t i = s.hash & mask_;; i = (i + 1) & mask_)
            if (!slots_[i].key) {
                slots_[i] = s;
                ++count_;
                return;
            }
    }
    void grow() { grow_to(slots_.empty() ? 16 : slots_.size() * 2); }
    void grow_to(std::size_t cap) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(cap, Slot{});
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (const Slot& s : old)
            if (s.key) reinsert(s);
    }
    std::vector<Slot> slots_;
    std::size_t count_ = 0, mask_ = 0;
};

}  // namespace tarn::compiler_py
