// The AWG run register's own bytes: the START byte and the three trigger
// address bytes. The rest of the 32-byte register (field offsets, the loop
// and delay words, the test words) is the register builder's
// (src/awg/registry.py), which the board fills with these values.
//
//  START, one byte        trigger address, three bytes (SRAM_ADR_TRIG0..2)
//  bits 0-1  mode 0..3    byte 0  address bits 0-7
//  bits 2-4  zero         byte 1  bits 8-15
//  bits 5-6  keep_mode    byte 2  bits 16-23
//  bit  7    ping_pong
//
// The address counts SRAM addresses (one per `baselength` samples); it is
// given as a number or as three bytes most significant first, and lies in
// 0 .. 2**24 - 1: an address that would lose its top byte is refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tarn::awg::run {

inline constexpr unsigned kModeMax = 3;
inline constexpr unsigned kKeepModeShift = 5;
inline constexpr unsigned kKeepModeMax = 3;
inline constexpr unsigned kPingPongShift = 7;
inline constexpr unsigned kPingPongMax = 1;
inline constexpr long long kTriggerMax = (1LL << 24) - 1;

struct Start {
    unsigned mode = 0, keep_mode = 0, ping_pong = 0;
    bool operator==(const Start&) const = default;
};

// mode | keep_mode << 5 | ping_pong << 7; nullopt when a field is outside its bits.
std::optional<std::uint8_t> start_byte(const Start& s);
Start parse_start(std::uint8_t b);

using Trigger = std::array<std::uint8_t, 3>;  // least significant first, as the register holds it

// nullopt outside 0 .. kTriggerMax.
std::optional<Trigger> trigger_bytes(long long address);
// The three bytes of an address written most significant first.
Trigger trigger_from_big_endian(const std::uint8_t* be);
std::uint32_t trigger_address(const Trigger& t);

}  // namespace tarn::awg::run
