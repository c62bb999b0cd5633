// Host network interfaces: MAC text of an interface, MAC text to bytes, the
// Windows capture device name of an adapter, and interface discovery.
//
// Nothing is cached: the interface list (psutil.net_if_addrs), the system
// name (platform.system) and the command output are looked up on every call,
// so a changed host (or a test that substitutes them) is seen at once.
// Commands run without a shell, with standard input closed.
#include <tarn/mac.hpp>
#include <tarn/py/py.hpp>

#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

constexpr const char* kUnknownSystem = "未知系统类型";
constexpr const char* kBadMacFormat = "无法识别的MAC地址格式";
constexpr const char* kLinkUp = "Link detected: yes";

pb::module_ import(const char* name) { return pb::module_::import(name); }

// Name of the running operating system in lower case ("windows", "linux", ...).
std::string system_name() {
    return tpy::str(pb::str(import("platform").attr("system")()).attr("lower")());
}

// The system separator of MAC text; 0 when the system has none.
char separator_for(const std::string& os, bool darwin_known) {
    if (os == "windows") return '-';
    if (os == "linux") return ':';
    if (os == "darwin" && darwin_known) return ':';
    return 0;
}

pb::object net_if_addrs() { return import("psutil").attr("net_if_addrs")(); }

bool py_contains(pb::handle container, pb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw pb::error_already_set();
    return r == 1;
}

// The MAC text of one interface from its address records, or None.
//
// A record qualifies when its address text holds the system separator and is
// 17 characters long. Link-layer records (psutil.AF_LINK) are taken first; a
// record of another family is taken only when it is MAC-shaped and not an IP
// record, so an IPv6 text of 17 characters never passes for a MAC.
pb::object select_mac(pb::handle records, bool darwin_known) {
    pb::list recs(pb::reinterpret_borrow<pb::object>(records));
    if (recs.empty()) return pb::none();
    const char sep = separator_for(system_name(), darwin_known);
    if (!sep) tpy::raise(PyExc_SystemError, kUnknownSystem);
    const pb::str sep_text(std::string(1, sep));

    pb::module_ psutil = import("psutil");
    pb::module_ socket = import("socket");
    pb::object af_link = pb::getattr(psutil, "AF_LINK", pb::none());
    pb::object af_inet = socket.attr("AF_INET");
    pb::object af_inet6 = socket.attr("AF_INET6");

    auto qualifies = [&](pb::handle addr) {
        return tpy::is_exact_str(addr) && PyUnicode_GetLength(addr.ptr()) == 17 &&
               py_contains(addr, sep_text);
    };
    for (pb::handle r : recs) {
        pb::object family = r[pb::int_(0)];
        pb::object addr = r[pb::int_(1)];
        if (!af_link.is_none() && tpy::eq(family, af_link) && qualifies(addr)) return addr;
    }
    for (pb::handle r : recs) {
        pb::object family = r[pb::int_(0)];
        pb::object addr = r[pb::int_(1)];
        if (!af_link.is_none() && tpy::eq(family, af_link)) continue;
        if (tpy::eq(family, af_inet) || tpy::eq(family, af_inet6)) continue;
        if (qualifies(addr) && PyUnicode_Check(addr.ptr()) && tarn::is_mac_shaped(tpy::utf8(addr), sep)) return addr;
    }
    return pb::none();
}

void require_str(pb::handle value, const char* func, const char* arg) {
    if (tpy::is_exact_str(value) || PyUnicode_Check(value.ptr())) return;
    tpy::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be str, not " +
                                    tpy::type_name(value));
}

// line.strip().split(" "): pieces of an adapter line of `getmac`.
pb::list line_pieces(pb::handle line) { return line.attr("strip")().attr("split")(" "); }

pb::object device_from_line(pb::handle line) {
    pb::list pieces = line_pieces(line);
    return pieces[pieces.size() - 1].attr("replace")("Tcpip", "NPF");
}

