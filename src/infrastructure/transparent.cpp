// Relay frame codec: MAC text <-> bytes, wrapping a board frame for its relay
// node and unwrapping relay replies, and Transit, a pair of Linux packet
// sockets.
//
// Relay frame (big-endian numbers):
//   0  6  relay node MAC        14  8  "RLYF" + 4 zero bytes
//   6  6  source MAC            22  2  reserved (0)
//   12 2  length of the wrapped 24  2  time limit, seconds rounded up
//         frame alone           26  8  reserved (0)
//                               34  n  the wrapped 802.3 frame
// Replies from the relay node carry payload + 34 in their outer length field.
//
// The module loads on its own: the configuration lookup is imported when
// first needed. The class `Transparent` is also the relay-mode switch; its
// instance side (constructor, __enter__/__exit__, enable/disable) comes from
// <tarn/py/relay_switch.hpp>, through bind_switch() below. The switch finds the
// board and AWG driver classes among the loaded modules, so loading this
// module loads neither.
#include <tarn/bytes.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/relay_switch.hpp>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

constexpr int kEthPAll = 3;

[[noreturn]] void type_error_arg(const char* name, const char* expected, pb::handle given) {
    tpy::raise(PyExc_TypeError,
               std::string(name) + " must be " + expected + ", not " + tpy::type_str(given));
}

std::string as_string(pb::handle bytes_obj) {
    return std::string(PyBytes_AS_STRING(bytes_obj.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_obj.ptr())));
}

// Exactly six bytes: shorter values are filled with zero bytes, longer cut.
std::string mac6(std::string v) {
    v.resize(6, '\0');
    return v;
}

// Bytes of any bytes-like value (bytes, bytearray, memoryview).
std::string bytes_like(pb::handle h, const char* name) {
    if (PyBytes_Check(h.ptr())) return as_string(h);
    if (!PyObject_CheckBuffer(h.ptr()))
        tpy::raise(PyExc_TypeError, std::string("can't concat ") + Py_TYPE(h.ptr())->tp_name +
                                        " to bytes");
    (void)name;
    pb::buffer_info info = pb::reinterpret_borrow<pb::buffer>(h).request();
    return std::string(static_cast<const char*>(info.ptr),
                       static_cast<std::size_t>(info.size * info.itemsize));
}

void put_u16_checked(std::string& out, pb::handle value) {
    // value is an exact int; 0..65535 or OverflowError as int.to_bytes gives it
    auto v = tpy::to_i64(value);
    const bool negative = pb::reinterpret_borrow<pb::int_>(value) < pb::int_(0);
    if (negative) tpy::raise(PyExc_OverflowError, "can't convert negative int to unsigned");
    if (!v || *v > 0xFFFF) tpy::raise(PyExc_OverflowError, "int too big to convert");
    std::uint8_t b[2];
    tarn::put_be(b, static_cast<std::uint64_t>(*v), 2);
    out.append(reinterpret_cast<const char*>(b), 2);
}

// ------------------------------------------------------------ MAC text

pb::str mac_from_bytes(pb::handle bytecodes) {
    if (!tpy::is_exact_bytes(bytecodes)) type_error_arg("bytecodes", "bytes", bytecodes);
    std::string b = as_string(bytecodes);
    std::string text = tarn::hex_join(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), ':');
    return pb::str(text);
}

pb::bytes mac_to_bytes(pb::handle mac) {
    if (!tpy::is_exact_str(mac)) type_error_arg("mac", "str", mac);
    pb::list groups = pb::reinterpret_borrow<pb::str>(mac).attr("split")(":");
    std::string out;
    out.reserve(groups.size());
    for (pb::handle g : groups) {
        PyObject* v = PyLong_FromUnicodeObject(g.ptr(), 16);  // int(group, 16)
        if (!v) throw pb::error_already_set();
        pb::int_ n = pb::reinterpret_steal<pb::int_>(v);
        if (n < pb::int_(0)) tpy::raise(PyExc_OverflowError, "can't convert negative int to unsigned");
        if (n > pb::int_(255)) tpy::raise(PyExc_OverflowError, "int too big to convert");
        out.push_back(static_cast<char>(n.cast<int>()));
    }
    return pb::bytes(out);
}

// ------------------------------------------------------------ Transparent

struct Transparent {
    pb::list handles;  // the relay-mode switch's boards (instance side)
};

PyObject* transparent_class = nullptr;  // set at module init, lives with the process

