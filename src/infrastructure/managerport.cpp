// ManagerPort: the board link through the local capture service. The service,
// a separate process on this machine, transmits the frames it is handed and
// captures the boards' replies; this transport builds the 802.3 frames, hands
// them over on the service's send queue, asks the service's RPC endpoint for
// replies of a given length and takes the answer lists from the board's own
// message queue.
//
// The queue manager speaks Python's multiprocessing.managers protocol, which
// unpickles what the service sends: the service listens on the loopback
// address only and must prove the shared authentication key, and that is the
// trust boundary of this transport.
//
// The authentication key is a setting: the option `authkey`, else the
// environment variable TARN_MANAGER_AUTHKEY, else the installation default.
// It is never logged, shown or kept as an attribute.
//
// Every request to the service is answered with exactly one list, so a list
// that arrives after its receive stopped waiting would be taken by the next
// receive. A receive that stops waiting therefore leaves the list it is owed
// on record (with the time by which the service answers); before the next
// request, and before each receive asks the service, the owed lists are
// awaited up to that time and dropped, then whatever waits in the queue is
// dropped. That drop never runs while a receive of this transport waits.
#include <tarn/owed_replies.hpp>
#include <tarn/py/portbase.hpp>
#include <tarn/py/py.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

constexpr const char* kModule = "src.infrastructure.managerport";
constexpr const char* kManagerHost = "127.0.0.1";
constexpr int kManagerPort = 17689;
constexpr const char* kRpcEndpoint = "tcp://127.0.0.1:18888";
constexpr const char* kKeyEnv = "TARN_MANAGER_AUTHKEY";
constexpr const char* kDefaultKey = "lomtevirsak";
// recv_send waits this long for its answer, whatever limit the service got.
constexpr double kRecvSendWait = 3.0;
// A receive waits for the service's answer list at most its own limit plus
// this margin, or kNoLimitWait when it has no limit.
constexpr double kAnswerMargin = 1.0;
constexpr double kNoLimitWait = 3.0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
class ManagerPort : public tarn::PortBase {
public:
    using tarn::PortBase::PortBase;

    pb::object dst_b;
    pb::object msg_queue;
    pb::object send_queue;
    pb::object client;
    pb::object send_cache;

    pb::object manager;     // the queue-manager client; holds the key, never shown
    pb::object rpc_local;   // threading.local: the RPC client of each thread
    pb::object rpc_all;     // weakref.WeakSet of every RPC client made
    bool closed = false;

    // Receives in progress, and the drop of stale answers that must not run
    // beside them. Taken only with the GIL released; its holder may take the GIL.
    std::mutex gate;
    int receivers = 0;
    // When each list owed to a receive that stopped waiting is due at the latest.
    std::deque<std::chrono::steady_clock::time_point> owed;
    std::size_t late_dropped = 0;  // of the last _drop_queued, how many lists were owed
};
#pragma GCC diagnostic pop

constexpr tpy::Globals module_attr{kModule};

// ------------------------------------------------------------ construction

// The key from the option, else the environment, else the default; as bytes.
// Error texts never carry the key.
pb::bytes auth_key(PyObject* options) {
    pb::object key = pb::none();
    if (options) {
        PyObject* v = PyDict_GetItemString(options, "authkey");  // borrowed
        if (v) key = pb::reinterpret_borrow<pb::object>(v);
    }
    if (key.is_none()) {
        pb::object env = pb::module_::import("os").attr("environ").attr("get")(kKeyEnv);
        if (!env.is_none() && pb::len(env) > 0) key = env;
    }
    if (key.is_none()) key = pb::bytes(kDefaultKey);
    if (PyUnicode_Check(key.ptr())) key = key.attr("encode")("utf-8");
    if (PyByteArray_Check(key.ptr())) key = pb::bytes(key);
    if (!PyBytes_Check(key.ptr())) tpy::raise(PyExc_TypeError, "authkey must be bytes or str");
    if (PyBytes_GET_SIZE(key.ptr()) == 0) tpy::raise(PyExc_ValueError, "authkey must not be empty");
    return pb::reinterpret_borrow<pb::bytes>(key);
}

pb::object new_rpc_client() {
    pb::object c = pb::module_::import("zerorpc").attr("Client")();
    c.attr("connect")(kRpcEndpoint);
    return c;
}

void reset_proxy_connection(pb::handle queue);

