// Fuzz target: captured frames through judge_frame and reply_of, the frame
// tests of the packet-socket transport, directly and behind a relay node's
// header (relay mode).
//
// Input: a flag byte, then the frames (harness take_items). Each frame is
// judged in both modes against one filter; the verdict and the parts of an
// accepted frame must be what slicing the frame gives (fields cut by the end
// of the frame are shorter, never out of bounds). Flags: bit 1 the frame
// came on another interface, bit 2 it is the host's own outgoing copy, bit 3
// the filter's addresses are given cut or overlong, bit 4 its relay magic is
// cut to "RLYF".
// seeds: relay_unpack
#include "fuzz.hpp"

#include <tarn/packet.hpp>

#include <linux/if_packet.h>

#include <string>

using tarn::FrameVerdict;
using tarn::fuzz::Bytes;

namespace {

// The addresses a frame must carry to be accepted: those of the relay seeds
// (a frame to board 00:1a:2b:3c:4d:5e from 02:00:00:00:00:09).
const std::string kDst("\x00\x1a\x2b\x3c\x4d\x5e", 6);
const std::string kSrc("\x02\x00\x00\x00\x00\x09", 6);
const std::string kMagic("RLYF\0\0\0\0", 8);
constexpr int kIf = 3;

// frame[a:b] as Python slices it
std::string slice(const Bytes& d, std::size_t a, std::size_t b) {
    a = std::min(a, d.size());
    b = std::min(std::max(a, b), d.size());
    return std::string(d.begin() + static_cast<std::ptrdiff_t>(a), d.begin() + static_cast<std::ptrdiff_t>(b));
}

Bytes frame_bytes(const std::string& dst, const std::string& src, const std::string& payload) {
    std::string f = dst + src;
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
    return tarn::fuzz::bytes_of(f + payload);
}

// A relay node's frame around `inner` (outer header, magic, reserved fields).
Bytes relayed(const Bytes& inner) {
    std::string outer("\x02\x00\x00\x00\x00\x01", 6);
    outer += std::string("\x0a\x0b\x0c\x0d\x0e\x0f", 6);
    outer.push_back(static_cast<char>(inner.size() >> 8));
    outer.push_back(static_cast<char>(inner.size() & 0xFF));
    outer += kMagic + std::string(2, '\0') + std::string("\x00\x05", 2) + std::string(8, '\0');
    Bytes out = tarn::fuzz::bytes_of(outer);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

std::vector<Bytes> seeds() {
    Bytes a = frame_bytes(kDst, kSrc, "");
    Bytes b = frame_bytes(kDst, kSrc, std::string("\x01\x02\x03", 3));
    Bytes c = frame_bytes(kDst, kSrc, std::string(64, '\x5a'));
    Bytes cut(c.begin(), c.begin() + 13);
    return {
        tarn::fuzz::concat(Bytes{0}, tarn::fuzz::join_items({a, b, c})),
        tarn::fuzz::concat(Bytes{0}, tarn::fuzz::join_items({relayed(a), relayed(b), relayed(c), relayed(cut)})),
        tarn::fuzz::concat(Bytes{0x18}, tarn::fuzz::join_items({relayed(c), cut})),
    };
}

struct Expected {
    FrameVerdict verdict;
    std::string type, payload;
};

Expected judge_by_slices(const Bytes& d, const tarn::FrameFilter& f, int ifindex, bool outgoing, bool relay) {
    std::size_t base = 0;
    if (relay) {
        if (slice(d, 14, 22) != f.magic.substr(0, 8)) return {FrameVerdict::BadRelay, {}, {}};
        base = 34;
    }
    if (ifindex != f.ifindex) return {FrameVerdict::OtherInterface, {}, {}};
    if (outgoing || slice(d, base, base + 6) != f.host || slice(d, base + 6, base + 12) != f.board)
        return {FrameVerdict::NotForUs, {}, {}};
    return {FrameVerdict::Accepted, slice(d, base + 12, base + 14), slice(d, base + 14, d.size())};
}

}  // namespace

TARN_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return 0;
    const std::uint8_t flags = data[0];
    tarn::FrameFilter filter;
    filter.host = (flags & 8) ? kDst.substr(0, 5) : kDst;
    filter.board = (flags & 8) ? kSrc + "\x00" : kSrc;
    filter.ifindex = kIf;
    filter.magic = (flags & 16) ? std::string("RLYF") : kMagic;
    const int ifindex = (flags & 2) ? kIf + 1 : kIf;
    const bool outgoing = flags & 4;

    for (const Bytes& item : tarn::fuzz::take_items(data + 1, n - 1)) {
        tarn::PacketFrame frame;
        frame.data.assign(item.begin(), item.end());
        frame.data.shrink_to_fit();  // exactly the frame: ASan sees any read past it
        frame.ifindex = ifindex;
        frame.pkttype = outgoing ? PACKET_OUTGOING : PACKET_HOST;
        for (bool relay : {false, true}) {
            const tarn::FrameParts parts = tarn::judge_frame(frame, filter, relay);
            const Expected want = judge_by_slices(frame.data, filter, ifindex, outgoing, relay);
            FUZZ_CHECK(parts.verdict == want.verdict);
            if (parts.verdict != FrameVerdict::Accepted) continue;
            FUZZ_CHECK(parts.type_off + parts.type_len <= frame.data.size());
            FUZZ_CHECK(parts.payload_off <= frame.data.size());
            const tarn::PacketReply r = tarn::reply_of(frame, parts);
            FUZZ_CHECK(r.type == want.type);
            FUZZ_CHECK(std::string(r.payload.begin(), r.payload.end()) == want.payload);
        }
    }
    return 0;
}
