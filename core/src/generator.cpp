/*
 * Keeps one zero-filled packet buffer of pkt_len bytes and writes 1, 2, 3, 4 or 8-byte fields into
 * it at checked offsets, from an int, a bytes object of that width or a hex string, in either byte
 * order. Every setter, including the long long overloads, funnels into setWidth, which validates
 * the offset, builds the field bytes little-endian, then stores them forward or reversed.
 * bindServices must run before a Generator is built without a "logger" option, and before a
 * four-byte value below -2^31 can raise its packing error. getPayload hands back a copy and resets
 * the buffer to zeros.
 */
#include "tarn/generator.hpp"

#include <cstring>
#include <string>

#include "tarn/bytes.hpp"
#include "tarn/py.hpp"

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace tarn {

namespace {

// Bound by the generator module at load; never released (process lifetime).
PyObject* g_get_logger = nullptr;
// The exception type raised for four-byte values the signed converter cannot pack.
PyObject* g_packing_error = nullptr;

const char* const kTypeMsg = "值类型异常，仅支持int或者bytes";

// Width 8 and any other width share the default message.
const char* length_message(int width) {
    switch (width) {
        case 1: return "值长度异常，仅限一个字节";
        case 2: return "值长度异常，仅限两个字节";
        case 3: return "值长度异常，仅限三个字节";
        case 4: return "值长度异常，仅限四个字节";
        default: return "值长度异常，仅限8个字节";
    }
}

// Anything but a str equal to "little" selects big-endian, including non-str values.
bool is_little(pb::handle byteorder) {
    if (!PyUnicode_Check(byteorder.ptr())) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(byteorder.ptr(), &n);
    if (!s) {  // lone surrogates: not "little"
        PyErr_Clear();
        return false;
    }
    return std::string_view(s, static_cast<std::size_t>(n)) == "little";
}

// The offset test 0 <= key <= pkt_len - width.
std::size_t checked_offset(pb::handle key, std::int64_t pkt_len, int width) {
    // Non-integer keys raise TypeError, as bytearray indexing would.
    auto idx = tpy::as_index(key);
    if (!idx) {
        tpy::raise(PyExc_TypeError,
                   "bytearray indices must be integers or slices, not " +
                       pb::str(pb::type::handle_of(key).attr("__name__")).cast<std::string>());
    }
    auto k = tpy::to_i64(*idx);
    // With pkt_len 10 and width 4, keys 0..6 pass, so the whole field lies inside the packet.
    if (!k || *k < 0 || *k > pkt_len - width) tpy::raise(PyExc_AssertionError, "字段超出范围");
    return static_cast<std::size_t>(*k);
}

// Little-endian field bytes of an exact int, by the setter's ranges.
void int_field(int width, pb::handle value, std::uint8_t* out) {
    // An int too large for int64 lies outside every width's range, so it always fails the checks
    // below.
    auto v = tpy::to_i64(value);  // nullopt: far outside every range
    const long long x = v.value_or(0);
    const bool have = v.has_value();
    switch (width) {
        case 1:
            // Width 1 raises AssertionError and accepts no negatives; the wider widths raise
            // ValueError.
            if (!have || x < 0 || x > 255) tpy::raise(PyExc_AssertionError, "值超出范围(0~255)");
            out[0] = static_cast<std::uint8_t>(x);
            return;
        case 2:
            // Negative values are stored as two's complement in the field width.
            if (!have || x < -32768 || x > 65535) tpy::raise(PyExc_ValueError, "值超出范围(0~65535)");
            break;
        case 3:
            if (!have || x < -16777215 || x > 16777215) tpy::raise(PyExc_ValueError, "值超出范围");
            break;
        case 4:
            if (!have || x < -4294967295LL || x > 4294967295LL) tpy::raise(PyExc_ValueError, "值超出范围");
            // The signed converter packs 32 bits: below -2**31 it refuses.
            if (x < -2147483648LL) {
                if (!g_packing_error) tpy::raise(PyExc_RuntimeError, "src.infrastructure.generator is not loaded");
                tpy::raise(g_packing_error, "argument out of range");
            }
            break;
        default:
            // The eight-byte case accepts 0 through 2^48 inclusive.
            if (!have || x < 0 || x > (1LL << 48)) tpy::raise(PyExc_ValueError, "值超出范围");
            break;
    }
    // Writes the low width bytes of the two's complement value; -2 at width 2 gives FE FF.
    put_le(out, static_cast<std::uint64_t>(x), static_cast<std::size_t>(width));
}

// The bytearray is created without contents, so the memset is what makes it zeros.
pb::object zero_buffer(std::int64_t n) {
    if (n < 0) tpy::raise(PyExc_ValueError, "negative count");
    PyObject* b = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b) throw pb::error_already_set();
    if (n > 0) std::memset(PyByteArray_AS_STRING(b), 0, static_cast<std::size_t>(n));
    return pb::reinterpret_steal<pb::object>(b);
}

}  // namespace

// Each handle gets an extra reference, which keeps it alive in the globals.
void Generator::bindServices(pb::handle get_logger, pb::handle packing_error) {
    g_get_logger = get_logger.inc_ref().ptr();
    g_packing_error = packing_error.inc_ref().ptr();
}

