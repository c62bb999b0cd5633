// Samplecurve: the waveform made from an array of unit samples, and
// SamplecurveFormular, a recorded sum of such waveforms.
//
// getArray/getContent turn the unit samples into signed 16-bit SRAM samples in
// one pass of the core renderer: repeat or cut to the requested cycles, scale
// by `amplitude`, add `offset`, limit to int16, truncate, optional RFSoC shift
// and, for bytes, the marker bit in bit 0. Fields live in the instance dict
// and are read at every call; nothing is cached.
#include <tarn/py/py.hpp>
#include <tarn/py/wave_py.hpp>

#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace pyw = tarn::wave::pyw;
using tarn::wave::FormularObj;
using tarn::wave::SamplecurveObj;
using tarn::wave::WaverObj;

namespace {

// Both pointers are set at module init with an extra reference each, so they stay valid for the
// process; until then they are null and the is_instance checks below cannot run.
PyObject* g_curve_type = nullptr;
PyObject* g_formular_type = nullptr;

pb::handle curve_type() { return pb::handle(g_curve_type); }
pb::handle formular_type() { return pb::handle(g_formular_type); }

// For example, setCount("2") raises "argument 'cnt' must be <class 'int'>, not " followed by
// tpy::type_str of the string.
[[noreturn]] void wrong_type(const char* arg, const char* expected, pb::handle got) {
    tpy::raise(PyExc_TypeError, std::string("argument '") + arg + "' must be " + expected +
                                    ", not " + tpy::type_str(got));
}

// The numpy array is left uninitialised; render_words must write all n words.
pb::object int16_empty(std::size_t n) {
    pb::object np = pyw::numpy();
    return np.attr("empty")(n, pb::arg("dtype") = np.attr("int16"));
}

// `out` is held by a Python reference while the GIL is released, so the buffer render_words fills
// stays alive. If any sample is not finite, the filled array is dropped and an exception is raised
// instead.
pb::object get_array(pb::object self, pb::object cycle) {
    pyw::CurvePlan p = pyw::plan_curve(self, cycle, false);
    pb::object out = int16_empty(p.c.count);
    auto* buf = static_cast<std::uint8_t*>(pb::reinterpret_borrow<pb::array>(out).mutable_data());
    std::size_t bad;
    {
        tarn::py::gil_released nogil;
        bad = tarn::wave::render_words(p.c, reinterpret_cast<std::int16_t*>(buf));
    }
    if (bad != tarn::wave::kAllFinite) pyw::raise_nan();
    return out;
}

pb::object get_content(pb::object self, pb::object cycle) {
    // A plain Samplecurve is rendered straight into a bytes object of p.bytes() length, with no
    // intermediate array.
    if (pyw::plain_samplecurve(self, curve_type())) {
        pyw::CurvePlan p = pyw::plan_curve(self, cycle, true);
        pb::object out = pb::reinterpret_steal<pb::object>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(p.bytes())));
        // A null return from PyBytes_FromStringAndSize carries a set Python error, which is
        // rethrown here.
        if (!out) throw pb::error_already_set();
        pyw::render_plan(p, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr())));
        return out;
    }
    // a subclass's own getArray gives the samples; the marker goes on top
    pb::object np = pyw::numpy();
    pb::object arr = self.attr("getArray")(cycle);
    // The result is cast to int16 and flattened so that len gives the sample count; on a 2-D array
    // len would count rows. For example, 3 samples give 6 bytes below.
    arr = np.attr("ascontiguousarray")(arr, pb::arg("dtype") = np.attr("int16")).attr("ravel")();
    std::size_t n = pb::len(arr);
    pb::object out = pb::reinterpret_steal<pb::object>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * n)));
    if (!out) throw pb::error_already_set();
    auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr()));
    tarn::wave::store_le(static_cast<const std::int16_t*>(pb::reinterpret_borrow<pb::array>(arr).data()),
                         n, dst);
    // If marker_array gives None, the bytes stay without a marker overlay.
    pb::object marker = pyw::marker_array(self.attr("marker"));
    if (!marker.is_none()) {
        pb::array m = pb::reinterpret_borrow<pb::array>(marker);
        tarn::wave::overlay_marker_le(dst, n, static_cast<const std::int64_t*>(m.data()),
                                      static_cast<std::size_t>(m.shape(0)));
    }
    return out;
}

