// Compiler: a named-segment sequence description compiled into a Flowdeck
// over the waveform address list of a finished SRAM image.
//
// The description is an insertion-ordered dict (or the path of a JSON file
// holding one): segment name -> record with "type" and the keys of its type.
// Every compile completes it with a leading "nop" and a trailing "end"
// segment, lays it out into entry numbers (inserting a connecting jump
// between directly consecutive waves), and hands every segment to its
// handler, which appends at most one entry. The loop counts become the four
// counter maxima of the table; the DDS pair of every wave is kept for
// `set_dds`.
//
// The records stay the caller's objects (the segment tables hold them, not
// copies). Names are resolved through index maps built once per compile, so
// a compile is linear in the number of segments; the segment tables `_jts`
// and `_jt_index` are built from the layout when they are first asked for.
// Every compile starts from empty compile-scoped state.
#include <tarn/py/entrylist.hpp>
#include <tarn/flowdeck.hpp>
#include <tarn/py/flowdeck_py.hpp>
#include <tarn/py/py.hpp>
#include <tarn/seqlayout.hpp>

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace fl = tarn::flow;
namespace sq = tarn::seq;
using fl::pyx::saturated;

namespace {

PyObject* g_packing_error = nullptr;
pb::object* g_flowdeck_type = nullptr;
pb::object* g_json = nullptr;
pb::object* g_pool_type = nullptr;
pb::object* g_settoaddress = nullptr;

// Interned record keys.
struct Keys {
    pb::str type{"type"}, index{"index"}, key{"key"}, segment{"segment"}, waveoffset{"waveoffset"},
        lastwave{"lastwave"}, nextwave{"nextwave"}, waveType{"waveType"}, toSeg{"toSeg"}, fromSeg{"fromSeg"},
        count{"count"}, dds{"dds"}, connection{"connection"}, daisyChain{"daisyChain"}, n{"n"},
        feedback_ID{"feedback_ID"}, marker{"marker"}, index_fiber{"index-fiber"}, value{"value"},
        counters{"counters"}, nop{"nop"}, end{"end"}, jump{"jump"}, sram_address{"sram_address"},
        settoaddress{"settoaddress"};
};
Keys* K = nullptr;

enum class SegType { Nop, End, Cycle, Wave, Fiber, Idle, Trig, Check, Jump, CheckOK, Other };

SegType type_of(pb::handle t) {
    if (!t || !PyUnicode_Check(t.ptr())) return SegType::Other;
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
pb::object rget(pb::handle rec, pb::handle key) {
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

pb::object rget(pb::handle rec, pb::handle key, pb::handle dflt) {
    pb::object v = rget(rec, key);
    return v ? v : pb::reinterpret_borrow<pb::object>(dflt);
}

[[noreturn]] void key_error(pb::handle key) { tpy::raise_args(PyExc_KeyError, pb::reinterpret_borrow<pb::object>(key)); }

// record[key]: KeyError(key) when absent.
pb::object rreq(pb::handle rec, pb::handle key) {
    pb::object v = rget(rec, key);
    if (!v) key_error(key);
    return v;
}

void rset(pb::handle rec, pb::handle key, pb::handle value) {
    if (PyObject_SetItem(rec.ptr(), key.ptr(), value.ptr()) != 0) throw pb::error_already_set();
}

std::string type_name(pb::handle h) { return tpy::type_name(h); }

void need_text(pb::handle h, const char* func, const char* arg) {
    if (!tpy::is_exact_str(h))
        tpy::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be str, not " + type_name(h));
}

long long need_int(pb::handle h, const char* func, const char* arg) {
    if (!tpy::is_exact_int(h))
        tpy::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be int, not " + type_name(h));
    return saturated(h);
}

// An int read from a record (its "index"); other kinds cannot take part in
// the address arithmetic.
long long as_ll(pb::handle v, const char* what) {
    if (tpy::is_exact_int(v) || PyBool_Check(v.ptr())) return saturated(pb::int_(pb::reinterpret_borrow<pb::object>(v)));
    tpy::raise(PyExc_TypeError, std::string(what) + " must be an integer, not " + type_name(v));
}

[[noreturn]] void none_not_subscriptable() { tpy::raise(PyExc_TypeError, "'NoneType' object is not subscriptable"); }
[[noreturn]] void no_address_pair() { tpy::raise(PyExc_TypeError, "cannot unpack non-iterable NoneType object"); }

// uto3bLE of an address: PackingError for None, negative or 2^32 and above.
std::uint32_t addr24(const std::optional<long long>& a) {
    if (!a) tpy::raise(g_packing_error, "required argument is not an integer");
    if (*a < 0 || *a > 0xFFFFFFFFLL) tpy::raise(g_packing_error, "argument out of range");
    return static_cast<std::uint32_t>(*a) & 0xFFFFFFu;
}

pb::object opt_int(const std::optional<long long>& v) { return v ? pb::object(pb::int_(*v)) : pb::object(pb::none()); }

// ------------------------------------------------------------ name index

// Python str -> int, keyed by the str objects themselves (their owner keeps
// them alive); uses the hash that every str caches. Other kinds are never
// found.
class StrMap {
   public:
    void clear() {
        slots_.clear();
        count_ = 0;
        mask_ = 0;
    }
    // Room for n keys without growing.
    void reserve(std::size_t n) {
        std::size_t cap = 16;
        while (cap < n + n / 2 + 2) cap *= 2;
        if (cap > slots_.size()) grow_to(cap);
    }
    void put(PyObject* key, int value) {
        if (!PyUnicode_CheckExact(key)) return;
        if ((count_ + 1) * 4 > slots_.size() * 3) grow();
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw pb::error_already_set();
        for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.key) {
                s = {key, static_cast<std::uint32_t>(h), value};
                ++count_;
                return;
            }
            if (same(s, key, h)) {
                s.value = value;
                return;
            }
        }
    }
    int get(PyObject* key) const {
        if (slots_.empty() || !PyUnicode_CheckExact(key)) return -1;
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw pb::error_already_set();
        for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.key) return -1;
            if (same(s, key, h)) return s.value;
        }
    }

   private:
    struct Slot {
        PyObject* key = nullptr;
        std::uint32_t hash = 0;  // low bits of the str hash
        int value = 0;
    };
    static bool same(const Slot& s, PyObject* key, Py_hash_t h) {
        return s.key == key || (s.hash == static_cast<std::uint32_t>(h) && PyUnicode_Compare(s.key, key) == 0);
    }
    void reinsert(const Slot& s) {
        for (std::size_t i = s.hash & mask_;; i = (i + 1) & mask_)
            if (!slots_[i].key) {
                slots_[i] = s;
                ++count_;
                return;
            }
    }
    void grow() { grow_to(slots_.empty() ? 16 : slots_.size() * 2); }
    void grow_to(std::size_t cap) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(cap, Slot{});
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (const Slot& s : old)
            if (s.key) reinsert(s);
    }
    std::vector<Slot> slots_;
    std::size_t count_ = 0, mask_ = 0;
};

