// The queries over a compile's description and segment tables (by segment
// name, wave name or entry number), as the Python tables answer them: they
// read `settings`, `_jts` and `_jt_index` as they are now, changes by the
// caller included.
#include "compiler.hpp"

#include <utility>

namespace tarn::compiler_py {

namespace {

// A list copy of `d.items()`, so callers can reverse or index it, and inserting into `d` does not
// disturb a walk over it.
pb::object items_of(pb::handle d) { return pb::list(pb::reinterpret_borrow<pb::object>(d).attr("items")()); }

bool is_wave_rec(pb::handle rec) {
    if (!rec || rec.is_none()) return false;
    return type_of(rget(rec, K->type)) == SegType::Wave;
}

// The walk starts at the first key equal to `segname`, which is included, and returns the first
// wave it meets as a (key, record) tuple. It returns None when the name is absent or no wave
// follows. Walked over a reversed list, it finds the last wave at or before the name.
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
    // Records are compared to `n` with Python equality, and only the first match counts.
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
    // The record's own "segment" is preferred when it is a wave record. Otherwise the named field
    // is returned, or None when it is absent.
    if (seg && is_wave_rec(seg)) return seg;
    pb::object v = rget(rec, field);
    return v ? v : pb::object(pb::none());
}

}  // namespace

void bind_lookups(Class& cls) {
    // ---- lookups over the description and the tables
    cls.def(
           "_get_nextwave",
           [](Compiler& c, pb::object segname) {
               need_text(segname, "_get_nextwave", "segname");
               // `settings_obj()` builds `settings` from the layout when the compile left it
               // unmade.
               return walk_for_wave(items_of(c.settings_obj()), segname);
           },
           pb::arg("segname"))
        .def(
            "_get_lastwave",
            [](Compiler& c, pb::object segname) {
                need_text(segname, "_get_lastwave", "segname");
                pb::list items = items_of(c.settings_obj());
                items.attr("reverse")();
                return walk_for_wave(items, segname);
            },
            pb::arg("segname"))
        .def(
            "_get_addr_gap_by_segname",
            [](Compiler& c, pb::object segname) {
                need_text(segname, "_get_addr_gap_by_segname", "segname");
                // The Python tables are built from the layout on demand, so each query
                // materializes them first.
                c.materialize();
                long long e = as_ll(rreq(rreq(c.jts, segname), K->index), "index");
                pb::list items = items_of(c.settings_obj());
                items.attr("reverse")();
                pb::object pair = walk_for_wave(items, segname);
                if (pair.is_none()) none_not_subscriptable();
                // The entry's "index" minus the last wave's "index", minus 1. For example, 9 and 6
                // give 2.
                return e - as_ll(rreq(pair[pb::int_(1)], K->index), "index") - 1;
            },
            pb::arg("segname"))
        .def(
            "_get_addr_offset_by_segname",
            [](Compiler& c, pb::object segname) {
                need_text(segname, "_get_addr_offset_by_segname", "segname");
                c.materialize();
                pb::object rec = rget(c.jts, segname);
                // A missing or None record raises the AttributeError that calling `.get` on None
                // would. "waveoffset" defaults to 0.
                if (!rec || rec.is_none()) tpy::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
                return rget(rec, K->waveoffset, pb::int_(0));
            },
            pb::arg("segname"))
        .def(
            "get_jtindex_by_segmentkey",
            [](Compiler& c, pb::object segname) -> long long {
                need_text(segname, "get_jtindex_by_segmentkey", "segname");
                c.materialize();
                // Returns the key's position in `_jts` iteration order, not its stored "index", or
                // -1 when the key is absent.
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
                    // A wave match returns the record's "index", or None when it has none. The
                    // first match in table order wins.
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
                    // The most recent wave segment is noted before the index test, so a wave
                    // record with index n pairs with itself. When no wave precedes the match, the
                    // result is (None, None). It is None when no record has index n.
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
               // Scanning runs from the second-to-last item back to the second, skipping both
               // ends, so the last match in table order wins.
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
                // The key is required in `_jts`. Its record's "index" is returned, or None when it
                // has none.
                return rget(rreq(c.jts, wavekey), K->index, pb::none());
            },
            pb::arg("wavekey"))
        .def("fix_wavejt", [](Compiler& c) {
            c.materialize();
            long long i = 0;
            // The loop walks a copy taken before insertion, so added "/fix:" records are not
            // visited here. `i` counts every record, waves or not, and a wave's added record gets
            // that position as its "index".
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

}  // namespace tarn::compiler_py
