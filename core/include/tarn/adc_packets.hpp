// ADC command packets: byte layouts, time-to-cycle conversions and the
// readback reply decoder. Plain C++; the packet classes of src/adc/ fill their
// Generator buffers at these offsets with these conversions.
//
// Every multi-byte field of an ADC command packet is big-endian, except the
// three-byte feedback identifier of the old three-window register layout
// (little-endian). The readback reply is little-endian throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarn::adc {

// ---------------------------------------------------------------------------
// Mode register (acq_regmap), 69 bytes.
//
//  average / raw          demodulation              old three-window layout
//  0     mode 3 / 7       0     mode 5 (1: test)    0      mode 5
//  1-2   start delay      1-2   start delay         1-2    start delay
//  3     n                8-11  M                   8-9    M
//  4-5   trigger count    12    valid windows       10-13  window 0 delay (4 ns cycles)
//  6-7   width            13    readout delay       14-15  window 0 length
//                         28    feedback            16-21  window 1, 22-27 window 2
//                         29    feedback id         28     feedback
//                         30-31 test feedback       29-31  feedback id (little-endian)
//                         32-33 test count
namespace regmap {
constexpr int PKT_LEN = 69;
constexpr int START = 0;
constexpr int TEST_MODE = 1;
constexpr int AVERAGE_MODE = 3;
constexpr int DEMODULATOR_MODE = 5;
constexpr int RAW_MODE = 7;
constexpr int AVG_START_DELAY = 1;
constexpr int AVG_N = 3;
constexpr int AVG_TOTAL_TRIG = 4;
constexpr int AVG_WIDTH = 6;
constexpr int DMO_M = 8;
constexpr int WIN_COUNTS = 12;
constexpr int READOUT_DELAY = 13;
constexpr int FEEDBACK = 28;
constexpr int FEEDBACK_ID = 29;
constexpr int TEST_FEEDDATA = 30;
constexpr int TEST_CNT = 32;
// old layout: window slot i at DMO_RDELAY_BASE / DMO_RLENGTH_BASE + i * DMO_WINDOW_SETTING_LEN
constexpr int DMO_RDELAY_BASE = 10;
constexpr int DMO_RLENGTH_BASE = 14;
constexpr int DMO_WINDOW_SETTING_LEN = 6;
constexpr int OLD_WINDOWS = 3;
constexpr int DMO_RDELAY_1 = 10, DMO_RDELAY_2 = 16, DMO_RDELAY_3 = 22;
constexpr int DMO_RLENGTH_1 = 14, DMO_RLENGTH_2 = 20, DMO_RLENGTH_3 = 26;
// the old layout's windows are counted in a fixed 4 ns cycle
constexpr int OLD_CYCLE_NS = 4;

// Readback reply offsets: two absolute, the rest relative to READBACK_OFFSET.
constexpr int UDP_IP_READBACK = 34;
constexpr int TRIGGER_CNT = 48;
constexpr int READBACK_OFFSET = 51;
constexpr int BUILD = 0;
constexpr int SYNC_FAIL = 1;
constexpr int FAIL_TIME = 2;
constexpr int CNT_VALUE_OUT = 4;
constexpr int MEM_OUT_CNTA = 7;
constexpr int MEM_OUT_CNTB = 9;
constexpr int MEM_OUT_CNTC = 11;
constexpr int MEM_OUT_CNTD = 13;
constexpr int LED_SHIN_CNT = 15;
}  // namespace regmap

// ---------------------------------------------------------------------------
// Window parameter packet (acq_settings), 800 bytes: 100 slots of 8 bytes,
// slot i = delay cycles (4 bytes) at 8i, length cycles (2 bytes) at 8i + 4,
// two zero bytes.
namespace settings {
constexpr int PKT_LEN = 800;
constexpr int DMO_WINDOW_SETTING_LEN = 8;
constexpr int DMO_RDELAY_BASE = 0;
constexpr int DMO_RLENGTH_BASE = 4;
constexpr int MAX_WINDOWS = 100;
}  // namespace settings

// ---------------------------------------------------------------------------
// Mix table packet (acq_demodcoef), 1026 bytes: packet number (2 bytes) at 0,
// up to 1024 coefficient bytes from 2.
namespace demodcoef {
constexpr int MIX_TABLE_LEN = 1026;
constexpr int PKT_NUM = 0;
constexpr int CONTENT = 2;
constexpr int CONTENT_MAX = MIX_TABLE_LEN - CONTENT;  // 1024
constexpr int PIECES = 24;                            // packets per frequency point

// The packet number: channel in bits 15..13, frequency point in 9..5, piece
// in 4..0 (channel 7, point 3, piece 23 -> 0xE077).
constexpr std::uint16_t packet_number(unsigned channel, unsigned point, unsigned piece) {
    return static_cast<std::uint16_t>(((channel & 7u) << 13) | ((point & 31u) << 5) | (piece & 31u));
}
}  // namespace demodcoef

// ---------------------------------------------------------------------------
// State discrimination packet (acq_verdict), 320 bytes: 20 entries of 16.
namespace verdict {
constexpr int FEEDBACK = 320;
constexpr int CENTER_I = 0;   // 4 bytes
constexpr int CENTER_Q = 4;   // 4 bytes
constexpr int COS = 8;        // 2 bytes
constexpr int SIN = 10;       // 2 bytes
constexpr int DIS_VALUE = 12; // 4 bytes
constexpr int ENTRY_LEN = 16;
constexpr int ENTRIES = 20;
}  // namespace verdict

