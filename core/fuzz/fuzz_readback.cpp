// Fuzz target: board replies through the core's readback decoders: the ADC
// readback (adc::parse_readback, adc::parse_build), the DC bias readback
// (vesk::decode_readback) and the AWG pulse-width reply
// (awg::decode_pulse_reply).
//
// Byte 0 picks the decoder; then the input of its Python target (a kind
// byte, then the reply). The reply is a buffer of exactly its length. A reply
// the decoder refuses (too short; for the pulse-width table any length but
// 113, std::invalid_argument) is fine; a decoded one must hold the fields
// read plainly from the reply's bytes.
// seeds: adc_readback:00 vesk_readback:01 pulse_reply:02
#include "fuzz.hpp"

#include <tarn/adc_packets.hpp>
#include <tarn/awgblocks.hpp>
#include <tarn/bytes.hpp>
#include <tarn/vesk.hpp>

#include <stdexcept>
#include <string>

namespace adc = tarn::adc;
using tarn::fuzz::Bytes;

namespace {

// reply[a:a + w] little-endian, cut by the end of the reply
std::uint64_t le_cut(const Bytes& r, std::size_t a, std::size_t w) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < w && a + i < r.size(); ++i) v |= std::uint64_t(r[a + i]) << (8 * i);
    return v;
}

void adc_readback(const Bytes& r) {
    adc::Readback rb;
    const bool ok = adc::parse_readback(r.data(), r.size(), rb);
    FUZZ_CHECK(ok == (r.size() >= adc::kReadbackMinLen));
    FUZZ_CHECK(adc::parse_build(r.data(), r.size()) == (r.empty() ? 0u : r[0]));
    if (!ok) return;
    for (std::size_t k = 0; k < 4; ++k) FUZZ_CHECK(rb.udp_ip[k] == r[37 - k]);
    for (std::size_t f = 0; f < adc::kReadbackFields.size(); ++f) {
        const auto& field = adc::kReadbackFields[f];
        FUZZ_CHECK(rb.values[f] == le_cut(r, static_cast<std::size_t>(field.offset),
                                          static_cast<std::size_t>(field.width)));
    }
}

void vesk_readback(const Bytes& r) {
    const auto rb = tarn::vesk::decode_readback(r.data(), r.size());
    FUZZ_CHECK(rb.has_value() == (r.size() >= 5));
    if (!rb) return;
    FUZZ_CHECK(rb->version == r[0]);
    FUZZ_CHECK(rb->count == le_cut(r, 1, 4));
    FUZZ_CHECK(std::equal(rb->count_bytes, rb->count_bytes + 4, r.begin() + 1));
}

void pulse_reply(const Bytes& r) {
    std::vector<tarn::awg::PulseRow> rows;
    try {
        rows = tarn::awg::decode_pulse_reply(r.data(), r.size());
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(r.size() != tarn::awg::kPulseReplyLen);
        return;
    }
    FUZZ_CHECK(r.size() == tarn::awg::kPulseReplyLen);
    FUZZ_CHECK(rows.size() == tarn::awg::kPulseRows);
    auto one = [](std::size_t a) { return "D(" + std::to_string(a) + ")"; };
    auto span = [](std::size_t a) { return "D(" + std::to_string(a) + "-" + std::to_string(a + 4) + ")"; };
    std::size_t i = 0;
    auto row = [&](const std::string& where, const std::string& name, std::uint64_t value) {
        FUZZ_CHECK(rows[i].where == where && rows[i].name == name && rows[i].value == value);
        ++i;
    };
    for (std::size_t k = 0; k < 20; ++k) row(one(k), "ODELAY" + std::to_string(k + 1), r[k]);
    for (std::size_t j = 0; j < 6; ++j) row(span(20 + 4 * j), "DELAY" + std::to_string(j + 1), le_cut(r, 20 + 4 * j, 4));
    for (std::size_t k = 0; k < 14; ++k) row(span(57 + 4 * k), "DELAY" + std::to_string(k + 7), le_cut(r, 57 + 4 * k, 4));
    row("D(44-45)", "START_UP", r[44]);
    row("D(46-47)", "START_END", r[46]);
    row("D(51)", "BUILD", r[51]);
    row("D(52)", "SYNC_FAIL", r[52]);
    row("D(53-54)", "FAIL_TIME", r[53]);
    row("D(55-56)", "CNT_VALUE_OUT", r[55]);
}

std::vector<Bytes> seeds() {
    Bytes pattern;
    for (unsigned i = 0; i < 113; ++i) pattern.push_back(static_cast<std::uint8_t>(13 * i + 1));
    auto cut = [&](std::size_t n) { return Bytes(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(n)); };
    using tarn::fuzz::concat;
    return {concat(Bytes{0, 0}, cut(72)), concat(Bytes{0, 0}, cut(70)), concat(Bytes{0, 0}, cut(60)),
            concat(Bytes{0, 0}, cut(53)), concat(Bytes{1, 0}, cut(70)), concat(Bytes{1, 0}, cut(5)),
            concat(Bytes{2, 0}, cut(113)), concat(Bytes{2, 0}, cut(112))};
}

}  // namespace

TARN_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    if (n < 2) return 0;
    Bytes reply(data + 2, data + n);  // data[1]: the Python target's kind byte
    reply.shrink_to_fit();
    switch (data[0] % 3) {
        case 0: adc_readback(reply); break;
        case 1: vesk_readback(reply); break;
        case 2: pulse_reply(reply); break;
    }
    return 0;
}
