// The AWG run register's START byte and trigger address bytes, both ways.
#include <gtest/gtest.h>

#include "tarn/awg_run.hpp"

namespace run = tarn::awg::run;

// One golden row per START byte: the fields, the byte.
TEST(RunRegister, StartByteGolden) {
    struct Row {
        run::Start fields;
        std::uint8_t byte;
    };
    const Row rows[] = {
        {{0, 0, 0}, 0x00}, {{1, 0, 0}, 0x01}, {{2, 0, 0}, 0x02}, {{3, 2, 1}, 0xC3},
        {{1, 3, 0}, 0x61}, {{3, 3, 1}, 0xE3}, {{0, 0, 1}, 0x80}, {{0, 1, 0}, 0x20},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(run::start_byte(r.fields), r.byte) << int(r.byte);
        EXPECT_EQ(run::parse_start(r.byte), r.fields) << int(r.byte);
    }
    EXPECT_EQ(run::start_byte({4, 0, 0}), std::nullopt);
    EXPECT_EQ(run::start_byte({0, 4, 0}), std::nullopt);
    EXPECT_EQ(run::start_byte({0, 0, 2}), std::nullopt);
}

// One golden row per address: the number, its bytes as the register holds
// them (least significant first), the same address written most significant first.
TEST(RunRegister, TriggerBytesGolden) {
    struct Row {
        long long address;
        run::Trigger bytes;
        run::Trigger big_endian;
    };
    const Row rows[] = {
        {64, {0x40, 0x00, 0x00}, {0x00, 0x00, 0x40}},              // behind the prefix, 8 samples per address
        {16, {0x10, 0x00, 0x00}, {0x00, 0x00, 0x10}},              // the same on "v5", 32 per address
        {63, {0x3F, 0x00, 0x00}, {0x00, 0x00, 0x3F}},
        {15917520, {0xD0, 0xE1, 0xF2}, {0xF2, 0xE1, 0xD0}},        // "f2e1d0"
        {(1 << 24) - 1, {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}},
        {0, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(run::trigger_bytes(r.address), r.bytes) << r.address;
        EXPECT_EQ(run::trigger_from_big_endian(r.big_endian.data()), r.bytes) << r.address;
        EXPECT_EQ(run::trigger_address(r.bytes), static_cast<std::uint32_t>(r.address));
    }
    // an address that would lose its top byte, or lies below zero, has no bytes
    EXPECT_EQ(run::trigger_bytes(1 << 24), std::nullopt);
    EXPECT_EQ(run::trigger_bytes(1LL << 40), std::nullopt);
    EXPECT_EQ(run::trigger_bytes(-1), std::nullopt);
}
