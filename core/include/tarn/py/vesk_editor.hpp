// What the two DC bias command editors (src.vesk.veskscript and
// src.vesk.veskscript_first) share on the Python side: level codes, the
// channel check, argument checks that run before a setter's first step, the
// reading of the pending sequences out of the editor's records, the time table
// as a Python dict, and the lazy memory packet iterator.
//
// The editors keep their records (modes, outputs, biases, dynamic_biases,
// dynamic_time_lens) as plain Python lists in the instance dict; the time
// table, the compilation and the packet cutting are the core's (tarn/vesk.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarn/py/actionlist_py.hpp"
#include "tarn/py/generator.hpp"
#include "tarn/py/py.hpp"
#include "tarn/vesk.hpp"

namespace tarn::vesk_py {

namespace pb = pybind11;
namespace tpy = tarn::py;

inline constexpr const char* kSkipText = "]: 通道值参数值[";

// ------------------------------------------------------------- the editors

inline constexpr long long kEditorChannels = 8;

// A list of the channels' start value.
inline pb::list filled(pb::handle value) {
    pb::list l;
    for (long long i = 0; i < kEditorChannels; ++i) l.append(value);
    return l;
}

// Every editor's per-channel records back to their start.
template <class Editor>
void reset_records(Editor& e) {
    e.modes = filled(pb::int_(0));
    e.outputs = filled(pb::bool_(true));
    e.biases = filled(pb::int_(0));
    e.dynamic_biases = filled(pb::none());
    e.dynamic_time_lens = filled(pb::none());
}

// The editor's logger: the `logger` option, else the "veskscript" logger of
// the editor module's `getLogger`; set to the `log_level` option ("INFO").
inline pb::object editor_logger(const pb::dict& options, const char* module) {
    PyObject* given = PyDict_GetItemString(options.ptr(), "logger");  // borrowed
    pb::object lg = given ? pb::reinterpret_borrow<pb::object>(given) : pb::none();
    if (lg.is_none()) {
        pb::object factory = pb::module_::import(module).attr("getLogger");
        lg = tpy::unpack(factory(pb::arg("name") = "veskscript"), 2)[1];
    }
    pb::object level = options.contains("log_level") ? pb::object(options["log_level"]) : pb::str("INFO");
    lg.attr("setLevel")(level);
    return lg;
}

// The zero-based record index of a checked channel.
inline pb::int_ record_index(const pb::int_& ch) { return pb::int_(ch.cast<long long>() - 1); }

// ------------------------------------------------------------- level codes

// biasEncode: round-half-even((0xFFFFF / 10.0) * bias - 0.000001), an exact
// Python int however large; NaN and infinity raise as Python's round() does.
inline pb::object bias_encode(pb::handle bias) {
    constexpr double k = static_cast<double>(0xFFFFF) / 10.0;
    double x;
    if (PyFloat_CheckExact(bias.ptr())) {
        x = k * PyFloat_AS_DOUBLE(bias.ptr());
    } else {
        // float * bias as Python computes it (an int beyond float: OverflowError)
        PyObject* p = PyNumber_Multiply(pb::float_(k).ptr(), bias.ptr());
        if (!p) throw pb::error_already_set();
        pb::object prod = pb::reinterpret_steal<pb::object>(p);
        if (!PyFloat_Check(prod.ptr())) {
            // some other number type: its own subtraction and round()
            PyObject* d = PyNumber_Subtract(prod.ptr(), pb::float_(0.000001).ptr());
            if (!d) throw pb::error_already_set();
            return pb::module_::import("builtins").attr("round")(pb::reinterpret_steal<pb::object>(d));
        }
        x = PyFloat_AS_DOUBLE(prod.ptr());
    }
    const double code = std::nearbyint(x - 0.000001);
    if (std::isnan(code)) tpy::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(code)) tpy::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    PyObject* r = PyLong_FromDouble(code);
    if (!r) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(r);
}

