// The compiler object: the SRAM image's address list, the compile-scoped
// state, the layout of the completed description and the Python tables made
// from it. Its steps live in this folder's sources: pipeline.cpp (the address
// list, completing and laying out a description, the compile loop, the
// tables), handlers.cpp (one handler per segment kind, each appending at most
// one entry); lookups.cpp binds the queries over the tables.
#pragma once

#include "records.hpp"
#include "strmap.hpp"

#include <tarn/flowdeck.hpp>
#include <tarn/py/entrylist.hpp>
#include <tarn/seqlayout.hpp>

#include <pybind11/stl.h>

#include <optional>
#include <vector>

namespace tarn::compiler_py {

namespace sq = tarn::seq;

struct AddrPair {
    long long first = 0, last = 0;
    bool ok = false;  // false: present, but not a pair of integers
};

// One row of the DDS table: a wave's entry number and its (frequency, phase).
struct DdsRow {
    long long entry = 0;
    pb::object freq, phase;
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
    std::vector<DdsRow> dds_rows;  // in the order the waves are handled
    pb::object dds;                // the table made from dds_rows, when first asked for
    pb::object cbs;
    pb::object flowdeck;
    long long jump_entry = 0;
    std::optional<long long> last_from;
    pb::object marker;  // null before the first compile
    pb::object settings;  // null: made from `descs` when asked for

    // layout of the completed description
    std::vector<Desc> descs;
    std::vector<bool> is_wave_, takes_;  // per description position
    sq::Layout layout;
    std::vector<pb::object> conn_key;  // per row: the connecting key (or null)
    bool have_layout = false;
    // A segment's own key finds its own row (no connecting key equals a
    // segment key): handlers then take entry numbers by position.
    bool rows_by_position = false;
    // Name lookups, made when a segment first names another one.
    mutable StrMap desc_map_;  // settings key -> description position
    mutable StrMap row_map_;   // _jts key -> row (the last row of a key)
    mutable bool desc_map_made_ = false, row_map_made_ = false;
    const StrMap& desc_of() const;
    const StrMap& row_of() const;

    // Python tables (built from the layout on demand)
    pb::object jts, jt_index;

    // per-compile fast paths
    tarn::EntryList* entries = nullptr;
    long long max_index = 255;

    // ---- pipeline (pipeline.cpp)
    void take_addresses(pb::handle sram);
    void init();
    void clear_layout();
    static pb::dict pruning(pb::handle settings_in);
    void check_complete(pb::handle given);
    void note_first_wave(pb::handle given);
    void prepare();
    bool complete_and_prepare(pb::handle given);
    void add_desc(pb::handle key, pb::handle rec, SegType type, bool take);
    void finish_layout();
    pb::object settings_obj();  // `settings`, made from the layout when the compile left it unmade
    void set_counters();
    pb::object compile(pb::handle setting);
    void materialize();
    pb::object dds_table();

    // ---- handlers (handlers.cpp)
    void dispatch(const sq::Row& r, std::size_t row_index);
    void h_nop();
    void h_end();
    void h_wave(const Desc& s);
    void h_cycle(const Desc& s);
    void h_jump(const Desc& s);
    void h_connecting(const sq::Row& r, pb::handle own_key);
    void h_check(const Desc& s);
    void h_idle(const Desc& s);
    void h_trig(const Desc& s);
    void h_fiber(const Desc& s);
    void repeat(pb::handle count, pb::handle key, bool real, long long target, const std::optional<long long>& from,
                long long to);
    void jump_between(pb::handle from_key, pb::handle to_key, const pb::object* connection, pb::handle own_key);
    void add_marker(pb::handle marker_v, long long address);
    long long next_address();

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
            int d = desc_of().get(name.ptr());
            if (d >= 0) return d;
        } else if (PyObject_Hash(name.ptr()) == -1) {
            throw pb::error_already_set();
        }
        key_error(name);
    }
    int find_desc(pb::handle name) const {  // -1 when absent (any kind)
        return desc_of().get(name.ptr());
    }
    // get_jtindex_by_segmentkey on the layout: the entry number, or -1.
    long long entry_of(pb::handle name) const {
        need_text(name, "get_jtindex_by_segmentkey", "segname");
        int row = row_of().get(name.ptr());
        return row < 0 ? -1 : layout.rows[static_cast<std::size_t>(row)].entry;
    }
    // entry_of(the key of description position d), by position when it can.
    long long entry_of_desc(int d) const {
        const pb::object& k = descs[static_cast<std::size_t>(d)].key;
        if (!rows_by_position || !PyUnicode_CheckExact(k.ptr())) return entry_of(k);
        return layout.rows[static_cast<std::size_t>(layout.row_of_desc[static_cast<std::size_t>(d)])].entry;
    }
    // find_desc("end"): the completed description ends with it.
    int end_desc() const {
        if (!descs.empty()) {
            PyObject* k = descs.back().key.ptr();
            if (k == K->end.ptr() || (PyUnicode_CheckExact(k) && PyUnicode_Compare(k, K->end.ptr()) == 0))
                return static_cast<int>(descs.size()) - 1;
        }
        return find_desc(K->end);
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
        push(fl::pyx::to_bytes(fl::make_entry(w, addr24(from), addr24(to))));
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
};

using Class = pb::class_<Compiler>;

void bind_lookups(Class& cls);  // lookups.cpp

}  // namespace tarn::compiler_py
