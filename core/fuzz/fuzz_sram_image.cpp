// Fuzz target: what the core does with an SRAM configuration and its data:
// the "datafile" name rule (sram::is_bare_file_name), the image laid out
// from its segments (sram::assemble: ready sample bytes or curves rendered
// by wave::render_le, each padded to whole addresses, zero fill to whole
// packets), the marker blocks (sram::apply_marks) and the upload packets of
// the image (awg::SramPackets, written whole and as address word plus image
// slice).
//
// Input: a flag byte (bits 1-2 samples per address 1, 2, 4, 8; bits 3-4 the
// packet size; bit 5 the last item holds marker records; bit 6 the image at
// an odd address), then items (harness take_items): the data file name, then
// the segments. A segment item's first byte is its kind: even, the rest are
// ready sample bytes; odd, a curve (bit 1 the RFSoC form, bit 2 a marker
// array; then amplitude, offset, repeat and marker bytes, then the unit
// samples as doubles). The image must equal a plain layout of the same
// segments; a curve with a NaN value must be reported as that segment.
// seeds: sram_files
#include "fuzz.hpp"

#include <tarn/awg_upload.hpp>
#include <tarn/sram.hpp>
#include <tarn/wave.hpp>

#include <cmath>
#include <limits>
#include <string_view>

namespace sr = tarn::sram;
namespace wv = tarn::wave;
using tarn::fuzz::Bytes;

