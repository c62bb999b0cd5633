// Strobetime: the 58-byte command block of the pulse-width converter board
// (synchronisation test, idelay adjustment or download, trigger settings, two
// delays and the clock outputs of its 20 channels), and the decoder of its
// 113-byte reply.
//
//   offset width  field                      offset width  field
//      0     5    zero                         29     4    DELAY
//      5     1    SYNC_IDELAY                  33     1    SEL_TRIGGER_SOURCE_SMALL
//      6     4    CNT                          34     1    SEL_TRIGGER_CHANNEL_SMALL
//     10     1    IDELAY_WIDTH                 35     1    SEL_TRIGGER_SOURCE_BIG
//     11     2    IDELAY_DWN                   36     1    SEL_TRIGGER_CHANNEL_BIG
//     13     4    TRIGGER_PERIOD               37     2    CLKOUT1_4_DIV
//     17     4    TRIGGER_WIDTH                39     2    CLKOUT5_8_DIV
//     21     4    TRIGGER_NUMBER               41     2    CLKOUT9_12_DIV
//     25     1    TRIGGER_START_VID            43     2    CLKOUT13_16_DIV
//     26     1    SEL_TRIGGER_MODE             45     2    CLKOUT17_20_DIV
//     27     1    TRIGGER_LIMITED_VID          47     1    CLKOUT_DIV_EN
//     28     1    ODELAY                       48    10    zero
//
// Only the clock frequencies are checked: each becomes the divider of the
// fixed 2500 MHz PLL clock (1..1045). Every other value goes unconverted into
// its field, limited by the setter of the field's width. Header-only so that
// the board module uses the class from C++ (import src.awg.strobetime first).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <string>

#include "tarn/awgblocks.hpp"
#include "tarn/py/awgblock.hpp"
#include "tarn/py/generator.hpp"
#include "tarn/py/py.hpp"

namespace tarn {

class Strobetime : public Generator {
public:
    static constexpr long long kLen = 58;

    struct Field {
        const char* constant;  // module constant
        const char* arg;       // argument of strobetime()
        int offset;
        int width;
    };
    // The sixteen plain fields, in the order they are written (and of the
    // arguments after sync_idelay's position).
    static constexpr std::array<Field, 16> kPlain = {{
        {"SYNC_IDELAY", "sync_idelay", 5, 1},
        {"CNT", "cnt", 6, 4},
        {"IDELAY_WIDTH", "idelay_width", 10, 1},
        {"IDELAY_DWN", "idelay_download", 11, 2},
        {"TRIGGER_PERIOD", "trigger_period", 13, 4},
        {"TRIGGER_WIDTH", "trigger_width", 17, 4},
        {"TRIGGER_NUMBER", "trigger_number", 21, 4},
        {"TRIGGER_START_VID", "trigger_start_vid", 25, 1},
        {"SEL_TRIGGER_MODE", "sel_trigger_mode", 26, 1},
        {"TRIGGER_LIMITED_VID", "trigger_limited_vid", 27, 1},
        {"ODELAY", "odelay", 28, 1},
        {"DELAY", "delay", 29, 4},
        {"SEL_TRIGGER_SOURCE_SMALL", "sel_trigger_source_small", 33, 1},
        {"SEL_TRIGGER_CHANNEL_SMALL", "sel_trigger_channel_small", 34, 1},
        {"SEL_TRIGGER_SOURCE_BIG", "sel_trigger_source_big", 35, 1},
        {"SEL_TRIGGER_CHANNEL_BIG", "sel_trigger_channel_big", 36, 1},
    }};
    static constexpr std::array<Field, 5> kDividers = {{
        {"CLKOUT1_4_DIV", "freq_Hz", 37, 2},
        {"CLKOUT5_8_DIV", "freq_Hz", 39, 2},
        {"CLKOUT9_12_DIV", "freq_Hz", 41, 2},
        {"CLKOUT13_16_DIV", "freq_Hz", 43, 2},
        {"CLKOUT17_20_DIV", "freq_Hz", 45, 2},
    }};
    static constexpr Field kDivEnable = {"CLKOUT_DIV_EN", "clkout_div_en", 47, 1};

