// Common part of the capture transports (npcapport for 802.3 frames, Snifport
// for UDP result frames): a PortBase with a libpcap capture handler, a capture
// task registry and a daemon capture thread.
//
//   capture thread:  handler.run(scheduler.frame_callback())  -- C++ only, no GIL
//   receiver:        TokenQueue(n) + CaptureTask(key, n) -> registry -> token
//                    waits (GIL released); after each, the payloads that came
//                    become their result objects       -- Python objects here
//
// A receive that waits for one frame (a reply to a request) reads the capture
// itself while it waits (PcapHandler::lead, GIL released), when the handler is
// the package's own and its loop feeds this transport's registry: the reply
// then wakes the receiver directly instead of the capture thread, which would
// have had to wake the receiver in turn.
//
// A receive that ends short leaves the frames it still lacks on record
// (tarn/owed_replies.hpp, keyed by its task key); before the board link's next
// request, `_drop_queued(grace)` takes those as they come (each awaited until
// the end of that receive's wait plus `grace`), then drops the backlog. The
// drop never runs while a receive of the transport waits, and a receive that
// comes meanwhile waits for it.
//
// Each module derives its own class from CapturePort (pybind11 needs one C++
// type per Python class) and registers it with PortBase as its Python base.
#pragma once

#include <pybind11/pybind11.h>

#include <tarn/capture.hpp>
#include <tarn/owed_replies.hpp>
#include <tarn/py/capture_py.hpp>
#include <tarn/py/pcap_py.hpp>
#include <tarn/py/portbase.hpp>
#include <tarn/py/py.hpp>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarn::capture::port {

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace cpy = tarn::capture::py;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
class CapturePort : public tarn::PortBase {
public:
    using tarn::PortBase::PortBase;
    ~CapturePort() override;

    pb::object host_mac;        // board MAC text for the handler, or None
    pb::object capture;         // the capture handler; empty when none was made
    std::string system;         // lower-cased system name at construction
    bool run_flag = false;
    pb::object task_scheduler;  // the Python registry object
    bool closed = false;        // the handler was exited (close, or a scoped use ended)

    tarn::ReceiveGate gate;        // receives in progress, and the drop kept apart from them
    tarn::OwedReplies owed;        // frames owed to receives that ended short, by task key
    std::size_t late_dropped = 0;  // of the last drop, how many were owed

    // The C++ registry behind task_scheduler (looked up again when the
    // attribute was replaced).
    std::shared_ptr<TaskScheduler> scheduler();

    // The handler, or SystemError when this system got none.
    pb::object handler() const;

    // The libpcap handler behind `capture` when it is the package's own (or
    // a Python subclass of it); null otherwise. With the GIL.
    std::shared_ptr<PcapHandler> own_pcap();

private:
    pb::object sched_seen_;
    std::shared_ptr<TaskScheduler> sched_;
    bool pcap_looked_ = false;
    std::shared_ptr<PcapHandler> pcap_;
};
#pragma GCC diagnostic pop

inline CapturePort::~CapturePort() {
    // A transport dropped while its capture runs can no longer receive: end
    // the loop so the capture thread and its device do not outlive it.
    if (!run_flag || !capture || !Py_IsInitialized() || tarn::py::interpreter_finalizing()) return;
    try {
        pb::gil_scoped_acquire gil;
        pb::error_scope keep;  // a pending error of the caller stays as it was
        try {
            capture.attr("stop")();
        } catch (pb::error_already_set&) {
        }
    } catch (...) {
    }
}

[[noreturn]] inline void unsupported_system(const std::string& name) {
    tpy::raise_args(PyExc_SystemError, pb::str("未适配的操作系统:"), pb::str(name));
}

inline pb::object CapturePort::handler() const {
    if (!capture) unsupported_system(system);
    return capture;
}