// Runs a command (argument vector, no shell, stdin closed, time limit
// COMMAND_TIMEOUT) and returns its standard output decoded in the default
// text encoding, or None when it cannot be started or runs out of time.
pb::object run_for_text(pb::module_ self, pb::list argv) {
    pb::module_ subprocess = import("subprocess");
    pb::object out;
    try {
        pb::object proc = subprocess.attr("run")(
            argv, pb::arg("stdin") = subprocess.attr("DEVNULL"),
            pb::arg("stdout") = subprocess.attr("PIPE"),
            pb::arg("stderr") = subprocess.attr("DEVNULL"),
            pb::arg("timeout") = self.attr("COMMAND_TIMEOUT"));
        out = proc.attr("stdout");
    } catch (pb::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(subprocess.attr("TimeoutExpired")))
            return pb::none();
        throw;
    }
    pb::object encoding = import("locale").attr("getpreferredencoding")(false);
    return out.attr("decode")(encoding);
}

// Lines of `getmac` output that describe an adapter (they contain "Device").
pb::list adapter_lines(pb::module_ self) {
    pb::list lines;
    pb::list argv;
    argv.append("getmac");
    pb::object text = run_for_text(self, argv);
    if (text.is_none()) return lines;
    const pb::str device("Device");
    for (pb::handle line : text.attr("splitlines")())
        if (py_contains(line, device)) lines.append(line);
    return lines;
}

// ---------------------------------------------------------------- MAC text

pb::object QueryMAC(pb::object netif) {
    pb::object addrs = net_if_addrs();
    for (pb::handle item : addrs.attr("items")()) {
        pb::tuple kv = pb::reinterpret_borrow<pb::tuple>(item);
        if (!tpy::eq(kv[0], netif)) continue;
        return select_mac(kv[1], /*darwin_known=*/true);
    }
    return pb::none();
}

pb::bytes Mac2Byte(pb::object mac) {
    require_str(mac, "Mac2Byte", "mac");
    const std::string text = tpy::utf8(pb::str(mac));
    tarn::Bytes out;
    std::size_t bad = 0;
    switch (tarn::mac_text_to_bytes(text, out, bad)) {
        case tarn::MacParse::Ok:
            break;
        case tarn::MacParse::NoSeparator:
            tpy::raise(PyExc_ValueError, kBadMacFormat);
        case tarn::MacParse::BadHex: {
            // position in characters of the joined text, as bytes.fromhex reports it
            const char sep = text.find(':') != std::string::npos ? ':' : '-';
            std::size_t seen = 0, chars = 0;
            for (char c : text) {
                if (c == sep) continue;
                if (seen++ >= bad) break;
                if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
            }
            tpy::raise(PyExc_ValueError,
                       "non-hexadecimal number found in fromhex() arg at position " +
                           std::to_string(chars));
        }
    }
    return pb::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

pb::object get_device_name(pb::object mac) {
    require_str(mac, "get_device_name", "mac");
    pb::module_ subprocess = import("subprocess");
    pb::list argv;
    argv.append("getmac");
    // a command that cannot start or that fails reaches the caller
    pb::object proc = subprocess.attr("run")(argv, pb::arg("stdin") = subprocess.attr("DEVNULL"),
                                             pb::arg("stdout") = subprocess.attr("PIPE"),
                                             pb::arg("check") = true);
    pb::object out = proc.attr("stdout");
    pb::object text;
    for (const char* enc : {"utf-8", "gbk", "gb2312"}) {
        try {
            text = out.attr("decode")(enc);
            break;
        } catch (pb::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeDecodeError) || std::string(enc) == "gb2312") throw;
        }
    }
    for (pb::handle line : text.attr("splitlines")())
        if (py_contains(line, mac)) return device_from_line(line);
    return pb::none();
}

// --------------------------------------------------------------- discovery

pb::list search_windows_devices(pb::module_ self) {
    pb::list names;
    for (pb::handle line : adapter_lines(self)) names.append(device_from_line(line));
    pb::print(names);
    return names;
}

pb::list search_linux_devices() {
    pb::list names;
    for (pb::handle name : net_if_addrs()) names.append(name);
    return names;
}

