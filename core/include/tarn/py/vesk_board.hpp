// What the two DC bias board protocols (src.vesk.veskboard and
// src.vesk.veskboard_first) share: the memory packets of the editor sent as
// one table, the readback exchange with its 70-byte reply, and the check that
// a dynamic sequence's table fits the board's memory. Each board keeps its
// own request, its own time limits and its own readback record.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarn/py/boardcore.hpp"
#include "tarn/py/py.hpp"
#include "tarn/py/vesk_editor.hpp"
#include "tarn/vesk.hpp"

namespace tarn::vesk_py {

namespace pb = pybind11;

// Every memory packet of the editor `vesk`, the stale replies dropped once
// before the first; `each()` after every packet.
template <class Each>
void send_memory(tarn::BoardCore& b, pb::handle vesk, Each&& each) {
    auto queued = tarn::Queued::drop;
    for (pb::handle packet : vesk.attr("memroyContentIter")()) {
        b.send(packet, queued);
        queued = tarn::Queued::keep;
        each();
    }
}

// setDynamicBias(ch, biases, lens) on a board: the operation table the
// editor's next compile would build (the sequences it holds, channel `ch`'s
// replaced by `lens`) is counted before the editor takes the sequence, and a
// table the board's memory cannot take (tarn::vesk::kMemoryWords) is refused
// with ValueError naming the channel, its time lengths and the table's size.
// Time lengths themselves have no range. Returns the lengths to hand to the
// editor (a one-shot iterator as a list, since it is read twice). What the
// editor refuses or skips itself (a channel outside 1..channels_count or not
// an integer, lengths that are not finite numbers, held records it cannot
// read) is left to it.
inline pb::object fitting_lengths(pb::handle vesk, pb::handle ch, pb::handle lens) {
    pb::object given = pb::reinterpret_borrow<pb::object>(lens);
    if (PyBool_Check(ch.ptr())) return given;
    auto idx = tarn::py::as_index(ch);
    if (!idx) return given;
    auto plain = [](pb::handle v) -> std::optional<long long> {
        if (!PyLong_Check(v.ptr())) return std::nullopt;
        return tarn::py::to_i64(v);
    };
    auto channel = tarn::py::to_i64(*idx);
    std::optional<long long> count, clock;
    try {
        count = plain(vesk.attr("channels_count"));
        clock = plain(vesk.attr("opt_table").attr("clock"));
    } catch (pb::error_already_set&) {
        return given;  // an editor of another kind: its own rules
    }
    if (!channel || !count || !clock || *channel < 1 || *channel > *count || *clock < 1) return given;

    pb::object again;
    try {
        again = reiterable(lens);
    } catch (pb::error_already_set&) {
        return given;  // not iterable: the editor says so
    }
    tarn::vesk::Sequence mine;
    mine.channel = static_cast<int>(*channel);
    double total = 0;
    for (pb::handle l : again) {
        const double v = PyFloat_AsDouble(l.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return again;
        }
        if (!std::isfinite(v)) return again;
        mine.lens.push_back(v);
        mine.len_is_int.push_back(PyLong_Check(l.ptr()) ? 1 : 0);
        total += v;
    }
    mine.levels.assign(mine.lens.size(), 0);  // the levels do not change the table's length
    const std::size_t n = mine.lens.size();

    std::vector<tarn::vesk::Sequence> seqs;
    try {
        seqs = pending(vesk);
    } catch (pb::error_already_set&) {
        return again;
    }
    std::erase_if(seqs, [&](const tarn::vesk::Sequence& s) { return s.channel == mine.channel; });
    auto at = std::find_if(seqs.begin(), seqs.end(),
                           [&](const tarn::vesk::Sequence& s) { return s.channel > mine.channel; });
    seqs.insert(at, std::move(mine));
    tarn::vesk::TimeTable tt;
    try {
        tt = tarn::vesk::make_time_table(seqs);
    } catch (const std::out_of_range&) {
        return again;  // a held sequence with fewer levels than time lengths: the editor's compile says so
    }
    const std::uint64_t words = tarn::vesk::table_words(tt, *clock);
    if (words <= tarn::vesk::kMemoryWords) return again;

    constexpr std::uint64_t per_packet = tarn::vesk::kMemoryChunk / 3;
    const std::string size = words == UINT64_MAX
                                 ? std::string("more than 2**64 words")
                                 : std::to_string(words) + " words (" +
                                       std::to_string((words + per_packet - 1) / per_packet) + " memory packets)";
    tarn::py::raise(PyExc_ValueError,
                    "channel " + std::to_string(*channel) + ": a sequence of " + std::to_string(n) +
                        (n == 1 ? " time length, " : " time lengths, ") + tarn::py::str(pb::float_(total)) +
                        " ns in all, needs an operation table of " + size + "; the board's memory takes at most " +
                        std::to_string(tarn::vesk::kMemoryWords) + " words (" +
                        std::to_string(tarn::vesk::kMemoryWords / per_packet) + " memory packets)");
}

// Whether the board talks through the local service, whose transport keeps
// no reply that comes before its receive ("v9" boards build the UDP
// transport whatever the selector says).
inline bool local_service(const tarn::BoardCore& b) {
    return tarn::py::text_is(b.socket_type, "managerport") && !tarn::py::text_is(b.version, "v9");
}

// The readback request sent and its reply taken, or None when none came: on
// the local service the receive is armed before the request leaves (waiting
// `service_wait` s), elsewhere the request is sent, then received within
// `timeout`.
inline pb::object exchange_readback(tarn::BoardCore& b, pb::handle request, pb::handle service_wait,
                                    pb::handle timeout) {
    const pb::int_ length(tarn::vesk::kReadbackLength);
    if (local_service(b)) {
        pb::tuple got = b.recv_send_up(request, length, pb::int_(1), service_wait, pb::int_(1));
        if (!tarn::py::truthy(got[1]) || pb::len(got[0]) == 0) return pb::none();
        return pb::object(got[0])[pb::int_(0)];
    }
    b.send(request);
    return b.recv(length, timeout);
}

// The readback record `record(decoded)` of a 70-byte reply; None for None,
// for what holds no bytes and for every other length.
template <class Record>
pb::object readback_record(pb::handle reply, Record&& record) {
    if (reply.is_none()) return pb::none();
    Py_buffer view;
    if (PyObject_GetBuffer(reply.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        return pb::none();
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.len != tarn::vesk::kReadbackLength) return pb::none();
    const auto r = tarn::vesk::decode_readback(static_cast<const std::uint8_t*>(view.buf),
                                               static_cast<std::size_t>(view.len));
    return record(*r);
}

}  // namespace tarn::vesk_py
