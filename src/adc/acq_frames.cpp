// acq_frames: the decoders of ADC result frames and the frame lengths they are
// received by.
//
// AvgData and RawData turn the frames of an average or raw acquisition into a
// float64 array, DemodulationData those of a demodulated acquisition; BaseData
// holds what they share (the frames in `data`, a byte cut `start`..`end` and
// its field readers). Decoding takes every frame's buffer once under the GIL,
// checks all sizes, then converts with the GIL released straight into one
// array allocated by NumPy; raw and demodulation results are transposed views
// of that array, never copies. A frame of the wrong size or kind is refused
// with its position named, before anything is returned.
//
// Instance state lives in the instance dict (`data`, `start`, `end`,
// `_period`, `_samplerate`) and is read at every call, as Python code would.
#include <tarn/frames.hpp>
#include <tarn/py/py.hpp>

#include <pybind11/numpy.h>

#include <climits>
#include <string>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace fr = tarn::frames;

namespace {

using fr::kChannels;
constexpr std::size_t kAvgValues = fr::kAvgBody / 2;              // 512 per 1024-byte frame
// Each raw value is two bytes, so take_exact in raw_get_list asks for 2 x 640 = 1280-byte frames,
// 80 time points of 8 channels each.
constexpr std::size_t kRawValues = fr::kRawPoints * kChannels;    // 640
constexpr std::size_t kOldValues = 40;                                      // 20 frequencies x (I, Q)
constexpr std::size_t kFirstFew = 8;  // packet numbers named in an ordering warning

// These types hold no C++ state; they exist to give the Python classes their inheritance. Every
// value lives in the instance dict, which is why each class is bound with pb::dynamic_attr().
struct BaseData {};
struct AvgData : BaseData {};
struct RawData : BaseData {};
struct DemodulationData : BaseData {};

// Picks the word by the count alone: 1 gives "1 byte", while 0 and 3 give "0 bytes" and "3 bytes".
std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ------------------------------------------------------------ frame buffers

// The frames of a list, each held through the buffer protocol until this
// object goes (with the GIL held). The views keep their objects alive, so the
// caller's list may change while the GIL is released.
class FrameViews {
public:
    // Copying is refused because two copies would each release the same buffers in their
    // destructors.
    FrameViews() = default;
    FrameViews(const FrameViews&) = delete;
    FrameViews& operator=(const FrameViews&) = delete;
    // Runs PyBuffer_Release, so the object must be destroyed with the GIL held. Every gil_released
    // scope in this file ends before its FrameViews goes.
    ~FrameViews() {
        for (auto& v : views_) PyBuffer_Release(&v);
    }

    // Frame `pos`: bytes, bytearray or memoryview (contiguous), else TypeError.
    const fr::Span& add(pb::handle item, std::size_t pos) {
        // Kinds are checked before any buffer is taken, so an int or str frame fails with its
        // position rather than a generic buffer error.
        PyObject* o = item.ptr();
        if (!PyBytes_Check(o) && !PyByteArray_Check(o) && !PyMemoryView_Check(o))
            tpy::raise(PyExc_TypeError, "frame " + std::to_string(pos) + " is " + Py_TYPE(o)->tp_name +
                                            ", not bytes-like (bytes, bytearray or memoryview)");
        // PyBUF_SIMPLE asks for one contiguous block, so a strided memoryview is refused here
        // rather than read wrongly.
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) {
            // a strided or released memoryview: say which frame, keep Python's reason
            pb::error_already_set why;
            tpy::raise(PyExc_TypeError, "frame " + std::to_string(pos) + " is a memoryview without "
                                            "contiguous bytes (" + std::string(why.what()) + ")");
        }
        // The view and its span are pushed only after the buffer is obtained, so a refused frame
        // leaves nothing to release. A frame later refused for its size is still released by the
        // destructor.
        views_.push_back(view);
        spans_.push_back({static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)});
        // The returned reference is valid only until the next add, because push_back may
        // reallocate spans_. Callers check the size straight away and keep nothing.
        return spans_.back();
    }
    // spans()[i] is frame i of the list as given, in the order the frames were added.
    const fr::Span* spans() const { return spans_.data(); }
    std::size_t size() const { return spans_.size(); }

private:
    // Kept apart from spans_ so that the plain Span array can be handed to the decoder with the
    // GIL released.
    std::vector<Py_buffer> views_;
    std::vector<fr::Span> spans_;
};

