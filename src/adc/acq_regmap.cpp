// ADCRegistry: the ADC board's 69-byte mode register packet (average, raw,
// demodulation, the old three-window demodulation layout) and the decoder of
// the board's readback reply.
//
// Every field goes through a Generator setter, whose range and kind checks are
// the only checks; the fields are written in a fixed order and what was
// written before a failing one stays until getPayload() or clear(). Times are
// clock cycles, written unchanged, except the old layout's window times, which
// are converted here with a fixed 4 ns cycle. Layout table: tarn/adc_packets.hpp.
#include <tarn/adc_packets.hpp>
#include <tarn/py/adc_bytes_py.hpp>
#include <tarn/py/adc_py.hpp>
#include <tarn/py/generator.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace rm = tarn::adc::regmap;

namespace {

// ADCRegistry adds only the mode fills to the Generator: each fill writes START before any other
// field, and demodulation may then overwrite START with TEST_MODE.
struct ADCRegistry : tarn::Generator {
    // The packet length always comes from rm::PKT_LEN, and the options go to the Generator
    // unchanged.
    explicit ADCRegistry(const pb::dict& options) : tarn::Generator(pb::int_(rm::PKT_LEN), options) {}

    // These helpers wrap an int offset into a Python int for the Generator setters. byte writes
    // one field, be2 writes two bytes big-endian and be4 writes four bytes big-endian.
    void byte(int key, pb::handle v) { setField(pb::int_(key), v); }
    void be2(int key, pb::handle v) { setDoubleBytes(pb::int_(key), v, pb::str("big")); }
    void be4(int key, pb::handle v) { setWord(pb::int_(key), v, pb::str("big")); }

    // average and raw mode share one layout
    void avg_layout(int mode, pb::handle start_delay, pb::handle trig_count, pb::handle width, pb::handle n) {
        // The mode code is the only difference between average and raw: AVERAGE_MODE or RAW_MODE
        // goes into START.
        setField(rm::START, mode);
        be2(rm::AVG_START_DELAY, start_delay);
        be2(rm::AVG_TOTAL_TRIG, trig_count);
        be2(rm::AVG_WIDTH, width);
        // n takes a single byte, and its range is checked only by setField.
        byte(rm::AVG_N, n);
    }

    void demodulation(pb::handle start_delay, pb::handle M, pb::handle wid_count, pb::handle feedback,
                      pb::handle feedback_id, pb::handle test_feedback, pb::handle test_cnt,
                      pb::handle readout_delay) {
        // START is set to the demodulator code first, so a call that fails later still leaves this
        // mode code written.
        setField(rm::START, rm::DEMODULATOR_MODE);
        be2(rm::AVG_START_DELAY, start_delay);
        // M takes four bytes here, while the old layout writes it in two.
        be4(rm::DMO_M, M);
        byte(rm::WIN_COUNTS, wid_count);
        byte(rm::READOUT_DELAY, readout_delay);
        byte(rm::FEEDBACK, feedback);
        byte(rm::FEEDBACK_ID, feedback_id);
        // test_cnt is compared to 0 with Python's != semantics, so any comparable object is
        // accepted. A result below 0 means the comparison raised. With the default test_cnt of 0,
        // the test fields are not written at all.
        int test = PyObject_RichCompareBool(test_cnt.ptr(), pb::int_(0).ptr(), Py_NE);
        if (test < 0) throw pb::error_already_set();
        if (test) {
            // Test mode replaces the demodulator code already in START, so a test-mode packet
            // carries TEST_MODE there.
            setField(rm::START, rm::TEST_MODE);
            be2(rm::TEST_FEEDDATA, test_feedback);
            be2(rm::TEST_CNT, test_cnt);
        }
    }

