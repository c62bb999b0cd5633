// Python face of the capture task registry (tarn/capture.hpp), shared by the
// modules `task` (802.3 frames) and `snifjobs` (UDP in IPv4), and the hooks
// through which other modules reach the C++ objects behind the Python ones
// without linking each other:
//
//   obj.__tarn_token_sink__   capsule "tarn.capture.TokenSink"  (TokenQueue)
//   obj.__tarn_scheduler__    capsule "tarn.capture.TaskScheduler"
//   obj.__tarn_frame_sink__   capsule "tarn.capture.FrameSink"  (frame callbacks)
//
// Each capsule holds a heap std::shared_ptr<T>; the helpers below copy it out.
// A capture transport written in C++ therefore wires libpcap -> scheduler ->
// token queue with no Python object on the capture path:
//
//   auto sched = tarn::capture::py::scheduler_from(self.attr("task_scheduler"));
//   auto [payloads, count] = tarn::capture::py::receive(*sched, key, n, timeout);
//   handler.run(frame_sink_from(scheduler.attr("frame_callback")()))  // in pcap
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tarn/capture.hpp>
#include <tarn/py/payload_consumer.hpp>
#include <tarn/py/py.hpp>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarn::capture::py {

namespace pb = pybind11;
namespace tpy = tarn::py;

inline constexpr const char* kTokenSinkCapsule = "tarn.capture.TokenSink";
inline constexpr const char* kSchedulerCapsule = "tarn.capture.TaskScheduler";
inline constexpr const char* kFrameSinkCapsule = "tarn.capture.FrameSink";

template <class T>
pb::capsule make_capsule(std::shared_ptr<T> p, const char* name) {
    auto* heap = new std::shared_ptr<T>(std::move(p));
    return pb::capsule(heap, name, [](PyObject* cap) {
        const char* n = PyCapsule_GetName(cap);
        delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(cap, n));
    });
}

// The shared_ptr behind obj.<attr> when it is our capsule of that name; null
// otherwise (no Python error left pending).
template <class T>
std::shared_ptr<T> from_capsule(pb::handle obj, const char* attr, const char* name) {
    if (!obj || obj.is_none()) return {};
    PyObject* cap = PyObject_GetAttrString(obj.ptr(), attr);
    if (!cap) {
        PyErr_Clear();
        return {};
    }
    pb::object holder = pb::reinterpret_steal<pb::object>(cap);
    if (!PyCapsule_IsValid(cap, name)) return {};
    return *static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(cap, name));
}

inline std::shared_ptr<TokenSink> token_sink_from(pb::handle obj) {
    return from_capsule<TokenSink>(obj, "__tarn_token_sink__", kTokenSinkCapsule);
}
inline std::shared_ptr<TaskScheduler> scheduler_from(pb::handle obj) {
    return from_capsule<TaskScheduler>(obj, "__tarn_scheduler__", kSchedulerCapsule);
}
inline std::shared_ptr<FrameSink> frame_sink_from(pb::handle obj) {
    return from_capsule<FrameSink>(obj, "__tarn_frame_sink__", kFrameSinkCapsule);
}

// Tokens for a Python queue object (queue.Queue or alike): ctl_q.put(0).
// Runs on the capture thread with no lock held; takes the GIL itself.
class PyQueueSink final : public TokenSink {
public:
    explicit PyQueueSink(pb::object q) : q_(std::move(q)) {}
    ~PyQueueSink() override {
        if (!q_) return;
        if (Py_IsInitialized() && !tarn::py::interpreter_finalizing()) {
            pb::gil_scoped_acquire gil;
            q_ = pb::object();
        } else {
            q_.release();  // interpreter gone: leak rather than touch it
        }
    }
    void put_token() override {
        pb::gil_scoped_acquire gil;
        q_.attr("put")(0);
    }
    const pb::object& queue() const { return q_; }

private:
    pb::object q_;
};

// ------------------------------------------------------------ receive

using tarn::py::ListBuilder;