inline std::shared_ptr<PcapHandler> CapturePort::own_pcap() {
    if (!pcap_looked_) {  // `capture` is set once, at construction
        pcap_looked_ = true;
        if (capture && pb::isinstance<cpy::PyPcapHandler>(capture)) pcap_ = capture.cast<cpy::PyPcapHandler&>().h;
    }
    return pcap_;
}

inline std::shared_ptr<TaskScheduler> CapturePort::scheduler() {
    if (!sched_ || !task_scheduler.is(sched_seen_)) {
        auto s = cpy::scheduler_from(task_scheduler);
        if (!s)
            tpy::raise(PyExc_TypeError, "task_scheduler must be a capture task registry, not " +
                                            tpy::type_str(task_scheduler));
        sched_ = std::move(s);
        sched_seen_ = task_scheduler;
    }
    return sched_;
}

// ------------------------------------------------------------ construction

struct Options {
    pb::object dst, netif;
    pb::dict options;
};

// (dst, netif, **options) by position or by name.
inline Options split_args(const char* cls, const pb::args& args, const pb::kwargs& kwargs) {
    auto bound = tpy::bind_args(std::string(cls) + ".__init__", {"dst", "netif"}, args, kwargs);
    return Options{bound.values[0], bound.values[1], bound.options};
}

inline std::string system_name() {
    return tpy::str(pb::str(pb::module_::import("platform").attr("system")()).attr("lower")());
}

inline pb::object option_or_none(const pb::dict& d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);  // borrowed
    return v ? pb::reinterpret_borrow<pb::object>(v) : pb::none();
}

// MAC text of the host interface, or ValueError "网络设备状态异常".
inline pb::object host_interface_mac(const pb::object& netif) {
    pb::object mac = pb::module_::import("src.infrastructure.netif").attr("QueryMAC")(netif);
    if (mac.is_none()) tpy::raise(PyExc_ValueError, "网络设备状态异常");
    return mac;
}

// ------------------------------------------------------------ receive

// Time limit of a receive: none waits without limit; a value that is not a
// number makes the first wait fail (which ends the waiting like a time-out).
struct Limit {
    std::optional<double> seconds;
    bool broken = false;
};

inline Limit limit_of(pb::handle timeout) {
    Limit l;
    if (timeout.is_none()) return l;
    double s = PyFloat_AsDouble(timeout.ptr());
    if (s == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        l.broken = true;
        l.seconds = 0.0;
        return l;
    }
    l.seconds = s;
    return l;
}

struct Outcome {
    long count = 0;
    bool refused = false;
};

