// The compile pipeline: the SRAM image's address list (taken once), a
// description completed with its nop and end segments, laid out into entry
// numbers (tarn/seqlayout.hpp), handed row by row to the handlers; and the
// Python segment tables `_jts` and `_jt_index`, made from the layout when
// first asked for.
#include "compiler.hpp"

#include <string>
#include <utility>

namespace tarn::compiler_py {

void Compiler::take_addresses(pb::handle sram) {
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

void Compiler::init() {
    flowdeck = (*g_flowdeck_type)();
    jump_entry = 0;
    last_from.reset();
    marker = pb::dict();
    settings = pb::dict();
    // compile-scoped tables start empty on every compile
    cyclecounters = (*g_pool_type)();
    pool = &cyclecounters.cast<sq::CounterPool&>();
    sram_trigaddr = 0;
    dds_rows.clear();
    dds = pb::object();
    cbs = pb::dict();
    clear_layout();
    jts = pb::dict();
    jt_index = pb::dict();
}

void Compiler::clear_layout() {
    descs.clear();
    is_wave_.clear();
    takes_.clear();
    layout = sq::Layout{};
    conn_key.clear();
    desc_map_.clear();
    row_map_.clear();
    desc_map_made_ = row_map_made_ = false;
    have_layout = false;
    rows_by_position = false;
}

pb::dict Compiler::pruning(pb::handle settings_in) {
    if (!PyDict_CheckExact(settings_in.ptr()))
        tpy::raise(PyExc_TypeError, "the sequence description must be a dict, not " + tpy::type_name(settings_in));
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

// check_complete's first step: the entry of the first wave, counted with the
// leading nop.
void Compiler::note_first_wave(pb::handle given) {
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
}

// The compile's own nop and end segments.
static pb::dict own_segment(const pb::str& type, long long index) {
    pb::dict d;
    d[K->type] = type;
    d[K->index] = num(index);
    return d;
}

void Compiler::check_complete(pb::handle given) {
    if (!PyDict_CheckExact(given.ptr()))
        tpy::raise(PyExc_TypeError, "the sequence description must be a dict, not " + tpy::type_name(given));
    note_first_wave(given);
    pb::dict out;
    out[K->nop] = own_segment(K->nop, 0);
    // the given segments in their order (a given "nop" takes the first place)
    if (PyDict_Update(out.ptr(), given.ptr()) != 0) throw pb::error_already_set();
    long long kpos = 1;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(given.ptr(), &pos, &k, &v)) {
        rset(v, K->index, num(kpos));
        ++kpos;
    }
    out[K->end] = own_segment(K->end, kpos);
    settings = out;
}

pb::object Compiler::settings_obj() {
    if (!settings) {  // the completed description of the last compile, as laid out
        pb::dict d;
        for (const Desc& x : descs)
            if (PyDict_SetItem(d.ptr(), x.key.ptr(), x.rec.ptr()) != 0) throw pb::error_already_set();
        settings = d;
    }
    return settings;
}

// prepare's reading of one segment: its kind and whether it appends an entry
// (a wave or cycle of count 0 does not).
static std::pair<SegType, bool> kind_of(pb::handle rec) {
    const SegType t = type_of(rreq(rec, K->type));
    bool take = true;
    if (t == SegType::Wave || t == SegType::Cycle) {
        pb::object c = rget(rec, K->count);
        if (c && tpy::is_exact_int(c)) {
            take = saturated(c) != 0;
        } else if (c) {
            int eq = PyObject_RichCompareBool(c.ptr(), K->zero.ptr(), Py_EQ);
            if (eq < 0) PyErr_Clear();
            take = eq != 1;
        }
    }
    return {t, take};
}

void Compiler::add_desc(pb::handle key, pb::handle rec, SegType type, bool take) {
    Desc d;
    d.key = pb::reinterpret_borrow<pb::object>(key);
    d.rec = pb::reinterpret_borrow<pb::object>(rec);
    d.type = type;
    d.pos = static_cast<int>(descs.size());
    descs.push_back(std::move(d));
    is_wave_.push_back(type == SegType::Wave);
    takes_.push_back(take);
}

void Compiler::prepare() {
    pb::object st = settings_obj();
    if (!PyDict_Check(st.ptr())) tpy::raise(PyExc_TypeError, "settings must be a dict");
    clear_layout();
    jts = pb::dict();
    jt_index = pb::dict();
    const std::size_t n_desc = static_cast<std::size_t>(PyDict_Size(st.ptr()));
    descs.reserve(n_desc);
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(st.ptr(), &pos, &k, &v)) {
        auto [t, take] = kind_of(v);
        add_desc(k, v, t, take);
    }
    finish_layout();
}

// check_complete and prepare in one pass over the records, for a description
// that names no "nop" or "end" segment itself (false otherwise: nothing
// done). The Python-visible steps keep their order: every record takes its
// "index" first (through its own __setitem__ where it has one), then the
// records are read in order; reads of dict records cannot be told apart from
// that order, so they are made in the first pass while the record is at
// hand, and only other mappings' reads and the comparisons of counts that
// are not ints wait for the second. The completed dict `settings` is made
// from the layout when first asked for.
bool Compiler::complete_and_prepare(pb::handle given) {
    for (const pb::str* own : {&K->nop, &K->end}) {
        PyObject* there = PyDict_GetItemWithError(given.ptr(), own->ptr());
        if (there) return false;
        if (PyErr_Occurred()) throw pb::error_already_set();
    }
    note_first_wave(given);
    clear_layout();
    const std::size_t n_desc = static_cast<std::size_t>(PyDict_Size(given.ptr())) + 2;
    descs.reserve(n_desc);
    add_desc(K->nop, own_segment(K->nop, 0), SegType::Nop, true);
    std::vector<int> later;  // positions read in the second pass
    bool foreign = false;    // a record that is no dict: its __setitem__ may change any record
    long long kpos = 1;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(given.ptr(), &pos, &k, &v)) {
        rset(v, K->index, num(kpos));
        ++kpos;
        SegType t = SegType::Other;
        bool take = true, now = false;
        if (PyDict_CheckExact(v)) {
            PyObject* type = PyDict_GetItemWithError(v, K->type.ptr());
            if (type) {
                t = type_of(type);
                now = true;
                if (t == SegType::Wave || t == SegType::Cycle) {
                    PyObject* c = PyDict_GetItemWithError(v, K->count.ptr());
                    if (c && PyLong_CheckExact(c)) take = saturated(c) != 0;
                    else if (c || PyErr_Occurred()) now = false;
                }
            }
            if (!now) PyErr_Clear();  // read again, in its turn
        } else {
            foreign = true;
        }
        if (!now) later.push_back(static_cast<int>(descs.size()));
        add_desc(k, v, t, take);
    }
    add_desc(K->end, own_segment(K->end, kpos), SegType::End, true);
    if (foreign) {  // every record is read after every "index" is set, as prepare reads them
        later.clear();
        for (int p = 1; p + 1 < static_cast<int>(descs.size()); ++p) later.push_back(p);
    }
    settings = pb::object();
    jts = pb::dict();
    jt_index = pb::dict();
    for (int p : later) {
        Desc& d = descs[static_cast<std::size_t>(p)];
        auto [t, take] = kind_of(d.rec);
        d.type = t;
        is_wave_[static_cast<std::size_t>(p)] = t == SegType::Wave;
        takes_[static_cast<std::size_t>(p)] = take;
    }
    finish_layout();
    return true;
}