namespace {

constexpr double kAmplitudes[8] = {32767.0, 1000.5, -30000.0, 0.25, 1e10,
                                   std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN(), 8191.0};
constexpr double kOffsets[4] = {0.0, -0.5, 123.75, -1e6};
constexpr std::int64_t kMarkers[5] = {0, 1, 2, -1, 0x10001};
constexpr std::size_t kPacketSizes[4] = {1024, 512, 2, 1000};

struct Seg {
    bool rendered = false;
    Bytes bytes;                 // ready sample bytes
    std::vector<double> unit;    // curve
    std::vector<std::int64_t> marker;
    bool with_marker = false;
    bool rfsoc = false;
    double amplitude = 0, offset = 0;
    std::size_t count = 0;
};

Seg segment_of(const Bytes& item) {
    Seg s;
    if (item.empty() || !(item[0] & 1)) {
        if (!item.empty()) s.bytes.assign(item.begin() + 1, item.end() - static_cast<std::ptrdiff_t>((item.size() - 1) % 2));
        return s;
    }
    s.rendered = true;
    s.rfsoc = item[0] & 2;
    s.with_marker = item[0] & 4;
    tarn::fuzz::Reader r(item.data() + 1, item.size() - 1);
    s.amplitude = kAmplitudes[r.u8() % 8];
    s.offset = kOffsets[r.u8() % 4];
    const unsigned repeat = r.u8();
    const unsigned marks = s.with_marker ? r.u8() % 40 : 0;
    for (unsigned i = 0; i < marks; ++i) s.marker.push_back(kMarkers[r.u8() % 5]);
    while (r.left() >= 8) s.unit.push_back(r.f64());
    s.count = s.unit.empty() ? 0 : s.unit.size() * (1 + repeat % 3) + repeat % 5;
    return s;
}

// The word of one sample, as the renderer's steps give it (not NaN).
std::uint16_t word_of(double v, bool rfsoc) {
    v = v < -32768.0 ? -32768.0 : v > 32767.0 ? 32767.0 : v;
    int w = static_cast<int>(v);
    if (rfsoc) w >>= 2;
    return static_cast<std::uint16_t>(w);
}

bool is_bare(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void check_packets(const std::uint8_t* image, std::size_t size, std::size_t pkt, unsigned channel) {
    const std::size_t count = tarn::awg::sram_packet_count(size, pkt);
    FUZZ_CHECK(tarn::awg::sram_fit_problem(channel, size, pkt).has_value() == (count > tarn::awg::kSramPacketsMax));
    if (count > tarn::awg::kSramPacketsMax) return;
    tarn::awg::SramPackets packets(image, size, tarn::awg::channel_bits(channel & 1, channel, channel & 2), pkt);
    FUZZ_CHECK(packets.count() == count && count * pkt >= tarn::awg::kPrefixLength + size);
    for (std::size_t k = 0; k < count; ++k) {
        const auto& p = packets.packet(k);
        FUZZ_CHECK(p.size() == 2 + pkt);
        FUZZ_CHECK(p[0] == (packets.word(k) & 0xFF) && p[1] == ((packets.word(k) >> 8) & 0xFF));
        for (std::size_t i = 0; i < pkt; ++i) {
            const std::size_t at = k * pkt + i;  // position in prefix + image + padding
            const bool inside = at >= tarn::awg::kPrefixLength && at - tarn::awg::kPrefixLength < size;
            FUZZ_CHECK(p[2 + i] == (inside ? image[at - tarn::awg::kPrefixLength] : 0));
        }
        // the head-and-body form: only for packets inside the image, equal to the packet
        std::uint8_t head[2];
        const std::uint8_t* body = nullptr;
        std::size_t body_size = 0;
        const auto h = packets.split(k, head, body, body_size);
        const bool whole_inside = k * pkt >= tarn::awg::kPrefixLength && k * pkt - tarn::awg::kPrefixLength + pkt <= size;
        FUZZ_CHECK(h.has_value() == whole_inside);
        if (h) {
            FUZZ_CHECK(*h == 2 && body_size == pkt && head[0] == p[0] && head[1] == p[1]);
            FUZZ_CHECK(body >= image && body + body_size <= image + size);
            FUZZ_CHECK(std::equal(body, body + body_size, p.begin() + 2));
        }
    }
}

std::vector<Bytes> seeds() {
    using tarn::fuzz::concat;
    using tarn::fuzz::join_items;
    auto doubles = [](std::initializer_list<double> v) {
        Bytes b;
        for (double d : v) {
            std::uint8_t raw[8];
            std::memcpy(raw, &d, 8);
            b.insert(b.end(), raw, raw + 8);
        }
        return b;
    };
    Bytes ready{0, 1, 0, 0xff, 0x7f, 0x00, 0x80, 5};
    Bytes curve = concat(Bytes{1, 0, 0, 1}, doubles({0.0, 0.5, -1.0, 1.0, 0.999}));
    Bytes marked = concat(Bytes{7, 1, 2, 4, 3, 1, 0, 1}, doubles({0.25, -0.25, 2.0}));
    Bytes nan_curve = concat(Bytes{1, 0, 0, 0}, doubles({0.0, std::nan("")}));
    Bytes marks{3, 0, 1, 0x10, 0, 1, 0xff, 0xff, 0};
    return {
        concat(Bytes{0x00}, join_items({tarn::fuzz::bytes_of("wave.sram"), ready, curve})),
        concat(Bytes{0x22}, join_items({tarn::fuzz::bytes_of("a.sram"), curve, marked, ready, marks})),
        concat(Bytes{0x4c}, join_items({tarn::fuzz::bytes_of("../x"), marked, curve})),
        concat(Bytes{0x10}, join_items({tarn::fuzz::bytes_of("n"), curve, nan_curve, ready})),
    };
}

}  // namespace

TARN_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::size_t wpa = std::size_t(1) << ((flags >> 1) & 3);
    const std::size_t pkt = kPacketSizes[(flags >> 3) & 3];
    std::vector<Bytes> items = tarn::fuzz::take_items(data + 1, n - 1, 12);
    if (items.empty()) return 0;

    const Bytes& name = items[0];
    const std::string_view name_text(reinterpret_cast<const char*>(name.data()), name.size());
    FUZZ_CHECK(sr::is_bare_file_name(name_text) == is_bare(name_text));

    std::vector<sr::Mark> marks;
    std::size_t last_segment = items.size();
    if ((flags & 0x20) && items.size() > 1) {
        --last_segment;
        tarn::fuzz::Reader r(items.back().data(), items.back().size());
        while (r.left() >= 3) {
            const std::uint64_t block = r.u16();
            marks.push_back({block, r.u8() & 1});
        }
    }

