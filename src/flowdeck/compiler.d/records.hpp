// The compiler's access to the caller's records: the description's dict
// and its segment records (any mapping), read with Python's rules and
// Python's errors (record.get(key), record[key] with KeyError(key)), the
// interned keys, the segment kinds, and the argument checks the encoders
// would make. Every read of a record in a compile goes through here.
#pragma once

#include <tarn/py/flowdeck_py.hpp>
#include <tarn/py/py.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

namespace tarn::compiler_py {

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace fl = tarn::flow;
using fl::pyx::need_int;
using fl::pyx::saturated;

inline PyObject* g_packing_error = nullptr;
inline pb::object* g_flowdeck_type = nullptr;
inline pb::object* g_json = nullptr;
inline pb::object* g_pool_type = nullptr;
inline pb::object* g_settoaddress = nullptr;

// Record keys and segment kind names, made once per module and interned:
// the keys of records written in Python source are interned str objects, so
// a dict lookup with these finds its entry by identity (no string compare),
// and a record's "type" is told by identity before its text is compared.
struct Keys {
    pb::str type{"type"}, index{"index"}, key{"key"}, segment{"segment"}, waveoffset{"waveoffset"},
        lastwave{"lastwave"}, nextwave{"nextwave"}, waveType{"waveType"}, toSeg{"toSeg"}, fromSeg{"fromSeg"},
        count{"count"}, dds{"dds"}, connection{"connection"}, daisyChain{"daisyChain"}, n{"n"},
        feedback_ID{"feedback_ID"}, marker{"marker"}, index_fiber{"index-fiber"}, value{"value"},
        counters{"counters"}, nop{"nop"}, end{"end"}, jump{"jump"}, sram_address{"sram_address"},
        settoaddress{"settoaddress"}, wave{"wave"}, idle{"idle"}, fiber{"fiber"}, trig{"trig"};
    pb::int_ zero{0};

    Keys() {
        for (pb::str* k : {&type, &index, &key, &segment, &waveoffset, &lastwave, &nextwave, &waveType, &toSeg,
                           &fromSeg, &count, &dds, &connection, &daisyChain, &n, &feedback_ID, &marker,
                           &index_fiber, &value, &counters, &nop, &end, &jump, &sram_address, &settoaddress,
                           &wave, &idle, &fiber, &trig}) {
            PyObject* p = k->release().ptr();
            PyUnicode_InternInPlace(&p);
            *k = pb::reinterpret_steal<pb::str>(p);
        }
    }
};
inline Keys* K = nullptr;

// Entry numbers and positions as int objects, made once per module and shared
// (ints are immutable): every compile stores one in each record.
class IntCache {
   public:
    static constexpr long long kLimit = 1 << 16;
    pb::object get(long long n) {
        if (n < 0 || n >= kLimit) return pb::int_(n);
        const std::size_t i = static_cast<std::size_t>(n);
        if (i >= ints_.size()) {
            const std::size_t want =
                std::min<std::size_t>(static_cast<std::size_t>(kLimit), std::max<std::size_t>(i + 1, 2 * ints_.size()));
            ints_.reserve(want);
            while (ints_.size() < want) ints_.push_back(pb::int_(ints_.size()));
        }
        return ints_[i];
    }

   private:
    std::vector<pb::object> ints_;
};
inline IntCache* g_ints = nullptr;
inline pb::object num(long long n) { return g_ints->get(n); }

enum class SegType { Nop, End, Cycle, Wave, Fiber, Idle, Trig, Check, Jump, CheckOK, Other };

inline SegType type_of(pb::handle t) {
    if (!t || !PyUnicode_Check(t.ptr())) return SegType::Other;
    const PyObject* p = t.ptr();
    if (p == K->wave.ptr()) return SegType::Wave;
    if (p == K->idle.ptr()) return SegType::Idle;
    if (p == K->trig.ptr()) return SegType::Trig;
    if (p == K->fiber.ptr()) return SegType::Fiber;
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(t.ptr(), &n);
    if (!u) {
        PyErr_Clear();  // not encodable: no type of ours
        return SegType::Other;
    }
    const std::string_view v(u, static_cast<std::size_t>(n));
    if (v == "wave") return SegType::Wave;
    if (v == "idle") return SegType::Idle;
    if (v == "nop") return SegType::Nop;
    if (v == "end") return SegType::End;
    if (v == "cycle") return SegType::Cycle;
    if (v == "fiber") return SegType::Fiber;
    if (v == "trig") return SegType::Trig;
    if (v == "check") return SegType::Check;
    if (v == "jump") return SegType::Jump;
    if (v == "checkOK") return SegType::CheckOK;
    return SegType::Other;
}

// record.get(key): a null object when absent.
inline pb::object rget(pb::handle rec, pb::handle key) {
    if (PyDict_Check(rec.ptr())) {
        PyObject* v = PyDict_GetItemWithError(rec.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw pb::error_already_set();
            return {};
        }
        return pb::reinterpret_borrow<pb::object>(v);
    }
    PyObject* v = PyObject_GetItem(rec.ptr(), key.ptr());
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            return {};
        }
        throw pb::error_already_set();
    }
    return pb::reinterpret_steal<pb::object>(v);
}

inline pb::object rget(pb::handle rec, pb::handle key, pb::handle dflt) {
    pb::object v = rget(rec, key);
    return v ? v : pb::reinterpret_borrow<pb::object>(dflt);
}

[[noreturn]] inline void key_error(pb::handle key) { tpy::raise_args(PyExc_KeyError, pb::reinterpret_borrow<pb::object>(key)); }

// record[key]: KeyError(key) when absent.
inline pb::object rreq(pb::handle rec, pb::handle key) {
    pb::object v = rget(rec, key);
    if (!v) key_error(key);
    return v;
}

inline void rset(pb::handle rec, pb::handle key, pb::handle value) {
    const int r = PyDict_CheckExact(rec.ptr()) ? PyDict_SetItem(rec.ptr(), key.ptr(), value.ptr())
                                               : PyObject_SetItem(rec.ptr(), key.ptr(), value.ptr());
    if (r != 0) throw pb::error_already_set();
}

inline void need_text(pb::handle h, const char* func, const char* arg) {
    if (!tpy::is_exact_str(h))
        tpy::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be str, not " + tpy::type_name(h));
}

// An int read from a record (its "index"); other kinds cannot take part in
// the address arithmetic.
inline long long as_ll(pb::handle v, const char* what) {
    if (tpy::is_exact_int(v) || PyBool_Check(v.ptr())) return saturated(pb::int_(pb::reinterpret_borrow<pb::object>(v)));
    tpy::raise(PyExc_TypeError, std::string(what) + " must be an integer, not " + tpy::type_name(v));
}

[[noreturn]] inline void none_not_subscriptable() { tpy::raise(PyExc_TypeError, "'NoneType' object is not subscriptable"); }
[[noreturn]] inline void no_address_pair() { tpy::raise(PyExc_TypeError, "cannot unpack non-iterable NoneType object"); }

// uto3bLE of an address: PackingError for None, negative or 2^32 and above.
inline std::uint32_t addr24(const std::optional<long long>& a) {
    if (!a) tpy::raise(g_packing_error, "required argument is not an integer");
    if (*a < 0 || *a > 0xFFFFFFFFLL) tpy::raise(g_packing_error, "argument out of range");
    return static_cast<std::uint32_t>(*a) & 0xFFFFFFu;
}

inline pb::object opt_int(const std::optional<long long>& v) { return v ? pb::object(pb::int_(*v)) : pb::object(pb::none()); }

}  // namespace tarn::compiler_py