// ------------------------------------------------------------ counter pool

void bind_pool(pb::module_& m) {
    pb::class_<sq::CounterPool> cls(m, "CycleCounters",
                                    "Loop counter pool: equal counts share a counter, at most four counts.");
    cls.attr("AMOUNT") = sq::CounterPool::kAmount;
    cls.def(pb::init<>())
        .def("set_counter",
             [](sq::CounterPool& p, pb::handle counter) {
                 return p.set_counter(need_int(counter, "set_counter", "counter"));
             },
             pb::arg("counter"), "Counter index holding `counter` (placed when new).")
        .def("get_counter",
             [](sq::CounterPool& p, pb::handle index) { return p.get_counter(need_int(index, "get_counter", "index")); },
             pb::arg("index"))
        .def("get_counters", [](sq::CounterPool& p) { return pb::cast(p.counters()); })
        .def("fill", &sq::CounterPool::fill, "Pad to four counts with counts of 1.")
        .def("length", [](sq::CounterPool& p) { return p.counters().size(); })
        .def_property_readonly("_counters", [](sq::CounterPool& p) { return pb::cast(p.counters()); })
        .def_property_readonly("_cur", &sq::CounterPool::cur)
        .def_property_readonly("_amount", [](sq::CounterPool&) { return sq::CounterPool::kAmount; });
}

// ------------------------------------------------------------ compiler

struct AddrPair {
    long long first = 0, last = 0;
    bool ok = false;  // false: present, but not a pair of integers
};

struct Desc {
    pb::object key;
    pb::object rec;
    SegType type = SegType::Other;
    int pos = 0;  // description position
};

struct Compiler {
    // the SRAM image's address list, taken once
    pb::object sram_address_list;
    std::vector<AddrPair> addr;
    std::vector<pb::object> addr_keys;
    StrMap addr_of;
    pb::object first_wave_name;  // first key of the address list, or null

    // compile-scoped state
    pb::object cyclecounters;
    sq::CounterPool* pool = nullptr;
    long long sram_trigaddr = 0;
    pb::object dds;
    pb::object cbs;
    pb::object flowdeck;
    long long jump_entry = 0;
    std::optional<long long> last_from;
    pb::object marker;  // null before the first compile
    pb::object settings;

    // layout of the completed description
    std::vector<Desc> descs;
    StrMap desc_of;  // settings key -> description position
    sq::Layout layout;
    std::vector<pb::object> conn_key;                // per row: the connecting key (or null)
    StrMap row_of;   // _jts key -> row
    bool have_layout = false;

    // Python tables (built from the layout on demand)
    pb::object jts, jt_index;

    // per-compile fast paths
    tarn::EntryList* entries = nullptr;
    long long max_index = 255;

    // ---- address list
    void take_addresses(pb::handle sram) {
        sram_address_list = sram.attr("getSramAddressList")();
        addr.clear();
        addr_keys.clear();
        addr_of.clear();
        first_wave_name = pb::object();
        pb::object items = sram_address_list.attr("items")();
        for (pb::handle item : items) {
            pb::tuple kv = pb::reinterpret_borrow<pb::tuple>(item);
            if (!first_wave_name) first_wave_name = kv[0];
            if (!tpy::is_exact_str(kv[0])) continue;
            AddrPair a;
            try {
                pb::object pair = kv[1];
                if (PySequence_Check(pair.ptr()) && pb::len(pair) == 2) {
                    auto first = tpy::as_index(pair[pb::int_(0)]);
                    auto last = tpy::as_index(pair[pb::int_(1)]);
                    if (first && last) {
                        a.first = saturated(*first);
                        a.last = saturated(*last);
                        a.ok = true;
                    }
                }
            } catch (pb::error_already_set&) {
                PyErr_Clear();
            }
            int at = addr_of.get(kv[0].ptr());
            if (at >= 0) {
                addr[static_cast<std::size_t>(at)] = a;  // a name placed twice: its last addresses
            } else {
                addr_keys.push_back(kv[0]);
                addr.push_back(a);
                addr_of.put(kv[0].ptr(), static_cast<int>(addr.size()) - 1);
            }
        }
    }

    // The address pair of a waveform; absent: KeyError(name) (indexing) or
    // TypeError (nothing to unpack).
    const AddrPair& pair_of(pb::handle name, bool keyerror) const {
        const AddrPair* a = nullptr;
        int at = addr_of.get(name.ptr());
        if (at >= 0) a = &addr[static_cast<std::size_t>(at)];
        if (!a) {
            if (keyerror) key_error(name);
            no_address_pair();
        }
        if (!a->ok)
            tpy::raise(PyExc_TypeError, "the address entry of waveform " + tpy::str(name) +
                                            " is not a pair [first address, last address]");
        return *a;
    }

    // ---- names
    int desc_pos(pb::handle name) const {  // settings[name]; KeyError when absent
        if (tpy::is_exact_str(name)) {
            int d = desc_of.get(name.ptr());
            if (d >= 0) return d;
        } else if (PyObject_Hash(name.ptr()) == -1) {
            throw pb::error_already_set();
        }
        key_error(name);
    }
    int find_desc(pb::handle name) const {  // -1 when absent (any kind)
        return desc_of.get(name.ptr());
    }
    // get_jtindex_by_segmentkey on the layout: the entry number, or -1.
    long long entry_of(pb::handle name) const {
        need_text(name, "get_jtindex_by_segmentkey", "segname");
        int row = row_of.get(name.ptr());
        return row < 0 ? -1 : layout.rows[static_cast<std::size_t>(row)].entry;
    }
    long long index_of(int d) const { return as_ll(rreq(descs[static_cast<std::size_t>(d)].rec, K->index), "index"); }
    // "waveType" of a wave record, its own key when absent.
    pb::object wave_name(int d) const {
        const Desc& s = descs[static_cast<std::size_t>(d)];
        return rget(s.rec, K->waveType, s.key);
    }
    // "waveType" of any description record: waves default to their key.
    pb::object wave_name_any(pb::handle rec, pb::handle key) const {
        if (type_of(rget(rec, K->type)) == SegType::Wave) return rget(rec, K->waveType, key);
        pb::object v = rget(rec, K->waveType);
        return v ? v : pb::object(pb::none());
    }
    int nextwave(pb::handle name) const {
        int d = find_desc(name);
        return d < 0 ? -1 : layout.nextwave_incl[static_cast<std::size_t>(d)];
    }
    int lastwave(pb::handle name) const {
        int d = find_desc(name);
        return d < 0 ? -1 : layout.lastwave_incl[static_cast<std::size_t>(d)];
    }
    // _get_addr_gap_by_segname on the layout.
    long long gap(pb::handle name) const {
        long long e = entry_of(name);
        if (e < 0) key_error(name);
        int w = lastwave(name);
        if (w < 0) none_not_subscriptable();
        return e - index_of(w) - 1;
    }

