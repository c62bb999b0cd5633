// Shared helpers of the libFuzzer targets in this folder.
//
// A target is one file core/fuzz/fuzz_<name>.cpp defining
// LLVMFuzzerTestOneInput over one parser family of the core library. It feeds
// the input to the plain C++ API, takes the parser's documented refusals (its
// C++ exceptions, a false or empty result) as fine, and checks what is cheap
// to check (a reference decoding, parse(build(x)) == x, size bounds) with
// FUZZ_CHECK. A failed check aborts, so libFuzzer saves the input as a crash.
//
// Seeds, two kinds, both written into the target's corpus by tools/fuzz.sh:
//   - a comment line "// seeds: <python target>[:<hex prefix>] ..." names the
//     Python targets of tests/fuzz/ whose seeds() start this target; each seed
//     is written with the prefix bytes in front (a selector byte, say).
//   - TARN_FUZZ_SEEDS(function) adds seeds made in C++ (by the core's own
//     writers): the function returns a std::vector<Bytes>.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tarn::fuzz {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void check_failed(const char* file, int line, const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond) \
    ((cond) ? (void)0 : ::tarn::fuzz::check_failed(__FILE__, __LINE__, #cond))

// The split of tests/fuzz/harness.py's take_items: each item is a 2-byte
// little-endian length and that many bytes (cut by the end of the input);
// what follows the last length-prefixed item is the last item.
inline std::vector<Bytes> take_items(const std::uint8_t* data, std::size_t n, std::size_t count_limit = 16) {
    std::vector<Bytes> items;
    std::size_t pos = 0;
    while (pos + 2 <= n && items.size() + 1 < count_limit) {
        std::size_t len = data[pos] | (std::size_t(data[pos + 1]) << 8);
        pos += 2;
        std::size_t take = std::min(len, n - pos);
        items.emplace_back(data + pos, data + pos + take);
        pos += take;
    }
    if (pos < n) items.emplace_back(data + pos, data + n);
    return items;
}

// The inverse (every item length-prefixed), for seeds made here.
inline Bytes join_items(const std::vector<Bytes>& items) {
    Bytes out;
    for (const Bytes& i : items) {
        out.push_back(static_cast<std::uint8_t>(i.size() & 0xFF));
        out.push_back(static_cast<std::uint8_t>(i.size() >> 8));
        out.insert(out.end(), i.begin(), i.end());
    }
    return out;
}

// Parameter bytes read one after the other; 0 past the end.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t n) : p_(data), n_(n) {}
    std::uint8_t u8() { return pos_ < n_ ? p_[pos_++] : 0; }
    // little-endian (the operands read in order: `|` does not sequence them)
    std::uint16_t u16() {
        const unsigned lo = u8();
        return static_cast<std::uint16_t>(lo | (unsigned(u8()) << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (std::uint32_t(u16()) << 16);
    }
    std::uint64_t u64() {
        const std::uint64_t lo = u32();
        return lo | (std::uint64_t(u32()) << 32);
    }
    double f64() {
        std::uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return n_ - std::min(pos_, n_); }
    const std::uint8_t* rest() const { return p_ + std::min(pos_, n_); }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Seeds made in C++: with TARN_FUZZ_SEED_DIR set, the target writes them
// there (file names from their content) and exits before fuzzing.
inline void write_seeds(const std::vector<Bytes>& seeds) {
    const char* dir = std::getenv("TARN_FUZZ_SEED_DIR");
    if (!dir || !*dir) return;
    for (const Bytes& s : seeds) {
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (std::uint8_t b : s) h = (h ^ b) * 1099511628211ull;
        char name[32];
        std::snprintf(name, sizeof name, "/cpp-%016llx", static_cast<unsigned long long>(h));
        std::string path = std::string(dir) + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || (!s.empty() && std::fwrite(s.data(), 1, s.size(), f) != s.size()) || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write seed %s\n", path.c_str());
            std::_Exit(1);
        }
    }
    std::_Exit(0);
}

}  // namespace tarn::fuzz

#define TARN_FUZZ_SEEDS(fn)                                          \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {             \
        ::tarn::fuzz::write_seeds(fn());                             \
        return 0;                                                    \
    }
