// Opening a board link with readback and retry: what every driver's
// `open(try_readback=True, retry=3)` (the four-channel AWG driver's
// `connect`) does with its board object.
//
//     board.open()                      sends nothing: the link is live since
//                                       the board's construction
//     try_readback false  -> done       nothing sent, nothing logged
//     up to `retry` readbacks           board.readback() with its defaults,
//                                       no pause between them
//     the first reply     -> answered   "设备初始化成功，可以连接至设备" (info)
//     none (retry <= 0 included)        the driver closes as it says, then
//                                       ConnectionError "无法连接至设备, 驱动程序关闭"
//
// `retry` counts attempts (not repetitions after a first one) and is read
// after board.open(), only when try_readback is true: an integer in the
// operator.index sense (int, NumPy integers; not bool, which is a truth value
// and no count, and not 1.0), else TypeError "retry must be an integer, not
// <class '...'>". Counts beyond the 64-bit range try without end, as a
// Python loop over range(retry) would.
//
// A closed board stays closed: every call that needs its link raises OSError
// naming the board ("board-<host> is closed: build a new driver to
// reconnect"), so a driver's close() on a closed board sends nothing more and
// only closes (again, which does nothing).
//
// What a driver says differently stays in the driver: what closing means (the
// driver's own close, or the board object's), when `retry` is read (a driver
// that must refuse it before building its board reads it with
// readback_attempts first), and what happens when a request fails.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>

#include "tarn/py/py.hpp"

namespace tarn::py {

inline constexpr const char* kOpenAnswered = "设备初始化成功，可以连接至设备";
inline constexpr const char* kOpenRefused = "无法连接至设备, 驱动程序关闭";

// Whether `board` (a board object) was closed; a board class without the
// notion counts as open.
inline bool board_closed(pybind11::handle board) {
    return truthy(pybind11::getattr(board, "closed", pybind11::bool_(false)));
}

// How many readback attempts `retry` asks for (0 for none or fewer).
inline long long readback_attempts(pybind11::handle retry) {
    auto n = as_index(retry);
    if (!n || PyBool_Check(retry.ptr())) raise(PyExc_TypeError, "retry must be an integer, not " + type_str(retry));
    if (auto v = to_i64(*n)) return *v < 0 ? 0 : *v;
    int positive = PyObject_RichCompareBool(n->ptr(), pybind11::int_(0).ptr(), Py_GT);
    if (positive < 0) throw pybind11::error_already_set();
    return positive ? LLONG_MAX : 0;
}

// How the readback check of an open ended.
enum class Readback { skipped, answered, silent };

// board.open(); then, when `try_readback` is true, up to `attempts()`
// readbacks (the count is asked for after board.open()): the first reply logs
// the success line on `logger`. Errors of the board's open and of a readback
// request go out unchanged; a silent board is the caller's to refuse.
template <class Attempts>
Readback open_and_readback(pybind11::handle board, pybind11::handle logger, pybind11::handle try_readback,
                           Attempts&& attempts) {
    board.attr("open")();
    if (!truthy(try_readback)) return Readback::skipped;
    const long long n = attempts();
    for (long long i = 0; i < n; ++i) {
        if (!board.attr("readback")().is_none()) {
            log(logger, "info", kOpenAnswered);
            return Readback::answered;
        }
    }
    return Readback::silent;
}

// The end of an open whose board never answered: `close()`, then
// ConnectionError "无法连接至设备, 驱动程序关闭".
template <class Close>
[[noreturn]] void refuse_connection(Close&& close) {
    close();
    raise(PyExc_ConnectionError, kOpenRefused);
}

// open(try_readback, retry) as a driver without more to say does it: the
// readback check with `retry` read after board.open(); a silent board closes
// the driver (`close`) and raises ConnectionError.
template <class Close>
void open_with_readback(pybind11::handle board, pybind11::handle logger, pybind11::handle try_readback,
                        pybind11::handle retry, Close&& close) {
    if (open_and_readback(board, logger, try_readback, [&] { return readback_attempts(retry); }) ==
        Readback::silent)
        refuse_connection(close);
}

}  // namespace tarn::py