    // ---- emitting
    long long push(pb::object entry) {
        entries->items.push_back(std::move(entry));
        return static_cast<long long>(entries->items.size()) - 1;
    }
    void emit(const fl::Word& w, const std::optional<long long>& from, long long to) {
        push(pb::bytes(reinterpret_cast<const char*>(fl::make_entry(w, addr24(from), addr24(to)).data()), 9));
    }
    void emit_jump(long long target, const std::optional<long long>& from, long long to) {
        emit(fl::jump_word(target, max_index), from, to);
        last_from = from;
    }
    void emit_loop(bool real, long long target, long long counter, const std::optional<long long>& from,
                   long long to) {
        emit(fl::loop_word(real, target, counter, max_index), from, to);
        last_from = from;
    }
    // A loop count goes into a 32-bit counter field of the table header: a
    // count it cannot hold is refused here, with the error the header's
    // encoder gives, before the counter pool takes it (a saturated 2**70
    // would otherwise be stored as 2**63 - 1, and 2**32 fail only when the
    // table is written).
    int take_counter(long long c) {
        if (c > 0xFFFFFFFFLL) tpy::raise(g_packing_error, "argument out of range");
        return pool->set_counter(c);
    }
    // The loop or jump entry of a repeated wave or cycle segment.
    void repeat(pb::handle count, pb::handle key, bool real, long long target, const std::optional<long long>& from,
                long long to) {
        if (tpy::is_exact_int(count)) {  // the usual case, without generic comparisons
            const long long c = saturated(count);
            if (c < 0) {
                emit_jump(target, from, to);
            } else if (c >= 1) {
                emit_loop(real, target, take_counter(c), from, to);
            }
            return;
        }
        pb::int_ zero(0), one(1);
        if (PyObject_RichCompareBool(count.ptr(), zero.ptr(), Py_LT) == 1) {
            emit_jump(target, from, to);
            return;
        }
        if (PyErr_Occurred()) throw pb::error_already_set();
        int ge = PyObject_RichCompareBool(count.ptr(), one.ptr(), Py_GE);
        if (ge < 0) throw pb::error_already_set();
        if (ge) {
            int ci = take_counter(need_int(count, "set_counter", "counter"));
            emit_loop(real, target, ci, from, to);
            return;
        }
        int eq = PyObject_RichCompareBool(count.ptr(), zero.ptr(), Py_EQ);
        if (eq < 0) throw pb::error_already_set();
        if (!eq)
            tpy::raise(PyExc_ValueError, "[" + tpy::str(key) + "] count must be a whole number of repeats, not " +
                                             tpy::str(count));
    }