// Read from the class at each call, as the class constant may be replaced.
pb::bytes rlyf_flag() {
    pb::object flag = pb::handle(transparent_class).attr("RLYF_FLAG");
    if (!PyBytes_Check(flag.ptr())) type_error_arg("RLYF_FLAG", "bytes", flag);
    return pb::reinterpret_borrow<pb::bytes>(flag);
}

// pack(dst, src, payload, timeout=0, *args, **kwargs)
pb::bytes pack(pb::args args, pb::kwargs kwargs) {
    static const char* names[] = {"dst", "src", "payload", "timeout"};
    pb::object v[4];
    const std::size_t npos = std::min<std::size_t>(args.size(), 4);
    for (std::size_t i = 0; i < npos; ++i) v[i] = args[i];
    for (int i = 0; i < 4; ++i) {
        if (kwargs.contains(names[i])) {
            if (v[i]) tpy::raise(PyExc_TypeError, std::string("pack() got multiple values for argument '") +
                                                       names[i] + "'");
            v[i] = kwargs[names[i]];
        }
    }
    {
        std::string missing;
        int count = 0;
        for (int i = 0; i < 3; ++i)
            if (!v[i]) {
                missing += (count ? " and '" : "'") + std::string(names[i]) + "'";
                ++count;
            }
        if (count)
            tpy::raise(PyExc_TypeError, "pack() missing " + std::to_string(count) + " required positional argument" +
                                            (count > 1 ? "s: " : ": ") + missing);
    }
    pb::handle dst = v[0], src = v[1], payload = v[2];
    pb::object timeout = v[3] ? v[3] : pb::int_(0);

    // 1. length of the frame to wrap
    const Py_ssize_t length = PyObject_Length(payload.ptr());
    if (length < 0) throw pb::error_already_set();
    // 2. the board's relay node, looked up anew for every frame
    pb::str key = mac_from_bytes(dst);
    pb::object relay = pb::module_::import("src.infrastructure.config").attr("QueryTransparent")(key);
    std::string relay_mac = mac6(as_string(mac_to_bytes(relay)));
    // 3. outer header
    if (!PyBytes_Check(src.ptr()) && !PyObject_CheckBuffer(src.ptr()))
        type_error_arg("src", "bytes", src);
    std::string frame = relay_mac + mac6(bytes_like(src, "src"));
    put_u16_checked(frame, pb::int_(length));
    // 4. time limit, rounded up
    pb::object limit = pb::module_::import("math").attr("ceil")(timeout);
    // 5. relay header and the frame
    pb::bytes flag = rlyf_flag();
    std::string magic = as_string(flag).substr(0, 8);
    frame += magic;
    frame.append(2, '\0');
    put_u16_checked(frame, limit);
    frame.append(8, '\0');
    frame += bytes_like(payload, "payload");
    return pb::bytes(frame);
}

pb::list unpack(pb::handle payload) {
    const Py_ssize_t prefixlen = PyObject_Length(rlyf_flag().ptr()) + 14;
    pb::object cut = pb::reinterpret_steal<pb::object>(
        PySlice_New(pb::int_(prefixlen).ptr(), Py_None, Py_None));
    if (!cut) throw pb::error_already_set();
    pb::object it = pb::reinterpret_steal<pb::object>(PyObject_GetIter(payload.ptr()));
    if (!it) throw pb::error_already_set();
    pb::list out;
    while (PyObject* item = PyIter_Next(it.ptr())) {
        pb::object owned = pb::reinterpret_steal<pb::object>(item);
        PyObject* part = PyObject_GetItem(item, cut.ptr());
        if (!part) throw pb::error_already_set();
        out.append(pb::reinterpret_steal<pb::object>(part));
    }
    if (PyErr_Occurred()) throw pb::error_already_set();
    return out;
}

// Instance side of Transparent (the relay-mode switch): Transparent(device),
// handles, __enter__/__exit__, enable/disable and __call__.
void bind_switch(pb::class_<Transparent>& cls) { tarn::bind_relay_switch(cls); }

// ------------------------------------------------------------ Transit

struct Transit {
    int sock = -1;      // send: bound to the interface
    int recvsock = -1;  // receive: all interfaces
    pb::object net_interface;
    ~Transit() {
        if (sock >= 0) ::close(sock);
        if (recvsock >= 0) ::close(recvsock);
    }
};

[[noreturn]] void raise_errno(int e, const std::string& what) {
    tpy::raise_args(PyExc_OSError, e, pb::str(std::strerror(e) + (what.empty() ? "" : ": " + what)));
}