// The payloads a receive collected: given to `take` (GIL held) as the tokens
// for them come, so a long batch is turned into its result while it arrives;
// the rest when the task ends. Returns the count the task stored.
//
// Waits: up to `cnt` tokens, each awaited at most `timeout` seconds (nullopt:
// no limit; zero or less: no wait), GIL released, Ctrl-C answered; the first
// wait that runs out ends them. `wait_failed(e)` decides about a Python error
// raised by a wait: true ends the waiting like a time-out, false sends it out
// once the task is ended. `take` errors go out at once (the task still ends).
// `await(want, slice)` waits one slice (GIL released) for up to `want`
// tokens and says how many it took (0: none came); the plain wait on `q`
// when not given.
template <class Take, class WaitFailed, class Await>
long collect(CaptureTask& task, TokenQueue& q, long cnt, std::optional<double> timeout, bool wait_at_all,
             Take&& take, WaitFailed&& wait_failed, Await&& await) {
    struct Ender {  // however this ends, the task ends (nothing stored after)
        CaptureTask& t;
        bool done = false;
        ~Ender() {
            if (!done) t.take_rest([](const std::uint8_t*, std::size_t) {});
        }
    } ender{task};
    const PayloadFn fn = [&take](const std::uint8_t* p, std::size_t n) { take(p, n); };
    std::optional<pb::error_already_set> held;
    long tokens = 0;
    while (wait_at_all && tokens < cnt) {
        const auto want = static_cast<std::size_t>(cnt - tokens);
        std::size_t got = q.take(want, Clock::duration::zero());
        if (got == 0) {
            if (timeout && !(*timeout > 0)) break;
            try {
                const bool some = tpy::wait_sliced(
                    [&](std::chrono::nanoseconds slice) { return (got = await(want, slice)) > 0; }, timeout);
                if (!some) break;
            } catch (pb::error_already_set& e) {
                if (!wait_failed(e)) held.emplace(std::move(e));
                break;
            }
        }
        tokens += static_cast<long>(got);
        task.take_new(fn);
    }
    ender.done = true;
    task.take_rest(fn);
    if (held) throw std::move(*held);
    return task.get_size();
}

template <class Take, class WaitFailed>
long collect(CaptureTask& task, TokenQueue& q, long cnt, std::optional<double> timeout, bool wait_at_all,
             Take&& take, WaitFailed&& wait_failed) {
    return collect(task, q, cnt, timeout, wait_at_all, std::forward<Take>(take), std::forward<WaitFailed>(wait_failed),
                   [&q](std::size_t want, std::chrono::nanoseconds slice) { return q.take(want, slice); });
}

// One receive as the capture transports make it: a token queue of capacity
// `cnt`, a task for `key`, its registration (result not looked at), then the
// token waits of collect(). Call with the GIL held. The payloads as a list.
inline std::pair<pb::list, long> receive(TaskScheduler& sched, std::string key, long cnt,
                                         std::optional<double> timeout) {
    auto q = std::make_shared<TokenQueue>(cnt > 0 ? static_cast<std::size_t>(cnt) : 1);
    auto task = std::make_shared<CaptureTask>(std::move(key), cnt, q);
    {
        tarn::py::gil_released nogil;
        sched.registry(task);
    }
    ListBuilder out;
    long count = collect(*task, *q, cnt, timeout, true, out, [](pb::error_already_set&) { return false; });
    return {out.list(), count};
}

// Every payload the task holds, as a list of new bytes; ends the task.
inline pb::list cache_list(CaptureTask& t) {
    ListBuilder out;
    t.visit_cache(out);
    return out.list();
}

// ------------------------------------------------------------ bindings

// Python objects of one registry pair. `Kind` only makes the C++ types of the
// two pairs distinct, so each pair is its own Python class with no common base.
template <int Kind>
struct PyTask {
    std::shared_ptr<CaptureTask> core;
    pb::object ctl_q;
};

template <int Kind>
struct PyScheduler {
    std::shared_ptr<TaskScheduler> core;
    std::unordered_map<std::string, pb::object> registered;  // key -> Python task (GIL)
};

template <int Kind>
struct PyFrameCallback {
    std::shared_ptr<TaskScheduler> core;
};

struct PyTokenQueue {
    std::shared_ptr<TokenQueue> q;
};

// Argument type check with the argument's name, the expected and given types.
inline void require(bool ok, const char* name, const char* expected, pb::handle given) {
    if (ok) return;
    tpy::raise(PyExc_TypeError, std::string(name) + " must be " + expected + ", not " +
                                     tpy::type_str(given));
}