// ---------------------------------------------------------------------------
// Requests (acq_echo), 56 bytes: byte 0 reset flag, byte 1 request selector.
namespace echo {
constexpr int READBACK_SEND = 56;
constexpr int READBACK_RECV = 70;
constexpr int READBACK_RECV_UDP = 72;
constexpr int READ = 1;
constexpr int READBACK = 0;
constexpr int READDATA = 1;
constexpr int RESET = 0;
}  // namespace echo

// ---------------------------------------------------------------------------
// Times to cycles, with the results Python's arithmetic gives.

// A time or a period: an integer that fits 64 bits, or a real number.
struct Number {
    bool integer = true;
    long long i = 0;
    double d = 0.0;
    static Number of_int(long long v) { return {true, v, 0.0}; }
    static Number of_real(double v) { return {false, 0, v}; }
    double as_double() const { return integer ? static_cast<double>(i) : d; }
};

enum class CycleStatus {
    ok,
    nan,           // int(nan): ValueError
    infinite,      // int(inf): OverflowError
    zero_division, // period 0
    huge,          // a whole number beyond 64 bits (always outside every field)
};

struct Cycles {
    CycleStatus status = CycleStatus::ok;
    long long value = 0;  // ok: the count; huge: +1 or -1 (its sign)
};

// math.ceil(t / period), the division a real one (as Python's `/`).
Cycles ceil_cycles(Number t, Number period);
// math.ceil(q) of a quotient already taken.
Cycles ceil_real(double q);
// The old layout's 4 ns conversion: int(t/4) when t % 4 == 0, else int(t/4 + 1)
// (the ceiling for t >= 0; 8.5 -> 3; -5 -> 0).
Cycles quarter_cycles(Number t);

// ---------------------------------------------------------------------------
// Readback reply decoding.

// The numeric fields of the reply in the order of the readback mapping
// (after "UDP_IP", which comes first): name, absolute offset, width.
struct ReadbackField {
    const char* name;
    int offset;
    int width;
};
inline constexpr std::array<ReadbackField, 10> kReadbackFields{{
    {"TRIGGER_CNT", regmap::TRIGGER_CNT, 2},
    {"BUILD", regmap::READBACK_OFFSET + regmap::BUILD, 1},
    {"SYNC_FAIL", regmap::READBACK_OFFSET + regmap::SYNC_FAIL, 1},
    {"FAIL_TIME", regmap::READBACK_OFFSET + regmap::FAIL_TIME, 2},
    {"CNT_VALUE_OUT", regmap::READBACK_OFFSET + regmap::CNT_VALUE_OUT, 2},
    {"MEM_OUT_CNTA", regmap::READBACK_OFFSET + regmap::MEM_OUT_CNTA, 2},
    {"MEM_OUT_CNTB", regmap::READBACK_OFFSET + regmap::MEM_OUT_CNTB, 2},
    {"MEM_OUT_CNTC", regmap::READBACK_OFFSET + regmap::MEM_OUT_CNTC, 2},
    {"MEM_OUT_CNTD", regmap::READBACK_OFFSET + regmap::MEM_OUT_CNTD, 2},
    {"LED_SHIN_CNT", regmap::READBACK_OFFSET + regmap::LED_SHIN_CNT, 4},
}};

// The single bytes BUILD and SYNC_FAIL are read by position: a reply needs at
// least this many bytes.
constexpr std::size_t kReadbackMinLen = regmap::READBACK_OFFSET + regmap::SYNC_FAIL + 1;  // 53

struct Readback {
    std::array<std::uint8_t, 4> udp_ip{};  // reply bytes 37, 36, 35, 34
    std::array<std::uint32_t, kReadbackFields.size()> values{};
};

// Decode a reply of `n` bytes. Returns false (nothing decoded) when it is
// shorter than kReadbackMinLen. Fields past the end take the little-endian
// value of the bytes that exist (0 when none); bytes from 70 on are ignored.
bool parse_readback(const std::uint8_t* data, std::size_t n, Readback& out);

// The one-key decoding of the request module: byte 0, or 0 for an empty reply.
inline unsigned parse_build(const std::uint8_t* data, std::size_t n) { return n ? data[0] : 0u; }

// ---------------------------------------------------------------------------
// The ADC board (acqboard): channel prefix and result frame counts.
namespace board {
constexpr int CHANNEL = 8;            // channel << CHANNEL, 2 bytes big-endian: [channel, 0]
constexpr int CHANNEL_MIXTABLE = 13;  // channel shift in the mix table packet number
constexpr int PKTNUM_LENGTH = 2;
constexpr int FREQ_WIDTH = 2;         // bytes per sample
constexpr int AVG_MODE_PKT_LENGTH = 1024;
constexpr int RAW_MODE_PKT_LENGTH = 1280;
constexpr int ADC_N_CHANNELS = 8;
constexpr int CHANNEL_NUMBER = 6;     // channels the driver keeps results for
constexpr int V5_MAX_CHANNEL = 7;
}  // namespace board

// Average frames: ceil(width * rate * 2 / 1024), left to right in doubles.
Cycles avg_frame_count(double width_ns, double rate_gsps);
// Raw frames: ceil(8 * width * rate * 2 / 1280), left to right in doubles.
Cycles raw_frame_count(double width_ns, double rate_gsps);

}  // namespace tarn::adc