std::unique_ptr<Transit> transit_new(pb::object net_interface) {
    if (!tpy::is_exact_str(net_interface)) type_error_arg("net_interface", "str", net_interface);
    std::string name = tpy::utf8_strict(net_interface);
    auto t = std::make_unique<Transit>();
    t->net_interface = net_interface;
    t->sock = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEthPAll));
    if (t->sock < 0) raise_errno(errno, "");
    t->recvsock = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEthPAll));
    if (t->recvsock < 0) raise_errno(errno, "");
    unsigned idx = if_nametoindex(name.c_str());
    if (idx == 0) raise_errno(ENODEV, name);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kEthPAll);
    sll.sll_ifindex = static_cast<int>(idx);
    if (::bind(t->sock, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) raise_errno(errno, name);
    return t;
}

void transit_send(Transit& t, pb::handle dst, pb::handle src, pb::handle payload) {
    std::string body = bytes_like(payload, "payload");
    if (body.empty()) return;
    std::string frame = mac6(bytes_like(dst, "dst")) + mac6(bytes_like(src, "src"));
    put_u16_checked(frame, pb::int_(body.size()));
    frame += body;
    ssize_t r;
    {
        tarn::py::gil_released nogil;
        r = ::send(t.sock, frame.data(), frame.size(), 0);
    }
    if (r < 0) raise_errno(errno, "");
}

pb::tuple transit_receive(Transit& t) {
    int fd = t.recvsock;
    tpy::wait_sliced(
        [fd](std::chrono::nanoseconds slice) {
            pollfd p{fd, POLLIN, 0};
            int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count());
            return ::poll(&p, 1, ms) > 0;
        },
        std::nullopt);
    std::string buf(4096, '\0');
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    ssize_t n;
    {
        tarn::py::gil_released nogil;
        n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    }
    if (n < 0) raise_errno(errno, "");
    buf.resize(static_cast<std::size_t>(n));
    char ifname[IF_NAMESIZE + 1] = {0};
    if (!if_indextoname(static_cast<unsigned>(from.sll_ifindex), ifname)) ifname[0] = '\0';
    pb::tuple address = pb::make_tuple(
        pb::str(ifname), ntohs(from.sll_protocol), static_cast<int>(from.sll_pkttype),
        static_cast<int>(from.sll_hatype),
        pb::bytes(reinterpret_cast<const char*>(from.sll_addr), std::min<int>(from.sll_halen, 8)));
    auto part = [&](std::size_t a, std::size_t b) {
        a = std::min(a, buf.size());
        b = std::min(b, buf.size());
        return pb::bytes(buf.data() + a, b - a);
    };
    return pb::make_tuple(part(0, 12), part(12, 14), part(14, buf.size()), address);
}

}  // namespace

PYBIND11_MODULE(transparent, m) {
    m.doc() = "Relay frame codec (Transparent.pack/unpack, RLYF_FLAG), MAC text conversions, Transit";
    m.attr("ETH_P_ALL") = kEthPAll;
    m.def("MacFromBytes", &mac_from_bytes, pb::arg("bytecodes"),
          "Bytes of any length as lower-case ':'-separated hexadecimal text.");
    m.def("MacToBytes", &mac_to_bytes, pb::arg("mac"),
          "':'-separated hexadecimal groups (either case, one or two digits) to bytes.");

    pb::class_<Transparent> cls(m, "Transparent", pb::dynamic_attr(),
                                "Relay frame codec (static pack/unpack, RLYF_FLAG) and relay-mode switch.");
    cls.attr("RLYF_FLAG") = pb::bytes(std::string("RLYF") + std::string(16, '\0'));
    tpy::def_static_named(cls, "pack", &pack, "dst, src, payload, timeout=0, *args, **kwargs",
                          "Wrap a board frame for the board's relay node (found with QueryTransparent); "
                          "further arguments are ignored.");
    cls.def_static("unpack", &unpack, pb::arg("payload"),
                   "Each item without its first len(RLYF_FLAG) + 14 bytes, as a new list.");
    bind_switch(cls);
    transparent_class = cls.inc_ref().ptr();

    pb::class_<Transit>(m, "Transit", "A pair of Linux packet sockets: send on one interface, read from all.")
        .def(pb::init(&transit_new), pb::arg("net_interface"))
        .def_readonly("net_interface", &Transit::net_interface)
        .def("send", &transit_send, pb::arg("dst"), pb::arg("src"), pb::arg("payload"))
        .def("receive", &transit_receive,
             "Read one frame (at most 4096 bytes): (header, pkt_len, payload, fromAddress).");
}
