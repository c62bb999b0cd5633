// Fixed-width integer to byte-string converters.
//
// Each converter takes one integer (or a value that converts to one without
// loss: bool, numpy integers) and returns bytes of a fixed width. Every
// failure, range or type, raises PackingError (a struct.error), the one
// packing error class of the package.
#include <tarn/bytes.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

// Set once at module init, before any converter is registered, and used by packing_error for every
// failure.
PyObject* g_packing_error = nullptr;

[[noreturn]] void packing_error(const char* msg) { tpy::raise(g_packing_error, msg); }

// Sets only the accepted range; the output width is a separate template argument.
enum class Kind { U16, I16, U32, I32, U64 };

// Range test of the packing step: 16, 32 or 64 bits of the given signedness.
std::uint64_t checked(pb::handle value, Kind kind) {
    // Accepts anything with __index__ (bool, numpy integers); a float fails here and raises
    // PackingError rather than TypeError.
    auto idx = tpy::as_index(value);
    if (!idx) packing_error("required argument is not an integer");
    switch (kind) {
        case Kind::U16:
        case Kind::U32:
        case Kind::U64: {
            // A negative value, or one above 2**64-1, gives no result and is reported as out of
            // range.
            auto u = tpy::to_u64(*idx);
            const unsigned long long max = kind == Kind::U16   ? 0xFFFFull
                                           : kind == Kind::U32 ? 0xFFFFFFFFull
                                                               : ~0ull;
            if (!u || *u > max) packing_error("argument out of range");
            return *u;
        }
        case Kind::I16:
        case Kind::I32: {
            auto s = tpy::to_i64(*idx);
            // Half-open bounds: I16 accepts -32768 through 32767, so 32768 raises.
            const long long lim = kind == Kind::I16 ? 0x8000LL : 0x80000000LL;
            if (!s || *s < -lim || *s >= lim) packing_error("argument out of range");
            // Negatives become two's complement, so ito2bLE(-1) gives b'\xff\xff' and ito3bLE(-1)
            // gives b'\xff\xff\xff'.
            return static_cast<std::uint64_t>(*s);
        }
    }
    // Reached only with a Kind outside the switch; it keeps every path ending in a raise or a
    // return.
    packing_error("argument out of range");
}

template <Kind K, int Width, bool BigEndian>
pb::bytes convert(pb::handle value) {
    std::uint64_t v = checked(value, K);
    std::uint8_t out[8];
    // Writes only the low Width bytes; e.g. uto2bBE(0x1234) gives b'\x12\x34' and uto2bLE(0x1234)
    // gives b'\x34\x12'.
    if (BigEndian)
        tarn::put_be(out, v, Width);
    else
        tarn::put_le(out, v, Width);
    return pb::bytes(reinterpret_cast<const char*>(out), Width);
}

}  // namespace

PYBIND11_MODULE(transcoding, m) {
    m.doc() = "Fixed-width integer to bytes converters (u: unsigned, i: signed; LE/BE byte order)";

    pb::object struct_error = pb::module_::import("struct").attr("error");
    // Deriving from struct.error lets callers that catch struct.error also catch PackingError.
    pb::object packing = pb::reinterpret_steal<pb::object>(PyErr_NewExceptionWithDoc(
        "src.infrastructure.transcoding.PackingError",
        "A value that the byte converters cannot pack (out of range or not an integer).",
        struct_error.ptr(), nullptr));
    if (!packing) throw pb::error_already_set();
    // The extra reference keeps the class alive even if the module attribute is later replaced or
    // deleted.
    g_packing_error = packing.inc_ref().ptr();  // lives as long as the process
    m.attr("PackingError") = packing;

    auto a = pb::arg("value");
    m.def("uto2bLE", &convert<Kind::U16, 2, false>, a, "unsigned 16-bit, little-endian");
    m.def("uto2bBE", &convert<Kind::U16, 2, true>, a, "unsigned 16-bit, big-endian");
    m.def("ito2bLE", &convert<Kind::I16, 2, false>, a, "signed 16-bit, little-endian");
    m.def("ito2bBE", &convert<Kind::I16, 2, true>, a, "signed 16-bit, big-endian");
    // The range is checked as 32-bit, but only three bytes are kept, so a value of 0x01000000
    // passes the check and its top byte is dropped.
    m.def("ito3bLE", &convert<Kind::I32, 3, false>, a,
          "low three bytes of the signed 32-bit little-endian form");
    m.def("uto3bBE", &convert<Kind::U32, 3, true>, a,
          "low three bytes of the unsigned 32-bit form, most significant first");
    m.def("uto3bLE", &convert<Kind::U32, 3, false>, a,
          "low three bytes of the unsigned 32-bit little-endian form");
    m.def("uto4bLE", &convert<Kind::U32, 4, false>, a, "unsigned 32-bit, little-endian");
    m.def("uto4bBE", &convert<Kind::U32, 4, true>, a, "unsigned 32-bit, big-endian");
    m.def("ito4bLE", &convert<Kind::I32, 4, false>, a, "signed 32-bit, little-endian");
    m.def("uto8bLE", &convert<Kind::U64, 8, false>, a, "unsigned 64-bit, little-endian");
}
