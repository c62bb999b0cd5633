// What the two DC bias board protocols (src.vesk.veskboard and
// src.vesk.veskboard_first) share: the memory packets of the editor sent as
// one table, and the readback exchange with its 70-byte reply. Each board
// keeps its own request, its own time limits and its own readback record.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "tarn/py/boardcore.hpp"
#include "tarn/py/py.hpp"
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