    void demodulation_old(pb::handle start_delay, pb::handle M, pb::handle dmo_settings, pb::handle feedback,
                          pb::handle feedback_id) {
        // The old layout shares START and the start delay field with the new one, but gives M only
        // two bytes.
        setField(rm::START, rm::DEMODULATOR_MODE);
        be2(rm::AVG_START_DELAY, start_delay);
        be2(rm::DMO_M, M);
        // Any iterable is taken. The iterator reference is stolen into iter, so it is released on
        // every exit, including a throw.
        PyObject* it = PyObject_GetIter(dmo_settings.ptr());
        if (!it) throw pb::error_already_set();
        pb::object iter = pb::reinterpret_steal<pb::object>(it);
        // i advances only after a window is written. The loop stops after OLD_WINDOWS windows, so
        // later items are never pulled from the iterator. With fewer windows, the remaining slots
        // keep whatever they held.
        for (int i = 0; i < rm::OLD_WINDOWS;) {
            PyObject* item = PyIter_Next(it);
            // A null from PyIter_Next means either the end of the iteration or an error, and only
            // PyErr_Occurred tells them apart.
            if (!item) {
                if (PyErr_Occurred()) throw pb::error_already_set();
                break;
            }
            pb::object window = pb::reinterpret_steal<pb::object>(item);
            // Each window must unpack to exactly two values, a delay and a length.
            pb::tuple pair = tpy::unpack(window, 2);
            // Both times are converted before either field is written, so a bad length leaves this
            // window's delay unwritten.
            const long long delay = tarn::adc::py::quarter_cycles(pair[0]);
            const long long length = tarn::adc::py::quarter_cycles(pair[1]);
            // Slot i sits at DMO_WINDOW_SETTING_LEN * i past each base. For example, the second
            // window (i = 1) starts one setting length after DMO_RDELAY_BASE.
            setWord(rm::DMO_RDELAY_BASE + i * rm::DMO_WINDOW_SETTING_LEN, delay, false);
            setDoubleBytes(rm::DMO_RLENGTH_BASE + i * rm::DMO_WINDOW_SETTING_LEN, length, false);
            ++i;  // the windows after the third are left alone
        }
        byte(rm::FEEDBACK, feedback);
        // The feedback id is three little-endian bytes, unlike the big-endian fields above.
        setThreeBytes(pb::int_(rm::FEEDBACK_ID), feedback_id, pb::str("little"));
    }
};

// The readback mapping: a new insertion-ordered dict of the eleven fields.
pb::dict parse_readback(pb::handle payload) {
    // parse_readback fills rb from the raw reply bytes, and a false return is raised as
    // IndexError.
    tarn::adc::py::ReplyBytes reply(payload);
    tarn::adc::Readback rb;
    if (!tarn::adc::parse_readback(reply.data(), reply.size(), rb))
        tpy::raise(PyExc_IndexError, "index out of range");
    pb::dict out;
    pb::list ip;
    // The UDP IP becomes a list with one int per byte and is inserted first, so it leads the dict.
    for (auto b : rb.udp_ip) ip.append(pb::int_(b));
    out["UDP_IP"] = ip;
    // The remaining keys follow the order of kReadbackFields, with each value taken from the same
    // index in rb.values.
    for (std::size_t f = 0; f < tarn::adc::kReadbackFields.size(); ++f)
        out[tarn::adc::kReadbackFields[f].name] = pb::int_(rb.values[f]);
    return out;
}

}  // namespace