void Compiler::finish_layout() {
    layout = sq::lay_out(is_wave_, takes_);
    conn_key.assign(layout.rows.size(), pb::object());
    for (std::size_t i = 0; i < layout.rows.size(); ++i) {
        const sq::Row& r = layout.rows[i];
        if (r.desc < 0)
            conn_key[i] = tpy::text("/*" + tpy::str(descs[static_cast<std::size_t>(r.from_desc)].key) + "->" +
                                    tpy::str(descs[static_cast<std::size_t>(r.to_desc)].key) + "*/");
    }
    have_layout = true;
    rows_by_position = true;
    for (std::size_t i = 0; i < layout.rows.size(); ++i)
        if (layout.rows[i].desc < 0 && desc_of().get(conn_key[i].ptr()) >= 0) rows_by_position = false;
    jts = pb::object();  // built on demand
    jt_index = pb::object();
}

const StrMap& Compiler::desc_of() const {
    if (!desc_map_made_) {
        desc_map_.reserve(descs.size());
        for (std::size_t i = 0; i < descs.size(); ++i) desc_map_.put(descs[i].key.ptr(), static_cast<int>(i));
        desc_map_made_ = true;
    }
    return desc_map_;
}

const StrMap& Compiler::row_of() const {
    if (!row_map_made_) {
        row_map_.reserve(layout.rows.size());
        for (std::size_t i = 0; i < layout.rows.size(); ++i) {
            const sq::Row& r = layout.rows[i];
            row_map_.put(r.desc < 0 ? conn_key[i].ptr() : descs[static_cast<std::size_t>(r.desc)].key.ptr(),
                         static_cast<int>(i));
        }
        row_map_made_ = true;
    }
    return row_map_;
}

