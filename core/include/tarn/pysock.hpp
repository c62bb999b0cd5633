// Socket failures as Python sees them: SysError becomes OSError (raise_errno
// of py.hpp, the errno subclass Python picks), ResolveError becomes
// socket.gaierror, as the socket module raises them.
#pragma once

#include <tarn/py.hpp>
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

}  // namespace tarn::py