pb::object new_formular(pb::list terms) {
    return formular_type()(terms);
}

// Builds a fresh list, so neither operand's _formular is changed. The new formula's cnt starts at
// 1. For example, [a,'+',b] + c gives [a,'+',b,'+',c], and adding the formula [c,'+',d] gives
// [a,'+',b,'+',c,'+',d].
pb::object formular_add(pb::object self, pb::object other) {
    pb::list terms;
    for (pb::handle t : pb::list(self.attr("_formular"))) terms.append(t);
    if (tpy::is_instance(other, curve_type())) {
        terms.append("+");
        terms.append(other);
    } else if (tpy::is_instance(other, formular_type())) {
        terms.append("+");
        for (pb::handle t : pb::list(other.attr("_formular"))) terms.append(t);
    } else {
        // Unlike Samplecurve.__add__, unknown types raise here instead of returning
        // NotImplemented.
        tpy::raise(PyExc_TypeError, "类型错误");
    }
    return new_formular(terms);
}

// Scales cnt in place and returns the same object, so f*2 changes f itself. Both f*2 and 2*f land
// here; f*2*3 leaves cnt at 6.
pb::object formular_mul(pb::object self, pb::object other) {
    if (!PyLong_Check(other.ptr()))  // bool counts as an integer here
        return pb::reinterpret_borrow<pb::object>(Py_NotImplemented);
    self.attr("cnt") = tpy::mul(self.attr("cnt"), other);
    return self;
}

}  // namespace