// The frames in `data` (a list, tuple or other iterable of byte strings).
pb::object frame_sequence(pb::handle data) {
    // None is the default data of DemodulationData, so this is the error when get_list is called
    // before set_data.
    if (data.is_none())
        tpy::raise(PyExc_TypeError, "no frames to decode: data is None (hand them over with set_data)");
    // A list or tuple comes back as itself, and any other iterable is copied into a new list. A
    // single bytes object passed as data becomes a list of ints, so it fails later as "frame 0 is
    // int".
    PyObject* seq = PySequence_Fast(data.ptr(), "data must be a list of frames");
    if (!seq) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(seq);
}

// Marked noreturn so that callers need no code after it. The message names the frame, its size and
// the requirement, for example "frame 2 holds 1000 bytes; the decoder needs 1024".
[[noreturn]] void bad_size(std::size_t pos, std::size_t size, const std::string& needs) {
    tpy::raise(PyExc_ValueError, "frame " + std::to_string(pos) + " holds " + plural(size, "byte", "bytes") +
                                     "; the decoder needs " + needs);
}

// Every frame of `data`, each of exactly `bytes` bytes.
void take_exact(pb::handle data, std::size_t bytes, FrameViews& out) {
    // `seq` must outlive the loop, because `items` points into it. The views taken in `out` keep
    // each frame alive after `seq` goes.
    pb::object seq = frame_sequence(data);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const fr::Span& s = out.add(items[i], static_cast<std::size_t>(i));
        // Only an exact size passes. For AvgData, frames of 1023 or 1025 bytes are both refused.
        if (s.size != bytes) bad_size(static_cast<std::size_t>(i), s.size, std::to_string(bytes));
    }
}

// Every frame of `data`, each holding `bytes` bytes from byte `offset` on.
void take_from(pb::handle data, std::size_t offset, std::size_t bytes, FrameViews& out) {
    pb::object seq = frame_sequence(data);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const fr::Span& s = out.add(items[i], static_cast<std::size_t>(i));
        // The frame has already been added as a view, so fill still receives one span per frame
        // even when it reads nothing from them.
        if (bytes == 0) continue;  // an empty cut holds exactly what is asked
        // The test is written as a subtraction so that offset + bytes cannot overflow. With offset
        // 4 and bytes 1024, a 1000-byte frame is refused with "1028 (512 values from byte 4)".
        if (s.size < offset || s.size - offset < bytes) {
            std::string needs = std::to_string(offset + bytes);
            needs += " (" + plural(bytes / 2, "value", "values") + " from byte " + std::to_string(offset) + ")";
            bad_size(static_cast<std::size_t>(i), s.size, needs);
        }
    }
}

// ------------------------------------------------------------- result arrays

pb::array_t<double> new_array(const std::vector<Py_ssize_t>& shape) {
    // Converts the shape to pybind's index type. The result is a new C-ordered float64 array with
    // one element per shape product.
    return pb::array_t<double>(std::vector<pb::ssize_t>(shape.begin(), shape.end()));
}

// Decode with the GIL released into `out` (C order), frame i into slot i.
void fill(pb::array_t<double>& out, const FrameViews& frames, std::size_t offset, std::size_t per_frame,
          std::size_t limit) {
    // The data pointer is taken while the GIL is still held, because mutable_data is a Python API
    // call.
    double* dst = out.mutable_data();
    // The GIL stays released until the end of this function. decode_slots receives only raw
    // pointers, which the views in `frames` keep valid.
    tarn::py::gil_released nogil;
    fr::decode_slots(frames.spans(), frames.size(), offset, per_frame, dst, limit);
}

// ------------------------------------------------------------------ numbers

pb::object call_math(const char* fn, pb::handle v) {
    // The module is imported on the first call and kept for the life of the process. The pointer
    // is never freed, so no Python object is released at exit.
    static pb::object* math = new pb::object(pb::module_::import("math"));
    return math->attr(fn)(v);
}