    static constexpr const char* kDividerMsg =
        "各输出通道的始终频率配置：\n"
        "当前PLL的VCO频率固定为2500MHz，故输出时钟可配置的频率范围为2500MHz/(1~1045)。";

    explicit Strobetime(const pybind11::dict& options) : Generator(pybind11::int_(kLen), options) {}

    // One clock frequency (a number in hertz) to its divider: 2.5e9 / freq
    // with Python's float division (ZeroDivisionError for 0, TypeError for a
    // non-number), then the core's divider rule and range.
    static long long check_clkout_divider(pybind11::handle freq) {
        pybind11::object q = awgpy::true_divide(pybind11::float_(awg::kPllHz), freq);
        pybind11::int_ d = awgpy::int_of(awg::clkout_divider(awgpy::double_of(q)));
        const double dv = PyLong_AsDouble(d.ptr());
        if (!awg::clkout_divider_ok(dv)) py::raise(PyExc_ValueError, kDividerMsg);
        return static_cast<long long>(dv);
    }

    // The block: `plain` holds the sixteen plain values in kPlain order.
    // Returns the 58 bytes and leaves a zero buffer.
    pybind11::bytes strobetime(const std::array<pybind11::object, 16>& plain, pybind11::handle freq_Hz,
                               pybind11::handle clkout_div_en) {
        for (std::size_t i = 0; i < kPlain.size(); ++i)
            awgpy::put(*this, kPlain[i].width, kPlain[i].offset, plain[i]);

        // Exactly five dividers, converted lazily like unpacking a map():
        // a sixth entry is converted before the count error.
        PyObject* it = PyObject_GetIter(freq_Hz.ptr());
        if (!it) throw pybind11::error_already_set();
        pybind11::object iter = pybind11::reinterpret_steal<pybind11::object>(it);
        std::array<long long, 5> div{};
        std::size_t got = 0;
        for (;;) {
            PyObject* entry = PyIter_Next(it);
            if (!entry) {
                if (PyErr_Occurred()) throw pybind11::error_already_set();
                break;
            }
            pybind11::object f = pybind11::reinterpret_steal<pybind11::object>(entry);
            long long d = check_clkout_divider(f);
            if (got == div.size()) py::raise(PyExc_ValueError, "too many values to unpack (expected 5)");
            div[got++] = d;
        }
        if (got < div.size())
            py::raise(PyExc_ValueError,
                      "not enough values to unpack (expected 5, got " + std::to_string(got) + ")");

        for (std::size_t i = 0; i < kDividers.size(); ++i) setDoubleBytes(kDividers[i].offset, div[i]);
        awgpy::put(*this, kDivEnable.width, kDivEnable.offset, clkout_div_en);
        return getPayload();
    }

    // The reply as a table of 46 rows (PrettyTable), or, for a reply that is
    // not 113 bytes long, the warning text, logged on the block's logger.
    pybind11::object phasePulse(pybind11::handle payload) {
        const Py_ssize_t n = awgpy::length(payload);
        if (n != static_cast<Py_ssize_t>(awg::kPulseReplyLen)) {
            std::string text = "readback返回包数据帧长度异常：" + std::to_string(n) + ",应为113";
            py::log(logger, "warning", text);
            return pybind11::str(text);
        }
        PyObject* raw = PyBytes_FromObject(payload.ptr());
        if (!raw) throw pybind11::error_already_set();
        pybind11::bytes data = pybind11::reinterpret_steal<pybind11::bytes>(raw);
        if (PyBytes_GET_SIZE(raw) != n) py::raise(PyExc_ValueError, "reply is not a byte sequence");
        auto rows = awg::decode_pulse_reply(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw)),
                                            static_cast<std::size_t>(n));

        pybind11::object table_type = pybind11::module_::import("src.awg.strobetime").attr("PrettyTable");
        pybind11::list headers;
        for (const char* h : {"字节", "字段", "字段值"}) headers.append(pybind11::str(h));
        pybind11::object table = table_type(headers);
        pybind11::object add_row = table.attr("add_row");
        for (const auto& r : rows) {
            pybind11::list row;
            row.append(pybind11::str(r.where));
            row.append(pybind11::str(r.name));
            row.append(pybind11::int_(r.value));
            add_row(row);
        }
        return table;
    }
};

}  // namespace tarn
