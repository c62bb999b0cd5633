// coefdesign: pre-distortion filter design from a measured step response.
//
// A stateless designer: the step-response model and its least-squares fit,
// the first-order IIR section that inverts the fitted model, that section run
// as an ordinary recursion and as the board's lag-8 IIR stage, and the FIR
// taps that turn the measured response into an impulse at a chosen delay.
//
// Guarantees: inputs are never modified; every array returned is a new float64
// array; lists are taken wherever arrays are. The element loops and the design
// matrices are plain C++ (core/src/coefdesign.cpp); the numeric library calls
// are SciPy's curve_fit (on the object's own func_exp, so a subclass's model
// is what gets fitted) and lfilter, and NumPy's matmul and linalg.inv, so the
// results are those of the same steps written with NumPy and SciPy.
#include <tarn/coefdesign.hpp>
#include <tarn/py/py.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace coef = tarn::coef;

namespace {

// Loops shorter than this keep the GIL; releasing it costs more than they do.
constexpr std::size_t kNoGilFrom = 1u << 14;

struct coefdesign {};

pb::module_ numpy() { return pb::module_::import("numpy"); }

// float(value), with Python's errors for what does not convert.
double to_double(pb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    return v;
}

// A new or borrowed C-contiguous float64 array of the value (any array-like).
pb::array_t<double> as_float_array(pb::handle value) {
    pb::module_ np = numpy();
    pb::object a = np.attr("asarray")(value, pb::arg("dtype") = np.attr("float64"), pb::arg("order") = "C");
    return pb::reinterpret_borrow<pb::array_t<double>>(a);
}

// A one-dimensional float64 array of the value; `what` names the argument.
pb::array_t<double> as_samples(pb::handle value, const char* what) {
    pb::array_t<double> a = as_float_array(value);
    if (a.ndim() != 1)
        tpy::raise(PyExc_ValueError, std::string(what) + " must be a one-dimensional sequence of samples, not " +
                                         std::to_string(a.ndim()) + "-dimensional");
    return a;
}

pb::array_t<double> new_array(std::size_t n) {
    return pb::array_t<double>(static_cast<pb::ssize_t>(n));
}

pb::array_t<double> zeros(pb::ssize_t rows, pb::ssize_t cols = -1) {
    pb::module_ np = numpy();
    pb::object shape = cols < 0 ? pb::object(pb::make_tuple(rows)) : pb::object(pb::make_tuple(rows, cols));
    return pb::reinterpret_borrow<pb::array_t<double>>(np.attr("zeros")(shape, pb::arg("dtype") = np.attr("float64")));
}

template <class F>
void maybe_without_gil(std::size_t work, F&& f) {
    if (work >= kNoGilFrom) {
        tarn::py::gil_released nogil;
        f();
    } else {
        f();
    }
}

bool is_scalar(pb::handle x) {
    if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) return true;
    const int r = PyObject_IsInstance(x.ptr(), numpy().attr("number").ptr());
    if (r < 0) throw pb::error_already_set();  // e.g. a __class__ that raises: the caller's error
    return r == 1;
}

// ------------------------------------------------------------ operations

pb::object func_exp(pb::object /*self*/, pb::object x, pb::object A, pb::object B, pb::object tao) {
    const double a = to_double(A), b = to_double(B), t = to_double(tao);
    if (is_scalar(x)) return pb::float_(coef::step_model(to_double(x), a, b, t));
    pb::array_t<double> in = as_float_array(x);
    std::vector<pb::ssize_t> shape(in.shape(), in.shape() + in.ndim());
    pb::array_t<double> out(shape);
    const std::size_t n = static_cast<std::size_t>(in.size());
    const double* src = in.data();
    double* dst = out.mutable_data();
    maybe_without_gil(n, [&] { coef::step_model(src, n, a, b, t, dst); });
    return out;
}

pb::tuple iir_coe_cal(pb::object /*self*/, pb::object A, pb::object B, pb::object tao, pb::object Ts) {
    double lamda = 0.0;
    coef::IirSection s = coef::iir_coefficients(to_double(A), to_double(B), to_double(tao), to_double(Ts), &lamda);
    if (lamda == 0.0) tpy::raise(PyExc_ZeroDivisionError, "float division by zero");
    return pb::make_tuple(s.b0, s.b1, s.a1);
}

