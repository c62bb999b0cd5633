// Fixed-length command payload builder, the base of every packet class.
//
// A builder owns one Python `bytearray` of `pkt_len` bytes (the attribute
// `payload`, which packet classes may also slice-assign into), writes fields of
// 1, 2, 3, 4 or 8 bytes at byte offsets and hands the finished bytes out with
// getPayload(), which leaves a fresh zero buffer behind.
//
// The class lives in the core library so that packet classes in other
// extension modules can derive from it in C++:
//
//     #include <tarn/generator.hpp>
//     struct Strobetime : tarn::Generator { ... };
//     PYBIND11_MODULE(strobetime, m) {
//         pybind11::module_::import("src.infrastructure.generator");  // registers the base
//         pybind11::class_<Strobetime, tarn::Generator>(m, "Strobetime") ...
//     }
//
// The module src.infrastructure.generator must be imported before a builder is
// constructed: it binds the logger factory and the packing error class.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

namespace tarn {

class __attribute__((visibility("default"))) Generator {
public:
    // `pkt_len`: a non-negative integer (operator.index). `options`: the
    // keyword options of the packet class; only "logger" is read, and without
    // it the whole mapping goes to the logger factory.
    Generator(pybind11::handle pkt_len, const pybind11::dict& options);
    virtual ~Generator();

    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    // Replace `payload` by a new buffer of `pkt_len` zero bytes.
    void clear();

    // Field setters. `key` is the byte offset, `value` an exact int, exact
    // bytes or hexadecimal text. `byteorder`: exactly "little" keeps the
    // little-endian field order, anything else reverses it.
    void setField(pybind11::handle key, pybind11::handle value);
    void setDoubleBytes(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder);
    void setThreeBytes(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder);
    void setWord(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder);
    void setLongLong(pybind11::handle key, pybind11::handle value, pybind11::handle byteorder);

    // Conveniences for C++ packet classes (same checks and errors).
    void setField(long long key, long long value);
    void setDoubleBytes(long long key, long long value, bool little = true);
    void setThreeBytes(long long key, long long value, bool little = true);
    void setWord(long long key, long long value, bool little = true);
    void setLongLong(long long key, long long value, bool little = true);

    // The payload as immutable bytes, without clearing.
    pybind11::bytes payloadBytes() const;
    // payloadBytes(), then clear(): the builder is ready for the next packet.
    pybind11::bytes getPayload();

    std::int64_t pkt_len = 0;
    pybind11::object payload;  // normally a bytearray
    pybind11::object logger;

    // Called once by src.infrastructure.generator when it loads.
    static void bindServices(pybind11::handle get_logger, pybind11::handle packing_error);

private:
    void setWidth(int width, pybind11::handle key, pybind11::handle value, bool little);
};

}  // namespace tarn