// The number of values of an average or raw read: ceil(trig_count / n) *
// width * samplerate, truncated (average) or rounded up (raw), with Python's
// arithmetic and Python's errors (n = 0, NaN, infinity). A negative total is
// refused. Returns the total as a Python int.
pb::object total_of(pb::handle trig_count, pb::handle width, pb::handle n, pb::handle samplerate, bool up) {
    // Python's true division and math.ceil. For example, trig_count 10 and n 4 give ceil(2.5) = 3,
    // and n = 0 raises ZeroDivisionError from Python.
    pb::object count = call_math("ceil", tpy::true_div(trig_count, n));
    // Continuing the example with width 1.5 and samplerate 3: 3 x 1.5 x 3 = 13.5.
    pb::object product = tpy::mul(tpy::mul(count, width), samplerate);
    pb::object total;
    // Raw reads round up, so 13.5 becomes 14. math.ceil raises for NaN and infinity.
    if (up) {
        total = call_math("ceil", product);
    } else {
        // Average reads truncate toward zero like int(), so 13.5 becomes 13.
        total = tpy::to_int(product);
    }
    // Checks that the result is usable as an index. A result that is not an integer raises
    // TypeError and names its type.
    auto idx = tpy::as_index(total);
    if (!idx) tpy::raise(PyExc_TypeError, "the total of values is " + tpy::type_str(total) + ", not an integer");
    // Compared as Python ints, so totals beyond 64 bits are handled too. A negative width, for
    // example, gives a negative total and is refused here.
    if (PyObject_RichCompareBool(idx->ptr(), pb::int_(0).ptr(), Py_LT) == 1)
        tpy::raise(PyExc_ValueError, "trig_count " + tpy::str(trig_count) + ", width " + tpy::str(width) +
                                         ", n " + tpy::str(n) + " and sample rate " + tpy::str(samplerate) +
                                         " give a negative total (" + tpy::str(*idx) + ")");
    return *idx;
}

// A count or size argument that must be a non-negative integer; `exact`: only
// int itself (bool and other integer kinds refused).
std::size_t count_arg(pb::handle v, const char* name, bool exact) {
    // The result is returned as size_t. Values that do not fit in a Py_ssize_t are refused, so the
    // later shape casts cannot wrap.
    pb::object as_int;
    // The exact form accepts int only, so True and numpy integers are refused. The other form uses
    // __index__, which accepts both and refuses 2.0.
    if (exact) {
        tpy::require_exact_int(v, name);
        as_int = pb::reinterpret_borrow<pb::object>(v);
    } else {
        as_int = tpy::index(v);
    }
    // Returns nullopt when the int does not fit in 64 bits. The sign is then unknown, so such
    // values get the "beyond any array size" message.
    auto i = tpy::to_i64(as_int);
    if (i && *i < 0) tpy::raise(PyExc_ValueError, std::string(name) + " must not be negative, not " + tpy::str(v));
    if (!i || static_cast<unsigned long long>(*i) > static_cast<unsigned long long>(PY_SSIZE_T_MAX))
        tpy::raise(PyExc_ValueError, std::string(name) + " " + tpy::str(v) + " is beyond any array size");
    return static_cast<std::size_t>(*i);
}

// a * b, or nullopt past any array size.
std::optional<std::size_t> mul(std::size_t a, std::size_t b) {
    // Refuses both size_t wraparound and products above PY_SSIZE_T_MAX, so any product it returns
    // can serve as a NumPy dimension or element count.
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r) || r > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return std::nullopt;
    return r;
}

// ----------------------------------------------------------- BaseData part

// data[from:to]
pb::object slice(pb::handle data, pb::handle from, pb::handle to) {
    // Uses Python slicing, so negative or None bounds behave as they do in Python. A step of
    // nullptr means the default step.
    pb::object s = tpy::steal(PySlice_New(from.ptr(), to.ptr(), nullptr));
    return tpy::steal(PyObject_GetItem(data.ptr(), s.ptr()));
}

// The big-endian value of data[start + index : start + index + width].
pb::object field(pb::handle self, pb::handle index, long width) {
    // The position is computed with Python's `+` on the instance's current `start`, so a changed
    // start moves every field read.
    pb::object at = tpy::add(self.attr("start"), index);
    pb::object cut = slice(self.attr("data"), at, tpy::add(at, width));
    // int.from_bytes on the cut: bytes 0x01 0x02 give 258, a one-byte cut gives that byte, and an
    // empty cut past the end gives 0.
    return pb::reinterpret_borrow<pb::object>(reinterpret_cast<PyObject*>(&PyLong_Type))
        .attr("from_bytes")(cut, "big");
}