pb::tuple exp_fit(pb::object self, pb::object data, pb::object tlist, pb::object start_index,
                  pb::object stop_index) {
    pb::module_ np = numpy();
    pb::object window = pb::reinterpret_steal<pb::object>(PySlice_New(start_index.ptr(), stop_index.ptr(), nullptr));
    if (!window) throw pb::error_already_set();
    pb::object data_fit = as_float_array(data)[window];
    pb::object tlist_fit = as_float_array(tlist)[window];

    // Initial guesses: the lowest level, the height of the step, and the time
    // halfway through the window (index rounded half to even, as round() does).
    const double a0 = to_double(np.attr("min")(data_fit));  // an empty window fails here
    const double b0 = to_double(np.attr("max")(data_fit)) - a0;
    const double half = static_cast<double>(pb::len(data_fit)) / 2.0;
    const auto k = static_cast<pb::ssize_t>(tpy::round_half_even(half));
    const double t0 = to_double(tlist_fit[pb::int_(k)]);

    pb::object curve_fit = pb::module_::import("scipy.optimize").attr("curve_fit");
    pb::object fitted = curve_fit(self.attr("func_exp"), tlist_fit, data_fit, pb::arg("p0") = pb::make_tuple(a0, b0, t0));
    pb::object popt = fitted[pb::int_(0)];
    return pb::make_tuple(to_double(popt[pb::int_(0)]), to_double(popt[pb::int_(1)]), to_double(popt[pb::int_(2)]));
}

pb::object first_order_IIR_filter_soft(pb::object /*self*/, pb::object b0, pb::object b1, pb::object a1,
                                       pb::object data) {
    const double c0 = to_double(b0), c1 = to_double(b1), d1 = to_double(a1);
    pb::object lfilter = pb::module_::import("scipy.signal").attr("lfilter");
    return lfilter(pb::make_tuple(c0, c1), pb::make_tuple(1.0, -d1), as_float_array(data));
}

pb::object first_order_IIR_filter_hard_simulation(pb::object /*self*/, pb::object b0, pb::object b1,
                                                  pb::object a1, pb::object data) {
    const double c0 = to_double(b0), c1 = to_double(b1), d1 = to_double(a1);
    pb::array_t<double> x = as_samples(data, "data");
    const std::size_t n = static_cast<std::size_t>(x.size());
    pb::array_t<double> out = new_array(n);
    const double* src = x.data();
    double* dst = out.mutable_data();
    maybe_without_gil(n, [&] { coef::board_iir(c0, c1, d1, src, n, dst); });
    return out;
}

// The impulse position as a non-negative index below n, Python indexing:
// -n..-1 count from the end.
std::size_t impulse_index(pb::handle position, std::size_t n) {
    if (PyBool_Check(position.ptr()))
        tpy::raise(PyExc_TypeError, "ideal_impulse_position must be an integer, not bool");
    std::optional<pb::int_> idx = tpy::as_index(position);
    if (!idx)
        tpy::raise(PyExc_TypeError, "ideal_impulse_position must be an integer, not " +
                                        std::string(Py_TYPE(position.ptr())->tp_name));
    std::optional<long long> v = tpy::to_i64(*idx);
    const auto size = static_cast<long long>(n);
    if (!v || *v < -size || *v >= size)
        tpy::raise(PyExc_IndexError, "index " + tpy::str(*idx) + " is out of bounds for axis 0 with size " +
                                         std::to_string(n));
    return static_cast<std::size_t>(*v < 0 ? *v + size : *v);
}

