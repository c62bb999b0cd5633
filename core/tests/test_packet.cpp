// Frame tests of the packet-socket transport: order of the tests and frames
// cut short anywhere (run under ASan to see that no byte beyond a frame is read).
#include <gtest/gtest.h>

#include <linux/if_packet.h>

#include "tarn/packet.hpp"

#include <string>

using tarn::FrameVerdict;

namespace {

// The frames built below start with kHost and then kBoard, so the filter's own addresses decide
// whether a frame reaches judge_frame's later checks.
const std::string kHost("\x02\x00\x00\x00\x00\x01", 6);
const std::string kBoard("\x02\x00\x00\x00\x00\x02", 6);
// The length argument keeps the four zero bytes; without it the constructor would stop at the
// first NUL and leave a four-byte magic.
const std::string kMagic("RLYF\0\0\0\0", 8);
constexpr int kIf = 7;

tarn::FrameFilter filter() {
    tarn::FrameFilter f;
    f.host = kHost;
    f.board = kBoard;
    f.ifindex = kIf;
    f.magic = kMagic;
    return f;
}

// Defaults are the filter's interface and PACKET_HOST, so each test changes only the field it
// probes.
tarn::PacketFrame frame(const std::string& bytes, int ifindex = kIf, std::uint8_t type = PACKET_HOST) {
    tarn::PacketFrame f;
    f.data.assign(bytes.begin(), bytes.end());
    f.ifindex = ifindex;
    f.pkttype = type;
    return f;
}

// The length goes into one byte, so payloads stay under 256 bytes; for "abc" the two bytes after
// the 12 address bytes are 00 03, which reply_of hands back as the type.
std::string reply(const std::string& payload) {
    return kHost + kBoard + std::string("\x00", 1) + static_cast<char>(payload.size()) + payload;
}

// The outer header is 6 + 6 + 2 + 8 + 12 = 34 bytes before the inner frame, which is why the cut
// test adds 34 to the direct header of 12.
std::string relayed(const std::string& inner) {
    return kHost + std::string(6, '\x09') + std::string("\x00\x30", 2) + kMagic + std::string(12, '\x05') + inner;
}

}  // namespace

TEST(PacketFrame, DirectAcceptedAndParts) {
    auto f = frame(reply("abc"));
    auto p = tarn::judge_frame(f, filter(), false);
    ASSERT_EQ(p.verdict, FrameVerdict::Accepted);
    auto r = tarn::reply_of(f, p);
    EXPECT_EQ(r.type, std::string("\x00\x03", 2));
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "abc");
}

TEST(PacketFrame, OrderRelayThenInterfaceThenAddresses) {
    // With relay on, a direct frame from the wrong interface is BadRelay rather than
    // OtherInterface, so the relay shape is judged before the interface.
    EXPECT_EQ(tarn::judge_frame(frame(reply("x"), kIf + 1), filter(), true).verdict, FrameVerdict::BadRelay);
    EXPECT_EQ(tarn::judge_frame(frame(relayed("zz"), kIf + 1), filter(), true).verdict,
              FrameVerdict::OtherInterface);
    // The inner "zz" has no addresses, so a relayed frame on the right interface still fails the
    // address check.
    EXPECT_EQ(tarn::judge_frame(frame(relayed("zz")), filter(), true).verdict, FrameVerdict::NotForUs);
    EXPECT_EQ(tarn::judge_frame(frame(relayed(reply("in"))), filter(), true).verdict, FrameVerdict::Accepted);
    EXPECT_EQ(tarn::judge_frame(frame(reply("x")), filter(), false).verdict, FrameVerdict::Accepted);
    // A frame this host sent, seen again as PACKET_OUTGOING, is refused even though its addresses
    // match.
    EXPECT_EQ(tarn::judge_frame(frame(reply("x"), kIf, PACKET_OUTGOING), filter(), false).verdict,
              FrameVerdict::NotForUs);
}

TEST(PacketFrame, EveryCutOfAFrameIsSafe) {
    for (bool relay : {false, true}) {
        const std::string full = relay ? relayed(reply("payload")) : reply("payload");
        for (std::size_t n = 0; n <= full.size(); ++n) {
            auto f = frame(full.substr(0, n));
            auto p = tarn::judge_frame(f, filter(), relay);
            // Every prefix shorter than the header is refused, and every longer one is accepted
            // with type and payload filling the rest: the full relayed frame is 34 + 21 = 55
            // bytes, and 55 - 46 gives 9 = 2 type bytes + 7 payload bytes.
            const std::size_t header = relay ? 34 + 12 : 12;
            if (n < header) {
                EXPECT_NE(p.verdict, FrameVerdict::Accepted) << n;
                continue;
            }
            ASSERT_EQ(p.verdict, FrameVerdict::Accepted) << n;
            auto r = tarn::reply_of(f, p);
            EXPECT_EQ(r.type.size() + r.payload.size(), n - header) << n;
        }
    }
}