    std::vector<Seg> segs;
    std::vector<sr::Segment> parts;
    for (std::size_t i = 1; i < last_segment; ++i) segs.push_back(segment_of(items[i]));
    std::size_t total = 0;
    for (Seg& s : segs) {
        sr::Segment p;
        p.rendered = s.rendered;
        if (s.rendered) {
            p.curve.unit = s.unit.data();
            p.curve.len = s.unit.size();
            p.curve.count = s.count;
            p.curve.amplitude = s.amplitude;
            p.curve.offset = s.offset;
            p.curve.rfsoc = s.rfsoc;
            // an empty marker array is still an overlay (every bit 0 cleared)
            static const std::int64_t kNoEntries[1] = {0};
            p.curve.marker = !s.with_marker ? nullptr : s.marker.empty() ? kNoEntries : s.marker.data();
            p.curve.marker_len = s.marker.size();
            p.size = 2 * s.count;
        } else {
            p.bytes = s.bytes.data();
            p.size = s.bytes.size();
        }
        p.padded = sr::padded_size(p.size, wpa);
        FUZZ_CHECK(p.padded >= p.size && p.padded % (2 * wpa) == 0 && p.padded - p.size < 2 * wpa);
        total += p.padded;
        parts.push_back(p);
    }
    const std::size_t size = total + (total % pkt ? pkt - total % pkt : 0);

    // the image in a buffer of exactly its size, at an even or an odd address
    const bool odd = flags & 0x40;
    Bytes buffer(size + odd);
    buffer.shrink_to_fit();
    std::uint8_t* image = buffer.data() + odd;
    const std::size_t bad = sr::assemble(parts, image, size);

    // the plain layout, and the first segment with a NaN value
    Bytes want(size, 0);
    std::size_t want_bad = sr::npos, at = 0;
    for (std::size_t k = 0; k < segs.size() && want_bad == sr::npos; ++k) {
        const Seg& s = segs[k];
        if (s.rendered) {
            for (std::size_t i = 0; i < s.count; ++i) {
                const double v = s.unit[i % s.unit.size()] * s.amplitude + s.offset;
                if (std::isnan(v)) {
                    want_bad = k;
                    break;
                }
                std::uint16_t w = word_of(v, s.rfsoc);
                if (s.with_marker) {
                    const std::int64_t m = i < s.marker.size() ? s.marker[i] : 0;
                    w = static_cast<std::uint16_t>((w & 0xFFFEu) | (static_cast<std::uint64_t>(m) & 0xFFFFu));
                }
                want[at + 2 * i] = static_cast<std::uint8_t>(w & 0xFF);
                want[at + 2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
            }
        } else {
            std::copy(s.bytes.begin(), s.bytes.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
        }
        const std::size_t used = parts[k].size;
        for (std::size_t i = used; used >= 2 && i < parts[k].padded; i += 2) {
            want[at + i] = want[at + used - 2];
            want[at + i + 1] = want[at + used - 1];
        }
        at += parts[k].padded;
    }
    FUZZ_CHECK(bad == want_bad);
    if (bad != sr::npos) return 0;  // refused: the image is not used
    FUZZ_CHECK(std::equal(want.begin(), want.end(), image));

    sr::apply_marks(image, size, marks);
    for (const sr::Mark& m : marks) {
        const std::size_t from = static_cast<std::size_t>(m.block) * 16;
        if (from >= size || (std::min<std::size_t>(16, size - from) % 2)) continue;
        for (std::size_t i = from; i < std::min(from + 16, size); i += 2)
            want[i] = static_cast<std::uint8_t>((want[i] & 0xFE) | (m.marker & 1));
    }
    FUZZ_CHECK(std::equal(want.begin(), want.end(), image));

    check_packets(image, size, pkt, flags & 0x0F);
    return 0;
}