PYBIND11_MODULE(samplecurve, m) {
    m.doc() = "Samplecurve, the array waveform, and SamplecurveFormular";
    pb::module_::import("src.wave.waver");

    pb::class_<SamplecurveObj, WaverObj> cls(m, "Samplecurve", pb::dynamic_attr(),
                                             "Waveform made from an array of unit samples.");
    g_curve_type = cls.inc_ref().ptr();

    cls.def(
        "__init__",
        [](pb::detail::value_and_holder& v_h, pb::object wave, pb::object name, pb::object amplitude,
           pb::object offset, pb::object phase, pb::object marker, pb::object rfsoc_flag) {
            pb::handle self = pyw::self_of(v_h);
            std::size_t n = pb::len(wave);  // fails at once for an object without a length
            v_h.value_ptr() = new SamplecurveObj();
            // The name comes from the instance's actual type, so a subclass stores its own class
            // name.
            self.attr("cls") = pb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
            self.attr("name") = name;
            self.attr("wave") = wave;
            self.attr("amplitude") = amplitude;
            self.attr("offset") = offset;
            self.attr("phase") = phase;
            // getTicks reads this cached length, so the wave should change only through setWave,
            // which updates len along with it.
            self.attr("len") = pb::int_(n);
            self.attr("rfsoc_flag") = rfsoc_flag;
            self.attr("cnt") = pb::int_(1);
            self.attr("marker") = marker;
        },
        pb::detail::is_new_style_constructor(), pb::arg("wave"), pb::arg("name") = "sample_curve",
        pb::arg("amplitude") = 32767, pb::arg("offset") = 0, pb::arg("phase") = 0,
        pb::arg("marker") = pb::none(), pb::arg("rfsoc_flag") = 0);

    cls.def("__repr__", [](pb::object self) {
        // Appends the object's address in decimal, which is unique only while the object is alive.
        return "Samplecurve" + std::to_string(reinterpret_cast<std::uintptr_t>(self.ptr()));
    });
    cls.def("getName", [](pb::object self) -> pb::object { return self.attr("name"); });
    cls.def(
        "setWave",
        [](pb::object self, pb::object wave) {
            std::size_t n = pb::len(wave);
            self.attr("wave") = wave;
            self.attr("len") = pb::int_(n);
        },
        pb::arg("wave"));
    cls.def("getWave", [](pb::object self) -> pb::object { return self.attr("wave"); });
    for (const char* field : {"amplitude", "offset", "phase"}) {
        // Subtracting 32 from the ASCII lowercase first letter gives setAmplitude, setOffset and
        // setPhase.
        std::string setter = std::string("set") + char(field[0] - 32) + (field + 1);
        std::string key = field;
        // The key is captured by value, so each setter keeps its own field name after the loop
        // ends.
        cls.def(
            setter.c_str(),
            [key](pb::object self, pb::object value) {
                // The value is stored as a Python float, so setAmplitude(100) stores 100.0.
                self.attr(key.c_str()) = pb::float_(pyw::real(value));
            },
            pb::arg(field));
    }
    cls.def(
        "getTicks",
        [](pb::object self, pb::object cycle) {
            // For example, a cycle of 2.5 over 3 samples gives 7.5, which becomes 7.
            return tpy::to_int(tpy::mul(cycle, self.attr("len")));
        },
        pb::arg("cycle"), "cycle * len samples, truncated toward zero.");
    cls.def("getArray", &get_array, pb::arg("cycle") = 1, "Samples for `cycle` repetitions (int16).");
    cls.def("getContent", &get_content, pb::arg("cycle") = 1,
            "Samples for `cycle` repetitions as int16 little-endian bytes, marker in bit 0.");
    cls.def(
        "setCount",
        [](pb::object self, pb::object cnt) {
            // The count multiplies rather than replaces: setCount(2) and then setCount(3) leave
            // cnt at 6.
            if (!tpy::is_exact_int(cnt)) wrong_type("cnt", "<class 'int'>", cnt);
            self.attr("cnt") = tpy::mul(self.attr("cnt"), cnt);
        },
        pb::arg("cnt"));
    // Two curves give [self,'+',other]. A curve plus a formula delegates to formular_add with the
    // formula's terms first: a + [b,'+',c] gives [b,'+',c,'+',a].
    cls.def("__add__", [](pb::object self, pb::object other) -> pb::object {
        if (tpy::is_instance(other, curve_type())) {
            pb::list terms;
            terms.append(self);
            terms.append("+");
            terms.append(other);
            return new_formular(terms);
        }
        if (tpy::is_instance(other, formular_type())) return formular_add(other, self);
        // Any other type returns NotImplemented, so Python can try the other operand's __radd__.
        return pb::reinterpret_borrow<pb::object>(Py_NotImplemented);
    });

    pb::class_<FormularObj> fcls(m, "SamplecurveFormular", pb::dynamic_attr(),
                                 "A recorded sum of array waveforms with a repeat count.");
    g_formular_type = fcls.inc_ref().ptr();
    fcls.def(
        "__init__",
        [](pb::detail::value_and_holder& v_h, pb::object formular) {
            pb::handle self = pyw::self_of(v_h);
            // Only an exact list is accepted. It is stored by reference, so later changes to the
            // caller's list change this formula; sums built by formular_add do not share it.
            if (!PyList_CheckExact(formular.ptr())) wrong_type("formular", "<class 'list'>", formular);
            v_h.value_ptr() = new FormularObj();
            self.attr("_formular") = formular;
            self.attr("cnt") = pb::int_(1);
        },
        pb::detail::is_new_style_constructor(), pb::arg("formular"));
    fcls.def("__repr__", [](pb::object self) {
        pb::list parts;
        for (pb::handle t : pb::list(self.attr("_formular"))) parts.append(pb::str(t));
        // Each term prints through str; curves show their address-based repr, joined by spaces
        // with the '+' terms.
        return pb::str(" ").attr("join")(parts);
    });
    fcls.def("__add__", &formular_add);
    fcls.def("__mul__", &formular_mul);
    // Registering formular_mul as __rmul__ as well makes 2*f behave like f*2.
    fcls.def("__rmul__", &formular_mul);
}
