// Fabricpipe: AXI DMA transfers through the DMA user-space library.
//
// The library is loaded when this module is imported, from
// "./libfabricpipe.so" in the working directory of that moment, or from the
// absolute path in the environment variable TARN_FABRICPIPE_LIBRARY. Every
// transfer runs on a fresh DMA buffer of DEFAULT_TRANSFER_SIZE bytes.
// Lengths are checked before any copy, a missing device or buffer is an
// error, and a failed read raises instead of returning bytes.
#include <tarn/dma_library.hpp>
#include <tarn/py/py.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

constexpr std::int64_t IMAGE_SIZE = 16777210;
// Every DMA buffer is allocated and freed at this size, and length_arg and send cap lengths at it,
// so a transfer never runs past its buffer. For example, 16777210 * 4 = 67108840 bytes.
constexpr std::int64_t DEFAULT_TRANSFER_SIZE = IMAGE_SIZE * 4;  // 67108840
constexpr int READ = 0;
// Channel codes passed straight to the library's transfer call and exported as module attributes.
// oneway_transfer accepts no other channel value, while send and recv fix the channel themselves.
constexpr int WRITE = 1;
constexpr const char* kDefaultPath = "./libfabricpipe.so";
// A non-empty value replaces kDefaultPath and must start with '/'. An empty value counts as unset.
constexpr const char* kPathSetting = "TARN_FABRICPIPE_LIBRARY";
constexpr const char* kTransferFailed = "fabricpipe: Failed to perform the AXI DMA transfer";
constexpr const char* kBadChannel = "channel控制读写方向，0读1写";

// One library handle for the whole process, loaded while the module is imported and before any
// Fabricpipe exists. Every Fabricpipe calls through it.
tarn::dma::Library g_lib;

// An int argument (bool refused), by value; TypeError naming the argument.
pb::int_ int_arg(pb::handle value, const char* name) {
    // bool is refused explicitly because it is a subclass of int, so True would otherwise pass as
    // 1.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        tpy::raise(PyExc_TypeError,
                   std::string(name) + " must be an integer, not " +
                       tpy::type_name(value));
    return pb::reinterpret_borrow<pb::int_>(value);
}

// A transfer length: 0 to DEFAULT_TRANSFER_SIZE, the size of every DMA buffer.
std::uint64_t length_arg(pb::handle value, const char* name) {
    // A value that to_i64 cannot hold gets the same ValueError as one out of range. For example,
    // -1 and 67108841 are refused, while 0 and 67108840 pass.
    auto v = tpy::to_i64(int_arg(value, name));
    if (!v || *v < 0 || *v > DEFAULT_TRANSFER_SIZE)
        tpy::raise(PyExc_ValueError, std::string(name) + " must be between 0 and " +
                                         std::to_string(DEFAULT_TRANSFER_SIZE) + ", got " +
                                         tpy::str(value));
    return static_cast<std::uint64_t>(*v);
}

class Fabricpipe {
public:
    Fabricpipe() {
        c_fabricpipe_dev* dev;
        {
            tarn::py::gil_released nogil;
            // The device is opened without the GIL. A null result raises OSError, so a constructed
            // Fabricpipe always holds a non-null dev_.
            dev = g_lib.init();
        }
        if (!dev) tpy::raise(PyExc_OSError, "fabricpipe: the AXI DMA device could not be initialised");
        dev_ = dev;
    }

    std::uintptr_t device() const { return reinterpret_cast<std::uintptr_t>(dev_); }

