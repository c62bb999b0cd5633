// Fuzz target: ADC result frames through frames::decode_slots (average, raw,
// demodulation and one-window layouts), frames::SlotWriter (the demodulation
// frames decoded as they arrive, of any length), frames::be16_to_f64 and the
// "v5" packet-number order, frames::order_by_number.
//
// Byte 0 picks the decoder; then the input of the Python target of that
// decoder (a kind byte, its parameter bytes, the frames as harness
// take_items). Frames the bindings would refuse (wrong size, too few) are
// refused here too; the others decode into a buffer of exactly the values
// asked for, which must equal a plain big-endian int16 reading of the frames.
// Every frame is a buffer of its own size, so a read past a frame or a write
// past the result shows. Selector 4 converts one buffer from an odd offset
// (the vector kernels' edges). Results large enough to be split over threads
// (8 MB and more) are left to core/tests/test_frames.cpp: one such input
// costs as much as a thousand others here.
// seeds: acq_average:00 acq_raw:01 acq_demod:02 acq_order:03
#include "fuzz.hpp"

#include <tarn/frames.hpp>

#include <map>
#include <memory>

namespace fr = tarn::frames;
using tarn::fuzz::Bytes;

namespace {

double be16(const std::uint8_t* p) {
    return static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1])));
}

// A result buffer of exactly `n` values, left uninitialised as NumPy's is
// (zero-filling megabytes under ASan would cost more than the decoding).
class Doubles {
public:
    explicit Doubles(std::size_t n) : p_(new double[n]) {}
    double* data() { return p_.get(); }
    double operator[](std::size_t i) const { return p_[i]; }

private:
    std::unique_ptr<double[]> p_;
};

// Frames as the bindings hold them: one buffer each.
struct Frames {
    std::vector<Bytes> own;
    std::vector<fr::Span> spans;
    explicit Frames(std::vector<Bytes> items) : own(std::move(items)) {
        for (Bytes& b : own) {
            b.shrink_to_fit();
            spans.push_back({b.data(), b.size()});
        }
    }
    std::size_t size() const { return spans.size(); }
};

// decode_slots against the plain reading; `limit` <= frames x per_frame.
void decode_and_check(const fr::Span* spans, std::size_t nframes, std::size_t offset, std::size_t per_frame,
                      std::size_t limit) {
    FUZZ_CHECK(per_frame == 0 || limit <= nframes * per_frame);
    Doubles out(limit);
    fr::decode_slots(spans, nframes, offset, per_frame, out.data(), limit);
    for (std::size_t i = 0; i < limit; ++i) {
        const fr::Span& s = spans[i / per_frame];
        FUZZ_CHECK(out[i] == be16(s.data + offset + 2 * (i % per_frame)));
    }
}

bool sizes_exact(const Frames& f, std::size_t bytes) {
    for (const auto& s : f.spans)
        if (s.size != bytes) return false;
    return true;
}

bool sizes_hold(const Frames& f, std::size_t offset, std::size_t bytes) {
    for (const auto& s : f.spans)
        if (s.size < offset || s.size - offset < bytes) return false;
    return true;
}

void average(const std::uint8_t* p, const Frames& f) {
    constexpr std::size_t kValues = 512;
    if (!sizes_exact(f, 2 * kValues)) return;  // refused by the binding
    const std::size_t all = f.size() * kValues;
    const std::size_t total = (std::size_t(p[0]) << 8 | p[1]) * (1 + p[2] % 4);
    decode_and_check(f.spans.data(), f.size(), 0, kValues, std::min(total, all));
}

void raw(const std::uint8_t* p, const Frames& f) {
    constexpr std::size_t kValues = 640;  // 80 time points x 8 channels
    if (!sizes_exact(f, 2 * kValues)) return;
    const std::size_t points = (std::size_t(p[0]) << 8 | p[1]) % 4096;
    const std::size_t needed = points * 8;
    if (points == 0 || f.size() * kValues < needed) return;  // refused: nothing or too few values
    decode_and_check(f.spans.data(), f.size(), 0, kValues, needed);
}

// frames::SlotWriter (the readout that decodes each frame as it arrives)
// over every frame, whatever its size: a frame that holds offset + 2 x
// per_frame bytes goes to the next of `slots` slots while one is free, any
// other is refused and uses none. Slots left over keep what they held.
void stream_and_check(const Frames& f, std::size_t slots, std::size_t offset, std::size_t per_frame) {
    const std::size_t values = slots * per_frame;
    Doubles out(values);
    for (std::size_t i = 0; i < values; ++i) out.data()[i] = -1e300;  // no 16-bit sample reads as this
    fr::SlotWriter w(out.data(), slots, offset, per_frame);
    std::vector<const fr::Span*> filled;
    for (const auto& s : f.spans) {
        const bool fits = filled.size() < slots && s.size >= offset && (s.size - offset) / 2 >= per_frame;
        FUZZ_CHECK(w.put(s.data, s.size) == fits);
        if (fits) filled.push_back(&s);
        FUZZ_CHECK(w.count() == filled.size());
    }
    for (std::size_t i = 0; i < values; ++i) {
        const std::size_t k = i / per_frame;
        FUZZ_CHECK(out[i] == (k < filled.size() ? be16(filled[k]->data + offset + 2 * (i % per_frame)) : -1e300));
    }
}

