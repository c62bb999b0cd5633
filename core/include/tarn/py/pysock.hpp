// Socket failures as Python sees them: SysError becomes OSError (raise_errno
// of py.hpp, the errno subclass Python picks), ResolveError becomes
// socket.gaierror, as the socket module raises them.
#pragma once

#include <tarn/py/py.hpp>
#include <tarn/udp.hpp>

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace tarn::py {

[[noreturn]] inline void raise_gaierror(int code) {
    pb::object cls = pb::module_::import("socket").attr("gaierror");
    raise_args(cls.ptr(), code, pb::str(gai_strerror(code)));
}

// Run f(), turning socket-layer failures into the Python errors above.
template <class F>
decltype(auto) os_call(F&& f) {
    try {
        return f();
    } catch (const SysError& e) {
        raise_errno(e.err);
    } catch (const ResolveError& e) {
        raise_gaierror(e.code);
    }
}

// A port number as the socket module takes it: Python's int(x), 0 to 65535.
inline long long port_number(pb::handle v) {
    pb::object i = pb::reinterpret_steal<pb::object>(PyNumber_Long(v.ptr()));
    if (!i) throw pb::error_already_set();
    auto n = to_i64(i);
    if (!n || *n < 0 || *n > 65535) raise(PyExc_OverflowError, "bind(): port must be 0-65535.");
    return *n;
}

}  // namespace tarn::py