// dst and netif by position or by name; every other named argument is an option.
ManagerPort* make_port(pb::handle type, pb::args args, pb::kwargs kwargs) {
    auto bound = tpy::bind_args("__init__", {"dst", "netif"}, args, kwargs);
    auto& vals = bound.values;
    auto& options = bound.options;
    std::unique_ptr<ManagerPort> p(new ManagerPort(vals[0].ptr(), vals[1].ptr(), options.ptr(), type.ptr()));
    pb::bytes key = auth_key(options.ptr());
    p->dst_b = p->dst;
    p->manager = module_attr("_QueueManager")(pb::arg("address") = pb::make_tuple(kManagerHost, kManagerPort),
                                              pb::arg("authkey") = key);
    p->manager.attr("connect")();
    p->msg_queue = p->manager.attr("login")(p->dst_b);
    p->send_queue = p->manager.attr("get_send_queue")();
    // Proxies of one address share each thread's connection; one left over
    // from an earlier run of the service would be dead, so start afresh.
    reset_proxy_connection(p->msg_queue);
    p->client = new_rpc_client();
    p->rpc_local = pb::module_::import("threading").attr("local")();
    p->rpc_local.attr("client") = p->client;
    p->rpc_all = pb::module_::import("weakref").attr("WeakSet")();
    p->rpc_all.attr("add")(p->client);
    p->send_cache = pb::list();
    return p.release();
}

// ------------------------------------------------------------------ helpers

// The RPC client for the calling thread. A ZeroRPC client only works on the
// thread that made it (its replies are dispatched on that thread's event
// loop), so every other thread gets a client of its own on first use. After
// close there is none: receives raise ConnectionError.
pb::object rpc(ManagerPort& p) {
    if (p.closed) tpy::raise(PyExc_ConnectionError, "ManagerPort is closed: its RPC client is released");
    pb::object c = pb::getattr(p.rpc_local, "client", pb::none());
    if (c.is_none()) {
        c = new_rpc_client();
        p.rpc_local.attr("client") = c;
        p.rpc_all.attr("add")(c);
    }
    return c;
}

bool is_empty_error(const pb::error_already_set& e) {
    return e.matches(pb::module_::import("queue").attr("Empty"));
}

// After a failed or interrupted queue call the proxy's connection of this
// thread may still owe an answer; drop it so the next call opens a fresh one
// instead of reading that stale answer.
void reset_proxy_connection(pb::handle queue) {
    try {
        pb::object tls = pb::getattr(queue, "_tls", pb::none());
        if (tls.is_none() || !pb::hasattr(tls, "connection")) return;
        pb::object conn = tls.attr("connection");
        pb::delattr(tls, "connection");
        conn.attr("close")();
    } catch (pb::error_already_set&) {
        // best effort: the original failure is what the caller sees
    }
}

// Take the next answer list, waiting at most `wait` seconds; nullopt when the
// queue reports Empty. Other failures are raised.
std::optional<pb::object> take_answer(ManagerPort& p, double wait) {
    try {
        return p.msg_queue.attr("get")(pb::arg("timeout") = wait);
    } catch (pb::error_already_set& e) {
        if (is_empty_error(e)) return std::nullopt;
        reset_proxy_connection(p.msg_queue);
        throw;
    }
}

using Clock = std::chrono::steady_clock;

void log_dropped(ManagerPort& p, const pb::object& stale) {
    std::string n = pb::hasattr(stale, "__len__") ? std::to_string(pb::len(stale)) : "?";
    tpy::log(p.logger, "debug", "drop a late answer list of " + n + " payload(s)");
}

// Answer lists already waiting belong to earlier requests (a receive that
// stopped waiting, an answer the service sent late): drop them. How many.
std::size_t drop_waiting_answers(ManagerPort& p) {
    std::size_t dropped = 0;
    for (;;) {
        pb::object stale;
        try {
            stale = p.msg_queue.attr("get")(false);
        } catch (pb::error_already_set& e) {
            if (is_empty_error(e)) return dropped;
            reset_proxy_connection(p.msg_queue);
            throw;
        }
        ++dropped;
        if (!p.owed.empty()) p.owed.pop_front();
        log_dropped(p, stale);
    }
}