Generator::Generator(pb::handle pkt_len_arg, const pb::dict& options) {
    // Accepts ints and objects with __index__; anything else raises the TypeError set by
    // PyNumber_Index.
    PyObject* idx = PyNumber_Index(pkt_len_arg.ptr());
    if (!idx) throw pb::error_already_set();
    pb::int_ n = pb::reinterpret_steal<pb::int_>(idx);
    auto v = tpy::to_i64(n);
    // The int may exceed int64 after PyNumber_Index, hence the separate overflow check.
    if (!v) tpy::raise(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
    pkt_len = *v;
    // A negative pkt_len raises ValueError from zero_buffer.
    payload = zero_buffer(pkt_len);

    // A supplied logger skips the get_logger call, so bindServices is not needed in this case.
    if (options.contains("logger")) {
        logger = options["logger"];
        return;
    }
    if (!g_get_logger) tpy::raise(PyExc_RuntimeError, "src.infrastructure.generator is not loaded");
    // get_logger must return a two-item sequence: a flag first, then the logger.
    pb::object pair = pb::reinterpret_borrow<pb::object>(g_get_logger)(
        pb::arg("name") = "Registry_Generator", pb::arg("kwargs") = options);
    pb::tuple two = tpy::unpack(pair, 2);
    logger = two[1];
    // A false flag with existing handlers only logs a warning; with no handlers construction
    // fails.
    if (!tpy::truthy(two[0])) {
        if (tpy::truthy(logger.attr("handlers")))
            tpy::log(logger, "warning", "Logger for registry already exists");
        else
            tpy::raise(PyExc_ValueError, "Problem creating logger for registry");
    }
}

Generator::~Generator() = default;

// Rebinds payload to a new zeroed bytearray rather than zeroing the old one in place.
void Generator::clear() { payload = zero_buffer(pkt_len); }

void Generator::setWidth(int width, pb::handle key, pb::handle value, bool little) {
    // The offset is checked against pkt_len, not the buffer's current size, which is checked again
    // before writing.
    const std::size_t k = checked_offset(key, pkt_len, width);

    std::uint8_t field[8];
    if (tpy::is_exact_int(value)) {
        int_field(width, value, field);
    } else if (tpy::is_exact_bytes(value) || tpy::is_exact_str(value)) {
        // A str is parsed by bytes.fromhex, so "0a0b" gives two bytes; its length must equal the
        // width.
        pb::bytes raw = tpy::is_exact_bytes(value)
                            ? pb::reinterpret_borrow<pb::bytes>(value)
                            : pb::bytes(pb::reinterpret_borrow<pb::object>(
                                            reinterpret_cast<PyObject*>(&PyBytes_Type))
                                            .attr("fromhex")(value));
        // Lets the field bytes be copied into field without reading past the value's end.
        if (PyBytes_GET_SIZE(raw.ptr()) != width) tpy::raise(PyExc_AssertionError, length_message(width));
        std::memcpy(field, PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(width));
    } else {
        tpy::raise(PyExc_TypeError, kTypeMsg);
    }

    const std::size_t n = static_cast<std::size_t>(width);
    if (PyByteArray_Check(payload.ptr())) {
        // The buffer may have been resized by a slice assignment: write all or nothing.
        if (k + n > static_cast<std::size_t>(PyByteArray_GET_SIZE(payload.ptr())))
            tpy::raise(PyExc_IndexError, "bytearray index out of range");
        auto* dst = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(payload.ptr())) + k;
        // field holds little-endian int bytes or the given bytes in order; big-endian reverses
        // them, so b'\x01\x02' is stored as 02 01.
        for (std::size_t i = 0; i < n; ++i) dst[i] = little ? field[i] : field[n - 1 - i];
        return;
    }
    // Some other buffer object a packet class put in place: its own item assignment.
    for (std::size_t i = 0; i < n; ++i)
        payload[pb::int_(k + i)] = pb::int_(little ? field[i] : field[n - 1 - i]);
}

// A single byte has no order, so the little flag makes no difference.
void Generator::setField(pb::handle key, pb::handle value) { setWidth(1, key, value, true); }
void Generator::setDoubleBytes(pb::handle key, pb::handle value, pb::handle byteorder) {
    setWidth(2, key, value, is_little(byteorder));
}
void Generator::setThreeBytes(pb::handle key, pb::handle value, pb::handle byteorder) {
    setWidth(3, key, value, is_little(byteorder));
}
void Generator::setWord(pb::handle key, pb::handle value, pb::handle byteorder) {
    setWidth(4, key, value, is_little(byteorder));
}
void Generator::setLongLong(pb::handle key, pb::handle value, pb::handle byteorder) {
    setWidth(8, key, value, is_little(byteorder));
}

// The plain-integer overloads wrap their arguments as Python ints so they pass the same checks and
// messages.
void Generator::setField(long long key, long long value) { setWidth(1, pb::int_(key), pb::int_(value), true); }
void Generator::setDoubleBytes(long long key, long long value, bool little) {
    setWidth(2, pb::int_(key), pb::int_(value), little);
}
void Generator::setThreeBytes(long long key, long long value, bool little) {
    setWidth(3, pb::int_(key), pb::int_(value), little);
}
void Generator::setWord(long long key, long long value, bool little) {
    setWidth(4, pb::int_(key), pb::int_(value), little);
}
void Generator::setLongLong(long long key, long long value, bool little) {
    setWidth(8, pb::int_(key), pb::int_(value), little);
}

// A bytearray is copied straight from its storage; any other buffer object goes through
// PyBytes_FromObject.
pb::bytes Generator::payloadBytes() const {
    if (PyByteArray_Check(payload.ptr()))
        return pb::bytes(PyByteArray_AS_STRING(payload.ptr()),
                         static_cast<std::size_t>(PyByteArray_GET_SIZE(payload.ptr())));
    PyObject* b = PyBytes_FromObject(payload.ptr());
    if (!b) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::bytes>(b);
}

// The copy is taken before clear, so the returned bytes keep the written fields.
pb::bytes Generator::getPayload() {
    pb::bytes out = payloadBytes();
    clear();
    return out;
}

}  // namespace tarn
