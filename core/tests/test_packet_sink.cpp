// send_all: the batched bulk send over a PacketSink (order, batches, headroom,
// the count at a failure), and the packet sources it takes.
#include <gtest/gtest.h>

#include "tarn/awg_upload.hpp"
#include "tarn/packet_sink.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A sink that frames every payload in its headroom (as the transports do),
// records what it was given and fails on request at one packet.
class RecordingSink final : public tarn::PacketSink {
public:
    explicit RecordingSink(std::size_t room, bool batched = true, bool gather = false)
        : room_(room), batched_(batched), gather_(gather) {}

    std::size_t fail_at = SIZE_MAX;  // index of the packet that fails
    int fail_code = 0;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<const std::uint8_t*> bodies;  // per payload: where its body lay (null: none)
    std::vector<std::size_t> batches;  // packets per send_many call
    bool headroom_ok = true;

    tarn::SinkResult send(const std::uint8_t* payload, std::size_t n) noexcept override {
        if (payloads.size() == fail_at) return {false, fail_code, "link down"};
        payloads.emplace_back(payload, payload + n);
        return {};
    }
    std::size_t headroom() const noexcept override { return room_; }
    bool gathers() const noexcept override { return gather_; }
    tarn::SinkResult send_many(const tarn::SinkPacket* packets, std::size_t count,
                               std::size_t& sent) noexcept override {
        batches.push_back(count);
        for (std::size_t i = 0; i < count; ++i) {
            // the framing goes in place, in front of the payload
            std::memset(packets[i].data - room_, 0xEE, room_);
            if (i + 1 < count && packets[i].data + packets[i].size > packets[i + 1].data - room_) headroom_ok = false;
            if (!gather_ && packets[i].body) headroom_ok = false;  // a body for a sink that takes none
        }
        if (!batched_) return tarn::PacketSink::send_many(packets, count, sent);
        for (sent = 0; sent < count; ++sent) {
            const tarn::SinkPacket& p = packets[sent];
            std::vector<std::uint8_t> joined(p.data, p.data + p.size);
            if (p.body) joined.insert(joined.end(), p.body, p.body + p.body_size);
            tarn::SinkResult r = send(joined.data(), joined.size());
            if (!r.ok) return r;
            bodies.push_back(p.body);
        }
        return {};
    }

private:
    std::size_t room_;
    bool batched_;
    bool gather_;
};

// Packets of growing length: packet k is k % 50 + 1 bytes of value k.
class Growing final : public tarn::PacketSource {
public:
    explicit Growing(std::size_t n) : n_(n) {}
    std::size_t count() const override { return n_; }
    std::size_t size(std::size_t k) const override { return k % 50 + 1; }
    void write(std::size_t k, std::uint8_t* dst) const override {
        std::memset(dst, static_cast<int>(k & 0xFF), size(k));
    }

private:
    std::size_t n_;
};

}  // namespace

TEST(SendAll, EveryPacketInOrderInBatches) {
    for (std::size_t room : {0u, 14u, 42u}) {
        RecordingSink sink(room);
        Growing packets(70);
        std::size_t sent = 99;
        tarn::SinkResult r = tarn::send_all(sink, packets, sent);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(sent, 70u);
        EXPECT_EQ(sink.batches, (std::vector<std::size_t>{32, 32, 6}));
        EXPECT_TRUE(sink.headroom_ok);
        ASSERT_EQ(sink.payloads.size(), 70u);
        for (std::size_t k = 0; k < 70; ++k)
            EXPECT_EQ(sink.payloads[k], std::vector<std::uint8_t>(k % 50 + 1, static_cast<std::uint8_t>(k)));
    }
}

