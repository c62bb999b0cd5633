// Fuzz target: the reader of remote-service replies (tarn::read_pickle).
//
// The input is one reply. A reply the reader refuses or finds damaged
// (PickleRefused, PickleDamaged) is fine; a tree it returns must keep the
// reader's promises: the root is built last, every value it holds is built
// before it, depths stay within the limit, the output count stays within its
// limit, every byte string and array points into the reply (or into the
// tree's own storage), every array's data covers its shape and an axis order
// is a permutation of its axes. The keys of every dict and set then go
// through the comparison count with made-up hashes (many alike), as the
// builder does with Python's: a refusal is fine, the work stays within its
// limit.
// seeds: adcwrite_reply
#include "fuzz.hpp"

#include <tarn/pickle_reader.hpp>

#include <span>
#include <vector>

namespace {

using tarn::PickleKind;

bool inside(const std::uint8_t* p, std::size_t n, const std::uint8_t* lo, std::size_t size,
            const tarn::PickleTree& t) {
    if (n == 0) return true;
    if (p >= lo && p + n <= lo + size) return true;
    for (const std::string& s : t.owned) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
        if (p >= b && p + n <= b + s.size()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    const std::vector<std::uint8_t> reply(data, data + n);  // a buffer of exactly its length
    const auto limits = tarn::PickleLimits::for_input(reply.size());
    tarn::PickleTree t;
    try {
        t = tarn::read_pickle(std::span<const std::uint8_t>(reply.data(), reply.size()), limits);
    } catch (const tarn::PickleError&) {
        return 0;
    }
    FUZZ_CHECK(t.root < t.values.size());
    FUZZ_CHECK(t.output_bytes <= limits.max_output);
    FUZZ_CHECK(t.work <= limits.max_work && t.max_work == limits.max_work);
    FUZZ_CHECK(t.at(t.root).kind != PickleKind::Global);
    FUZZ_CHECK(t.at(t.root).depth <= limits.max_depth);
    if (!t.order.empty()) FUZZ_CHECK(t.order.back() == t.root);

    // built after everything it holds: a container's items come earlier in
    // `order` (or are plain values built where they are held)
    std::vector<std::size_t> place(t.values.size(), SIZE_MAX);
    for (std::size_t k = 0; k < t.order.size(); ++k) {
        FUZZ_CHECK(t.order[k] < t.values.size());
        FUZZ_CHECK(place[t.order[k]] == SIZE_MAX);  // once
        place[t.order[k]] = k;
    }
    for (std::uint32_t id : t.order) {
        const auto& v = t.at(id);
        FUZZ_CHECK(v.kind != PickleKind::Global);
        switch (v.kind) {
            case PickleKind::Tuple:
            case PickleKind::List:
            case PickleKind::Dict:
            case PickleKind::Set:
            case PickleKind::FrozenSet:
                FUZZ_CHECK(v.ref < t.items.size());
                for (std::uint32_t c : t.items_of(id)) {
                    FUZZ_CHECK(c < t.values.size());
                    FUZZ_CHECK(t.at(c).kind != PickleKind::Global);
                    FUZZ_CHECK(t.at(c).depth < v.depth);
                    if (place[c] != SIZE_MAX) FUZZ_CHECK(place[c] < place[id]);
                }
                if (v.kind == PickleKind::Dict) FUZZ_CHECK(t.items_of(id).size() % 2 == 0);
                break;
            default:
                break;
        }
    }
    for (const auto& v : t.values) {
        if (v.kind == PickleKind::Str || v.kind == PickleKind::Bytes || v.kind == PickleKind::ByteArray ||
            v.kind == PickleKind::BigInt || v.kind == PickleKind::Scalar)
            FUZZ_CHECK(inside(v.bytes.p, v.bytes.n, reply.data(), reply.size(), t));
    }
    for (const auto& a : t.arrays) {
        std::size_t items = 1;
        for (std::uint64_t d : a.shape) {
            FUZZ_CHECK(d == 0 || items <= SIZE_MAX / d);
            items *= static_cast<std::size_t>(d);
        }
        FUZZ_CHECK(items * a.dtype.itemsize == a.nbytes);
        if (!a.axes.empty()) {
            FUZZ_CHECK(a.axes.size() == a.shape.size() && !a.fortran);
            std::vector<bool> seen(a.shape.size(), false);
            for (std::uint8_t ax : a.axes) {
                FUZZ_CHECK(ax < seen.size() && !seen[ax]);
                seen[ax] = true;
            }
        }
        FUZZ_CHECK(inside(a.data, a.nbytes, reply.data(), reply.size(), t));
        if (a.nbytes <= (1u << 20)) {
            std::vector<std::uint8_t> out(a.nbytes);
            tarn::copy_array_data(a, out.data());
        }
    }

    // the keys of each dict and set, with hashes of a few values only
    for (std::uint32_t id : t.order) {
        const auto kind = t.at(id).kind;
        if (kind != PickleKind::Dict && kind != PickleKind::Set && kind != PickleKind::FrozenSet) continue;
        const auto items = t.items_of(id);
        const std::size_t step = kind == PickleKind::Dict ? 2 : 1;
        std::vector<std::uint32_t> keys;
        std::vector<std::int64_t> hashes;
        for (std::size_t i = 0; i < items.size(); i += step) {
            FUZZ_CHECK(t.at(items[i]).hashable);
            keys.push_back(items[i]);
            hashes.push_back(static_cast<std::int64_t>(items[i] % 3));
        }
        try {
            tarn::charge_key_work(t, keys, hashes);
        } catch (const tarn::PickleRefused&) {
            break;
        }
        FUZZ_CHECK(t.work <= limits.max_work);
    }
    FUZZ_CHECK(t.work <= limits.max_work);
    return 0;
}