// One receive: a token queue of capacity cnt, a task for `key`, its
// registration, then up to cnt token waits of at most the limit each (GIL
// released, Ctrl-C answered). The payloads go to `take` (GIL held) as they
// come, the rest when the task is collected, whatever ends the wait; a Ctrl-C
// is raised again afterwards. A registration refused because a live task
// holds the key is logged once; without a limit it then returns at once (it
// could never receive anything). Frames the receive did not get (however it
// ended, a refused registration aside: those go to the other receive) are
// left on record as owed. A receive of one frame leads the capture while it
// waits, where it can (see above).
template <class Take>
Outcome receive(CapturePort& p, TaskScheduler& sched, std::string key, long cnt, const Limit& limit,
                pb::handle logger, Take&& take) {
    auto q = std::make_shared<TokenQueue>(cnt > 0 ? static_cast<std::size_t>(cnt) : 1);
    auto task = std::make_shared<CaptureTask>(std::move(key), cnt, q);
    std::shared_ptr<PcapHandler> lead_on = cnt == 1 ? p.own_pcap() : nullptr;
    bool ok = false;
    tpy::gate_entered inside(p.gate, [&] { ok = sched.registry(task); });
    struct Owing {
        CapturePort& p;
        CaptureTask& t;
        bool on = true;
        ~Owing() {
            if (!on) return;
            try {
                const long got = t.get_size();
                if (got < t.cnt()) p.owed.owe(t.key(), static_cast<std::size_t>(t.cnt() - got));
            } catch (...) {
            }
        }
    } owing{p, *task};
    Outcome out;
    bool wait = (ok || limit.seconds) && !limit.broken;
    if (!ok) {
        owing.on = false;
        out.refused = true;
        try {
            tpy::log(logger, "warning",
                     "Another receive is already waiting for frames with key " +
                         tpy::str(pb::bytes(task->key()).attr("hex")()) +
                         "; this receive is not registered and gets none of them");
        } catch (pb::error_already_set& e) {
            // a failing logger ends the waiting like a time-out; Ctrl-C goes out
            if (!e.matches(PyExc_Exception)) {
                task->take_rest([](const std::uint8_t*, std::size_t) {});
                throw;
            }
            wait = false;
        }
    }
    // Ctrl-C and alike go out once the task is collected; any other failure
    // of a wait ends it like a time-out.
    auto await = [&](std::size_t want, std::chrono::nanoseconds slice) -> std::size_t {
        if (lead_on && ok) {
            std::size_t got = 0;
            const auto r = lead_on->lead(sched, slice, [&] { return (got = q->take(want, Clock::duration::zero())) > 0; });
            if (r != PcapHandler::Lead::NotLed) return got;
        }
        return q->take(want, slice);
    };
    out.count = cpy::collect(*task, *q, cnt, limit.seconds, wait, take,
                             [](pb::error_already_set& e) { return e.matches(PyExc_Exception); }, await);
    return out;
}

// The shortfall warning of a batch receive.
inline void warn_shortfall(pb::handle logger, pb::handle batch_size, long count) {
    tpy::log(logger, "warning",
             tpy::str(batch_size) + " pkts should be captured, but only " + std::to_string(count) + " captured");
}

// `count != batch_size` as Python compares them.
inline bool short_of(pb::handle batch_size, long count) {
    int eq = PyObject_RichCompareBool(pb::int_(count).ptr(), batch_size.ptr(), Py_EQ);
    if (eq < 0) throw pb::error_already_set();
    return eq == 0;
}

// Stale replies, before a request: first the frames owed to receives that
// ended short, taken as they come (each key awaited until the end of its
// receive's wait plus `grace` seconds) through tasks of their own, which also
// take what waits in the backlog for their keys; then the backlog, which holds
// frames no receive took (a late or repeated reply), is dropped. Frames of a
// registered receive are in its task, never in the backlog, and no drop runs
// while a receive waits, so a waiting receive loses nothing. How many were
// dropped (late_dropped: how many of them were owed).
inline std::size_t drop_queued(CapturePort& p, pb::handle grace) {
    const auto g = tarn::grace_of(tpy::to_double(grace));
    p.late_dropped = 0;
    if (p.closed) return 0;
    auto sched = p.scheduler();
    auto r = p.gate.if_idle([&]() -> std::size_t {
        using Clock = tarn::OwedReplies::Clock;
        const auto open = p.owed.open(g);
        struct Drain {
            std::shared_ptr<CaptureTask> task;
            Clock::time_point until;
            bool done = false;
        };
        std::vector<Drain> drains;
        auto q = std::make_shared<TokenQueue>(0);
        if (!open.empty()) {
            tarn::py::gil_released nogil;
            for (const auto& e : open) {
                const long cnt = e.count > static_cast<std::size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(e.count);
                auto task = std::make_shared<CaptureTask>(e.key, cnt, q);
                if (sched->registry(task)) drains.push_back(Drain{std::move(task), e.due + g});
            }
        }
        struct End {  // however the waits end, the drain tasks end
            std::vector<Drain>& drains;
            ~End() {
                for (Drain& d : drains) d.task->take_rest([](const std::uint8_t*, std::size_t) {});
            }
        } end{drains};
        for (;;) {
            const auto now = Clock::now();
            std::optional<Clock::time_point> next;
            for (Drain& d : drains) {
                if (d.done) continue;
                if (d.task->is_full() || now >= d.until) {
                    d.done = true;
                    continue;
                }
                if (!next || d.until < *next) next = d.until;
            }
            if (!next) break;
            tpy::wait_sliced([&](std::chrono::nanoseconds slice) { return q->take(SIZE_MAX, slice) > 0; },
                             std::chrono::duration<double>(*next - now).count());
        }
        std::size_t late = 0;
        for (Drain& d : drains) {
            const std::size_t got = d.task->take_rest([](const std::uint8_t*, std::size_t) {});
            late += p.owed.settle(d.task->key(), got);
        }
        p.late_dropped = late;
        const auto own = p.own_pcap();
        tarn::py::gil_released nogil;
        // a reply that came but is not yet sorted is dropped with the rest
        if (own) own->catch_up(*sched);
        return late + sched->drop_backlog();
    });
    return r ? *r : 0;
}

