// Reply bytes for the ADC decoders: the reply as the transports hand it over
// (bytes, bytearray, memoryview or another buffer; a list or tuple of byte
// values is taken too). Anything else cannot be cut into fields: TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarn/py/py.hpp"

namespace tarn::adc::py {

namespace pb = pybind11;

// Holds the reply's bytes for as long as it lives.
class ReplyBytes {
public:
    explicit ReplyBytes(pb::handle reply) {
        PyObject* o = reply.ptr();
        if (PyBytes_Check(o)) {
            owner_ = pb::reinterpret_borrow<pb::object>(reply);
        } else if (PyObject_CheckBuffer(o) || PyList_Check(o) || PyTuple_Check(o)) {
            PyObject* b = PyBytes_FromObject(o);  // non-contiguous views and lists of ints too
            if (!b) throw pb::error_already_set();
            owner_ = pb::reinterpret_steal<pb::object>(b);
        } else {
            tarn::py::raise(PyExc_TypeError,
                            std::string("'") + Py_TYPE(o)->tp_name + "' object is not subscriptable");
        }
        data_ = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(owner_.ptr()));
        size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(owner_.ptr()));
    }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    pb::object owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tarn::adc::py
