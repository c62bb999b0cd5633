// Number conversions of the AWG parameter blocks and the pulse-width reply decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tarn/awgblocks.hpp"

using namespace tarn::awg;

// Every divider from 1 to 1045 must survive the round trip kPllHz / (kPllHz / d) and be accepted
// by clkout_divider_ok.
TEST(ClkoutDivider, ExactFrequenciesGiveTheirDivider) {
    for (int d = 1; d <= 1045; ++d) {
        const double f = kPllHz / d;
        IntResult r = clkout_divider(kPllHz / f);
        ASSERT_EQ(r.status, Conv::ok);
        EXPECT_EQ(r.value, d) << d;
        EXPECT_TRUE(clkout_divider_ok(r.value));
    }
}

TEST(ClkoutDivider, TruncatesOtherwise) {
    // Ratios between whole numbers are truncated, not rounded.
    EXPECT_EQ(clkout_divider(kPllHz / 300e6).value, 8);
    // 2390058 Hz still gives 1045, the largest accepted divider; one hertz lower gives 1046, which
    // clkout_divider_ok refuses.
    EXPECT_EQ(clkout_divider(kPllHz / 2390058.0).value, 1045);
    EXPECT_EQ(clkout_divider(kPllHz / 2390057.0).value, 1046);
    EXPECT_FALSE(clkout_divider_ok(1046));
    EXPECT_EQ(clkout_divider(kPllHz / (kPllHz + 1)).value, 0);  // below 1 stays refused
    EXPECT_EQ(clkout_divider(0.9999999999).value, 0);
    EXPECT_FALSE(clkout_divider_ok(0));
    // Truncation goes toward zero, so -8.5 gives -8.
    EXPECT_EQ(clkout_divider(-8.5).value, -8);
    // NaN and infinity are reported in status rather than as a value.
    EXPECT_EQ(clkout_divider(std::nan("")).status, Conv::nan);
    EXPECT_EQ(clkout_divider(INFINITY).status, Conv::inf);
}

// Phase words take 2^24 per turn and truncate: 1° is 46603.4, written 46603, and 359° is
// 16730612.6, written 16730612.
TEST(Dds, PhaseWords) {
    EXPECT_EQ(dds_table_phase_word(0), 0);
    EXPECT_EQ(dds_table_phase_word(1), 0x00B60B);
    EXPECT_EQ(dds_table_phase_word(90), 1 << 22);
    EXPECT_EQ(dds_table_phase_word(180), 1 << 23);
    EXPECT_EQ(dds_table_phase_word(359), 0xFF49F4);
    // The table word wraps 360° to 0, while the parameter word keeps 1 << 24.
    EXPECT_EQ(dds_table_phase_word(360), 0);
    EXPECT_EQ(dds_param_phase_word(360), 1 << 24);
    EXPECT_EQ(dds_param_phase_word(90), 4194304);
}

TEST(Dds, RfsocWords) {
    // The word is the fraction times 2^24, truncated: 1e9/6.08e9 gives 2759410.5, written 2759410.
    EXPECT_EQ(rfsoc_freq_word(100e6 / 6.08e9).value, 0x0435E5);
    EXPECT_EQ(rfsoc_freq_word(1e9 / 6.08e9).value, 0x2A1AF2);
    EXPECT_EQ(rfsoc_freq_word(3.04e9 / 6.08e9).value, 1 << 23);
    EXPECT_EQ(rfsoc_freq_word(-0.5).value, -(1 << 23));
    EXPECT_EQ(rfsoc_freq_word(std::nan("")).status, Conv::nan);
    EXPECT_EQ(rfsoc_freq_word(1e308).status, Conv::inf);  // overflows in the product
}

// FIR taps take 2^20 codes per unit and round halves to even, so 1.5 and 2.5 codes both give 2.
TEST(Filters, FirCodesRoundHalfToEven) {
    EXPECT_EQ(fir_tap_code(1.0).value, 1 << 20);
    EXPECT_EQ(fir_tap_code(2.5 / 1048576).value, 2);
    EXPECT_EQ(fir_tap_code(-2.5 / 1048576).value, -2);
    EXPECT_EQ(fir_tap_code(1.5 / 1048576).value, 2);
    // Codes that fit are -2^23 through 2^23-1, so -8.0 fits and 8.0 does not.
    EXPECT_TRUE(fir_code_fits(fir_tap_code(-8.0)));
    EXPECT_TRUE(fir_code_fits(fir_tap_code(8.0 - 1.0 / 1048576)));
    EXPECT_FALSE(fir_code_fits(fir_tap_code(8.0)));
    EXPECT_FALSE(fir_code_fits(fir_tap_code(std::nan(""))));
    EXPECT_FALSE(fir_code_fits(fir_tap_code(-INFINITY)));
}

TEST(Filters, IirCodes) {
    // IIR coefficients take 2^28 codes per unit; codes fit from -2^31 through 2^31-1, so 8.0,
    // giving 2^31, is out.
    EXPECT_EQ(iir_coe_code(1.0).value, 268435456);
    EXPECT_EQ(iir_coe_code(0.5).value, 134217728);
    EXPECT_TRUE(iir_code_fits(iir_coe_code(-8.0)));
    EXPECT_FALSE(iir_code_fits(iir_coe_code(8.0)));
    EXPECT_TRUE(iir_code_fits(iir_coe_code(8.0 - 1.0 / 268435456)));
    EXPECT_FALSE(iir_code_fits(iir_coe_code(std::nan(""))));
    EXPECT_EQ(iir_coe_code(INFINITY).status, Conv::inf);
}

TEST(PulseReply, RowsInTableOrder) {
    std::vector<std::uint8_t> reply(kPulseReplyLen);
    // Each byte holds its own offset, so a decoded value shows which bytes it was read from.
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
    auto rows = decode_pulse_reply(reply.data(), reply.size());
    ASSERT_EQ(rows.size(), kPulseRows);
    EXPECT_EQ(rows[0].where, "D(0)");
    EXPECT_EQ(rows[19].name, "ODELAY20");
    EXPECT_EQ(rows[20].where, "D(20-24)");
    // Bytes 20 to 23 are read least significant first.
    EXPECT_EQ(rows[20].value, 0x17161514u);
    EXPECT_EQ(rows[26].where, "D(57-61)");
    EXPECT_EQ(rows[26].name, "DELAY7");
    EXPECT_EQ(rows[39].where, "D(109-113)");
    EXPECT_EQ(rows[39].value, 0x706F6E6Du);
    // Rows follow the table order, not byte order: after the row ending at byte 113 the next reads
    // from byte 44.
    EXPECT_EQ(rows[40].where, "D(44-45)");
    EXPECT_EQ(rows[40].value, 44u);
    EXPECT_EQ(rows[45].name, "CNT_VALUE_OUT");
    EXPECT_EQ(rows[45].value, 55u);
    // The row read from bytes 109 to 112 needs byte 112, so a 112-byte reply is refused.
    EXPECT_THROW(decode_pulse_reply(reply.data(), 112), std::invalid_argument);
}