    // ---- handlers
    void h_nop() {
        if (!first_wave_name) tpy::raise(PyExc_IndexError, "list index out of range");
        sram_trigaddr = pair_of(first_wave_name, false).first;
        long long fw = as_ll(flowdeck.attr("_firstwave_index"), "_firstwave_index");
        auto e = fl::nop_entry(sram_trigaddr - fw);
        push(pb::reinterpret_steal<pb::object>(
            PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(e.data()), 9)));
    }

    void h_end() {
        int w = lastwave(K->end);
        if (w < 0) none_not_subscriptable();
        long long a = pair_of(wave_name(w), false).last + entry_of(K->end) - entry_of(descs[static_cast<std::size_t>(w)].key);
        emit(fl::kEndWord, a, a);
        last_from = a + 1;
    }

    void h_wave(const Desc& s) {
        pb::object name = rget(s.rec, K->waveType, s.key);
        pb::object to = rget(s.rec, K->toSeg, s.key);
        pb::object dds_v = rget(s.rec, K->dds);
        pb::object freq, phase;
        if (!dds_v) {
            freq = pb::int_(0);
            phase = pb::int_(0);
        } else {
            pb::object seq = pb::reinterpret_steal<pb::object>(PySequence_Fast(dds_v.ptr(), ""));
            if (!seq) {
                PyErr_Clear();
                tpy::raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(dds_v) + " object");
            }
            Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
            if (n > 2) tpy::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
            if (n < 2)
                tpy::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
            freq = pb::reinterpret_borrow<pb::object>(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
            phase = pb::reinterpret_borrow<pb::object>(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
        }
        PyObject* row = PyTuple_Pack(2, freq.ptr(), phase.ptr());
        if (!row) throw pb::error_already_set();
        pb::object row_o = pb::reinterpret_steal<pb::object>(row);
        if (PyDict_SetItem(dds.ptr(), pb::int_(jump_entry).ptr(), row) != 0) throw pb::error_already_set();
        pb::object count = rget(s.rec, K->count);
        if (!count) count = pb::int_(1);
        const AddrPair& a = pair_of(name, false);
        long long target = entry_of(to);
        repeat(count, s.key, false, target, a.last, a.first);
    }

    void h_cycle(const Desc& s) {
        pb::object to = rget(s.rec, K->toSeg, s.key);
        int t = desc_pos(to);
        const Desc& target = descs[static_cast<std::size_t>(t)];
        pb::object name_to;
        if (target.type == SegType::Wave) {
            name_to = wave_name(t);
            if (!PyUnicode_Check(name_to.ptr()))
                tpy::raise(PyExc_TypeError, "waveType of segment " + tpy::str(to) + " must be text");
        } else {
            int nw = nextwave(to);
            if (nw < 0) none_not_subscriptable();
            name_to = wave_name(nw);
        }
        pb::object count = rget(s.rec, K->count);
        if (!count) count = pb::int_(1);
        std::optional<long long> from = last_from;
        int lw = layout.lastwave_incl[static_cast<std::size_t>(s.pos)];
        if (lw >= 0) from = pair_of(wave_name(lw), true).last + gap(s.key) + 1;
        long long to_addr = pair_of(name_to, true).first - (entry_of(to) - as_ll(rreq(target.rec, K->index), "index"));
        repeat(count, s.key, true, entry_of(to), from, to_addr);
    }

    // A jump from `from_key` to `to_key`; `connection` set when the record
    // has one (its value may be None), `own_key` is the jump segment's key.
    void jump_between(pb::handle from_key, pb::handle to_key, const pb::object* connection, pb::handle own_key) {
        int t = desc_pos(to_key);
        const Desc& target = descs[static_cast<std::size_t>(t)];
        pb::object name_to;
        if (target.type == SegType::Wave) {
            name_to = wave_name(t);
        } else if (target.type == SegType::Check) {
            pb::object inner = rreq(target.rec, K->toSeg);
            int row = row_of.get(inner.ptr());
            if (row < 0) tpy::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
            const sq::Row& r = layout.rows[static_cast<std::size_t>(row)];
            if (r.desc >= 0)
                name_to = wave_name_any(descs[static_cast<std::size_t>(r.desc)].rec, descs[static_cast<std::size_t>(r.desc)].key);
            else
                name_to = pb::none();  // a connecting jump record has no waveType
        } else {
            int nw = nextwave(to_key);
            if (nw < 0) none_not_subscriptable();
            name_to = wave_name(nw);
        }
        int f = desc_pos(from_key);
        const Desc& source = descs[static_cast<std::size_t>(f)];
        pb::object name_from = pb::none();
        if (connection) {
            name_from = *connection;
        } else if (source.type == SegType::Wave) {
            name_from = wave_name(f);
        } else {
            int lw = lastwave(from_key);
            if (lw >= 0) name_from = wave_name(lw);
        }
        long long start;
        if (!name_from.is_none()) {
            long long offset = 0;
            if (!connection) {
                int row = row_of.get(own_key.ptr());
                if (row < 0) tpy::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
                offset = layout.rows[static_cast<std::size_t>(row)].waveoffset - 1;
            }
            start = pair_of(name_from, true).last + offset;
        } else {
            start = sram_trigaddr;
        }
        long long end = pair_of(name_to, true).first;
        long long real_entry = entry_of(to_key);
        if (start + 1 == end) start = end;
        emit_jump(real_entry, start, end);
    }

    void h_jump(const Desc& s) {
        pb::object from_key = rreq(s.rec, K->fromSeg);
        pb::object to_key = rreq(s.rec, K->toSeg);
        pb::object conn = rget(s.rec, K->connection);
        jump_between(from_key, to_key, conn ? &conn : nullptr, s.key);
    }

    void h_connecting(const sq::Row& r, pb::handle own_key) {
        const Desc& a = descs[static_cast<std::size_t>(r.from_desc)];
        const Desc& b = descs[static_cast<std::size_t>(r.to_desc)];
        pb::object conn = wave_name(r.from_desc);
        jump_between(a.key, b.key, &conn, own_key);
    }

    void h_check(const Desc& s) {
        auto required = [&](pb::handle k, const char* name) {
            pb::object v = rget(s.rec, k);
            if (!v || v.is_none())
                tpy::raise_args(PyExc_KeyError,
                                tpy::text("[" + tpy::str(s.key) + "] 指令段格式错误，无法解析的波形，未设置" + name));
            return v;
        };
        pb::object daisy = required(K->daisyChain, "daisyChain");
        pb::object n = required(K->n, "n");
        pb::object fb = required(K->feedback_ID, "feedback_ID");
        pb::object to = required(K->toSeg, "toSeg");
        pb::object name_to;
        long long jump_address = 0;
        int t = -1;
        try {
            t = desc_pos(to);
            const Desc& target = descs[static_cast<std::size_t>(t)];
            if (target.type == SegType::Wave) {
                name_to = wave_name(t);
                jump_address = as_ll(rreq(target.rec, K->index), "index");
            } else {
                int nw = nextwave(to);
                if (nw < 0) none_not_subscriptable();
                name_to = wave_name(nw);
                jump_address = entry_of(to);
            }
        } catch (pb::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            tpy::raise_args(PyExc_KeyError, tpy::text("[" + tpy::str(s.key) + "] 指令段格式错误，无法解析的波形: toSeg"));
        }
        std::optional<long long> from = last_from;
        int lw = layout.lastwave_incl[static_cast<std::size_t>(s.pos)];
        if (lw >= 0) from = pair_of(wave_name(lw), true).last + gap(s.key) + 1;
        long long to_addr = pair_of(name_to, true).first -
                            (entry_of(to) - as_ll(rreq(descs[static_cast<std::size_t>(t)].rec, K->index), "index"));
        // the check encoder's argument tests
        if (!from) tpy::raise(PyExc_TypeError, "check() argument 'fromAddress' must be int, not NoneType");
        long long d = need_int(daisy, "check", "daisyChain");
        long long nn = need_int(n, "check", "n");
        long long f = need_int(fb, "check", "feedback_id");
        fl::check_ranges(jump_address, d, nn, f, max_index);
        auto e = fl::check_entry(addr24(from), addr24(to_addr), jump_address, d, nn, f, max_index);
        long long jti = push(pb::reinterpret_steal<pb::object>(
            PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(e.data()), 9)));
        last_from = *from - 1;
        if (PyDict_SetItem(cbs.ptr(), to.ptr(),
                           pb::make_tuple(K->settoaddress, *g_settoaddress, flowdeck, jti).ptr()) != 0)
            throw pb::error_already_set();
    }

    void add_marker(pb::handle marker_v, long long address) {
        pb::dict row;
        row[K->sram_address] = pb::int_(address);
        row[K->marker] = marker_v;
        if (PyDict_SetItem(marker.ptr(), pb::int_(jump_entry).ptr(), row.ptr()) != 0) throw pb::error_already_set();
    }

    void h_idle(const Desc& s) {
        pb::object count = rget(s.rec, K->count);
        if (!count) count = pb::int_(0);
        pb::object cb = rget(cbs, s.key);
        const int w = layout.lastwave_incl[static_cast<std::size_t>(s.pos)];
        const long long e_idle = entry_of(s.key);
        long long a;
        if (w < 0) {
            int nw = nextwave(s.key);
            if (nw < 0) none_not_subscriptable();
            a = sram_trigaddr - (entry_of(descs[static_cast<std::size_t>(nw)].key) - e_idle);
        } else {
            long long e_wave = entry_of(descs[static_cast<std::size_t>(w)].key);
            a = pair_of(wave_name(w), false).last + (e_idle - e_wave - 1) + 1;
        }
        if (cb && !cb.is_none()) {
            pb::object tag = cb[pb::int_(0)];
            if (tag.equal(K->settoaddress)) cb[pb::int_(1)](cb[pb::int_(2)], cb[pb::int_(3)], a - 1);
        }
        if (!tpy::is_exact_int(count))
            tpy::raise(PyExc_TypeError, "请使用int类型表示idle的delay数目，当前类型为" + tpy::type_str(count));
        emit(fl::idle_word(saturated(count)), a, a);
        // A following trigger or fiber entry takes the next address.
        last_from = a;
        pb::object m = rget(s.rec, K->marker);
        if (m && !m.is_none()) add_marker(m, a);
    }

    long long next_address() {
        if (!last_from) return 0;
        last_from = *last_from + 1;
        return *last_from;
    }

    void h_trig(const Desc& s) {
        long long a = next_address();
        emit(fl::kTrigWord, a, a);
        pb::object m = rget(s.rec, K->marker);
        if (m && !m.is_none()) add_marker(m, a);
    }

    void h_fiber(const Desc& s) {
        pb::object index = rget(s.rec, K->index_fiber);
        if (!index) index = pb::int_(0);
        pb::object value = rget(s.rec, K->value);
        if (!value) value = pb::int_(1);
        long long a = next_address();
        long long c = fl::pyx::need_int(index, "fiber", "channel");
        long long v = fl::pyx::need_int(value, "fiber", "data");
        emit(fl::fiber_word(c, v), a, a);
        pb::object m = rget(s.rec, K->marker);
        if (m && !m.is_none()) add_marker(m, a);
    }

    void dispatch(const sq::Row& r, std::size_t row_index) {
        if (r.desc < 0) {
            h_connecting(r, conn_key[row_index]);
            return;
        }
        const Desc& s = descs[static_cast<std::size_t>(r.desc)];
        switch (s.type) {
            case SegType::Nop: h_nop(); break;
            case SegType::End: h_end(); break;
            case SegType::Cycle: h_cycle(s); break;
            case SegType::Wave: h_wave(s); break;
            case SegType::Fiber: h_fiber(s); break;
            case SegType::Idle: h_idle(s); break;
            case SegType::Trig: h_trig(s); break;
            case SegType::Check: h_check(s); break;
            case SegType::Jump: h_jump(s); break;
            case SegType::CheckOK: h_end(); break;
            case SegType::Other:
                tpy::raise(PyExc_ValueError, "[" + tpy::str(s.key) + "] 指令段指令类型异常，无法识别的指令类型：" +
                                                 tpy::str(rget(s.rec, K->type, pb::none())));
        }
    }

    // ---- pipeline steps
    void init() {
        flowdeck = (*g_flowdeck_type)();
        jump_entry = 0;
        last_from.reset();
        marker = pb::dict();
        settings = pb::dict();
        // compile-scoped tables start empty on every compile
        cyclecounters = (*g_pool_type)();
        pool = &cyclecounters.cast<sq::CounterPool&>();
        sram_trigaddr = 0;
        dds = pb::dict();
        cbs = pb::dict();
        clear_layout();
        jts = pb::dict();
        jt_index = pb::dict();
    }

    void clear_layout() {
        descs.clear();
        desc_of.clear();
        layout = sq::Layout{};
        conn_key.clear();
        row_of.clear();
        have_layout = false;
    }

    static pb::dict pruning(pb::handle settings_in) {
        if (!PyDict_CheckExact(settings_in.ptr()))
            tpy::raise(PyExc_TypeError, "the sequence description must be a dict, not " + type_name(settings_in));
        // a new dict: the caller's description keeps its "counters" entry
        pb::dict out = pb::reinterpret_steal<pb::dict>(PyDict_Copy(settings_in.ptr()));
        if (!out) throw pb::error_already_set();
        PyObject* v = PyDict_GetItemWithError(out.ptr(), K->counters.ptr());
        if (!v && PyErr_Occurred()) throw pb::error_already_set();
        if (v) {
            Py_ssize_t n = PyObject_Length(v);
            if (n < 0) {
                PyErr_Clear();  // no element count: ignored like any counters entry
            } else if (n != 4) {
                tpy::print("Compiler.compile: 计数器数量" + std::to_string(n) + "不正确");
            }
            if (PyDict_DelItem(out.ptr(), K->counters.ptr()) != 0) throw pb::error_already_set();
        }
        return out;
    }

    void check_complete(pb::handle given) {
        if (!PyDict_CheckExact(given.ptr()))
            tpy::raise(PyExc_TypeError, "the sequence description must be a dict, not " + type_name(given));
        long long p = 0;
        bool nop_seen = false, found = false;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (!found && PyDict_Next(given.ptr(), &pos, &k, &v)) {
            SegType t = type_of(rget(v, K->type));
            if (t == SegType::Nop) nop_seen = true;
            if (t == SegType::Wave) {
                flowdeck.attr("_firstwave_index") = pb::int_(nop_seen ? p : p + 1);
                found = true;
            }
            ++p;
        }
        pb::dict out;
        pb::dict nop;
        nop[K->type] = K->nop;
        nop[K->index] = 0;
        out[K->nop] = nop;
        // the given segments in their order (a given "nop" takes the first place)
        if (PyDict_Update(out.ptr(), given.ptr()) != 0) throw pb::error_already_set();
        long long kpos = 1;
        pos = 0;
        while (PyDict_Next(given.ptr(), &pos, &k, &v)) {
            rset(v, K->index, pb::int_(kpos));
            ++kpos;
        }
        pb::dict end;
        end[K->type] = K->end;
        end[K->index] = pb::int_(kpos);
        out[K->end] = end;
        settings = out;
    }

    void prepare() {
        if (!PyDict_Check(settings.ptr())) tpy::raise(PyExc_TypeError, "settings must be a dict");
        clear_layout();
        jts = pb::dict();
        jt_index = pb::dict();
        std::vector<bool> is_wave, takes;
        const std::size_t n_desc = static_cast<std::size_t>(PyDict_Size(settings.ptr()));
        descs.reserve(n_desc);
        desc_of.reserve(n_desc);
        row_of.reserve(n_desc + n_desc / 4);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        pb::int_ zero(0);
        while (PyDict_Next(settings.ptr(), &pos, &k, &v)) {
            Desc d;
            d.key = pb::reinterpret_borrow<pb::object>(k);
            d.rec = pb::reinterpret_borrow<pb::object>(v);
            d.type = type_of(rreq(v, K->type));
            d.pos = static_cast<int>(descs.size());
            bool take = true;
            if (d.type == SegType::Wave || d.type == SegType::Cycle) {
                pb::object c = rget(v, K->count);
                if (c && tpy::is_exact_int(c)) {
                    take = saturated(c) != 0;
                } else if (c) {
                    int eq = PyObject_RichCompareBool(c.ptr(), zero.ptr(), Py_EQ);
                    if (eq < 0) PyErr_Clear();
                    take = eq != 1;
                }
            }
            is_wave.push_back(d.type == SegType::Wave);
            takes.push_back(take);
            desc_of.put(k, static_cast<int>(descs.size()));
            descs.push_back(std::move(d));
        }
        layout = sq::lay_out(is_wave, takes);
        conn_key.assign(layout.rows.size(), pb::object());
        for (std::size_t i = 0; i < layout.rows.size(); ++i) {
            const sq::Row& r = layout.rows[i];
            pb::handle key;
            if (r.desc < 0) {
                conn_key[i] = tpy::text("/*" + tpy::str(descs[static_cast<std::size_t>(r.from_desc)].key) + "->" +
                                      tpy::str(descs[static_cast<std::size_t>(r.to_desc)].key) + "*/");
                key = conn_key[i];
            } else {
                key = descs[static_cast<std::size_t>(r.desc)].key;
            }
            row_of.put(key.ptr(), static_cast<int>(i));
        }
        have_layout = true;
        jts = pb::object();  // built on demand
        jt_index = pb::object();
    }

    void set_counters() {
        pool->fill();
        flowdeck.attr("setCounters")(pb::cast(pool->counters()));
    }

    pb::object compile(pb::handle setting) {
        init();
        pb::object desc;
        if (tpy::is_exact_str(setting)) {
            const std::string path = tpy::utf8(setting);
            try {
                desc = g_json->attr("loads")(tpy::read_file(setting, "r", "utf-8"));
            } catch (pb::error_already_set&) {
                tpy::raise(PyExc_FileNotFoundError, "读取配置文件 " + path + " 异常");
            }
            if (!PyDict_CheckExact(desc.ptr()))
                tpy::raise(PyExc_TypeError, "the sequence description in " + path + " is not a JSON object");
        } else if (PyDict_CheckExact(setting.ptr())) {
            desc = pb::reinterpret_borrow<pb::object>(setting);
        } else {
            tpy::raise(PyExc_TypeError,
                       "配置参数类型 " + tpy::str(pb::type::handle_of(setting)) + " 异常，应传入json文件路径或配置字典");
        }
        pb::dict working = pruning(desc);
        check_complete(working);
        prepare();
        max_index = as_ll(flowdeck.attr("max_flowdeck_index"), "max_flowdeck_index");
        if (layout.entries > max_index + 1)
            tpy::raise(PyExc_ValueError, "the sequence needs " + std::to_string(layout.entries) +
                                             " jump table entries; the boards hold at most " +
                                             std::to_string(max_index + 1));
        entries = &pb::object(flowdeck.attr("_opcodeList")).cast<tarn::EntryList&>();
        entries->items.reserve(static_cast<std::size_t>(layout.entries));
        for (std::size_t i = 0; i < layout.rows.size(); ++i) {
            jump_entry = layout.rows[i].entry;
            dispatch(layout.rows[i], i);
        }
        jump_entry = layout.entries;
        entries = nullptr;
        set_counters();
        return flowdeck;
    }

    // ---- Python tables from the layout
    void materialize() {
        if (jts) return;
        pb::dict t, x;
        if (have_layout) {
            for (std::size_t i = 0; i < layout.rows.size(); ++i) {
                const sq::Row& r = layout.rows[i];
                pb::dict rec;
                pb::object key;
                if (r.desc < 0) {
                    key = conn_key[i];
                    const Desc& a = descs[static_cast<std::size_t>(r.from_desc)];
                    const Desc& b = descs[static_cast<std::size_t>(r.to_desc)];
                    pb::dict jump;
                    jump[K->index] = pb::int_(r.entry);
                    jump[K->type] = K->jump;
                    jump[K->fromSeg] = a.key;
                    jump[K->toSeg] = b.key;
                    jump[K->connection] = wave_name(r.from_desc);
                    rec[K->index] = pb::int_(r.entry);
                    rec[K->key] = key;
                    rec[K->segment] = jump;
                    rec[K->waveoffset] = pb::int_(r.waveoffset);
                    pb::dict copy = pb::reinterpret_steal<pb::dict>(PyDict_Copy(rec.ptr()));
                    copy[K->lastwave] = descs[static_cast<std::size_t>(r.lastwave)].rec;
                    t[key] = rec;
                    x[key] = copy;
                    continue;
                }
                const Desc& s = descs[static_cast<std::size_t>(r.desc)];
                key = s.key;
                pb::object lw = r.lastwave >= 0 ? descs[static_cast<std::size_t>(r.lastwave)].rec : pb::object(pb::none());
                rec[K->index] = pb::int_(r.entry);
                rec[K->key] = key;
                rec[K->segment] = s.rec;
                rec[K->waveoffset] = pb::int_(r.waveoffset);
                rec[K->lastwave] = lw;
                pb::dict idx;
                idx[K->index] = pb::int_(r.entry);
                idx[K->key] = key;
                idx[K->segment] = s.rec;
                idx[K->lastwave] = lw;
                if (s.type != SegType::Wave) {
                    int nw = r.desc + 1 < static_cast<int>(descs.size())
                                 ? layout.nextwave_incl[static_cast<std::size_t>(r.desc + 1)]
                                 : -1;
                    idx[K->nextwave] = nw >= 0 ? descs[static_cast<std::size_t>(nw)].rec : pb::object(pb::none());
                }
                t[key] = rec;
                x[key] = idx;
            }
        }
        jts = t;
        jt_index = x;
    }
};

