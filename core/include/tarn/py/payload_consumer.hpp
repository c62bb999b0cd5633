// Batch receives into C++: the transports' `_recv_batch_into(type_len,
// batch_size, timeout, consumer)` receives as `recv_batch_by_type` does (the
// same selection, limits, log lines and failures) but hands each payload to a
// C++ consumer as it arrives instead of building a list of bytes objects. A
// caller that decodes frames (the ADC demodulation readout) decodes them into
// its result while the batch is still arriving, and no bytes object is made.
//
//   struct Decode final : tarn::py::PayloadConsumer {
//       void take(const std::uint8_t* p, std::size_t n) override { ... }
//   } d;
//   pybind11::object count = transport.attr("_recv_batch_into")(len, n, timeout, tarn::py::consumer_capsule(d));
//
// The result is the count of payloads taken (an int), or None where
// `recv_batch_by_type` would have given None (a failure it reports itself).
// Only the package's own transport classes have the method in their own
// class dictionary; `offers_batch_into(transport)` tells whether a transport's
// receives may be taken this way (a Python subclass may override
// `recv_batch_by_type`, so it is left to its own).
#pragma once

#include <pybind11/pybind11.h>

#include <tarn/py/py.hpp>

#include <cstddef>
#include <cstdint>

namespace tarn::py {

class PayloadConsumer {
public:
    virtual ~PayloadConsumer() = default;
    // One payload, in arrival order, with the GIL held; the bytes live for the
    // call only. May throw (the receive then ends with that exception).
    virtual void take(const std::uint8_t* data, std::size_t n) = 0;
};

// Payloads into a list of new bytes objects (recv_batch_by_type's list), each
// made once, straight from where the receive holds it (with the GIL held).
class ListBuilder {
public:
    ListBuilder() : list_(0) {}
    void operator()(const std::uint8_t* p, std::size_t n) {
        PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n));
        if (!b) throw pb::error_already_set();
        const int rc = PyList_Append(list_.ptr(), b);
        Py_DECREF(b);
        if (rc != 0) throw pb::error_already_set();
    }
    pb::list& list() { return list_; }

private:
    pb::list list_;
};

inline constexpr const char* kPayloadConsumerName = "tarn.PayloadConsumer";

// A capsule naming `c` (not owning it): valid while `c` lives.
inline pybind11::capsule consumer_capsule(PayloadConsumer& c) {
    return pybind11::capsule(static_cast<void*>(&c), kPayloadConsumerName);
}

// The consumer a capsule names, or TypeError.
inline PayloadConsumer& consumer_from(pybind11::handle cap) {
    if (!PyCapsule_IsValid(cap.ptr(), kPayloadConsumerName))
        raise(PyExc_TypeError, "consumer must be a payload consumer capsule, not " + type_str(cap));
    return *static_cast<PayloadConsumer*>(PyCapsule_GetPointer(cap.ptr(), kPayloadConsumerName));
}

// True when `transport` is exactly one of the package's transport classes
// that offer `_recv_batch_into`.
inline bool offers_batch_into(pybind11::handle transport) {
    if (!transport || transport.is_none()) return false;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(Py_TYPE(transport.ptr()))->tp_dict;
    return dict && PyDict_GetItemString(dict, "_recv_batch_into") != nullptr;
}

}  // namespace tarn::py