// These three attributes are the whole state that get_content, get_filed and get_double read.
void base_init(pb::handle self, pb::handle start, pb::handle end, pb::handle data) {
    self.attr("data") = data;
    self.attr("start") = start;
    self.attr("end") = end;
}

// `inst` is the Python instance under construction, so attributes can be set on it from inside
// __init__.
pb::handle self_of(pb::detail::value_and_holder& v_h) {
    return pb::handle(reinterpret_cast<PyObject*>(v_h.inst));
}
// The constant is read from the instance's own class, so a subclass that sets START or END changes
// the cut its instances start with.
pb::object class_attr(pb::handle self, const char* name) {
    return pb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr(name);
}

// T is the C++ type of the class being bound. The instance gets the class's START and END as its
// cut and stores period and samplerate unchanged.
template <class T>
void acq_init(pb::detail::value_and_holder& v_h, pb::object data, pb::object period, pb::object samplerate) {
    // The C++ value must exist before anything else runs, because pybind11 refuses access to an
    // instance whose holder is not set.
    v_h.value_ptr() = new T();
    pb::handle self = self_of(v_h);
    base_init(self, class_attr(self, "START"), class_attr(self, "END"), data);
    self.attr("_period") = period;
    self.attr("_samplerate") = samplerate;
}

// ------------------------------------------------------- average and raw

pb::list parse_unordered_data(pb::handle, pb::handle datalist) {
    // Only a list or a list subclass is accepted; a tuple raises TypeError.
    if (!PyList_Check(datalist.ptr()))
        tpy::raise(PyExc_TypeError, std::string("datalist must be a list, not ") + Py_TYPE(datalist.ptr())->tp_name);
    // Every frame is checked before the GIL is released. Frames shorter than 2 bytes have no
    // packet number and are refused.
    FrameViews frames;
    const std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(datalist.ptr()));
    for (std::size_t i = 0; i < count; ++i) {
        const fr::Span& s = frames.add(PyList_GET_ITEM(datalist.ptr(), static_cast<Py_ssize_t>(i)), i);
        if (s.size < 2) bad_size(i, s.size, "at least 2 (the packet number)");
    }
    // order_by_number reads only the spans, so it runs without the GIL. index[k] is the position
    // in datalist of the k-th frame in output order.
    fr::Order order;
    {
        tarn::py::gil_released nogil;
        order = fr::order_by_number(frames.spans(), frames.size(), kFirstFew);
    }
    // The list starts with empty slots that PyList_SET_ITEM fills. If a bytes object cannot be
    // made, the exception discards the list, which tolerates slots still empty.
    pb::list out(order.index.size());
    for (std::size_t k = 0; k < order.index.size(); ++k) {
        const fr::Span& s = frames.spans()[order.index[k]];
        // Copies each frame without its first two bytes, so a 1026-byte frame yields 1024 bytes. A
        // 2-byte frame yields an empty bytes object.
        PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data) + 2,
                                                static_cast<Py_ssize_t>(s.size - 2));
        if (!b) throw pb::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), b);
    }
    // The warning is logged only when something is wrong. The output list is returned in either
    // case.
    if (order.repeated || order.missing) {
        // Joins the listed numbers and adds ", ..." when the total count is larger than the list.
        // Repeated_first holds at most kFirstFew numbers, so 10 repeats show 8 numbers and the
        // ellipsis.
        auto numbers = [](const std::vector<std::uint16_t>& v, std::size_t all) {
            std::string s;
            for (auto x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
            if (all > v.size()) s += ", ...";
            return s;
        };
        // The text reports the input frame count and the lowest-to-highest number range, then the
        // repeats and gaps, and ends with the number of frames returned.
        std::string text = "packet numbers of " + plural(frames.size(), "frame", "frames") + " (" +
                           std::to_string(order.lowest) + " to " + std::to_string(order.highest) + "): ";
        if (order.repeated)
            text += plural(order.repeated, "repeat", "repeats") + " (" + numbers(order.repeated_first, order.repeated) +
                    "), the later frame kept; ";
        if (order.missing)
            text += std::to_string(order.missing) + " missing (" + numbers(order.missing_first, order.missing) + "); ";
        text += plural(out.size(), "frame", "frames") + " in order";
        // Resolved at each warning. The same import at module load makes loading fail when it is
        // absent.
        pb::object logger = pb::module_::import("src.infrastructure.KestLogHandlers").attr("LOGGER");
        tpy::log(logger, "warning", text);
    }
    return out;
}