// Interfaces whose MAC text `getmac` lists on an adapter line; stops at the
// first one when `first_only`.
pb::list available_win32(pb::module_ self, bool first_only) {
    pb::list macs;
    for (pb::handle line : adapter_lines(self)) macs.append(line_pieces(line)[0]);
    pb::list found;
    for (pb::handle item : net_if_addrs().attr("items")()) {
        pb::tuple kv = pb::reinterpret_borrow<pb::tuple>(item);
        pb::object mac = select_mac(kv[1], /*darwin_known=*/false);
        if (mac.is_none() || !py_contains(macs, mac)) continue;
        found.append(kv[0]);
        if (first_only) break;
    }
    return found;
}

// Interfaces other than "lo" whose `ethtool` report shows a live link.
pb::list available_linux(pb::module_ self, bool first_only) {
    pb::list found;
    const pb::str link_up(kLinkUp);
    for (pb::handle name : search_linux_devices()) {
        if (tpy::eq(name, pb::str("lo"))) continue;
        // only a plain name goes on the command line; one that ethtool would
        // read as an option is never passed
        if (!PyUnicode_Check(name.ptr()) || tpy::utf8(name).rfind("-", 0) == 0) continue;
        pb::list argv;
        argv.append("sudo");
        argv.append("-n");
        argv.append("ethtool");
        argv.append(name);
        pb::object report = run_for_text(self, argv);
        if (report.is_none() || !py_contains(report, link_up)) continue;
        found.append(name);
        if (first_only) break;
    }
    return found;
}

pb::object first_or_none(const pb::list& l) {
    return l.empty() ? pb::none() : pb::reinterpret_borrow<pb::object>(l[0]);
}

}  // namespace

PYBIND11_MODULE(netif, m) {
    m.doc() = "Host network interfaces, MAC text and interface discovery";
    m.attr("COMMAND_TIMEOUT") = 10.0;  // seconds allowed to getmac / sudo ethtool in discovery

    m.def("QueryMAC", &QueryMAC, pb::arg("netif"),
          "MAC text of the host interface of exactly this name, or None");
    m.def("Mac2Byte", &Mac2Byte, pb::arg("mac"), "MAC text (\":\" or \"-\" separated) to bytes");
    m.def("get_device_name", &get_device_name, pb::arg("mac"),
          "Windows: capture device name of the adapter with this MAC text (from getmac), or None");

    pb::module_ self = m;
    m.def("search_windows_devices", [self]() { return search_windows_devices(self); },
          "Capture device names of all adapters that getmac lists (also printed)");
    m.def("search_linux_devices", &search_linux_devices, "Names of all host interfaces");
    m.def("get_available_device_win32",
          [self]() { return first_or_none(available_win32(self, true)); },
          "First interface whose MAC getmac lists on an adapter line, or None");
    m.def("get_all_available_devices_win32", [self]() { return available_win32(self, false); },
          "Every interface whose MAC getmac lists on an adapter line");
    m.def("get_available_device_linux",
          [self]() { return first_or_none(available_linux(self, true)); },
          "First interface other than lo with a live link (ethtool), or None");
    m.def("get_all_available_devices_linux", [self]() { return available_linux(self, false); },
          "Every interface other than lo with a live link (ethtool)");

    m.def("search_all_devices", [self]() -> pb::object {
        const std::string os = system_name();
        if (os == "windows") return search_windows_devices(self);
        if (os == "linux") return search_linux_devices();
        tpy::raise(PyExc_SystemError, kUnknownSystem);
    }, "Host interfaces: capture device names on Windows, interface names on Linux");
    m.def("get_available_device", [self]() -> pb::object {
        const std::string os = system_name();
        if (os == "windows") return first_or_none(available_win32(self, true));
        if (os == "linux") return first_or_none(available_linux(self, true));
        return pb::none();
    }, "First interface with a live link, or None (None on other systems)");
    m.def("get_all_available_devices", [self]() -> pb::object {
        const std::string os = system_name();
        if (os == "windows") return available_win32(self, false);
        if (os == "linux") return available_linux(self, false);
        return pb::none();
    }, "Every interface with a live link (None on other systems)");
}