void Compiler::set_counters() {
    pool->fill();
    flowdeck.attr("setCounters")(pb::cast(pool->counters()));
}

pb::object Compiler::compile(pb::handle setting) {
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
    // the caller's dict is only read: a copy is needed only to drop "counters"
    PyObject* counters = PyDict_GetItemWithError(desc.ptr(), K->counters.ptr());
    if (!counters && PyErr_Occurred()) throw pb::error_already_set();
    if (counters) {
        check_complete(pruning(desc));
        prepare();
    } else if (!complete_and_prepare(desc)) {
        check_complete(desc);
        prepare();
    }
    max_index = as_ll(flowdeck.attr("max_flowdeck_index"), "max_flowdeck_index");
    if (layout.entries > max_index + 1)
        tpy::raise(PyExc_ValueError, "the sequence needs " + std::to_string(layout.entries) +
                                         " jump table entries; the boards hold at most " +
                                         std::to_string(max_index + 1));
    entries = &pb::object(flowdeck.attr("_opcodeList")).cast<tarn::EntryList&>();
    entries->items.reserve(static_cast<std::size_t>(layout.entries));
    dds_rows.reserve(layout.rows.size());
    for (std::size_t i = 0; i < layout.rows.size(); ++i) {
        jump_entry = layout.rows[i].entry;
        dispatch(layout.rows[i], i);
    }
    jump_entry = layout.entries;
    entries = nullptr;
    set_counters();
    return flowdeck;
}

// The DDS table: entry number -> (frequency, phase), in the order the waves
// were handled (a later wave of the same entry number replaces the pair).
pb::object Compiler::dds_table() {
    if (dds) return dds;
    pb::dict t;
    for (const DdsRow& r : dds_rows) {
        pb::object pair = pb::reinterpret_steal<pb::object>(PyTuple_Pack(2, r.freq.ptr(), r.phase.ptr()));
        if (!pair) throw pb::error_already_set();
        if (PyDict_SetItem(t.ptr(), num(r.entry).ptr(), pair.ptr()) != 0) throw pb::error_already_set();
    }
    dds = t;
    return dds;
}

void Compiler::materialize() {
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
                jump[K->index] = num(r.entry);
                jump[K->type] = K->jump;
                jump[K->fromSeg] = a.key;
                jump[K->toSeg] = b.key;
                jump[K->connection] = wave_name(r.from_desc);
                rec[K->index] = num(r.entry);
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
            rec[K->index] = num(r.entry);
            rec[K->key] = key;
            rec[K->segment] = s.rec;
            rec[K->waveoffset] = pb::int_(r.waveoffset);
            rec[K->lastwave] = lw;
            pb::dict idx;
            idx[K->index] = num(r.entry);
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

}  // namespace tarn::compiler_py
