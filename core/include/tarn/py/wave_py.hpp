// Python side of the waveform classes, shared by the wave and sram modules.
//
// The waveform classes keep their fields in the instance dict (they are
// Python classes written in C++: subclasses and scripts read and set them
// freely); these helpers read those fields at call time and turn them into a
// tarn::wave::Curve for the one-pass renderer of the core.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <tarn/py/py.hpp>
#include <tarn/wave.hpp>

#include <limits>
#include <string>

namespace tarn::wave {

// C++ objects behind the Python classes. Empty: the state lives in __dict__.
// Default visibility so every module sees the same type (cross-module bases).
struct __attribute__((visibility("default"))) WaverObj {
    virtual ~WaverObj() = default;
};
struct __attribute__((visibility("default"))) SamplecurveObj : WaverObj {};
struct __attribute__((visibility("default"))) FormularObj {};
struct __attribute__((visibility("default"))) ClipSegmentObj {};

namespace pyw {

namespace pb = pybind11;
namespace tpy = tarn::py;

// The Python instance behind a new-style constructor's first argument.
inline pb::handle self_of(pb::detail::value_and_holder& v_h) {
    return pb::handle(reinterpret_cast<PyObject*>(v_h.inst));
}

// NumPy and the few functions used per call, looked up once per module and
// kept for the process (never destroyed at exit).
struct NumpyRefs {
    pb::object np, ascontiguousarray, asarray, float64, int64;
};
inline const NumpyRefs& np_refs() {
    static const NumpyRefs* refs = [] {
        auto* r = new NumpyRefs;
        r->np = pb::module_::import("numpy");
        r->ascontiguousarray = r->np.attr("ascontiguousarray");
        r->asarray = r->np.attr("asarray");
        r->float64 = r->np.attr("float64");
        r->int64 = r->np.attr("int64");
        return r;
    }();
    return *refs;
}
inline pb::object numpy() { return np_refs().np; }

// A Python int (any size) to int64, OverflowError when it does not fit.
inline long long i64_or_overflow(pb::handle v, const char* what) {
    auto idx = tpy::as_index(v);
    if (!idx) tpy::raise(PyExc_TypeError, std::string(what) + " must be an integer, not " +
                                              tpy::type_str(v));
    auto r = tpy::to_i64(*idx);
    if (!r) tpy::raise(PyExc_OverflowError, std::string(what) + " is too large");
    return *r;
}

// Real number as Python's float() takes it from a number (no text).
inline double real(pb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    return d;
}

// The unit samples of a waveform as a one-dimensional float64 array (no copy
// when the caller's array already is one).
inline pb::array unit_array(pb::handle wave) {
    using F64 = pb::array_t<double, pb::array::c_style>;
    if (F64::check_(wave)) {  // already what the renderer reads
        pb::array a = pb::reinterpret_borrow<pb::array>(wave);
        if (a.ndim() == 1) return a;
    }
    const NumpyRefs& n = np_refs();
    pb::object arr = n.ascontiguousarray(wave, pb::arg("dtype") = n.float64);
    pb::array a = pb::reinterpret_borrow<pb::array>(arr);
    if (a.ndim() != 1) tpy::raise(PyExc_ValueError, "wave must be a one-dimensional array");
    return a;
}

// Everything the renderer needs for one Samplecurve call, with the arrays it
// points into kept alive.
struct CurvePlan {
    pb::array unit;
    pb::object marker;  // int64 array or None
    Curve c;
    std::size_t bytes() const { return 2 * c.count; }
};

// The marker overlay of a waveform: None, or a one-dimensional int64 array.
inline pb::object marker_array(pb::handle marker) {
    if (marker.is_none()) return pb::none();
    using I64 = pb::array_t<std::int64_t, pb::array::c_style>;
    if (I64::check_(marker) && pb::reinterpret_borrow<pb::array>(marker).ndim() == 1)
        return pb::reinterpret_borrow<pb::object>(marker);
    (void)pb::len(marker);  // TypeError for an object without a length
    const NumpyRefs& np = np_refs();
    pb::object arr = np.asarray(marker);
    std::string kind = tpy::str(arr.attr("dtype").attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u")
        tpy::raise(PyExc_TypeError, "marker entries must be integers 0 or 1, not " +
                                        tpy::str(arr.attr("dtype")));
    if (pb::cast<int>(arr.attr("ndim")) != 1)
        tpy::raise(PyExc_ValueError, "marker must be a one-dimensional array");
    return np.ascontiguousarray(arr, pb::arg("dtype") = np.int64);
}

// Plan of getArray(cycle) (with_marker: getContent(cycle)) for a Samplecurve
// `self`, reading its fields now. getTicks is called through the object, so
// a subclass's override is honoured.
inline CurvePlan plan_curve(pb::handle self, pb::handle cycle, bool with_marker) {
    CurvePlan p;
    p.unit = unit_array(self.attr("wave"));
    const std::size_t n = static_cast<std::size_t>(p.unit.shape(0));
    p.c.unit = static_cast<const double*>(p.unit.data());
    p.c.len = n;
    pb::int_ one(1);
    if (tarn::py::eq(cycle, one)) {
        p.c.count = n;
    } else {
        // tile count: floor(cycle) + 1 with a fractional part, else int(cycle)
        pb::object tiles = tpy::truthy(tpy::mod(cycle, one))
                               ? tpy::add(pb::module_::import("math").attr("floor")(cycle), one)
                               : tpy::to_int(cycle);
        long long t = i64_or_overflow(tiles, "repetition count");
        if (t < 0 && n > 0) tpy::raise(PyExc_ValueError, "negative dimensions are not allowed");
        long long ticks = i64_or_overflow(self.attr("getTicks")(cycle), "getTicks()");
        unsigned long long total = 0;
        if (t > 0 && n > 0) {
            if (static_cast<unsigned long long>(t) > std::numeric_limits<unsigned long long>::max() / n)
                total = std::numeric_limits<unsigned long long>::max();
            else
                total = static_cast<unsigned long long>(t) * n;
        }
        unsigned long long count;
        if (ticks >= 0) {
            count = std::min<unsigned long long>(static_cast<unsigned long long>(ticks), total);
        } else {  // a negative stop keeps all but the last |ticks| samples
            unsigned long long drop = static_cast<unsigned long long>(-(ticks + 1)) + 1;
            count = total > drop ? total - drop : 0;
        }
        if (count > static_cast<unsigned long long>(PY_SSIZE_T_MAX / 2))
            tpy::raise(PyExc_MemoryError, "waveform too long");
        p.c.count = static_cast<std::size_t>(count);
    }
    p.c.amplitude = real(self.attr("amplitude"));
    p.c.offset = real(self.attr("offset"));
    p.c.rfsoc = !tarn::py::eq(self.attr("rfsoc_flag"), pb::int_(0));
    p.marker = pb::none();
    if (with_marker) {
        p.marker = marker_array(self.attr("marker"));
        if (!p.marker.is_none()) {
            pb::array m = pb::reinterpret_borrow<pb::array>(p.marker);
            p.c.marker = static_cast<const std::int64_t*>(m.data());
            p.c.marker_len = static_cast<std::size_t>(m.shape(0));
        }
    }
    return p;
}

// Renders shorter than this keep the GIL (releasing costs more than they take).
inline constexpr std::size_t kReleaseGilSamples = 1 << 16;

[[noreturn]] inline void raise_nan() {
    tpy::raise(PyExc_ValueError, "cannot convert float NaN to integer");
}

// Render a plan into `out` (little-endian bytes, p.bytes() long).
inline void render_plan(const CurvePlan& p, std::uint8_t* out) {
    std::size_t bad;
    if (p.c.count < kReleaseGilSamples) {
        bad = render_le(p.c, out);
    } else {
        tarn::py::gil_released nogil;  // the arrays are kept alive by p
        bad = render_le(p.c, out);
    }
    if (bad != kAllFinite) raise_nan();
}

// True when `waver`'s samples come from Samplecurve's own getArray and
// getContent (no override in a subclass or on the object), so the image
// builder may render it directly. getTicks is still called through the object.
inline bool plain_samplecurve(pb::handle waver, pb::handle samplecurve_type) {
    // a waver whose class cannot be asked (its __class__ raises) goes through
    // its own methods, as any other kind; no error is left set
    const int is_curve = PyObject_IsInstance(waver.ptr(), samplecurve_type.ptr());
    if (is_curve < 0) PyErr_Clear();
    if (is_curve != 1) return false;
    pb::handle t = pb::handle(reinterpret_cast<PyObject*>(Py_TYPE(waver.ptr())));
    for (const char* name : {"getArray", "getContent"}) {
        if (!t.attr(name).is(samplecurve_type.attr(name))) return false;
    }
    pb::object dict = pb::reinterpret_steal<pb::object>(tpy::instance_dict(waver));
    if (dict) {
        if (PyDict_GetItemString(dict.ptr(), "getArray") || PyDict_GetItemString(dict.ptr(), "getContent"))
            return false;
    }
    return true;
}

// True when the image builder renders `seg` straight from its curve: the
// package's own ClipSegment (exactly), with no getContent of its own on the
// object, over a plain Samplecurve. The Sram's image and the four-channel
// upload's prediction of it both decide by this.
inline bool plain_clipsegment(pb::handle seg, pb::handle clipsegment_type, pb::handle samplecurve_type) {
    if (Py_TYPE(seg.ptr()) != reinterpret_cast<PyTypeObject*>(clipsegment_type.ptr())) return false;
    pb::object dict = pb::reinterpret_steal<pb::object>(tpy::instance_dict(seg));
    if (dict && PyDict_GetItemString(dict.ptr(), "getContent")) return false;
    return plain_samplecurve(seg.attr("waver"), samplecurve_type);
}

// Samples per SRAM address of an image, as a segment computes it:
// round(samplerate * clock). Zero or negative values are the caller's to judge.
inline long long samples_per_address(pb::handle sram) {
    pb::object tpc = tpy::builtin("round")(tpy::mul(sram.attr("samplerate"), sram.attr("clock")));
    return i64_or_overflow(tpc, "samples per address");
}

}  // namespace pyw
}  // namespace tarn::wave