    pb::tuple oneway_transfer(pb::handle channel, pb::handle datalen, pb::handle wait) {
        pb::int_ ch = int_arg(channel, "channel");
        // Both arguments are type-checked before either value is checked. A non-int datalen
        // therefore raises TypeError even when the channel is also out of range.
        int_arg(datalen, "datalen");
        auto chv = tpy::to_i64(ch);
        if (!chv || (*chv != READ && *chv != WRITE)) tpy::raise(PyExc_ValueError, kBadChannel);
        const std::uint64_t len = length_arg(datalen, "datalen");
        // PyObject_IsTrue returns -1 when __bool__ fails, and that Python error is re-raised.
        const int w = PyObject_IsTrue(wait.ptr());
        if (w < 0) throw pb::error_already_set();

        // The buffer is recorded in handed_out_ whatever rc turns out to be. The caller owns it
        // and must pass its address to _free, even after a failed transfer.
        void* buf = allocate();
        std::int32_t rc;
        {
            tarn::py::gil_released nogil;
            // a write sends what the buffer holds: never stale memory
            if (*chv == WRITE) std::memset(buf, 0, DEFAULT_TRANSFER_SIZE);
            rc = g_lib.oneway_transfer(dev_, static_cast<std::int32_t>(*chv), buf, len, w != 0);
        }
        // A failure is only printed. The negative code goes back in the tuple for the caller to
        // check.
        if (rc < 0) tpy::print(kTransferFailed);
        {
            std::lock_guard<std::mutex> lk(handed_out_mu_);
            // The address is recorded under the lock so that free_buffer accepts it exactly once.
            handed_out_.insert(reinterpret_cast<std::uintptr_t>(buf));
        }
        return pb::make_tuple(rc, reinterpret_cast<std::uintptr_t>(buf));
    }

    std::int32_t send(pb::handle payload) {
        // The check accepts bytes, bytearray, memoryview and other buffer exporters.
        if (PyUnicode_Check(payload.ptr()) || !PyObject_CheckBuffer(payload.ptr()))
            tpy::raise(PyExc_TypeError,
                       "payload must be a bytes-like object, not " +
                           tpy::type_name(payload));
        Py_buffer view;
        // A non-contiguous buffer fails here with the exporter's error, before any allocation.
        if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0)
            throw pb::error_already_set();
        // The guard releases the view on every exit, including the ValueError raised just below.
        struct Release {
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        const std::uint64_t len = static_cast<std::uint64_t>(view.len);
        // An oversize payload is refused before allocate, so no buffer is taken. For example,
        // 67108841 bytes raises ValueError.
        if (len > static_cast<std::uint64_t>(DEFAULT_TRANSFER_SIZE))
            tpy::raise(PyExc_ValueError, "payload of " + std::to_string(len) +
                                             " bytes does not fit the DMA buffer of " +
                                             std::to_string(DEFAULT_TRANSFER_SIZE) + " bytes");
        void* buf = allocate();
        std::int32_t rc;
        {
            // the exported buffer cannot change size while it is held
            tarn::py::gil_released nogil;
            std::memcpy(buf, view.buf, len);
            // The tail past the payload is zeroed. A 10-byte payload leaves 67108830 zero bytes.
            std::memset(static_cast<char*>(buf) + len, 0, DEFAULT_TRANSFER_SIZE - len);
            rc = g_lib.oneway_transfer(dev_, WRITE, buf, len, true);
            // The buffer is freed straight after the transfer whether or not it succeeded, so send
            // never hands an address out.
            g_lib.free(dev_, buf, DEFAULT_TRANSFER_SIZE);
        }
        if (rc < 0) tpy::print(kTransferFailed);
        return rc;
    }

    pb::bytes recv(pb::handle type_len, pb::handle timeout_s) {
        int_arg(type_len, "type_len");
        int_arg(timeout_s, "timeout_s");  // accepted, no effect: the transfer call decides
        const std::uint64_t len = length_arg(type_len, "type_len");
        void* buf = allocate();
        std::int32_t rc;
        {
            tarn::py::gil_released nogil;
            rc = g_lib.oneway_transfer(dev_, READ, buf, len, true);
        }
        // On failure the buffer is freed first. The OSError then carries rc as its first argument.
        if (rc < 0) {
            {
                tarn::py::gil_released nogil;
                g_lib.free(dev_, buf, DEFAULT_TRANSFER_SIZE);
            }
            tpy::print(kTransferFailed);
            tpy::raise_args(PyExc_OSError, rc, kTransferFailed);
        }
        // The bytes are copied out before the free, so the returned object never refers to DMA
        // memory.
        pb::bytes out(static_cast<const char*>(buf), static_cast<std::size_t>(len));
        {
            tarn::py::gil_released nogil;
            g_lib.free(dev_, buf, DEFAULT_TRANSFER_SIZE);
        }
        return out;
    }

