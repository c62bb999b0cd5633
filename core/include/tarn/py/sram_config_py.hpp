// Python side of the SRAM configuration reader (tarn/sram_config.hpp), the
// one road by which Sram.parseSram and the AWG board's SRAMreader read a
// configuration: JSON through Python's json module, members and checks in the
// core's order, the data file read once and digested by the core.
#pragma once

#include <tarn/py/py.hpp>
#include <tarn/sram.hpp>
#include <tarn/sram_config.hpp>

#include <string_view>

namespace tarn::sram::pyx {

namespace pb = pybind11;
namespace cfg = tarn::sram::config;

// ValueError("sram配置文件损坏", why).
[[noreturn]] inline void damaged(pb::handle why) {
    py::raise_args(PyExc_ValueError, py::text(cfg::kDamaged), pb::reinterpret_borrow<pb::object>(why));
}

// Member `key` of the configuration; damaged with the KeyError naming it.
inline pb::object member(const pb::dict& members, std::string_view key) {
    pb::str name = py::text(key);
    PyObject* v = PyDict_GetItemWithError(members.ptr(), name.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw pb::error_already_set();
        damaged(pb::handle(PyExc_KeyError)(name));
    }
    return pb::reinterpret_borrow<pb::object>(v);
}

// A configuration whose data file matched its digest.
struct Config {
    pb::dict members;
    pb::object datapath;  // the configuration's folder joined with "datafile"
    pb::bytes data;       // the data file's bytes, the ones digested
};

inline Config read_config(pb::handle path) {
    pb::module_ op = pb::module_::import("os.path");
    pb::object folder = op.attr("dirname")(path);
    pb::object text = py::read_file(path, "r", "utf-8");
    pb::object parsed = pb::module_::import("json").attr("loads")(text);
    if (!PyDict_Check(parsed.ptr())) damaged(py::text(cfg::kNotAnObject));
    Config c;
    c.members = pb::reinterpret_borrow<pb::dict>(parsed);

    pb::object datafile = member(c.members, cfg::kDataFile);
    bool bare = false;
    if (PyUnicode_Check(datafile.ptr())) {
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(datafile.ptr(), &n);
        if (utf8) bare = is_bare_file_name(std::string_view(utf8, static_cast<std::size_t>(n)));
        else PyErr_Clear();  // lone surrogates: not a name this system writes
    }
    if (!bare) damaged(pb::handle(PyExc_ValueError)(py::text(cfg::not_bare_message(py::str(pb::repr(datafile))))));
    c.datapath = op.attr("join")(folder, datafile);

    pb::object stored = member(c.members, cfg::kMd5);
    c.data = pb::bytes(py::read_file(c.datapath));
    std::string_view want;
    bool text_digest = false;
    if (PyUnicode_Check(stored.ptr())) {
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(stored.ptr(), &n);
        if (utf8) {
            want = std::string_view(utf8, static_cast<std::size_t>(n));
            text_digest = true;
        } else {
            PyErr_Clear();
        }
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(c.data.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(c.data.ptr()));
    bool matches = false;
    if (text_digest) {
        tarn::py::gil_released nogil;
        matches = cfg::digest_matches(want, bytes, size);
    }
    if (!matches) py::raise(PyExc_FileNotFoundError, cfg::kDigestMismatch);
    return c;
}

}  // namespace tarn::sram::pyx