// Average decoding: each 1024-byte frame gives 512 values, and the frames follow one another in a
// flat array cut to the total.
pb::object avg_get_list(pb::handle self, pb::handle trig_count, pb::handle width, pb::handle n) {
    pb::object data = self.attr("data");
    FrameViews frames;
    // Sizes are checked before total_of, so a wrong frame is reported ahead of any argument error.
    take_exact(data, 2 * kAvgValues, frames);
    pb::object total = total_of(trig_count, width, n, self.attr("_samplerate"), false);
    // Cannot overflow, because every frame is a real buffer of 1024 bytes.
    std::size_t all = frames.size() * kAvgValues;
    auto t = tpy::to_u64(total);
    // The result is the total or everything the frames hold, whichever is smaller. With 3 frames
    // (1536 values), a total of 1000 keeps 1000 and a total of 2000 keeps 1536. A total beyond 64
    // bits keeps all of them.
    std::size_t keep = (t && *t < all) ? static_cast<std::size_t>(*t) : all;
    // An empty data list or a zero total yields an empty array.
    auto out = new_array({static_cast<Py_ssize_t>(keep)});
    fill(out, frames, 0, kAvgValues, keep);
    return out;
}

// Raw decoding: values are laid out time point by time point with the 8 channels of each, then
// returned as channels by time points.
pb::object raw_get_list(pb::handle self, pb::handle trig_count, pb::handle width, pb::handle n) {
    pb::object data = self.attr("data");
    FrameViews frames;
    take_exact(data, 2 * kRawValues, frames);
    // Rounded up, so a fractional product always gets one more time point.
    pb::object total_obj = total_of(trig_count, width, n, self.attr("_samplerate"), true);
    auto t = tpy::to_u64(total_obj);
    std::optional<std::size_t> needed;
    // `needed` counts values, not bytes. A total of 100 needs 800, and a total too large to
    // multiply by 8 leaves it empty.
    if (t && *t <= static_cast<unsigned long long>(PY_SSIZE_T_MAX)) needed = mul(static_cast<std::size_t>(*t), kChannels);
    std::string args = " (trig_count " + tpy::str(trig_count) + ", width " + tpy::str(width) + ", n " +
                       tpy::str(n) + ")";
    // A zero total is refused even when frames are present.
    if (t && *t == 0) tpy::raise(PyExc_ValueError, "no time points to arrange: the total is 0" + args);
    std::size_t have = frames.size() * kRawValues;
    // With no frames the result is an empty (0, T) array and is not transposed. T must still be a
    // usable size.
    if (have == 0) {
        if (!needed)
            tpy::raise(PyExc_ValueError, "total of " + tpy::str(total_obj) + " time points is beyond any array size" + args);
        // no frames: no channel rows, `total` columns
        return new_array({0, static_cast<Py_ssize_t>(*t)});
    }
    // Too few values is refused. Extra values are ignored because `fill` is limited to `needed`:
    // for a total of 100, 2 frames (1280 values) pass and use 800, while 1 frame (640) is refused.
    if (!needed || have < *needed)
        tpy::raise(PyExc_ValueError, plural(frames.size(), "raw frame holds ", "raw frames hold ") +
                                         std::to_string(have) + " values; 8 channels x " + tpy::str(total_obj) +
                                         " time points need " +
                                         (needed ? std::to_string(*needed) : tpy::str(total_obj) + " x 8") + args);
    // Safe to narrow because `needed` exists, which required *t to be at most PY_SSIZE_T_MAX.
    std::size_t points = static_cast<std::size_t>(*t);
    // In C order with channels fastest, frame values fill the array one time point after another.
    auto out = new_array({static_cast<Py_ssize_t>(points), static_cast<Py_ssize_t>(kChannels)});
    fill(out, frames, 0, kRawValues, *needed);
    // `.T` is a view of shape (8, points) over the same buffer, not a copy.
    return out.attr("T");
}

// ---------------------------------------------------------- demodulation

