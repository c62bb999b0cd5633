// The segment handlers: each reads its record, computes the addresses from
// the layout and the SRAM address list, and appends at most one entry to the
// jump table (loops take a counter of the pool). `dispatch` picks the handler
// of a layout row.
#include "compiler.hpp"

#include <string>

namespace tarn::compiler_py {

// Layout rows with a negative `desc` are connecting rows tied to no description: their key comes
// from `conn_key` at the same row index. Every other row is dispatched on its description's type.
// CheckOK shares the End handler, and Other raises a ValueError naming the segment key and its
// record's "type".
void Compiler::dispatch(const sq::Row& r, std::size_t row_index) {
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

// The loop or jump entry of a repeated wave or cycle segment.
void Compiler::repeat(pb::handle count, pb::handle key, bool real, long long target, const std::optional<long long>& from,
            long long to) {
    // Exact ints skip Python comparisons and are saturated to a long long. A negative count emits
    // a plain jump, a count of 1 or more emits a loop with a counter taken from the pool, and 0
    // emits nothing. For example, a count of 3 calls take_counter(3), and the loop word carries
    // the index it returns.
    if (tpy::is_exact_int(count)) {  // the usual case, without generic comparisons
        const long long c = saturated(count);
        if (c < 0) {
            emit_jump(target, from, to);
        } else if (c >= 1) {
            emit_loop(real, target, take_counter(c), from, to);
        }
        return;
    }
    // For any other object, Python's ordering decides: below 0 gives a jump, and 1 or more goes
    // through need_int before a counter is taken.
    if (tpy::compare(count, 0, Py_LT)) {
        emit_jump(target, from, to);
        return;
    }
    if (tpy::compare(count, 1, Py_GE)) {
        int ci = take_counter(need_int(count, "set_counter", "counter"));
        emit_loop(real, target, ci, from, to);
        return;
    }
    // Only a value equal to `K->zero` is accepted between 0 and 1, and it adds no entry. Any other
    // value, such as 0.5, raises a ValueError naming the segment.
    if (!tpy::eq(count, K->zero))
        tpy::raise(PyExc_ValueError, "[" + tpy::str(key) + "] count must be a whole number of repeats, not " +
                                         tpy::str(count));
}

void Compiler::h_nop() {
    // An empty address list gives the IndexError that indexing an empty list would.
    if (!first_wave_name) tpy::raise(PyExc_IndexError, "list index out of range");
    // `sram_trigaddr` is kept as compile state: jump_between falls back to it when the source has
    // no wave, and h_idle uses it when no wave precedes the idle.
    sram_trigaddr = pair_of(first_wave_name, false).first;
    long long fw = as_ll(flowdeck.attr("_firstwave_index"), "_firstwave_index");
    auto e = fl::nop_entry(sram_trigaddr - fw);
    push(fl::pyx::to_bytearray(e.data(), e.size()));
}

// The end address is the last address of the last wave at or before "end", advanced by the entry
// distance between them. For example, a wave with last address 100 at entry 4 and "end" at entry 6
// gives a = 102.
void Compiler::h_end() {
    const int e = end_desc();
    int w = e < 0 ? -1 : layout.lastwave_incl[static_cast<std::size_t>(e)];
    if (w < 0) none_not_subscriptable();
    long long a = pair_of(wave_name(w), false).last + (e < 0 ? entry_of(K->end) : entry_of_desc(e)) - entry_of_desc(w);
    emit(fl::kEndWord, a, a);
    // With `last_from` at a + 1, the first following trigger or fiber entry gets a + 2 from
    // next_address.
    last_from = a + 1;
}

void Compiler::h_wave(const Desc& s) {
    pb::object name = rget(s.rec, K->waveType, s.key);
    pb::object to = rget(s.rec, K->toSeg, s.key);
    pb::object dds_v = rget(s.rec, K->dds);
    // Each wave adds one DDS row under the current `jump_entry`, whether or not it has a "dds"
    // field. Frequency and phase default to `K->zero`.
    DdsRow row{jump_entry, K->zero, K->zero};
    if (dds_v) {
        // PySequence_Fast accepts any iterable. Its failure is replaced by the same TypeError that
        // Python's tuple unpacking gives, and the length checks below repeat unpacking's messages.
        pb::object seq = pb::reinterpret_steal<pb::object>(PySequence_Fast(dds_v.ptr(), ""));
        if (!seq) {
            PyErr_Clear();
            tpy::raise(PyExc_TypeError, "cannot unpack non-iterable " + tpy::type_name(dds_v) + " object");
        }
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        if (n > 2) tpy::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (n < 2)
            tpy::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
        row.freq = pb::reinterpret_borrow<pb::object>(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
        row.phase = pb::reinterpret_borrow<pb::object>(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
    }
    dds_rows.push_back(std::move(row));
    pb::object count = rget(s.rec, K->count);
    // An absent count means one pass, so a single loop entry.
    if (!count) count = pb::int_(1);
    const AddrPair& a = pair_of(name, false);
    // rget hands back `s.key` itself when "toSeg" is absent, so this identity test takes the
    // by-position path. A distinct but equal string goes through entry_of instead.
    long long target = to.ptr() == s.key.ptr() ? entry_of_desc(s.pos) : entry_of(to);
    // The entry goes from the wave's last address back to its first, with the address pair looked
    // up by "waveType".
    repeat(count, s.key, false, target, a.last, a.first);
}

void Compiler::h_cycle(const Desc& s) {
    pb::object to = rget(s.rec, K->toSeg, s.key);
    // desc_pos raises KeyError when "toSeg" names no description.
    int t = desc_pos(to);
    const Desc& target = descs[static_cast<std::size_t>(t)];
    pb::object name_to;
    if (target.type == SegType::Wave) {
        name_to = wave_name(t);
        if (!PyUnicode_Check(name_to.ptr()))
            tpy::raise(PyExc_TypeError, "waveType of segment " + tpy::str(to) + " must be text");
    } else {
        // A non-wave target resolves to the first wave at or after it.
        int nw = nextwave(to);
        if (nw < 0) none_not_subscriptable();
        name_to = wave_name(nw);
    }
    pb::object count = rget(s.rec, K->count);
    if (!count) count = pb::int_(1);
    std::optional<long long> from = last_from;
    int lw = layout.lastwave_incl[static_cast<std::size_t>(s.pos)];
    // With a wave at or before the cycle, `from` is just past that wave's last address plus the
    // gap. For example, last 200 and gap 2 give 203. Otherwise the previous entry's `from` is
    // reused.
    if (lw >= 0) from = pair_of(wave_name(lw), true).last + gap(s.key) + 1;
    // The target's first wave address is pulled back by the difference between the target's entry
    // and its "index". For example, first 50, entry 7 and index 5 give 48.
    long long to_addr = pair_of(name_to, true).first - (entry_of(to) - as_ll(rreq(target.rec, K->index), "index"));
    repeat(count, s.key, true, entry_of(to), from, to_addr);
}

// A jump from `from_key` to `to_key`; `connection` set when the record
// has one (its value may be None), `own_key` is the jump segment's key.
void Compiler::jump_between(pb::handle from_key, pb::handle to_key, const pb::object* connection, pb::handle own_key) {
    int t = desc_pos(to_key);
    const Desc& target = descs[static_cast<std::size_t>(t)];
    pb::object name_to;
    if (target.type == SegType::Wave) {
        name_to = wave_name(t);
    } else if (target.type == SegType::Check) {
        pb::object inner = rreq(target.rec, K->toSeg);
        int row = row_of().get(inner.ptr());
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
    // A present "connection" wins, even when its value is None. In that case name_from is None and
    // the start falls back to `sram_trigaddr`.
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
            int row = row_of().get(own_key.ptr());
            if (row < 0) tpy::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
            // Without a connection, the start is shifted by this jump row's `waveoffset` minus 1.
            // With a connection, the offset stays 0.
            offset = layout.rows[static_cast<std::size_t>(row)].waveoffset - 1;
        }
        start = pair_of(name_from, true).last + offset;
    } else {
        start = sram_trigaddr;
    }
    long long end = pair_of(name_to, true).first;
    long long real_entry = entry_of(to_key);
    // Addresses that are next to each other collapse into one. For example, start 99 and end 100
    // both become 100.
    if (start + 1 == end) start = end;
    emit_jump(real_entry, start, end);
}

void Compiler::h_jump(const Desc& s) {
    // "fromSeg" and "toSeg" are read with rreq, while "connection" is optional.
    pb::object from_key = rreq(s.rec, K->fromSeg);
    pb::object to_key = rreq(s.rec, K->toSeg);
    pb::object conn = rget(s.rec, K->connection);
    jump_between(from_key, to_key, conn ? &conn : nullptr, s.key);
}

void Compiler::h_connecting(const sq::Row& r, pb::handle own_key) {
    const Desc& a = descs[static_cast<std::size_t>(r.from_desc)];
    const Desc& b = descs[static_cast<std::size_t>(r.to_desc)];
    // A connecting row passes its source wave's name as the connection, so the jump starts exactly
    // at that wave's last address, with no waveoffset applied.
    pb::object conn = wave_name(r.from_desc);
    jump_between(a.key, b.key, &conn, own_key);
}

void Compiler::h_check(const Desc& s) {
    auto required = [&](pb::handle k, const char* name) {
        pb::object v = rget(s.rec, k);
        // A field that is absent or None raises KeyError with the segment key.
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
            // For a wave target the check jumps to its "index". Otherwise it jumps to the target's
            // entry number, and the next wave supplies the address.
            jump_address = as_ll(rreq(target.rec, K->index), "index");
        } else {
            int nw = nextwave(to);
            if (nw < 0) none_not_subscriptable();
            name_to = wave_name(nw);
            jump_address = entry_of(to);
        }
    } catch (pb::error_already_set& e) {
        // Only a KeyError raised while resolving the target is replaced by the segment-specific
        // message. Other errors propagate unchanged.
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
    long long jti = push(fl::pyx::to_bytearray(e.data(), e.size()));
    // Setting `last_from` to from minus 1 makes the next trigger or fiber entry get `from` itself
    // from next_address.
    last_from = *from - 1;
    // The callback is stored under the "toSeg" key as (tag, function, flowdeck, entry number).
    // When h_idle handles that key, it calls the function with its own address minus 1.
    if (PyDict_SetItem(cbs.ptr(), to.ptr(),
                       pb::make_tuple(K->settoaddress, *g_settoaddress, flowdeck, jti).ptr()) != 0)
        throw pb::error_already_set();
}

void Compiler::add_marker(pb::handle marker_v, long long address) {
    pb::dict row;
    row[K->sram_address] = pb::int_(address);
    row[K->marker] = marker_v;
    // Markers are keyed by the current `jump_entry`, so a second marker under the same entry
    // number replaces the first.
    if (PyDict_SetItem(marker.ptr(), pb::int_(jump_entry).ptr(), row.ptr()) != 0) throw pb::error_already_set();
}

void Compiler::h_idle(const Desc& s) {
    pb::object count = rget(s.rec, K->count);
    // An absent count defaults to 0, but any count present must be an exact int. That test runs
    // only after the address and any pending callback are handled.
    if (!count) count = pb::int_(0);
    pb::object cb = rget(cbs, s.key);
    const int w = layout.lastwave_incl[static_cast<std::size_t>(s.pos)];
    const long long e_idle = entry_of_desc(s.pos);
    long long a;
    if (w < 0) {
        // nextwave(key): the key is a str here (entry_of refuses others), so it names this segment
        int nw = layout.nextwave_incl[static_cast<std::size_t>(s.pos)];
        if (nw < 0) none_not_subscriptable();
        // With no wave before the idle, the address is counted back from `sram_trigaddr` by the
        // entry distance to the next wave.
        a = sram_trigaddr - (entry_of_desc(nw) - e_idle);
    } else {
        long long e_wave = entry_of_desc(w);
        // After a wave, the address is its last address plus the entry distance. For example, last
        // 300 at entry 4 with the idle at entry 6 gives 302.
        a = pair_of(wave_name(w), false).last + (e_idle - e_wave - 1) + 1;
    }
    if (cb && !cb.is_none()) {
        pb::object tag = cb[pb::int_(0)];
        // Only a callback tagged `settoaddress`, as h_check stores, is called.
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

long long Compiler::next_address() {
    // Before any entry has set `last_from`, the address is 0, and state stays unset. After that,
    // each call moves `last_from` forward by one, so consecutive triggers and fibers get
    // consecutive addresses.
    if (!last_from) return 0;
    last_from = *last_from + 1;
    return *last_from;
}

void Compiler::h_trig(const Desc& s) {
    long long a = next_address();
    emit(fl::kTrigWord, a, a);
    pb::object m = rget(s.rec, K->marker);
    if (m && !m.is_none()) add_marker(m, a);
}

void Compiler::h_fiber(const Desc& s) {
    pb::object index = rget(s.rec, K->index_fiber);
    // Channel defaults to 0 and data to 1.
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

}  // namespace tarn::compiler_py