// The lists owed to receives that stopped waiting: each awaited until it is
// due plus `grace` seconds and dropped (one that is not there by then is given
// up), then every list that waits. How many were dropped; `late`: how many of
// them were owed.
std::size_t settle_answers(ManagerPort& p, double grace = 0.0, std::size_t* late = nullptr) {
    std::size_t dropped = 0;
    while (!p.owed.empty()) {
        const double left = std::chrono::duration<double>(p.owed.front() - Clock::now()).count();
        p.owed.pop_front();
        // A service limit far beyond recv_send's own wait would hold the next
        // request up for as long: such a list is awaited no longer than that
        // wait (plus the grace).
        auto stale = take_answer(p, std::max(0.0, std::min(left, kRecvSendWait) + grace));
        if (!stale) continue;
        ++dropped;
        log_dropped(p, *stale);
    }
    if (late) *late = dropped;
    return dropped + drop_waiting_answers(p);
}

// A receive of this transport, for as long as it lives: the drop of stale
// answers (`_drop_queued`) waits for it, and it for a drop in progress.
class Receiving {
public:
    explicit Receiving(ManagerPort& p) : p_(p) {
        tarn::py::gil_released nogil;
        std::lock_guard lk(p_.gate);
        ++p_.receivers;
    }
    ~Receiving() {
        tarn::py::gil_released nogil;
        std::lock_guard lk(p_.gate);
        --p_.receivers;
    }
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;

private:
    ManagerPort& p_;
};

// A receive stopped waiting for the list of its request, armed at `armed`
// with the service limit `timeout`: the list is owed, due by then.
void owe_answer(ManagerPort& p, Clock::time_point armed, pb::handle timeout) {
    double t = 0;
    if (!timeout.is_none()) {
        t = PyFloat_AsDouble(timeout.ptr());
        if (t == -1.0 && PyErr_Occurred()) PyErr_Clear();
        if (!(t > 0)) t = 0;
        t = std::min(t, 3600.0);
    }
    auto due = armed + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t + kAnswerMargin));
    p.owed.push_back(std::max(due, Clock::now()));
}

// `_drop_queued(grace)`: unless a receive waits, settle what earlier requests
// are owed (awaited up to their due time plus `grace` seconds) and drop every
// waiting list. How many lists were dropped.
std::size_t drop_queued(ManagerPort& p, pb::handle grace) {
    const double g = std::chrono::duration<double>(tarn::grace_of(tpy::to_double(grace))).count();
    p.late_dropped = 0;
    std::unique_lock lk(p.gate, std::defer_lock);
    {
        tarn::py::gil_released nogil;
        lk.lock();
    }
    if (p.receivers > 0 || p.closed) return 0;
    return settle_answers(p, g, &p.late_dropped);
}

long long wanted_length(pb::handle type_len) {
    auto i = tpy::as_index(type_len);
    if (!i) tpy::raise(PyExc_TypeError, "type_len must be an integer, not " + tpy::type_str(type_len));
    auto n = tpy::to_i64(*i);
    return n ? *n : -1;
}

// The payloads of `answer` whose length is `type_len`, as the pair (list, count).
pb::tuple keep_wanted(ManagerPort& p, pb::handle answer, long long type_len) {
    pb::list kept;
    for (pb::handle item : answer) {
        Py_ssize_t n = PyObject_Length(item.ptr());
        if (n < 0) {
            PyErr_Clear();
            tpy::log(p.logger, "debug", "drop a reply that is not a byte string: " + tpy::type_str(item));
            continue;
        }
        if (n != type_len) {
            tpy::log(p.logger, "debug",
                     "drop a reply of " + std::to_string(n) + " bytes, " + std::to_string(type_len) +
                         " wanted");
            continue;
        }
        kept.append(item);
    }
    return pb::make_tuple(kept, pb::len(kept));
}