void demodulation(const std::uint8_t* p, const Frames& f) {
    const std::size_t M = p[0] % 8, w = p[1] % 4, fq = p[2] % 24, c = p[3] % 9, offset = p[4] % 8;
    if (!(p[5] & 1)) stream_and_check(f, M, offset, fq * c * w * 2);
    if (p[5] & 1) {  // one-window frames: 20 x (I, Q) from byte 0, M x w of them
        constexpr std::size_t kOld = 40;
        if (!sizes_hold(f, 0, 2 * kOld) || f.size() != M * w) return;
        decode_and_check(f.spans.data(), f.size(), 0, kOld, f.size() * kOld);
        return;
    }
    const std::size_t V = fq * c * w * 2;
    if (!sizes_hold(f, offset, 2 * V)) return;
    if (V == 0) return;  // an empty result: nothing decoded
    if (f.size() != M) return;  // exactly one frame per trigger
    decode_and_check(f.spans.data(), f.size(), offset, V, M * V);
}

void order(const Frames& f, std::size_t first_few) {
    for (const auto& s : f.spans)
        if (s.size < 2) return;  // refused: no packet number
    const fr::Order o = fr::order_by_number(f.spans.data(), f.size(), first_few);
    std::map<std::size_t, std::size_t> last;  // number -> last frame holding it
    std::vector<std::uint16_t> repeated;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const std::size_t k = std::size_t(f.spans[i].data[0]) << 8 | f.spans[i].data[1];
        if (!last.emplace(k, i).second) {
            repeated.push_back(static_cast<std::uint16_t>(k));
            last[k] = i;
        }
    }
    FUZZ_CHECK(o.repeated == repeated.size());
    FUZZ_CHECK(o.repeated_first.size() == std::min(first_few, repeated.size()));
    FUZZ_CHECK(std::equal(o.repeated_first.begin(), o.repeated_first.end(), repeated.begin()));
    if (f.size() == 0) {
        FUZZ_CHECK(o.index.empty() && o.missing == 0 && o.missing_first.empty());
        return;
    }
    const std::size_t lo = last.begin()->first, hi = last.rbegin()->first;
    FUZZ_CHECK(o.lowest == lo && o.highest == hi);
    std::vector<std::size_t> index;
    std::vector<std::uint16_t> missing_first;
    std::size_t next = lo;  // numbers from `next` up to the current one are missing
    for (const auto& [k, i] : last) {
        for (std::size_t m = next; m < k && missing_first.size() < first_few; ++m)
            missing_first.push_back(static_cast<std::uint16_t>(m));
        index.push_back(i);
        next = k + 1;
    }
    FUZZ_CHECK(o.index == index);
    FUZZ_CHECK(o.index.size() + o.repeated == f.size());
    FUZZ_CHECK(o.missing == (hi - lo + 1) - last.size());
    FUZZ_CHECK(o.missing_first == missing_first);
}

void kernel(const std::uint8_t* data, std::size_t n) {
    // from an odd offset too: the vector loads take any alignment
    for (std::size_t from : {std::size_t(0), std::size_t(1)}) {
        if (n < from) return;
        const std::size_t count = (n - from) / 2;
        Bytes src(data + from, data + from + 2 * count);  // exactly the values
        src.shrink_to_fit();
        Doubles out(count);
        fr::be16_to_f64(src.data(), count, out.data());
        for (std::size_t i = 0; i < count; ++i) FUZZ_CHECK(out[i] == be16(src.data() + 2 * i));
    }
}

Bytes be_samples(std::size_t n, unsigned seed) {
    Bytes b;
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        const auto v = static_cast<std::uint16_t>(i == 0 ? 0x8000 : i == 1 ? 0x7fff : x >> 16);
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return b;
}

std::vector<Bytes> seeds() {
    using tarn::fuzz::concat;
    using tarn::fuzz::join_items;
    Bytes avg = be_samples(512, 1), rawf = be_samples(640, 2);
    Bytes demod = concat(Bytes{0xa5, 0xa5}, concat(be_samples(2 * 2 * 8 * 2, 3), Bytes(64, 0)));
    Bytes old = concat(be_samples(40, 4), Bytes{0, 1, 0, 7});
    std::vector<Bytes> numbered;
    for (unsigned k : {2u, 0u, 1u, 1u, 7u, 65535u})
        numbered.push_back(concat(Bytes{std::uint8_t(k >> 8), std::uint8_t(k & 0xFF)}, be_samples(3, k)));
    return {
        concat(Bytes{0, 0, 0x01, 0x80, 1, 4}, join_items({avg, avg, avg})),
        concat(Bytes{1, 0, 0, 200, 1, 4}, join_items({rawf, rawf})),
        concat(Bytes{2, 0, 3, 2, 2, 8, 2, 0}, join_items({demod, demod, demod})),
        concat(Bytes{2, 0, 2, 2, 0, 0, 0, 1}, join_items({old, old, old, old})),
        concat(Bytes{3, 0}, join_items(numbered)),
        concat(Bytes{4}, be_samples(77, 5)),
    };
}

}  // namespace

TARN_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    if (n < 2) return 0;
    const unsigned which = data[0] % 5;
    // data[1]: the Python target's kind byte (bytes, bytearray, ...): one kind here
    tarn::fuzz::Reader r(data + 2, n - 2);
    static constexpr std::size_t kParams[5] = {4, 4, 6, 0, 0};
    std::uint8_t p[6] = {0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < kParams[which]; ++i) p[i] = r.u8();
    if (which == 4) {
        kernel(r.rest(), r.left());
        return 0;
    }
    Frames frames(tarn::fuzz::take_items(r.rest(), r.left(), 64));
    switch (which) {
        case 0: average(p, frames); break;
        case 1: raw(p, frames); break;
        case 2: demodulation(p, frames); break;
        case 3: order(frames, 1 + data[1] % 12); break;
    }
    return 0;
}