// ------------------------------------------------------------ lookups on the Python tables

pb::object items_of(pb::handle d) { return pb::list(pb::reinterpret_borrow<pb::object>(d).attr("items")()); }

bool is_wave_rec(pb::handle rec) {
    if (!rec || rec.is_none()) return false;
    return type_of(rget(rec, K->type)) == SegType::Wave;
}

pb::object walk_for_wave(pb::list items, pb::handle segname) {
    bool flag = false;
    for (pb::handle it : items) {
        pb::tuple kv = pb::reinterpret_borrow<pb::tuple>(it);
        if (!flag && pb::object(kv[0]).equal(pb::reinterpret_borrow<pb::object>(segname))) flag = true;
        if (!flag) continue;
        pb::object t = rget(kv[1], K->type);
        if (t && type_of(t) == SegType::Wave) return pb::make_tuple(kv[0], kv[1]);
    }
    return pb::none();
}

// The first record of `table` whose "index" equals `n`, or null.
std::pair<pb::object, pb::object> first_with_index(pb::handle table, long long n) {
    pb::int_ want(n);
    for (pb::handle it : items_of(table)) {
        pb::tuple kv = pb::reinterpret_borrow<pb::tuple>(it);
        pb::object idx = rget(kv[1], K->index);
        if (idx && idx.equal(want)) return {kv[0], kv[1]};
    }
    return {pb::object(), pb::object()};
}