    // Releases a buffer that _oneway_transfer handed out (and only such a one).
    void free_buffer(pb::handle address) {
        // A negative address, or one too large for to_u64, leaves a empty and raises the
        // ValueError below.
        auto a = tpy::to_u64(int_arg(address, "address"));
        const std::uintptr_t addr = a ? static_cast<std::uintptr_t>(*a) : 0;
        {
            std::lock_guard<std::mutex> lk(handed_out_mu_);
            // The erase happens under the lock. If two threads free the same address, only one
            // succeeds and the other raises.
            if (!a || handed_out_.erase(addr) == 0)
                tpy::raise(PyExc_ValueError, "not a buffer handed out by this Fabricpipe: " +
                                                 tpy::str(address));
        }
        tarn::py::gil_released nogil;
        // The free runs after the lock is dropped and without the GIL, once the address has left
        // the set.
        g_lib.free(dev_, reinterpret_cast<void*>(addr), DEFAULT_TRANSFER_SIZE);
    }

private:
    c_fabricpipe_dev* dev_ = nullptr;  // owned for the object's life; never destroyed here
    // The methods drop the GIL, so calls from several threads can overlap. This mutex guards the
    // set of addresses that are still out.
    std::mutex handed_out_mu_;
    std::set<std::uintptr_t> handed_out_;

    void* allocate() {
        void** p;
        {
            tarn::py::gil_released nogil;
            // The library call is made without the GIL. A null result raises OSError, so callers
            // always get a usable buffer.
            p = g_lib.malloc(dev_, DEFAULT_TRANSFER_SIZE);
        }
        if (!p) tpy::raise(PyExc_OSError, "fabricpipe: no DMA buffer could be allocated");
        return static_cast<void*>(p);  // the result is the buffer's address itself
    }
};

}  // namespace

TARN_PYBIND11_MODULE(fabricpipe, m) {
    m.doc() = "AXI DMA transfers through the DMA user-space library (libfabricpipe.so)";

    std::string path = kDefaultPath;
    if (const char* setting = std::getenv(kPathSetting); setting && *setting) {
        path = setting;
        // A relative path is refused, while the default path is resolved against the working
        // directory at import time.
        if (path.front() != '/')
            tpy::raise(PyExc_OSError, std::string(kPathSetting) +
                                          " must name the library by an absolute path, not " +
                                          path);
    }
    std::string error;
    // A load failure raises OSError with the library's message, so the import fails and no class
    // is registered.
    if (!g_lib.load(path, error)) tpy::raise(PyExc_OSError, error);

    m.attr("IMAGE_SIZE") = IMAGE_SIZE;
    m.attr("DEFAULT_TRANSFER_SIZE") = DEFAULT_TRANSFER_SIZE;
    m.attr("READ") = READ;
    m.attr("WRITE") = WRITE;
    // LIBRARY_PATH records the path that was actually loaded, either the setting or the default.
    m.attr("LIBRARY_PATH") = path;

    pb::class_<Fabricpipe>(m, "Fabricpipe", pb::dynamic_attr(),
                           "One-way AXI DMA transfers on fresh DMA buffers")
        .def(pb::init<>(), "Initialise the device")
        .def("_oneway_transfer", &Fabricpipe::oneway_transfer, pb::arg("channel"),
             pb::arg("datalen") = DEFAULT_TRANSFER_SIZE, pb::arg("wait") = true,
             "One transfer on a fresh buffer (channel 0 read, 1 write); returns (code, address). "
             "The buffer is the caller's: release it with _free(address).")
        .def("send", &Fabricpipe::send, pb::arg("payload"),
             "Write the payload through the write channel; returns the library's code")
        .def("recv", &Fabricpipe::recv, pb::arg("type_len"), pb::arg("timeout_s") = 3,
             "Read type_len bytes through the read channel; OSError(code, ...) when it fails")
        .def("_free", &Fabricpipe::free_buffer, pb::arg("address"),
             "Release a buffer that _oneway_transfer handed out")
        .def_property_readonly("_fabricpipe_dev", &Fabricpipe::device,
                               "Address of the library's device record");
}
