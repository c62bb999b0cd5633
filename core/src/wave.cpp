#include <tarn/wave.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarn::wave {

namespace {

inline std::int16_t to_word(double u, double amplitude, double offset, bool rfsoc) {
    double v = u * amplitude + offset;
    v = v < -32768.0 ? -32768.0 : v;
    v = v > 32767.0 ? 32767.0 : v;
    std::int16_t s = static_cast<std::int16_t>(static_cast<int>(v));  // toward zero
    if (rfsoc) s = static_cast<std::int16_t>(s >> 2);  // arithmetic shift
    return s;
}

inline std::int16_t with_marker(std::int16_t s, std::int64_t m) {
    auto w = static_cast<std::uint16_t>((static_cast<std::uint16_t>(s) & 0xFFFEu) |
                                        (static_cast<std::uint64_t>(m) & 0xFFFFu));
    return static_cast<std::int16_t>(w);
}

inline void put_word(std::uint8_t* p, std::int16_t s) {
    auto w = static_cast<std::uint16_t>(s);
    p[0] = static_cast<std::uint8_t>(w & 0xFF);
    p[1] = static_cast<std::uint8_t>(w >> 8);
}

// Renders one stretch [from, to) of the output, whose unit index starts at
// `j0`, into `out` (host-order words). Returns false on a NaN sample.
template <bool Rfsoc>
bool render_span(const Curve& c, std::size_t from, std::size_t to, std::int16_t* out) {
    const double a = c.amplitude, o = c.offset;
    std::size_t i = from;
    std::size_t j = from % c.len;
    while (i < to) {
        std::size_t run = std::min(c.len - j, to - i);
        const double* u = c.unit + j;
        std::int16_t* d = out + i;
        bool nan = false;
        for (std::size_t k = 0; k < run; ++k) {
            nan |= (u[k] != u[k]);
            d[k] = to_word(u[k], a, o, Rfsoc);
        }
        if (nan) {
            // a NaN unit sample, or a NaN amplitude/offset making every sample NaN
            return false;
        }
        i += run;
        j = 0;
    }
    return true;
}

std::size_t first_nan(const Curve& c) {
    for (std::size_t i = 0; i < c.count; ++i) {
        double v = c.unit[i % c.len] * c.amplitude + c.offset;
        if (v != v) return i;
    }
    return kAllFinite;
}

}  // namespace

std::size_t render_words(const Curve& c, std::int16_t* out) {
    if (c.count == 0) return kAllFinite;
    if (c.len == 0) return 0;  // callers never ask for samples of an empty period
    if (c.amplitude != c.amplitude || c.offset != c.offset) return 0;
    // amplitude 0 times an infinite unit sample, or inf - inf, is NaN too
    bool ok = c.rfsoc ? render_span<true>(c, 0, c.count, out) : render_span<false>(c, 0, c.count, out);
    if (!ok) {
        std::size_t at = first_nan(c);
        if (at != kAllFinite) return at;
    }
    if (c.marker) {
        std::size_t m = std::min(c.marker_len, c.count);
        for (std::size_t i = 0; i < m; ++i) out[i] = with_marker(out[i], c.marker[i]);
        for (std::size_t i = m; i < c.count; ++i) out[i] = with_marker(out[i], 0);
    }
    return kAllFinite;
}

std::size_t render_le(const Curve& c, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        // words land in place; int16_t access to a byte buffer goes through memcpy-safe path
        if (reinterpret_cast<std::uintptr_t>(out) % alignof(std::int16_t) == 0)
            return render_words(c, reinterpret_cast<std::int16_t*>(out));
    }
    if (c.count == 0) return kAllFinite;
    if (c.len == 0 || c.amplitude != c.amplitude || c.offset != c.offset) return 0;
    // portable path: render in blocks, then store little-endian
    constexpr std::size_t kBlock = 4096;
    std::int16_t tmp[kBlock];
    for (std::size_t from = 0; from < c.count; from += kBlock) {
        std::size_t n = std::min(kBlock, c.count - from);
        std::size_t j = c.len ? from % c.len : 0;
        for (std::size_t k = 0; k < n; ++k) {
            double u = c.unit[(j + k) % c.len];
            double v = u * c.amplitude + c.offset;
            if (v != v) return from + k;
            std::int16_t s = to_word(u, c.amplitude, c.offset, c.rfsoc);
            if (c.marker) s = with_marker(s, from + k < c.marker_len ? c.marker[from + k] : 0);
            tmp[k] = s;
        }
        store_le(tmp, n, out + 2 * from);
    }
    return kAllFinite;
}

void overlay_marker_le(std::uint8_t* words, std::size_t n, const std::int64_t* marker,
                       std::size_t marker_len) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t m = i < marker_len ? marker[i] : 0;
        std::uint8_t* p = words + 2 * i;
        auto w = static_cast<std::int16_t>(p[0] | (p[1] << 8));
        put_word(p, with_marker(w, m));
    }
}

void store_le(const std::int16_t* words, std::size_t n, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, words, 2 * n);
    } else {
        for (std::size_t i = 0; i < n; ++i) put_word(out + 2 * i, words[i]);
    }
}

void repeat_last_word(std::uint8_t* bytes, std::size_t used, std::size_t total) {
    if (used < 2) return;
    const std::uint8_t lo = bytes[used - 2], hi = bytes[used - 1];
    for (std::size_t i = used; i + 1 < total; i += 2) {
        bytes[i] = lo;
        bytes[i + 1] = hi;
    }
}

void mark_block(std::uint8_t* image, std::size_t size, std::size_t block, int marker) {
    if (block >= size / 16 + 1) return;
    std::size_t at = block * 16;
    if (at >= size) return;
    std::size_t words = std::min<std::size_t>(16, size - at) / 2;  // whole words only
    for (std::size_t k = 0; k < words; ++k) {
        std::uint8_t* p = image + at + 2 * k;
        p[0] = static_cast<std::uint8_t>((p[0] & 0xFE) | (marker & 1));
    }
}

}  // namespace tarn::wave