pb::object demod_get_list(pb::handle self, pb::handle M_, pb::handle wid_count_, pb::handle freq_cnt_,
                          pb::handle channel_cnt_, pb::handle offset_) {
    // kinds first (nothing is decoded before), then signs and sizes
    tpy::require_exact_int(freq_cnt_, "freq_cnt");
    // Every kind check comes before count_arg, so a bool offset is a TypeError even when M is also
    // out of range.
    tpy::require_exact_int(channel_cnt_, "channel_cnt");
    tpy::require_exact_int(offset_, "offset");
    // M and wid_count accept any integer kind through __index__; the other three must be int
    // itself.
    std::size_t M = count_arg(M_, "M", false);
    std::size_t w = count_arg(wid_count_, "wid_count", false);
    // Only true ints reach here, but a negative value is still refused by count_arg.
    std::size_t f = count_arg(freq_cnt_, "freq_cnt", true);
    std::size_t c = count_arg(channel_cnt_, "channel_cnt", true);
    std::size_t offset = count_arg(offset_, "offset", true);
    std::optional<std::size_t> values = mul(f, c);
    if (values) values = mul(*values, w);
    if (values) values = mul(*values, 2);
    // The extra doubling checks that the byte count, 2 x V, also fits. Otherwise take_from would
    // receive a wrapped size.
    if (!values || !mul(*values, 2))
        tpy::raise(PyExc_ValueError, "freq_cnt x channel_cnt x wid_count is beyond any frame size");
    std::size_t V = *values;

    FrameViews frames;
    // Each frame must hold 2 x V bytes from `offset`, for example 1024 bytes from byte 0 with the
    // numbers above. Bytes outside that cut are not read.
    take_from(self.attr("data"), offset, 2 * V, frames);
    // When V is 0 the frame count is not checked: some dimension is 0, so the result is empty
    // whatever M is.
    if (V != 0 && frames.size() != M) tpy::raise(PyExc_ValueError, fr::demod_count_message(frames.size(), M));
    if (V != 0 && !mul(M, V)) tpy::raise(PyExc_ValueError, "the result is beyond any array size");
    auto out = new_array({static_cast<Py_ssize_t>(M), static_cast<Py_ssize_t>(w), static_cast<Py_ssize_t>(f),
                          static_cast<Py_ssize_t>(c), 2});
    // Frame i fills trigger slot i of the (M, w, f, c, 2) layout, with its values in window,
    // frequency, channel and I/Q order.
    if (V != 0) fill(out, frames, offset, V, M * V);
    // The view moves M to the last axis, giving (w, f, c, 2, M), over the same buffer.
    return out.attr("transpose")(1, 2, 3, 4, 0);
}

pb::object demod_get_list_old(pb::handle self, pb::handle M_, pb::handle wid_count_) {
    std::size_t M = count_arg(M_, "M", false);
    std::size_t w = count_arg(wid_count_, "wid_count", false);
    FrameViews frames;
    // The frame count is not yet known here; sizes are checked for every frame before the count is
    // compared.
    take_from(self.attr("data"), 0, 2 * kOldValues, frames);
    // Exactly M x wid_count frames are required. In C order, frame k lands at trigger k /
    // wid_count and window k % wid_count.
    auto need = mul(M, w);
    if (!need || frames.size() != *need)
        tpy::raise(PyExc_ValueError, plural(frames.size(), "frame", "frames") + " for " +
                                         plural(M, "trigger", "triggers") + " of " + plural(w, "window", "windows") +
                                         ": the decoder needs exactly " +
                                         (need ? std::to_string(*need) : std::string("M x wid_count")) +
                                         " (one per window)");
    // The element count equals frames.size() x 40, so `fill` below covers the whole array.
    auto out = new_array({static_cast<Py_ssize_t>(M), static_cast<Py_ssize_t>(w), 20, 2});
    // Every frame is decoded in full; the limit is exactly the element count of the array.
    fill(out, frames, 0, kOldValues, frames.size() * kOldValues);
    return out.attr("transpose")(1, 2, 3, 0);
}

// Cls is a pb::class_; Cls::type is its C++ type, so each class constructs its own type.
template <class Cls>
void acq_methods(Cls& cls) {
    // A constructor written by hand lets the instance dict be filled during __init__. The defaults
    // are 4 for both period and samplerate.
    cls.def(
           "__init__",
           [](pb::detail::value_and_holder& v_h, pb::object data, pb::object period, pb::object samplerate) {
               acq_init<typename Cls::type>(v_h, data, period, samplerate);
           },
           pb::detail::is_new_style_constructor(), pb::arg("data"), pb::arg("period") = 4, pb::arg("samplerate") = 4)
        .def("parse_unordered_data", &parse_unordered_data, pb::arg("datalist"),
             "The frames in packet-number order (first two bytes, big-endian, ascending; the\n"
             "last of equal numbers wins), each without those two bytes, as a new list.\n"
             "Repeated or missing numbers are logged as one warning; the decoder is unchanged.")
        .def(
            "set_period", [](pb::handle self, pb::object period) { self.attr("_period") = period; },
            pb::arg("period"), "Replace the acquisition period (stored only).")
        .def(
            "set_samplerate", [](pb::handle self, pb::object rate) { self.attr("_samplerate") = rate; },
            pb::arg("samplerate"), "Replace the samples per nanosecond of window width.");
}

