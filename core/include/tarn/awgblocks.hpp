// Number conversions of the AWG parameter blocks and the pulse-width reply
// decoder: clock dividers, DDS phase and frequency words, FIR and IIR
// fixed-point codes.
//
// Every conversion that turns a double into an integer reports NaN and
// infinity instead of casting them (a C++ cast of either is undefined); the
// Python side raises what Python's int()/round() would raise. Integral
// results are returned as doubles, so values far outside every field range
// still reach the field setters' own range errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::awg {

// ---------------------------------------------------------------- results

enum class Conv { ok, nan, inf };

// An integral double (when `status` is ok).
struct IntResult {
    Conv status = Conv::ok;
    double value = 0;
};

// int(x): truncation toward zero.
IntResult truncate(double x);
// round(x): nearest integer, halves to the even neighbour.
IntResult round_even(double x);

// ------------------------------------------------------ clock-out divider

inline constexpr double kPllHz = 2.5e9;          // fixed PLL (VCO) frequency
inline constexpr long long kMaxClkoutDivider = 1045;

// The divider of the quotient q = 2.5e9 / f: truncated toward zero, except
// that a quotient of at least 1 lying within a relative 1e-9 below the next
// integer takes that integer (2.5e9 / d given as a double yields d, not d - 1,
// for every divider d). The caller checks the range (clkout_divider_ok).
IntResult clkout_divider(double quotient);
inline bool clkout_divider_ok(double d) { return d >= 1 && d <= kMaxClkoutDivider; }

// ------------------------------------------------------------------- DDS

inline constexpr double kTurn = 16777216.0;  // 2**24

// Phase word of the DDS table for a phase of 0..360 degrees: phase/360 * 2**24
// truncated; a full turn (360) is the word 0, since 2**24 does not fit the
// three-byte field.
long long dds_table_phase_word(long long phase_deg);
// Phase parameter word (four-byte field): phase/360 * 2**24 truncated, 0..2**24.
long long dds_param_phase_word(long long phase_deg);
// RFSoC frequency word from the quotient f / srate: q * 2**24 truncated.
IntResult rfsoc_freq_word(double quotient);

// ------------------------------------------------------ filter coefficients

inline constexpr double kFirScale = 1048576.0;    // 2**20
inline constexpr double kIirScale = 268435456.0;  // 2**28
inline constexpr long long kFirCodeMin = -8388608, kFirCodeMax = 8388607;        // 24 bits
inline constexpr long long kIirCodeMin = -2147483648LL, kIirCodeMax = 2147483647LL;  // 32 bits

// round(x * 2**20) and round(x * 2**28).
IntResult fir_tap_code(double x);
IntResult iir_coe_code(double x);
// The code is one the hardware carries (and reads back as given).
inline bool fir_code_fits(const IntResult& r) {
    return r.status == Conv::ok && r.value >= kFirCodeMin && r.value <= kFirCodeMax;
}
inline bool iir_code_fits(const IntResult& r) {
    return r.status == Conv::ok && r.value >= kIirCodeMin && r.value <= kIirCodeMax;
}

// -------------------------------------------------- pulse-width reply

inline constexpr std::size_t kPulseReplyLen = 113;
inline constexpr std::size_t kPulseRows = 46;

struct PulseRow {
    std::string where;  // "D(5)" or "D(20-24)" (second number one past the end)
    std::string name;   // "ODELAY1", "DELAY7", "START_UP", ...
    std::uint32_t value;
};

// The 46 rows of a 113-byte reply in table order (ODELAY1..20, DELAY1..6,
// DELAY7..20, then the status bytes). `n` must be kPulseReplyLen.
std::vector<PulseRow> decode_pulse_reply(const std::uint8_t* data, std::size_t n);

}  // namespace tarn::awg