// A level the editors accept: finite, within -5..+5 V (the 20-bit level field
// would wrap anything beyond to the opposite polarity). Returns its code.
inline long long checked_level(pb::handle bias) {
    const double v = PyFloat_AsDouble(bias.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    if (!(std::isfinite(v) && v >= -5.0 && v <= 5.0))
        tpy::raise(PyExc_ValueError, "level " + tpy::str(bias) + " V is outside -5..+5 V");
    return static_cast<long long>(tarn::vesk::level_code(v));
}

// ------------------------------------------------------------ channel check

// 1 <= ch <= channels_count, compared as Python compares the values given.
inline bool channel_in_range(pb::handle self, pb::handle ch) {
    pb::object count = self.attr("channels_count");
    int lo = PyObject_RichCompareBool(pb::int_(1).ptr(), ch.ptr(), Py_LE);
    if (lo < 0) throw pb::error_already_set();
    if (!lo) return false;
    int hi = PyObject_RichCompareBool(ch.ptr(), count.ptr(), Py_LE);
    if (hi < 0) throw pb::error_already_set();
    return hi != 0;
}

inline void log_skip(pb::handle self, std::string_view op, pb::handle ch) {
    tpy::log(self.attr("logger"), "info",
             "[" + std::string(op) + kSkipText + tpy::str(ch) + "]超出范围[1," +
                 tpy::str(self.attr("channels_count")) + "]，跳过过本次设置");
}

// The channel check in front of a setter: false (after the info line) when the
// channel is out of range. A channel in range must be an integer (int or a
// NumPy integer, not bool); it comes back as a plain int.
inline std::optional<pb::int_> check_channel(pb::handle self, std::string_view op, pb::handle ch) {
    if (!channel_in_range(self, ch)) {
        log_skip(self, op, ch);
        return std::nullopt;
    }
    auto idx = PyBool_Check(ch.ptr()) ? std::nullopt : tpy::as_index(ch);
    if (!idx)
        tpy::raise(PyExc_TypeError, std::string("channel must be an integer, not ") + Py_TYPE(ch.ptr())->tp_name);
    return *idx;
}

// ------------------------------------------------------- argument checks

// The registry builder's own test of a value for a field of `width` bytes
// (kinds and texts included), run on a scratch builder so nothing changes.
inline void check_field(int width, pb::handle value) {
    pb::dict quiet;
    quiet["logger"] = pb::none();
    tarn::Generator scratch(pb::int_(8), quiet);
    pb::str little("little");
    switch (width) {
        case 1: scratch.setField(pb::int_(0), value); break;
        case 2: scratch.setDoubleBytes(pb::int_(0), value, little); break;
        default: scratch.setThreeBytes(pb::int_(0), value, little); break;
    }
}

// The level codes of a sequence of levels in volts, each checked.
inline pb::list checked_levels(pb::handle biases) {
    pb::list codes;
    for (pb::handle b : biases) codes.append(pb::int_(checked_level(b)));
    return codes;
}

// Time lengths must be finite numbers; returns how many there are.
inline std::size_t checked_lengths(pb::handle lens) {
    std::size_t n = 0;
    for (pb::handle l : lens) {
        const double v = PyFloat_AsDouble(l.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
        if (!std::isfinite(v)) tpy::raise(PyExc_ValueError, "time length " + tpy::str(l) + " ns is not finite");
        ++n;
    }
    return n;
}

// A dynamic sequence needs a level for every time length.
inline void check_pairing(std::size_t levels, std::size_t lens) {
    if (levels < lens)
        tpy::raise(PyExc_ValueError, std::to_string(levels) + " levels for " + std::to_string(lens) +
                                         " time lengths: every time length needs a level");
}

// A re-iterable form of the caller's time lengths: the object itself when it
// is a sequence, else a list of its items (a one-shot iterator would be spent
// by the checks).
inline pb::object reiterable(pb::handle lens) {
    if (PySequence_Check(lens.ptr())) return pb::reinterpret_borrow<pb::object>(lens);
    PyObject* l = PySequence_List(lens.ptr());
    if (!l) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(l);
}

// --------------------------------------------------------- time table

// The pending sequences held in the editor's records, channels ascending.
inline std::vector<tarn::vesk::Sequence> pending(pb::handle self) {
    pb::object lens_rec = self.attr("dynamic_time_lens");
    pb::object levels_rec = self.attr("dynamic_biases");
    const long long count = self.attr("channels_count").cast<long long>();
    std::vector<tarn::vesk::Sequence> out;
    for (long long i = 0; i < count; ++i) {
        pb::object lens = lens_rec[pb::int_(i)];
        if (lens.is_none()) continue;
        tarn::vesk::Sequence s;
        s.channel = static_cast<int>(i + 1);
        for (pb::handle l : lens) {
            double v;
            if (PyFloat_CheckExact(l.ptr())) {
                v = PyFloat_AS_DOUBLE(l.ptr());
            } else {
                v = PyFloat_AsDouble(l.ptr());
                if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
            }
            if (!std::isfinite(v)) tpy::raise(PyExc_ValueError, "time length " + tpy::str(l) + " ns is not finite");
            s.lens.push_back(v);
            s.len_is_int.push_back(PyLong_Check(l.ptr()) ? 1 : 0);
        }
        pb::object levels = levels_rec[pb::int_(i)];
        const std::size_t want = s.lens.size();
        if (!levels.is_none()) {
            for (pb::handle c : levels) {
                if (s.levels.size() >= want) break;
                long long code;
                if (PyLong_CheckExact(c.ptr())) {
                    int overflow = 0;
                    code = PyLong_AsLongLongAndOverflow(c.ptr(), &overflow);
                    if (overflow) tpy::raise(PyExc_OverflowError, "level code out of range: " + tpy::str(c));
                } else {
                    auto idx = tpy::as_index(c);
                    if (!idx)
                        tpy::raise(PyExc_TypeError, std::string("unsupported operand type(s) for &: '") +
                                                        Py_TYPE(c.ptr())->tp_name + "' and 'int'");
                    auto v = tpy::to_i64(*idx);
                    if (!v) tpy::raise(PyExc_OverflowError, "level code out of range: " + tpy::str(c));
                    code = *v;
                }
                s.levels.push_back(code);
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

inline tarn::vesk::TimeTable time_slots(pb::handle self) {
    auto seqs = pending(self);
    try {
        return tarn::vesk::make_time_table(seqs);
    } catch (const std::out_of_range&) {
        tpy::raise(PyExc_IndexError, "list index out of range");
    }
}

// The time table as a dict: time -> {channel: code}, keys in the order they
// were first placed, ints while every length before them was an int.
inline pb::dict time_table_dict(const tarn::vesk::TimeTable& tt) {
    const auto& slots = tt.slots;
    std::vector<const tarn::vesk::TimeSlot*> by_first;
    by_first.reserve(slots.size());
    for (const auto& s : slots) by_first.push_back(&s);
    std::stable_sort(by_first.begin(), by_first.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    pb::dict out;
    for (const auto* s : by_first) {
        pb::object key;
        if (s->time_is_int) {
            PyObject* k = PyLong_FromDouble(s->time);
            if (!k) throw pb::error_already_set();
            key = pb::reinterpret_steal<pb::object>(k);
        } else {
            key = pb::float_(s->time);
        }
        pb::dict entry;
        for (std::size_t k = s->begin; k < s->begin + s->count; ++k)
            entry[pb::int_(tt.levels[k].first)] = pb::int_(tt.levels[k].second);
        out[key] = entry;
    }
    return out;
}

// compile(): the operation table from the pending sequences. True when a
// table came out.
inline bool compile_into(pb::handle self) {
    auto& table = self.attr("opt_table").cast<tarn::OperationTable&>();
    table.reset();
    auto slots = time_slots(self);
    try {
        return tarn::vesk::compile(slots, table.table);
    } catch (const std::overflow_error& e) {
        table.reset();
        tpy::raise(PyExc_OverflowError, e.what());
    }
}

// --------------------------------------------------------- memory packets

// Lazy memory packets: the table bytes and the address byte are read at the
// first next().
struct MemoryIter {
    MemoryIter(pb::object editor_, bool single_channel)
        : editor(std::move(editor_)), use_single_channel(single_channel) {}

    pb::object editor;
    bool use_single_channel = true;  // false: address byte 0 (first generation)
    bool started = false;
    tarn::Bytes table;
    std::uint8_t address = 0;
    std::size_t next = 0, count = 0;

    // The next packet, or a null object when there is none left.
    pb::object next_packet() {
        if (!started) {
            started = true;
            table = editor.attr("opt_table").cast<tarn::OperationTable&>().table.bytes;
            if (use_single_channel) {
                pb::object ch = editor.attr("single_channel");
                auto idx = tpy::as_index(ch);
                if (!idx) tpy::raise(PyExc_TypeError, "'" + std::string(Py_TYPE(ch.ptr())->tp_name) +
                                                         "' object cannot be interpreted as an integer");
                auto v = tpy::to_i64(*idx);
                if (!v || *v < 0 || *v > 255) tpy::raise(PyExc_ValueError, "bytes must be in range(0, 256)");
                address = static_cast<std::uint8_t>(*v);
            }
            count = tarn::vesk::memory_packet_count(table.size());
            editor = pb::object();  // nothing more is read from it
        }
        if (next >= count) return pb::object();
        // written straight into the new bytes object: no second copy
        PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(tarn::vesk::kMemoryPacket));
        if (!out) throw pb::error_already_set();
        tarn::vesk::memory_packet(table, address, next, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out)));
        ++next;
        return pb::reinterpret_steal<pb::object>(out);
    }

    pb::object step() {
        pb::object packet = next_packet();
        if (!packet) throw pb::stop_iteration();
        return packet;
    }
};

// next(it) without pybind11's dispatcher: a board sends one packet per
// step, and the end of the packets is no C++ exception (a null result with
// no error set is how an iterator ends).
inline PyObject* memory_iter_next(PyObject* self) {
    return tpy::c_method([&] { return pb::cast<MemoryIter&>(pb::handle(self)).next_packet().release().ptr(); });
}

inline void bind_memory_iter(pb::module_& m) {
    pb::class_<MemoryIter> cls(m, "MemoryContentIter", pb::module_local(),
                               "Lazy memory packets (769 bytes: address byte, 768 table bytes).");
    cls.def("__iter__", [](pb::object self) { return self; })
        .def("__next__", [](MemoryIter& it) { return it.step(); });
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_iternext = &memory_iter_next;
}

}  // namespace tarn::vesk_py