// How long a receive waits for the service's answer list.
double answer_wait(pb::handle timeout) {
    if (timeout.is_none()) return kNoLimitWait;
    double t = PyFloat_AsDouble(timeout.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    if (!(t > 0)) t = 0;  // NaN and negative limits: the margin alone
    return std::min(t, 1e9) + kAnswerMargin;
}

// ---------------------------------------------------------------- operations

void send_base(ManagerPort& p, pb::handle frame, pb::handle flush_tag) {
    if (!PyBytes_Check(frame.ptr()))
        tpy::raise(PyExc_TypeError, "send_base() takes a bytes frame, not " + tpy::type_str(frame));
    int flush = PyObject_IsTrue(flush_tag.ptr());
    if (flush < 0) throw pb::error_already_set();
    p.send_cache.attr("append")(frame);
    if (flush) {
        // Take the cache before handing it over: frames another thread adds
        // while the put waits go into the new cache. A failed put gives every
        // taken frame back, in front, for the next flush.
        pb::object taken = p.send_cache;
        p.send_cache = pb::list();
        try {
            p.send_queue.attr("put")(taken);
        } catch (pb::error_already_set&) {
            reset_proxy_connection(p.send_queue);
            pb::list back;
            for (pb::handle f : taken) back.append(f);
            for (pb::handle f : p.send_cache) back.append(f);
            p.send_cache = back;
            throw;
        }
    }
}

void send(ManagerPort& p, pb::handle payload, pb::handle total) {
    auto t = tpy::as_index(total);
    if (!t) tpy::raise(PyExc_TypeError, "total must be an integer, not " + tpy::type_str(total));
    Py_buffer view;
    if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) != 0) throw pb::error_already_set();
    std::vector<std::uint8_t> frame;
    try {
        if (view.len == 0) {
            PyBuffer_Release(&view);
            return;
        }
        frame = p.build_frame(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    // `total` frames make one list for the service: the frame goes into the
    // send cache, and the cache is handed over once it holds `total` frames.
    pb::int_ have(pb::len(p.send_cache) + 1);
    int flush = PyObject_RichCompareBool(t->ptr(), have.ptr(), Py_LE);
    if (flush < 0) throw pb::error_already_set();
    send_base(p, pb::bytes(reinterpret_cast<const char*>(frame.data()), frame.size()), pb::bool_(flush));
}

pb::tuple recv_batch_by_type(ManagerPort& p, pb::handle type_len, pb::handle batch_size, pb::handle timeout) {
    long long len = wanted_length(type_len);
    double wait = answer_wait(timeout);
    pb::object client = rpc(p);
    Receiving receiving(p);
    settle_answers(p);
    const auto armed = Clock::now();
    client.attr("recv")(p.dst_b, type_len, batch_size, timeout);
    std::optional<pb::object> answer;
    try {
        answer = take_answer(p, wait);
    } catch (pb::error_already_set&) {
        owe_answer(p, armed, timeout);
        throw;
    }
    if (!answer) {
        owe_answer(p, armed, timeout);
        pb::object shown = pb::float_(wait);
        tpy::log(p.logger, "warning",
                 "recvByType timeout: " + tpy::str(shown) + "s, no answer from the capture service");
        return pb::make_tuple(pb::list(), 0);
    }
    return keep_wanted(p, *answer, len);
}

pb::object recv_by_type(ManagerPort& p, pb::handle type_len, pb::handle timeout) {
    pb::tuple got = recv_batch_by_type(p, type_len, pb::int_(1), timeout);
    pb::list payloads = got[0];
    if (payloads.empty()) return pb::none();
    return payloads[0];
}

pb::tuple recv_send(pb::object self, pb::handle payload, pb::handle type_len, pb::handle batch_size,
                    pb::handle timeout, pb::handle total) {
    auto& p = self.cast<ManagerPort&>();
    long long len = wanted_length(type_len);
    pb::object client = rpc(p);
    Receiving receiving(p);
    settle_answers(p);
    // The capture is armed before the request leaves, so a quick reply is
    // not missed.
    const auto armed = Clock::now();
    client.attr("recv")(p.dst_b, type_len, batch_size, timeout);
    try {
        self.attr("send")(payload, total);
    } catch (pb::error_already_set&) {
        owe_answer(p, armed, timeout);  // the service answers the armed request all the same
        throw;
    }
    pb::object answer;
    try {
        answer = p.msg_queue.attr("get")(pb::arg("timeout") = kRecvSendWait);
    } catch (pb::error_already_set& e) {
        owe_answer(p, armed, timeout);
        if (!e.matches(PyExc_Exception)) {
            reset_proxy_connection(p.msg_queue);
            throw;
        }
        if (!is_empty_error(e)) reset_proxy_connection(p.msg_queue);
        std::string why = tpy::str(e.value());
        tpy::log(p.logger, "error", "Recv packet timeout in 3s, because of " + why);
        return pb::make_tuple(pb::list(), 0);
    }
    return keep_wanted(p, answer, len);
}

// Closes the RPC clients only; the queue-manager connection, its queues and
// the send cache stay as they are.
bool exit_port(ManagerPort& p) {
    if (!p.closed) {
        p.closed = true;
        pb::list clients(p.rpc_all);
        p.rpc_all.attr("clear")();
        std::optional<pb::error_already_set> first;
        for (pb::handle c : clients) {
            try {
                c.attr("close")();
            } catch (pb::error_already_set& e) {
                if (c.is(p.client) && !first) first.emplace(std::move(e));
            }
        }
        if (first) throw std::move(*first);
    }
    return true;
}

}  // namespace