PYBIND11_MODULE(acq_regmap, m) {
    m.doc() = "ADC mode register packet (ADCRegistry) and the readback reply decoder";
    // Every register offset and mode code is published as a module constant, so Python callers can
    // read single fields of a packet.
    tarn::packet_module(m, true, {
        {"START", rm::START}, {"TEST_MODE", rm::TEST_MODE}, {"AVERAGE_MODE", rm::AVERAGE_MODE},
        {"DEMODULATOR_MODE", rm::DEMODULATOR_MODE}, {"RAW_MODE", rm::RAW_MODE},
        {"AVG_START_DELAY", rm::AVG_START_DELAY}, {"AVG_N", rm::AVG_N}, {"AVG_TOTAL_TRIG", rm::AVG_TOTAL_TRIG},
        {"AVG_WIDTH", rm::AVG_WIDTH}, {"DMO_M", rm::DMO_M}, {"WIN_COUNTS", rm::WIN_COUNTS},
        {"READOUT_DELAY", rm::READOUT_DELAY}, {"FEEDBACK", rm::FEEDBACK}, {"FEEDBACK_ID", rm::FEEDBACK_ID},
        {"TEST_FEEDDATA", rm::TEST_FEEDDATA}, {"TEST_CNT", rm::TEST_CNT},
        {"DMO_RDELAY_BASE", rm::DMO_RDELAY_BASE}, {"DMO_RLENGTH_BASE", rm::DMO_RLENGTH_BASE},
        {"DMO_WINDOW_SETTING_LEN", rm::DMO_WINDOW_SETTING_LEN},
        {"DMO_RDELAY_1", rm::DMO_RDELAY_1}, {"DMO_RDELAY_2", rm::DMO_RDELAY_2}, {"DMO_RDELAY_3", rm::DMO_RDELAY_3},
        {"DMO_RLENGTH_1", rm::DMO_RLENGTH_1}, {"DMO_RLENGTH_2", rm::DMO_RLENGTH_2},
        {"DMO_RLENGTH_3", rm::DMO_RLENGTH_3},
        {"UDP_IP_READBACK", rm::UDP_IP_READBACK}, {"TRIGGER_CNT", rm::TRIGGER_CNT},
        {"READBACK_OFFSET", rm::READBACK_OFFSET}, {"BUILD", rm::BUILD}, {"SYNC_FAIL", rm::SYNC_FAIL},
        {"FAIL_TIME", rm::FAIL_TIME}, {"CNT_VALUE_OUT", rm::CNT_VALUE_OUT}, {"MEM_OUT_CNTA", rm::MEM_OUT_CNTA},
        {"MEM_OUT_CNTB", rm::MEM_OUT_CNTB}, {"MEM_OUT_CNTC", rm::MEM_OUT_CNTC},
        {"MEM_OUT_CNTD", rm::MEM_OUT_CNTD}, {"LED_SHIN_CNT", rm::LED_SHIN_CNT},
    });

    // parseReadBack ignores its first argument, the instance, so any ADCRegistry can decode a
    // reply without touching its packet.
    tarn::packet_class<ADCRegistry>(m, "ADCRegistry",
                                    "ADC mode register packet builder (69 bytes).\n\n"
                                    "ADCRegistry(**options): one mode operation fills the packet,\n"
                                    "getPayload() takes it. Times are clock cycles.")
        .def("parseReadBack", [](pb::handle, pb::handle payload) { return parse_readback(payload); },
             pb::arg("payload"),
             "Decode a readback reply (70 or 72 bytes) into a new dict of its eleven status values.")
        .def("average_mode",
             [](ADCRegistry& r, pb::handle start_delay_time, pb::handle trig_count, pb::handle width_time,
                pb::handle n) { r.avg_layout(rm::AVERAGE_MODE, start_delay_time, trig_count, width_time, n); },
             pb::arg("start_delay_time"), pb::arg("trig_count"), pb::arg("width_time"), pb::arg("n"),
             "Average mode: start delay and width in clock cycles, trigger count, accumulation count n.")
        .def("raw_mode",
             [](ADCRegistry& r, pb::handle start_delay_time, pb::handle trig_count, pb::handle width_time,
                pb::handle n) { r.avg_layout(rm::RAW_MODE, start_delay_time, trig_count, width_time, n); },
             pb::arg("start_delay_time"), pb::arg("trig_count"), pb::arg("width_time"), pb::arg("n"),
             "Raw mode: the average-mode layout with mode code 7.")
        .def("demodulation_mode",
             [](ADCRegistry& r, pb::handle start_delay_time, pb::handle M, pb::handle wid_count,
                pb::handle feedback, pb::handle feedback_id, pb::handle test_feedback, pb::handle test_cnt,
                pb::handle readout_delay) {
                 // The optional arguments default to Python int 0, so a call that gives only the
                 // first three arguments stays in demodulator mode with zero feedback.
                 r.demodulation(start_delay_time, M, wid_count, feedback, feedback_id, test_feedback, test_cnt,
                                readout_delay);
             },
             pb::arg("start_delay_time"), pb::arg("M"), pb::arg("wid_count"), pb::arg("feedback") = 0,
             pb::arg("feedback_id") = 0, pb::arg("test_feedback") = 0, pb::arg("test_cnt") = 0,
             pb::arg("readout_delay") = 0,
             "Demodulation: trigger count M (4 bytes), valid window count; test mode when test_cnt != 0.")
        .def("demodulation_mode_old",
             [](ADCRegistry& r, pb::handle start_delay_time, pb::handle M, pb::handle dmo_settings,
                pb::handle feedback, pb::handle feedback_id) {
                 // dmo_settings is passed on as given: any iterable of (delay, length) pairs in
                 // ns, of which at most three are consumed.
                 r.demodulation_old(start_delay_time, M, dmo_settings, feedback, feedback_id);
             },
             pb::arg("start_delay_time"), pb::arg("M"), pb::arg("dmo_settings"), pb::arg("feedback") = 0,
             pb::arg("feedback_id") = 0,
             "Old layout: up to three (delay, length) windows in ns, converted to 4 ns cycles.");
}