pb::object fir_coe_cal(pb::object /*self*/, pb::object step_response_data, pb::object alpha,
                       pb::object ideal_impulse_position) {
    pb::module_ np = numpy();
    pb::array_t<double> d = as_samples(step_response_data, "step_response_data");
    const std::size_t n = static_cast<std::size_t>(d.size());
    if (n < 2)
        tpy::raise(PyExc_ValueError, "step_response_data must hold at least two samples, not " + std::to_string(n));
    const double w = to_double(alpha);
    if (!(w >= 0.0) || std::isinf(w))
        tpy::raise(PyExc_ValueError, "alpha must be a finite number of 0 or more, not " + tpy::str(alpha));
    const double* samples = d.data();
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(samples[i]))
            tpy::raise(PyExc_ValueError, "step_response_data holds a sample that is not a finite number (index " +
                                             std::to_string(i) + ")");

    // Impulse estimate: the first difference, scaled to unit sum (NumPy's sum,
    // so the scale is the one the same steps in NumPy give).
    pb::array_t<double> h = new_array(n);
    coef::first_difference(samples, n, h.mutable_data());
    const double sum_h = to_double(np.attr("sum")(h));
    if (sum_h == 0.0)
        tpy::raise(PyExc_ValueError,
                   "step_response_data ends at the level where it starts: its impulse response sums to 0");
    coef::scale(h.mutable_data(), n, sum_h);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(h.data()[i]))
            tpy::raise(PyExc_ValueError, "step_response_data is too large: its impulse response is not finite");

    const std::size_t at = impulse_index(ideal_impulse_position, n);

    // Least squares through the normal equations: A = [H; sqrt(alpha)*D],
    // B = [unit impulse; zeros], taps = (inv(A^T A) A^T) B.
    const auto rows = static_cast<pb::ssize_t>(2 * n - 1);
    pb::array_t<double> A = zeros(rows, static_cast<pb::ssize_t>(n));
    pb::array_t<double> B = zeros(rows);
    const double* hp = h.data();
    double* ap = A.mutable_data();
    const double root = std::sqrt(w);
    maybe_without_gil(n * n, [&] { coef::fir_design_matrix(hp, n, root, ap); });
    coef::fir_target(n, at, B.mutable_data());

    pb::object matmul = np.attr("matmul");
    pb::object At = A.attr("T");
    pb::object ata_inv = np.attr("linalg").attr("inv")(matmul(At, A));
    pb::object taps = matmul(matmul(ata_inv, At), B);

    pb::array_t<double> out = pb::reinterpret_borrow<pb::array_t<double>>(taps);
    // A target the response cannot reach (an impulse placed before the
    // response starts to move) gives all-zero taps, which no scale makes sum to 1.
    const double sum_t = to_double(np.attr("sum")(out));
    if (sum_t == 0.0)
        tpy::raise(PyExc_ValueError, "the taps sum to 0 and cannot be scaled to unit sum: ideal_impulse_position " +
                                         std::to_string(at) + " lies before the step response starts to move");
    if (!std::isfinite(sum_t))
        tpy::raise(PyExc_ValueError, "the design is numerically singular: its taps are not finite numbers");
    coef::scale(out.mutable_data(), n, sum_t);
    return out;
}

}  // namespace

PYBIND11_MODULE(coefdesign, m) {
    m.doc() = "Pre-distortion filter design (FIR taps, first-order IIR sections) from a measured step response";

    pb::class_<coefdesign> cls(m, "coefdesign",
                               "Designs FIR and first-order IIR pre-distortion coefficients for an AWG output\n"
                               "from its measured step response. Holds no state.");
    cls.def(pb::init<>());
    cls.def("func_exp", &func_exp, pb::arg("x"), pb::arg("A"), pb::arg("B"), pb::arg("tao"),
            "Step-response model (A + B*exp(-x/tao)) * u(x), u the unit step (u(0) = 1).\n"
            "x: one time (gives a float) or an array-like of times (gives an array of its shape).");
    cls.def("iir_coe_cal", &iir_coe_cal, pb::arg("A"), pb::arg("B"), pb::arg("tao"), pb::arg("Ts"),
            "First-order IIR section (b0, b1, a1) inverting the step model, unit gain at DC,\n"
            "for the recursion y[n] = b0*x[n] + b1*x[n-1] + a1*y[n-1] with sample period Ts.");
    cls.def("exp_fit", &exp_fit, pb::arg("data"), pb::arg("tlist"), pb::arg("start_index"),
            pb::arg("stop_index"),
            "Fit this object's func_exp to data[start_index:stop_index] over tlist[start_index:stop_index]\n"
            "(scipy.optimize.curve_fit); returns (A, B, tao).");
    cls.def("first_order_IIR_filter_soft", &first_order_IIR_filter_soft, pb::arg("b0"), pb::arg("b1"),
            pb::arg("a1"), pb::arg("data"),
            "y[n] = b0*x[n] + b1*x[n-1] + a1*y[n-1], zero initial state (scipy.signal.lfilter).");
    cls.def("first_order_IIR_filter_hard_simulation", &first_order_IIR_filter_hard_simulation, pb::arg("b0"),
            pb::arg("b1"), pb::arg("a1"), pb::arg("data"),
            "The board's IIR stage: y[i] = b0*x[i] + b1*x[i-8] + a1*y[i-8], delayed terms 0 for i < 8.");
    cls.def("fir_coe_cal", &fir_coe_cal, pb::arg("step_response_data"), pb::arg("alpha"),
            pb::arg("ideal_impulse_position"),
            "FIR pre-distortion taps (as many as samples, summing to 1) from a step response sampled at\n"
            "2 GHz: regularised least squares towards a unit impulse at ideal_impulse_position, alpha\n"
            "weighting the smoothness penalty.");
}