pb::object segment_or(pb::handle rec, pb::handle field) {
    pb::object seg = rget(rec, K->segment);
    if (seg && is_wave_rec(seg)) return seg;
    pb::object v = rget(rec, field);
    return v ? v : pb::object(pb::none());
}

// settoaddress(jt, jti, to): the check entry at position jti of jump table jt
// leads to `to` from now on (bytes 3..5, in place).
void settoaddress(pb::object jt, pb::object jti, pb::object to) {
    pb::object uto3bLE = pb::module_::import("src.infrastructure.transcoding").attr("uto3bLE");
    pb::object b = uto3bLE(to);
    pb::object entry = jt[jti];
    if (PySequence_SetSlice(entry.ptr(), 3, 6, b.ptr()) != 0) throw pb::error_already_set();
}

}  // namespace

PYBIND11_MODULE(compiler, m) {
    m.doc() = "Sequence compiler: a named-segment description into a jump table over an SRAM image";
    fl::pyx::register_fault_translator();
    K = new Keys();
    pb::module_ transcoding = pb::module_::import("src.infrastructure.transcoding");
    g_packing_error = pb::object(transcoding.attr("PackingError")).inc_ref().ptr();
    g_flowdeck_type = new pb::object(pb::module_::import("src.flowdeck.flowdeck").attr("Flowdeck"));
    g_json = new pb::object(pb::module_::import("json"));

    bind_pool(m);
    m.def("settoaddress", &settoaddress, pb::arg("jt"), pb::arg("jti"), pb::arg("to"),
          "Rewrite the to-address of the entry at position jti of a jump table, in place.");
    g_pool_type = new pb::object(m.attr("CycleCounters"));
    g_settoaddress = new pb::object(m.attr("settoaddress"));

    pb::class_<Compiler> cls(m, "Compiler", pb::dynamic_attr(),
                             "Compiles sequence descriptions into jump tables over one SRAM image.");
    cls.def(pb::init([](pb::object sram) {
                Compiler c;
                c.take_addresses(sram);
                c.cyclecounters = (*g_pool_type)();
                c.pool = &c.cyclecounters.cast<sq::CounterPool&>();
                c.dds = pb::dict();
                c.cbs = pb::dict();
                c.jts = pb::dict();
                c.jt_index = pb::dict();
                c.settings = pb::dict();
                c.flowdeck = pb::none();
                return c;
            }),
            pb::arg("sram"))
        .def("compile", &Compiler::compile, pb::arg("setting"),
             "Compile a description (dict, or path of a JSON file) into a new Flowdeck.")
        .def("init", &Compiler::init, "Start a new compilation (empty state, new Flowdeck).")
        .def("pruning", [](Compiler&, pb::handle s) { return Compiler::pruning(s); }, pb::arg("settings"),
             "The description without its \"counters\" entry (a new dict).")
        .def("check_complete", &Compiler::check_complete, pb::arg("settings"),
             "Complete a description with its nop and end segments into `settings`.")
        .def("prepare", &Compiler::prepare, "Lay `settings` out into the segment tables.")
        .def("set_counters", &Compiler::set_counters)
        .def("set_dds",
             [](Compiler& c, pb::object fn, pb::object channel) {
                 pb::dict d = pb::reinterpret_borrow<pb::dict>(c.dds);
                 if (pb::len(d) == 0)
                     tpy::raise(PyExc_ValueError, "no DDS settings: the compiled sequence has no wave segment");
                 pb::list e, f, p;
                 for (auto item : d) {
                     e.append(item.first);
                     pb::tuple pair = pb::reinterpret_borrow<pb::tuple>(item.second);
                     f.append(pair[0]);
                     p.append(pair[1]);
                 }
                 fn(pb::arg("channel") = channel, pb::arg("entry_list") = pb::tuple(e),
                    pb::arg("dds_list") = pb::tuple(f), pb::arg("dds_phases") = pb::tuple(p));
             },
             pb::arg("_fn"), pb::arg("channel"),
             "Hand the DDS table to `_fn(channel=, entry_list=, dds_list=, dds_phases=)`.")
        .def("get_marker_settings",
             [](Compiler& c) {
                 if (!c.marker)
                     tpy::raise(PyExc_AttributeError, "'Compiler' object has no attribute '_marker_settings'");
                 return c.marker;
             },
             "The marker table of the last compile (the table itself).");

    // ---- state
    cls.def_property_readonly("_sramAddressList", [](Compiler& c) { return c.sram_address_list; })
        .def_property(
            "_jts",
            [](Compiler& c) {
                c.materialize();
                return c.jts;
            },
            [](Compiler& c, pb::object v) {
                c.materialize();
                c.jts = v;
            })
        .def_property(
            "_jt_index",
            [](Compiler& c) {
                c.materialize();
                return c.jt_index;
            },
            [](Compiler& c, pb::object v) {
                c.materialize();
                c.jt_index = v;
            })
        .def_property_readonly("_cyclecounters", [](Compiler& c) { return c.cyclecounters; })
        .def_property_readonly("_sram_trigaddr", [](Compiler& c) { return c.sram_trigaddr; })
        .def_property_readonly("_dds_parameters", [](Compiler& c) { return c.dds; })
        .def_property_readonly("_cbs", [](Compiler& c) { return c.cbs; })
        .def_property_readonly("_flowdeck", [](Compiler& c) { return c.flowdeck; })
        .def_property_readonly("_jumpEntry", [](Compiler& c) { return c.jump_entry; })
        .def_property_readonly("_lastFromAddress", [](Compiler& c) { return opt_int(c.last_from); })
        .def_property_readonly("_marker_settings",
                               [](Compiler& c) {
                                   if (!c.marker)
                                       tpy::raise(PyExc_AttributeError,
                                                  "'Compiler' object has no attribute '_marker_settings'");
                                   return c.marker;
                               })
        .def_property(
            "settings", [](Compiler& c) { return c.settings; },
            [](Compiler& c, pb::object v) { c.settings = v; });

    // ---- lookups over the description and the tables
    cls.def(
           "_get_nextwave",
           [](Compiler& c, pb::object segname) {
               need_text(segname, "_get_nextwave", "segname");
               return walk_for_wave(items_of(c.settings), segname);
           },
           pb::arg("segname"))
        .def(
            "_get_lastwave",
            [](Compiler& c, pb::object segname) {
                need_text(segname, "_get_lastwave", "segname");
                pb::list items = items_of(c.settings);
                items.attr("reverse")();
                return walk_for_wave(items, segname);
            },
            pb::arg("segname"))
        .def(
            "_get_addr_gap_by_segname",
            [](Compiler& c, pb::object segname) {
                need_text(segname, "_get_addr_gap_by_segname", "segname");
                c.materialize();
                long long e = as_ll(rreq(rreq(c.jts, segname), K->index), "index");
                pb::list items = items_of(c.settings);
                items.attr("reverse")();
                pb::object pair = walk_for_wave(items, segname);
                if (pair.is_none()) none_not_subscriptable();
                return e - as_ll(rreq(pair[pb::int_(1)], K->index), "index") - 1;
            },
            pb::arg("segname"))
        .def(
            "_get_addr_offset_by_segname",
            [](Compiler& c, pb::object segname) {
                need_text(segname, "_get_addr_offset_by_segname", "segname");
                c.materialize();
                pb::object rec = rget(c.jts, segname);
                if (!rec || rec.is_none()) tpy::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
                return rget(rec, K->waveoffset, pb::int_(0));
            },
            pb::arg("segname"))
        .def(
            "get_jtindex_by_segmentkey",
            [](Compiler& c, pb::object segname) -> long long {
                need_text(segname, "get_jtindex_by_segmentkey", "segname");
                c.materialize();
                long long i = 0;
                for (pb::handle k : c.jts) {
                    if (pb::reinterpret_borrow<pb::object>(k).equal(segname)) return i;
                    ++i;
                }
                return -1;
            },
            pb::arg("segname"))
        .def(
            "get_jtindex_by_wavename",
            [](Compiler& c, pb::object wavename) -> pb::object {
                need_text(wavename, "get_jtindex_by_wavename", "wavename");
                c.materialize();
                for (pb::handle it : items_of(c.jts)) {
                    pb::object rec = pb::reinterpret_borrow<pb::tuple>(it)[1];
                    pb::object seg = rget(rec, K->segment);
                    if (!seg || !is_wave_rec(seg)) continue;
                    pb::object wt = rget(seg, K->waveType);
                    if (wt && wt.equal(wavename)) return rget(rec, K->index, pb::none());
                }
                return pb::int_(100);
            },
            pb::arg("wavename"))
        .def(
            "get_realtime_lastwave_by_jts",
            [](Compiler& c, pb::object jts) -> pb::object {
                long long n = need_int(jts, "get_realtime_lastwave_by_jts", "jts");
                c.materialize();
                pb::object cur = pb::make_tuple(pb::none(), pb::none());
                pb::int_ want(n);
                for (pb::handle it : items_of(c.jts)) {
                    pb::object rec = pb::reinterpret_borrow<pb::tuple>(it)[1];
                    pb::object seg = rget(rec, K->segment);
                    if (seg && is_wave_rec(seg)) cur = pb::make_tuple(seg, rec);
                    pb::object idx = rget(rec, K->index);
                    if (idx && idx.equal(want)) return cur;
                }
                return pb::none();
            },
            pb::arg("jts"));

    // ---- queries by entry number
    auto by_index = [&cls](const char* name, const char* arg, bool jts_table, int what) {
        cls.def(
            name,
            [name, arg, jts_table, what](Compiler& c, pb::object n) -> pb::object {
                long long v = need_int(n, name, arg);
                c.materialize();
                auto [key, rec] = first_with_index(jts_table ? c.jts : c.jt_index, v);
                if (!rec) return pb::none();
                switch (what) {
                    case 0: return rget(rec, K->segment, pb::none());
                    case 1: return segment_or(rec, K->nextwave);
                    case 2: return segment_or(rec, K->lastwave);
                    default: return key;
                }
            },
            pb::arg(arg));
    };
    by_index("get_segment_by_jtindex", "jtindex", false, 0);
    by_index("get_nextwave_by_jtindex", "jtindex", false, 1);
    by_index("get_lastwave_by_jts", "jts", true, 2);
    by_index("get_lastwave_by_jtindex", "jtindex", false, 2);
    by_index("get_lastwave_setmentkey_by_jtindex", "jtindex", false, 3);
    by_index("get_lastwave_setmentkey_by_jts", "jtindex", true, 3);

    cls.def(
           "get_jtindex_by_nextwavename",
           [](Compiler& c, pb::object wavename) -> pb::object {
               need_text(wavename, "get_jtindex_by_nextwavename", "wavename");
               c.materialize();
               pb::list items = items_of(c.jt_index);
               const Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
               for (Py_ssize_t i = n - 2; i >= 1; --i) {
                   pb::object rec = pb::reinterpret_borrow<pb::tuple>(items[static_cast<std::size_t>(i)])[1];
                   pb::object nw = rget(rec, K->nextwave);
                   if (!nw || nw.is_none()) continue;
                   pb::object wt = rget(nw, K->waveType);
                   if (wt && wt.equal(wavename)) return rget(rec, K->index, pb::none());
               }
               return pb::int_(100);
           },
           pb::arg("wavename"))
        .def(
            "get_jtindex_by_wavekey",
            [](Compiler& c, pb::object wavekey) -> pb::object {
                need_text(wavekey, "get_jtindex_by_wavekey", "wavekey");
                c.materialize();
                return rget(rreq(c.jts, wavekey), K->index, pb::none());
            },
            pb::arg("wavekey"))
        .def("fix_wavejt", [](Compiler& c) {
            c.materialize();
            long long i = 0;
            for (pb::handle it : items_of(c.jts)) {
                pb::tuple kv = pb::reinterpret_borrow<pb::tuple>(it);
                pb::object seg = rreq(kv[1], K->segment);
                if (type_of(rreq(seg, K->type)) == SegType::Wave) {
                    pb::str fkey = tpy::text("/fix:" + tpy::str(kv[0]));
                    pb::dict jump;
                    jump[K->type] = K->jump;
                    jump[K->toSeg] = kv[0];
                    pb::dict rec;
                    rec[K->index] = pb::int_(i);
                    rec[K->key] = fkey;
                    rec[K->segment] = jump;
                    rset(c.jts, fkey, rec);
                }
                ++i;
            }
        }, "Add a jump record to every wave segment of the segment table.");
}