TEST(SendAll, StopsAtTheFailureAndCountsWhatLeft) {
    for (std::size_t at : {0u, 5u, 31u, 32u, 40u}) {
        for (bool batched : {true, false}) {
            RecordingSink sink(8, batched, batched);
            sink.fail_at = at;
            sink.fail_code = 101;
            Growing packets(70);
            std::size_t sent = 0;
            tarn::SinkResult r = tarn::send_all(sink, packets, sent);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.code, 101);
            EXPECT_EQ(tarn::sink_error_text(r), "[Errno 101] link down");
            EXPECT_EQ(sent, at);
            EXPECT_EQ(sink.payloads.size(), at);
            EXPECT_EQ(sink.batches.size(), at / 32 + 1);  // nothing offered after the failing batch
        }
    }
}

TEST(SendAll, NothingToSend) {
    RecordingSink sink(14);
    Growing packets(0);
    std::size_t sent = 7;
    EXPECT_TRUE(tarn::send_all(sink, packets, sent).ok);
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(sink.batches.empty());
}

TEST(SendAll, FixedPacketsFromOneBuffer) {
    std::vector<std::uint8_t> buffer(3 * 5 + 2);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i);
    tarn::FixedPackets packets(buffer.data(), buffer.size(), 5);
    ASSERT_EQ(packets.count(), 3u);  // the 2 bytes left over are no packet
    RecordingSink sink(14);
    std::size_t sent = 0;
    ASSERT_TRUE(tarn::send_all(sink, packets, sent).ok);
    ASSERT_EQ(sent, 3u);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(sink.payloads[k], std::vector<std::uint8_t>(buffer.begin() + 5 * k, buffer.begin() + 5 * k + 5));
    EXPECT_EQ(tarn::FixedPackets(buffer.data(), buffer.size(), 0).count(), 0u);
}

TEST(SendAll, UploadBuildersThroughTheirView) {
    // A jump table's first packet is longer than the others: every slot fits it.
    std::vector<std::uint8_t> content(16 + 576 * 40);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
    tarn::awg::JumpPackets jump(content.data(), content.size(), 0x4000, 64);
    RecordingSink sink(14);
    std::size_t sent = 0;
    ASSERT_TRUE(tarn::send_all(sink, tarn::PacketsView(jump), sent).ok);
    ASSERT_EQ(sent, 40u);
    EXPECT_TRUE(sink.headroom_ok);
    for (std::size_t k = 0; k < 40; ++k) {
        std::vector<std::uint8_t> want(jump.size(k));
        jump.write(k, want.data());
        EXPECT_EQ(sink.payloads[k], want) << k;
    }
}

// A sink that gathers gets the body of every packet that has one where the
// source holds it (no copy), the rest written whole; the payloads are the same.
TEST(SendAll, GatheringSinkTakesBodiesWhereTheyLie) {
    std::vector<std::uint8_t> content(2047 * 1024 - 100);  // the last packet is padded
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31 + 7);
    tarn::awg::SramPackets sram(content.data(), content.size(), 0x4000, 1024);
    for (bool gather : {false, true}) {
        RecordingSink sink(48, true, gather);
        std::size_t sent = 0;
        ASSERT_TRUE(tarn::send_all(sink, tarn::PacketsView(sram), sent).ok);
        ASSERT_EQ(sent, 2048u);
        EXPECT_TRUE(sink.headroom_ok);
        for (std::size_t n = 0; n < sent; ++n) {
            std::vector<std::uint8_t> want(sram.size(n));
            sram.write(n, want.data());
            EXPECT_EQ(sink.payloads[n], want) << n;
            const bool split = gather && n != 0 && n != 2047;  // the prefix and the padded packet are written
            EXPECT_EQ(sink.bodies[n] != nullptr, split) << n;
            if (split) {
                EXPECT_EQ(sink.bodies[n], content.data() + (n - 1) * 1024);
            }
        }
    }
    // a source without the split form is written whole for a gathering sink too
    RecordingSink sink(8, true, true);
    Growing growing(40);
    std::size_t sent = 0;
    ASSERT_TRUE(tarn::send_all(sink, growing, sent).ok);
    EXPECT_EQ(sink.bodies, std::vector<const std::uint8_t*>(40, nullptr));
}