// Key of a task from Python arguments, with the constructor's type and range
// failures: src_mac exactly bytes, length exactly int within the layout's range.
inline std::string checked_key(const FrameLayout& layout, pb::handle src_mac, pb::handle length) {
    require(tpy::is_exact_bytes(src_mac), "src_mac", "<class 'bytes'>", src_mac);
    require(tpy::is_exact_int(length), "length", "<class 'int'>", length);
    auto len = tpy::to_i64(length);
    const bool negative = pb::reinterpret_borrow<pb::int_>(length) < pb::int_(0);
    if (!len || *len > layout.max_length() || *len < layout.min_length())
        tpy::raise(PyExc_OverflowError, negative && (!len || *len + layout.length_bias < 0)
                                            ? "can't convert negative int to unsigned"
                                            : "int too big to convert");
    return make_key(layout, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(src_mac.ptr())),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(src_mac.ptr())), static_cast<long>(*len));
}

// cnt exactly int; values beyond a C long are clamped (no task holds that many).
inline long checked_cnt(pb::handle cnt) {
    require(tpy::is_exact_int(cnt), "cnt", "<class 'int'>", cnt);
    auto c = tpy::to_i64(cnt);
    if (!c) return pb::reinterpret_borrow<pb::int_>(cnt) < pb::int_(0) ? LONG_MIN : LONG_MAX;
    return static_cast<long>(std::clamp<long long>(*c, LONG_MIN, LONG_MAX));
}

inline std::shared_ptr<CaptureTask> make_task(const FrameLayout& layout, pb::handle src_mac,
                                              pb::handle length, pb::handle cnt,
                                              pb::handle ctl_q) {
    std::string key = checked_key(layout, src_mac, length);
    long n = checked_cnt(cnt);
    std::shared_ptr<TokenSink> sink = token_sink_from(ctl_q);
    if (!sink) sink = std::make_shared<PyQueueSink>(pb::reinterpret_borrow<pb::object>(ctl_q));
    return std::make_shared<CaptureTask>(std::move(key), n, std::move(sink));
}

inline void bind_token_queue(pb::module_& m) {
    using Q = PyTokenQueue;
    pb::object empty = pb::module_::import("queue").attr("Empty");
    pb::object full = pb::module_::import("queue").attr("Full");
    auto limit_of = [](bool block, pb::handle timeout) -> std::optional<double> {
        if (!block) return 0.0;
        if (timeout.is_none()) return std::nullopt;
        double t = pb::cast<double>(timeout);
        if (t < 0) tpy::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
        return t;
    };
    pb::class_<Q>(m, "TokenQueue", pb::module_local(),
                  "Bounded blocking queue of tokens (a queue.Queue stand-in whose items carry no "
                  "data: get() gives 0). The capture thread puts into it without the GIL.")
        .def(pb::init([](pb::handle maxsize) {
                 require(tpy::is_exact_int(maxsize), "maxsize", "<class 'int'>", maxsize);
                 auto v = tpy::to_i64(maxsize);
                 long long cap = v ? *v : (pb::int_(0) < pb::reinterpret_borrow<pb::int_>(maxsize) ? LLONG_MAX : 0);
                 return Q{std::make_shared<TokenQueue>(cap > 0 ? static_cast<std::size_t>(cap) : 0)};
             }),
             pb::arg("maxsize") = 0)
        .def_property_readonly("maxsize", [](const Q& s) { return s.q->capacity(); })
        .def("qsize", [](const Q& s) { return s.q->size(); })
        .def("empty", [](const Q& s) { return s.q->size() == 0; })
        .def("full", [](const Q& s) { return s.q->capacity() != 0 && s.q->size() >= s.q->capacity(); })
        .def(
            "put",
            [limit_of, full](const Q& s, pb::handle, bool block, pb::handle timeout) {
                auto lim = limit_of(block, timeout);
                auto q = s.q;
                bool ok = q->put(Clock::duration::zero()) ||
                          (!(lim && *lim <= 0) &&
                           tpy::wait_sliced([&](std::chrono::nanoseconds sl) { return q->put(sl); }, lim));
                if (!ok) PyErr_SetNone(full.ptr()), throw pb::error_already_set();
            },
            pb::arg("item") = 0, pb::arg("block") = true, pb::arg("timeout") = pb::none())
        .def("put_nowait",
             [full](const Q& s, pb::handle) {
                 if (!s.q->put(Clock::duration::zero())) PyErr_SetNone(full.ptr()), throw pb::error_already_set();
             },
             pb::arg("item") = 0)
        .def(
            "get",
            [limit_of, empty](const Q& s, bool block, pb::handle timeout) {
                auto lim = limit_of(block, timeout);
                auto q = s.q;
                bool ok = q->get(Clock::duration::zero()) ||
                          (!(lim && *lim <= 0) &&
                           tpy::wait_sliced([&](std::chrono::nanoseconds sl) { return q->get(sl); }, lim));
                if (!ok) PyErr_SetNone(empty.ptr()), throw pb::error_already_set();
                return 0;
            },
            pb::arg("block") = true, pb::arg("timeout") = pb::none())
        .def("get_nowait",
             [empty](const Q& s) {
                 if (!s.q->get(Clock::duration::zero())) PyErr_SetNone(empty.ptr()), throw pb::error_already_set();
                 return 0;
             })
        .def_property_readonly("__tarn_token_sink__", [](const Q& s) {
            return make_capsule<TokenSink>(s.q, kTokenSinkCapsule);
        });
}