PYBIND11_MODULE(managerport, m) {
    m.doc() = "ManagerPort: the board link through the local capture service.";
    pb::module_::import("src.infrastructure.portbase");

    // The queue-manager client: login(mac) gives the board's message queue,
    // get_send_queue() the service's send queue.
    pb::object base = pb::module_::import("multiprocessing.managers").attr("BaseManager");
    pb::dict ns;
    ns["__module__"] = kModule;
    ns["__doc__"] = "Client of the capture service's queue manager.";
    pb::object qm = pb::reinterpret_borrow<pb::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "_QueueManager", pb::make_tuple(base), ns);
    qm.attr("register")("login");
    qm.attr("register")("get_send_queue");
    m.attr("_QueueManager") = qm;
    m.attr("MANAGER_ADDRESS") = pb::make_tuple(kManagerHost, kManagerPort);
    m.attr("RPC_ENDPOINT") = kRpcEndpoint;
    m.attr("AUTHKEY_ENV") = kKeyEnv;
    m.attr("RECV_SEND_WAIT") = kRecvSendWait;
    m.attr("ANSWER_MARGIN") = kAnswerMargin;
    m.attr("NO_LIMIT_WAIT") = kNoLimitWait;

    pb::class_<ManagerPort, tarn::PortBase> cls(m, "ManagerPort", pb::dynamic_attr(), R"doc(
Transport through the local capture service (queue manager on 127.0.0.1:17689,
RPC endpoint on 127.0.0.1:18888).

ManagerPort(dst, netif, **options): options as PortBase (timeout, logger,
log_level) and `authkey`, the queue manager's key (bytes or str); without it
the environment variable TARN_MANAGER_AUTHKEY, else the installation default.

send(payload, total=1): the frame goes into the send cache; once the cache
holds `total` frames they go to the service as one list (with total 1 every
frame leaves at once).

recv_by_type / recv_batch_by_type wait for the service's answer at most their
time limit plus ANSWER_MARGIN seconds (NO_LIMIT_WAIT without a limit); answer
lists left over from earlier requests are dropped before the service is asked,
and replies of another length than `type_len` are never given back.
)doc");
    cls.def("__exit__",
            [](ManagerPort& p, pb::object, pb::object, pb::object) { return exit_port(p); },
            pb::arg("exc_type"), pb::arg("exc_val"), pb::arg("exc_tb"));
    tarn::def_port_init(cls, make_port);
    cls.def(
           "send",
           [](ManagerPort& p, pb::object payload, pb::object total, pb::args, pb::kwargs) {
               send(p, payload, total);
           },
           pb::arg("payload"), pb::arg("total") = 1)
        .def("send_base", &send_base, pb::arg("payload"), pb::arg("flush_tag") = false)
        .def("recv_by_type", &recv_by_type, pb::arg("type_len"), pb::arg("timeout") = pb::none())
        .def("recv_batch_by_type", &recv_batch_by_type, pb::arg("type_len"), pb::arg("batch_size"),
             pb::arg("timeout") = pb::none())
        .def("recv_send", &recv_send, pb::arg("payload"), pb::arg("type_len"), pb::arg("batch_size"),
             pb::arg("timeout") = pb::none(), pb::arg("total") = 1)
        .def("_drop_queued", [](ManagerPort& p, pb::handle grace) { return drop_queued(p, grace); },
             pb::arg("grace") = 0.0,
             "Await the lists owed to receives that stopped waiting (each until it is due plus `grace` "
             "seconds), then drop every waiting list (nothing while a receive waits): how many were dropped.")
        .def_readonly("_late_replies", &ManagerPort::late_dropped,
                      "Of the last _drop_queued, how many lists were owed to receives that stopped waiting.")
        .def_readonly("_closed", &ManagerPort::closed, "Whether the RPC clients were released (close, scoped use).")
        .def_readwrite("dst_b", &ManagerPort::dst_b)
        .def_readwrite("_msg_queue", &ManagerPort::msg_queue)
        .def_readwrite("_send_queue", &ManagerPort::send_queue)
        .def_readwrite("client", &ManagerPort::client)
        .def_readwrite("_send_cache", &ManagerPort::send_cache);
}