// The average and raw decoders: frames from byte 0 to 1024 of each, the
// same methods, each its own get_list.
template <class T, class GetList>
void bind_sample_decoder(pb::module_& m, const char* name, const char* doc, GetList get_list, const char* list_doc) {
    // pb::dynamic_attr() gives instances the dict that holds data, start, end, _period and
    // _samplerate.
    pb::class_<T, BaseData> cls(m, name, pb::dynamic_attr(), doc);
    // Class constants read by acq_init, so a new instance's get_content is data[0:1024].
    cls.attr("START") = 0;
    cls.attr("END") = 1024;
    acq_methods(cls);
    cls.def("get_list", get_list, pb::arg("trig_count"), pb::arg("width"), pb::arg("n"), list_doc);
}

}  // namespace

// The frame-length constants come from the frames library unchanged.
PYBIND11_MODULE(acq_frames, m) {
    m.doc() = "Decoders of ADC result frames (average, raw, demodulation) and their frame lengths";
    // The ordering warning goes to this logger; loading fails without it.
    pb::module_::import("src.infrastructure.KestLogHandlers");

    // Exposed as plain ints for receivers to size their reads.
    m.attr("AVG_MODE_DATA_LEN") = fr::AVG_MODE_DATA_LEN;
    m.attr("Demodulation_MODE_DATA_LEN") = fr::Demodulation_MODE_DATA_LEN;
    m.attr("AVG_MODE_DATA_LEN_V5") = fr::AVG_MODE_DATA_LEN_V5;
    m.attr("RAW_MODE_DATA_LEN_V5") = fr::RAW_MODE_DATA_LEN_V5;
    // demod_frame_length also accepts a non-string generation: its str() selects the formula.
    m.def(
        "demod_frame_length",
        [](pb::handle generation, pb::handle wid_count, pb::handle freq_cnt) {
            const std::string version = tpy::str(generation);
            // __index__ accepts ints and refuses floats; to_i64 gives nullopt for values beyond 64
            // bits, which reach the ValueError below.
            auto index = [](pb::handle v) { return tpy::to_i64(tpy::index(v)); };  // TypeError for 2.0
            auto w = index(wid_count);
            auto f = index(freq_cnt);
            // A nullopt from the library, such as for a size it cannot hold, and an argument
            // beyond 64 bits both give the same ValueError.
            auto n = (w && f) ? fr::demod_frame_length(fr::generation_of(version), *w, *f) : std::nullopt;
            if (!n)
                tpy::raise(PyExc_ValueError, "no demodulation frame of generation " + version + " holds " +
                                                 tpy::str(wid_count) + " windows of " + tpy::str(freq_cnt) +
                                                 " frequency points");
            return *n;
        },
        pb::arg("generation"), pb::arg("wid_count"), pb::arg("freq_cnt") = 16,
        "The length of the demodulation result frames of a board generation (\"v5\", \"v9\" or\n"
        "another): 32 x wid_count x freq_cnt + 66 on \"v5\", 80 x wid_count + 8 on \"v9\",\n"
        "80 x wid_count + 4 on the others.");

    // The base class takes start, end and data in that order, unlike the decoders, which take data
    // first and the cut from class constants.
    pb::class_<BaseData>(m, "BaseData", pb::dynamic_attr(),
                         "Result frames and a byte cut of them.\n\n"
                         "BaseData(start, end, data): `data` is the list of frames (or one frame);\n"
                         "get_content() is data[start:end]; get_filed/get_double read one or two\n"
                         "bytes (big-endian) at start + index, 0 past the end.")
        .def(
            "__init__",
            [](pb::detail::value_and_holder& v_h, pb::object start, pb::object end, pb::object data) {
                // No class constants are consulted: the cut is exactly what the caller passes.
                v_h.value_ptr() = new BaseData();
                base_init(self_of(v_h), start, end, data);
            },
            pb::detail::is_new_style_constructor(), pb::arg("start"), pb::arg("end"), pb::arg("data"))
        .def(
            "set_data", [](pb::handle self, pb::object data) { self.attr("data") = data; }, pb::arg("data"),
            "Replace the frames (or the one frame).")
        .def(
            "get_content",
            [](pb::handle self) { return slice(self.attr("data"), self.attr("start"), self.attr("end")); },
            "data[start:end].")
        .def(
            "get_filed", [](pb::handle self, pb::handle index) { return field(self, index, 1); },
            pb::arg("index"), "The byte at start + index (0 past the end).")
        .def(
            "get_double", [](pb::handle self, pb::handle index) { return field(self, index, 2); },
            pb::arg("index"),
            "The big-endian 16-bit value at start + index (the byte alone when it is the last; 0 past the end).");

    // Both sample decoders share START 0, END 1024 and the same methods; only get_list differs.
    bind_sample_decoder<AvgData>(m, "AvgData",
                                 "Average-mode decoder: AvgData(data, period=4, samplerate=4).\n\n"
                                 "get_list(trig_count, width, n): the frames' samples (512 per 1024-byte\n"
                                 "frame) one after another as float64, cut to\n"
                                 "int(ceil(trig_count / n) * width * samplerate) values.",
                                 &avg_get_list, "The decoded samples as a one-dimensional float64 array.");
    // The docstring's T is the rounded-up total computed by total_of.
    bind_sample_decoder<RawData>(m, "RawData",
                                 "Raw-mode decoder: RawData(data, period=4, samplerate=4).\n\n"
                                 "get_list(trig_count, width, n): array [channel][time point] of shape\n"
                                 "(8, T), T = ceil(ceil(trig_count / n) * width * samplerate), from\n"
                                 "1280-byte frames of 80 time points x 8 channels.",
                                 &raw_get_list,
                                 "The decoded samples as a float64 array of shape (8, T) (a transposed view).");

    // Not bound through bind_sample_decoder: its own constants and constructor give it a cut of
    // data[0:80].
    pb::class_<DemodulationData, BaseData> dmo(
        m, "DemodulationData", pb::dynamic_attr(),
        "Demodulation decoder: DemodulationData(data=None).\n\n"
        "get_list(M, wid_count, freq_cnt=16, channel_cnt=8, offset=0): array of shape\n"
        "(wid_count, freq_cnt, channel_cnt, 2, M), I at 0 and Q at 1 of the fourth axis.\n"
        "get_list_old(M, wid_count): shape (wid_count, 20, 2, M) from one-window frames.");
    // WINDOW and COUNTER are offsets from `start` used by get_window_index and get_count_index.
    // They lie past END, so they read outside the content cut.
    dmo.attr("START") = 0;
    dmo.attr("END") = 80;
    dmo.attr("WINDOW") = 81;
    dmo.attr("COUNTER") = 82;
    // `data` defaults to None so the instance can be filled later with set_data, before get_list
    // is called.
    dmo.def(
           "__init__",
           [](pb::detail::value_and_holder& v_h, pb::object data) {
               v_h.value_ptr() = new DemodulationData();
               pb::handle self = self_of(v_h);
               base_init(self, class_attr(self, "START"), class_attr(self, "END"), data);
           },
           pb::detail::is_new_style_constructor(), pb::arg("data") = pb::none())
        .def(
            "get_window_index",
            [](pb::handle self) { return self.attr("get_filed")(class_attr(self, "WINDOW")); },
            "The window index: the byte at WINDOW (81) of the one frame in `data`.")
        .def(
            "get_count_index",
            [](pb::handle self) { return self.attr("get_double")(class_attr(self, "COUNTER")); },
            "The packet index: big-endian 16 bits at COUNTER (82) of the one frame in `data`.")
        .def("get_list", &demod_get_list, pb::arg("M"), pb::arg("wid_count"), pb::arg("freq_cnt") = 16,
             pb::arg("channel_cnt") = 8, pb::arg("offset") = 0,
             "Array (wid_count, freq_cnt, channel_cnt, 2, M) from exactly M frames (a transposed view).")
        .def("get_list_old", &demod_get_list_old, pb::arg("M"), pb::arg("wid_count"),
             "Array (wid_count, 20, 2, M) from M x wid_count one-window frames (first 80 bytes each).");
}