// The bindings every capture transport `Port` (a CapturePort) has for the
// replies its receives are owed: _drop_queued, _late_replies and _closed.
template <class Port, class Cls>
void bind_owed(Cls& cls) {
    cls.def("_drop_queued", [](Port& p, pb::handle grace) { return drop_queued(p, grace); }, pb::arg("grace") = 0.0,
            "Before a request: take the frames owed to receives that ended short as they come (each "
            "awaited until the end of that receive's wait plus `grace` seconds), then drop the replies "
            "that wait in the backlog (no receive took them); nothing while a receive waits. How many.")
        .def_property_readonly(
            "_late_replies", [](const Port& p) { return p.late_dropped; },
            "Of the last _drop_queued, how many frames were owed to receives that ended short.")
        .def_property_readonly(
            "_closed", [](const Port& p) { return p.closed; },
            "Whether the capture handler was exited (close, scoped use).");
}

// ------------------------------------------------------------ lifecycle

// Opens the handler and starts the daemon capture thread on handler.run(callback).
inline void run(pb::object self, CapturePort& p) {
    pb::object h = p.handler();
    h.attr("__enter__")();
    pb::object cb = self.attr("capture_callback")();
    pb::object thread = pb::module_::import("threading").attr("Thread")(
        pb::arg("target") = h.attr("run"), pb::arg("args") = pb::make_tuple(cb),
        pb::arg("daemon") = true, pb::arg("name") = pb::str("capture-") + pb::str(p.netif));
    thread.attr("start")();
    p.run_flag = true;
}

inline void stop(CapturePort& p) {
    p.handler().attr("stop")();
    p.run_flag = false;
}

// Exits the handler; once closed, a further close or exit does nothing.
inline bool exit(CapturePort& p, pb::handle t, pb::handle v, pb::handle tb) {
    if (p.closed) return true;
    if (p.capture) p.capture.attr("__exit__")(t, v, tb);
    p.closed = true;
    return true;
}

// The frame callback: the registry's own, which a capture handler runs in C++.
inline pb::object capture_callback(CapturePort& p) {
    return p.task_scheduler.attr("frame_callback")();
}

// The 802.3 frame for `payload`, or nothing for an empty payload.
inline std::optional<std::vector<std::uint8_t>> frame_bytes(CapturePort& p, pb::handle payload) {
    int t = PyObject_IsTrue(payload.ptr());
    if (t < 0) throw pb::error_already_set();
    if (t == 0) return std::nullopt;
    Py_buffer view;
    if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) != 0) throw pb::error_already_set();
    std::vector<std::uint8_t> frame;
    try {
        frame = p.build_frame(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return frame;
}

// The same as a bytes object.
inline std::optional<pb::bytes> frame_for(CapturePort& p, pb::handle payload) {
    auto frame = frame_bytes(p, payload);
    if (!frame) return std::nullopt;
    return pb::bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
}

}  // namespace tarn::capture::port