[[noreturn]] inline void raise_full() {
    tpy::raise(PyExc_IndexError, "list assignment index out of range");
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Binds one registry pair: task class, scheduler class and the scheduler's
// frame callback class.
template <int Kind>
void bind_registry(pb::module_& m, const char* task_name, const char* sched_name,
                   const char* callback_name, FrameLayout layout) {
    using T = PyTask<Kind>;
    using S = PyScheduler<Kind>;
    using F = PyFrameCallback<Kind>;

    auto bytes_of = [](pb::handle h, const char* name) -> std::pair<const std::uint8_t*, std::size_t> {
        require(tpy::is_exact_bytes(h), name, "<class 'bytes'>", h);
        return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(h.ptr())),
                static_cast<std::size_t>(PyBytes_GET_SIZE(h.ptr()))};
    };

    pb::class_<T>(m, task_name, "One pending receive: key, wanted count, stored payloads, token queue.")
        .def(pb::init([layout](pb::handle src_mac, pb::handle length, pb::handle cnt, pb::handle ctl_q) {
                 return T{make_task(layout, src_mac, length, cnt, ctl_q),
                          pb::reinterpret_borrow<pb::object>(ctl_q)};
             }),
             pb::arg("src_mac"), pb::arg("length"), pb::arg("cnt"), pb::arg("ctl_q"))
        .def("cache",
             [bytes_of](T& t, pb::handle payload) {
                 auto [p, n] = bytes_of(payload, "payload");
                 try {
                     return t.core->cache(p, n);
                 } catch (const TaskFull&) {
                     raise_full();
                 }
             },
             pb::arg("payload"), "Store one payload and put one token; true when the task is complete.")
        .def("get_cache", [](T& t) { return cache_list(*t.core); },
             "End the task and return its payloads in arrival order.")
        .def("is_terminated", [](const T& t) { return t.core->is_terminated(); })
        .def("get_size", [](const T& t) { return t.core->get_size(); })
        .def_property_readonly("key", [](const T& t) { return pb::bytes(t.core->key()); })
        .def_property_readonly("_cnt", [](const T& t) { return t.core->cnt(); })
        .def_property_readonly("_recv_cnt", [](const T& t) { return t.core->get_size(); })
        .def_property_readonly("_terminated", [](const T& t) { return t.core->is_terminated(); })
        .def_property_readonly("_ctl_q", [](const T& t) { return t.ctl_q; })
        .def_property_readonly("_cache", [](const T& t) {
            auto v = t.core->snapshot();
            long cnt = std::max(0L, t.core->cnt());
            pb::list out;
            for (std::size_t i = 0; i < v.size(); ++i) out.append(pb::bytes(v[i]));
            for (long i = static_cast<long>(v.size()); i < cnt && i < (1L << 20); ++i) out.append(pb::none());
            return out;
        });

    pb::class_<F>(m, callback_name,
                  "Frame callback of a scheduler: callback(win_pcap, param, header, pkt_data) routes "
                  "pkt_data. A capture handler given this object routes frames in C++, without the GIL.")
        .def("__call__",
             [bytes_of](const F& f, pb::handle, pb::handle, pb::handle, pb::handle pkt_data) {
                 auto [p, n] = bytes_of(pkt_data, "pkt_data");
                 if (f.core->process(p, n) == TaskScheduler::Route::Full) raise_full();
             },
             pb::arg("win_pcap"), pb::arg("param"), pb::arg("header"), pb::arg("pkt_data"))
        .def_property_readonly("__tarn_frame_sink__", [](const F& f) {
            return make_capsule<FrameSink>(f.core, kFrameSinkCapsule);
        });

    pb::class_<S>(m, sched_name,
                  "Table from key to capture task, fed by the capture thread. Frames that match no "
                  "live task are kept for backlog_window seconds (at most backlog_frames per key) "
                  "and handed to the next task registered for their key.")
        .def(pb::init([layout](double backlog_window, std::size_t backlog_frames) {
                 BacklogLimits lim;
                 if (!(backlog_window >= 0) || backlog_window > 3600)
                     tpy::raise(PyExc_ValueError, "backlog_window must lie in 0..3600 seconds");
                 lim.window = std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(backlog_window));
                 lim.per_key = backlog_frames;
                 lim.total = std::max(lim.total, backlog_frames);
                 return S{std::make_shared<TaskScheduler>(layout, lim), {}};
             }),
             pb::kw_only(), pb::arg("backlog_window") = seconds(BacklogLimits{}.window),
             pb::arg("backlog_frames") = BacklogLimits{}.per_key)
        .def("registry",
             [](S& s, pb::handle task) {
                 T* t = nullptr;
                 try {
                     t = &task.cast<T&>();
                 } catch (const pb::cast_error&) {
                     require(false, "task", "a task of this scheduler's kind", task);
                 }
                 bool ok;
                 {
                     tarn::py::gil_released nogil;  // a Python token queue's put needs it
                     ok = s.core->registry(t->core);
                 }
                 if (ok) s.registered[t->core->key()] = pb::reinterpret_borrow<pb::object>(task);
                 return ok;
             },
             pb::arg("task"))
        .def("process",
             [bytes_of](S& s, pb::handle pkt_data) {
                 auto [p, n] = bytes_of(pkt_data, "pkt_data");
                 if (s.core->process(p, n) == TaskScheduler::Route::Full) raise_full();
             },
             pb::arg("pkt_data"))
        .def("frame_callback", [](const S& s) { return F{s.core}; },
             "The capture callback callback(win_pcap, param, header, pkt_data) for this scheduler.")
        .def(
            "receive",
            [layout](S& s, pb::handle src_mac, pb::handle length, pb::handle cnt, pb::handle timeout) {
                std::string key = checked_key(layout, src_mac, length);
                long n = checked_cnt(cnt);
                auto [list, count] = receive(*s.core, std::move(key), n, tpy::opt_seconds(timeout));
                return pb::make_tuple(list, count);
            },
            pb::arg("src_mac"), pb::arg("length"), pb::arg("cnt"), pb::arg("timeout") = 3,
            "Register a task for cnt frames and wait for each at most timeout seconds (None: no "
            "limit), GIL released; returns (payloads, count).")
        .def_property_readonly("_task_dict",
                               [](const S& s) {
                                   pb::dict d;
                                   for (auto& [key, task] : s.core->table()) {
                                       pb::object v = pb::none();
                                       auto it = s.registered.find(key);
                                       if (task && it != s.registered.end()) v = it->second;
                                       d[pb::bytes(key)] = v;
                                   }
                                   return d;
                               })
        .def_property_readonly("backlog_window", [](const S& s) { return seconds(s.core->limits().window); })
        .def_property_readonly("backlog_frames", [](const S& s) { return s.core->limits().per_key; })
        .def("backlog_size", [](const S& s) { return s.core->backlog_frames(); })
        .def("stats",
             [](const S& s) {
                 auto st = s.core->stats();
                 pb::dict d;
                 d["frames"] = st.frames;
                 d["stored"] = st.stored;
                 d["backlogged"] = st.backlogged;
                 d["expired"] = st.expired;
                 d["short"] = st.short_frames;
                 d["full"] = st.full;
                 d["failed"] = st.failed;
                 d["chunks_new"] = st.chunks.fresh;
                 d["chunks_reused"] = st.chunks.reused;
                 d["chunks_freed"] = st.chunks.freed;
                 d["chunks_kept"] = st.chunks.kept;
                 d["chunks_out"] = st.chunks.out;
                 return d;
             })
        .def_property_readonly("__tarn_scheduler__", [](const S& s) {
            return make_capsule<TaskScheduler>(s.core, kSchedulerCapsule);
        });
}

}  // namespace tarn::capture::py
