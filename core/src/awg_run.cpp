// The AWG run register's START and trigger address bytes (see awg_run.hpp).
#include <tarn/awg_run.hpp>

namespace tarn::awg::run {

// Packs the three fields into one byte, mode in the low bits. Any field above its maximum gives
// nullopt, so no field can spill into another's bits.
std::optional<std::uint8_t> start_byte(const Start& s) {
    if (s.mode > kModeMax || s.keep_mode > kKeepModeMax || s.ping_pong > kPingPongMax) return std::nullopt;
    return static_cast<std::uint8_t>(s.mode | (s.keep_mode << kKeepModeShift) | (s.ping_pong << kPingPongShift));
}

// Inverse of start_byte: the Max constants serve as masks, so each field is read back within its
// range.
Start parse_start(std::uint8_t b) {
    return {b & kModeMax, (b >> kKeepModeShift) & kKeepModeMax, (b >> kPingPongShift) & kPingPongMax};
}

// Address as three little-endian bytes, limited to 0..kTriggerMax.
std::optional<Trigger> trigger_bytes(long long address) {
    if (address < 0 || address > kTriggerMax) return std::nullopt;
    const auto a = static_cast<std::uint32_t>(address);
    return Trigger{static_cast<std::uint8_t>(a & 0xFF), static_cast<std::uint8_t>((a >> 8) & 0xFF),
                   static_cast<std::uint8_t>(a >> 16)};
}

// Reverses byte order: be = {0x01, 0x02, 0x03} gives Trigger {0x03, 0x02, 0x01}, address 0x010203.
Trigger trigger_from_big_endian(const std::uint8_t* be) { return Trigger{be[2], be[1], be[0]}; }

std::uint32_t trigger_address(const Trigger& t) {
    return static_cast<std::uint32_t>(t[0]) | (static_cast<std::uint32_t>(t[1]) << 8) |
           (static_cast<std::uint32_t>(t[2]) << 16);
}

}  // namespace tarn::awg::run
