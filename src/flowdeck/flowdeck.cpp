// Flowdeck: the jump table that an AWG board's sequencer runs.
//
// Four loop counter maxima and an ordered list of 9-byte entries (from-address,
// to-address, instruction word). The instruction encoders, the byte image and
// `.jt` files, and the decoder are plain C++ (tarn/flowdeck.hpp); this module
// converts arguments, keeps the entries as the Python objects the encoders
// returned (check and nop entries are bytearrays that the compiler patches in
// place), and prints the tables with PrettyTable.
#include <tarn/py/entrylist.hpp>
#include <tarn/flowdeck.hpp>
#include <tarn/py/flowdeck_py.hpp>
#include <tarn/py/py.hpp>

#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace fl = tarn::flow;
using fl::pyx::need_int;
using fl::pyx::saturated;

namespace {

PyObject* g_packing_error = nullptr;  // transcoding.PackingError
pb::object* g_list_type = nullptr;     // src.flowdeck.list.SingleLinkList
pb::object* g_config = nullptr;        // src.infrastructure.config
pb::object* g_logging = nullptr;       // src.infrastructure.KestLogHandlers
pb::object* g_prettytable = nullptr;   // prettytable.PrettyTable

struct Flowdeck {
    pb::object logger;
    pb::object counters;
    pb::object opcodeList;
    pb::object first_end;
    pb::object max_flowdeck_index;
    pb::object firstwave_index;
};

// uto3bLE / uto4bLE semantics: operator.index, unsigned 32 bits, PackingError.
std::uint32_t u32(pb::handle value) {
    auto idx = tpy::as_index(value);
    if (!idx) tpy::raise(g_packing_error, "required argument is not an integer");
    auto u = tpy::to_u64(*idx);
    if (!u || *u > 0xFFFFFFFFull) tpy::raise(g_packing_error, "argument out of range");
    return static_cast<std::uint32_t>(*u);
}

long long max_index(const Flowdeck& f) {
    pb::handle h = f.max_flowdeck_index;
    if (tpy::is_exact_int(h) || PyBool_Check(h.ptr())) return saturated(pb::int_(pb::reinterpret_borrow<pb::object>(h)));
    tpy::raise(PyExc_TypeError, "max_flowdeck_index must be an integer, not " + tpy::type_str(h));
}

pb::object new_list() { return (*g_list_type)(); }

pb::bytes to_bytes(const fl::Entry& e) { return pb::bytes(reinterpret_cast<const char*>(e.data()), e.size()); }

pb::bytearray to_bytearray(const std::uint8_t* d, std::size_t n) {
    return pb::reinterpret_steal<pb::bytearray>(
        PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(d), static_cast<Py_ssize_t>(n)));
}

// The bytes of a bytes-like value (or of anything bytes() accepts).
tarn::Bytes bytes_of(pb::handle h) {
    Py_buffer view;
    if (PyObject_GetBuffer(h.ptr(), &view, PyBUF_SIMPLE) == 0) {
        const auto* p = static_cast<const std::uint8_t*>(view.buf);
        tarn::Bytes out(p, p + view.len);
        PyBuffer_Release(&view);
        return out;
    }
    PyErr_Clear();
    PyObject* b = PyBytes_FromObject(h.ptr());
    if (!b) throw pb::error_already_set();
    pb::bytes keep = pb::reinterpret_steal<pb::bytes>(b);
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b));
    return tarn::Bytes(p, p + PyBytes_GET_SIZE(b));
}

// Binds the own arguments of a wrapped encoder the way a Python call
// func(self, *args[:k], **kwargs) would.
std::vector<pb::object> own_args(const char* func, std::initializer_list<const char*> names,
                                 const pb::args& args, const pb::kwargs& kw) {
    const std::size_t k = names.size();
    std::vector<pb::object> out(k);
    std::size_t i = 0;
    for (; i < k && i < args.size(); ++i) out[i] = args[i];
    for (auto item : kw) {
        std::string key = tpy::str(item.first);
        std::size_t j = 0;
        bool found = false;
        for (const char* name : names) {
            if (key == name) {
                if (out[j]) tpy::raise(PyExc_TypeError, std::string(func) + "() got multiple values for argument '" + key + "'");
                out[j] = pb::reinterpret_borrow<pb::object>(item.second);
                found = true;
                break;
            }
            ++j;
        }
        if (!found) tpy::raise(PyExc_TypeError, std::string(func) + "() got an unexpected keyword argument '" + key + "'");
    }
    i = 0;
    for (const char* name : names) {
        if (!out[i]) tpy::raise(PyExc_TypeError, std::string(func) + "() missing required argument: '" + name + "'");
        ++i;
    }
    return out;
}

// The entry of a wrapped encoder: its word, then the optional positional
// from-address and to-address behind its own k arguments.
pb::bytes wrapped(const fl::Word& w, const pb::args& args, std::size_t k) {
    std::uint32_t from = 0, to = 0;
    const std::uint32_t* pf = nullptr;
    const std::uint32_t* pt = nullptr;
    if (args.size() > k) {
        from = u32(args[k]);
        pf = &from;
        if (args.size() > k + 1) {
            to = u32(args[k + 1]);
            pt = &to;
        }
    }
    return to_bytes(fl::make_entry_opt(w, pf, pt));
}

fl::Word idle_word(pb::handle n) {
    if (!tpy::is_exact_int(n))
        tpy::raise(PyExc_TypeError, "请使用int类型表示idle的delay数目，当前类型为" + tpy::type_str(n));
    return fl::idle_word(saturated(n));
}

fl::Word jump_word(const Flowdeck& f, pb::handle target) {
    if (!tpy::is_exact_int(target))
        tpy::raise(PyExc_TypeError, "请使用int类型表示jumpAddress，当前类型为" + tpy::type_str(target));
    return fl::jump_word(saturated(target), max_index(f));
}

fl::Word loop_word(const Flowdeck& f, bool real, pb::handle target, pb::handle counter, const char* func) {
    long long t = need_int(target, func, "jumpAddress");
    long long c = need_int(counter, func, "counterIndex");
    return fl::loop_word(real, t, c, max_index(f));
}

fl::Word fiber_word(pb::handle channel, pb::handle data) {
    long long c = need_int(channel, "fiber", "channel");
    long long d = need_int(data, "fiber", "data");
    return fl::fiber_word(c, d);
}

// The position `first_end` names, or -1 when it names none.
long long first_end_position(pb::handle h) {
    if (h.is_none()) return -1;
    if (tpy::is_exact_int(h) || PyBool_Check(h.ptr())) {
        long long v = saturated(pb::int_(pb::reinterpret_borrow<pb::object>(h)));
        return v < 0 ? -1 : v;
    }
    if (PyFloat_Check(h.ptr())) {
        double d = PyFloat_AS_DOUBLE(h.ptr());
        if (d >= 0 && d < 9e15 && d == static_cast<double>(static_cast<long long>(d)))
            return static_cast<long long>(d);
    }
    return -1;
}

std::string hex2(std::uint8_t b) {
    static const char* digits = "0123456789abcdef";
    return std::string{digits[b >> 4], digits[b & 15]};
}

std::uint8_t byte_at(const tarn::Bytes& e, std::size_t i) {
    if (i >= e.size()) tpy::raise(PyExc_IndexError, "index out of range");
    return e[i];
}

std::string word_text(const tarn::Bytes& e) {
    const std::size_t n = e.size() > 6 ? e.size() - 6 : 0;
    return fl::decode(e.data() + (e.size() > 6 ? 6 : e.size()), n);
}

pb::list stored_entries(const Flowdeck& f) { return pb::list(f.opcodeList.attr("items")()); }

// setFromAddress / setToAddress: a new entry with one address written by
// `set`; None unless `opt` is 9 bytes long.
pb::object with_address(pb::handle opt, pb::handle address, void (*set)(fl::Entry&, std::uint32_t)) {
    if (pb::len(opt) != fl::kEntrySize) return pb::none();
    tarn::Bytes bytes = bytes_of(opt);
    if (bytes.size() != fl::kEntrySize) return pb::none();
    fl::Entry e;
    std::copy(bytes.begin(), bytes.end(), e.begin());
    set(e, u32(address));
    return to_bytes(e);
}

}  // namespace

PYBIND11_MODULE(flowdeck, m) {
    m.doc() = "Jump table (flowdeck): instruction encoders, image, .jt files and printed tables";
    fl::pyx::register_fault_translator();

    pb::module_ transcoding = pb::module_::import("src.infrastructure.transcoding");
    g_packing_error = pb::object(transcoding.attr("PackingError")).inc_ref().ptr();
    g_list_type = new pb::object(pb::module_::import("src.flowdeck.list").attr("SingleLinkList"));
    g_config = new pb::object(pb::module_::import("src.infrastructure.config"));
    g_logging = new pb::object(pb::module_::import("src.infrastructure.KestLogHandlers"));
    g_prettytable = new pb::object(pb::module_::import("prettytable").attr("PrettyTable"));

    pb::class_<Flowdeck> cls(m, "Flowdeck", pb::dynamic_attr(),
                             "Jump table: four loop counter maxima and the ordered flowdeck entries.");
    cls.def(pb::init([](pb::kwargs kw) {
                Flowdeck f;
                pb::object logger = kw.contains("logger") ? pb::object(kw["logger"]) : pb::none();
                if (logger.is_none()) {
                    pb::tuple pair = g_logging->attr("getLogger")(pb::arg("name") = "Flowdeck",
                                                                  pb::arg("log_level") = "INFO");
                    logger = pair[1];
                }
                f.logger = logger;
                f.counters = pb::list(pb::make_tuple(0, 0, 0, 0));
                f.opcodeList = new_list();
                f.first_end = pb::int_(-1);
                pb::object mx = g_config->attr("QueryTarnMaxJTIndex")();
                if (!mx.equal(pb::int_(255)) && !mx.equal(pb::int_(2047)))
                    tpy::raise(PyExc_ValueError, "不支持的flowdeck最大索引数: " + tpy::str(mx));
                f.max_flowdeck_index = mx;
                f.firstwave_index = pb::int_(0);
                return f;
            }),
            "Flowdeck(**options): option `logger`; the largest entry index comes from the configuration.")
        .def_readwrite("logger", &Flowdeck::logger)
        .def_readwrite("counters", &Flowdeck::counters)
        .def_readwrite("_opcodeList", &Flowdeck::opcodeList)
        .def_readwrite("first_end", &Flowdeck::first_end)
        .def_readwrite("max_flowdeck_index", &Flowdeck::max_flowdeck_index)
        .def_readwrite("_firstwave_index", &Flowdeck::firstwave_index)
        .def("__getitem__", [](Flowdeck& f, pb::object index) -> pb::object { return f.opcodeList[index]; },
             "The stored entry object itself (a mutable entry can be changed in place).")
        .def("__setitem__", [](Flowdeck& f, pb::object index, pb::object item) { f.opcodeList[index] = item; });

    // ---- address helpers (class-level)
    cls.def_static(
           "setFromAddress",
           [](pb::object opt, pb::object fromAddress) { return with_address(opt, fromAddress, fl::set_from); },
           pb::arg("opt"), pb::arg("fromAddress"),
           "A new entry with bytes 0..2 set to the from-address; None unless `opt` is 9 bytes.")
        .def_static(
            "setToAddress",
            [](pb::object opt, pb::object toAddress) { return with_address(opt, toAddress, fl::set_to); },
            pb::arg("opt"), pb::arg("toAddress"),
            "A new entry with bytes 3..5 set to the to-address; None unless `opt` is 9 bytes.")
        .def("_address",
             [](Flowdeck&, pb::object address) {
                 auto a = fl::address3(need_int(address, "_address", "address"));
                 return to_bytearray(a.data(), a.size());
             },
             pb::arg("address"), "3-byte little-endian address (0..2^24-1) as a bytearray.");

    // ---- encoders
    cls.def("nop",
            [](Flowdeck&, pb::object toAddress) {
                auto e = fl::nop_entry(need_int(toAddress, "nop", "toAddress"));
                return to_bytearray(e.data(), e.size());
            },
            pb::arg("toAddress"), "NOP entry at `toAddress` (both address fields); a bytearray.");
    tpy::def_named(cls, "idle",
                   [](Flowdeck&, pb::args args, pb::kwargs kw) {
                       auto a = own_args("idle", {"n"}, args, kw);
                       return wrapped(idle_word(a[0]), args, 1);
                   },
                   "self, n, *addresses",
                   "Wait n cycles (1..2^20-2). The addresses, fromAddress then toAddress, by position only.");
    tpy::def_named(cls, "cycle",
                   [](Flowdeck& f, pb::args args, pb::kwargs kw) {
                       auto a = own_args("cycle", {"jumpAddress", "counterIndex"}, args, kw);
                       return wrapped(loop_word(f, false, a[0], a[1], "cycle"), args, 2);
                   },
                   "self, jumpAddress, counterIndex, *addresses",
                   "Wave loop entry. The addresses, fromAddress then toAddress, by position only.");
    tpy::def_named(cls, "realcycle",
                   [](Flowdeck& f, pb::args args, pb::kwargs kw) {
                       auto a = own_args("realcycle", {"jumpAddress", "counterIndex"}, args, kw);
                       return wrapped(loop_word(f, true, a[0], a[1], "realcycle"), args, 2);
                   },
                   "self, jumpAddress, counterIndex, *addresses",
                   "Loop over a stretch. The addresses, fromAddress then toAddress, by position only.")
        .def("check",
             [](Flowdeck& f, pb::object fromAddress, pb::object toAddress, pb::object jumpAddress,
                pb::object daisyChain, pb::object n, pb::object feedback_id) {
                 need_int(fromAddress, "check", "fromAddress");
                 need_int(toAddress, "check", "toAddress");
                 long long t = need_int(jumpAddress, "check", "jumpAddress");
                 long long d = need_int(daisyChain, "check", "daisyChain");
                 long long nn = need_int(n, "check", "n");
                 long long fb = need_int(feedback_id, "check", "feedback_id");
                 const long long mx = max_index(f);
                 fl::check_ranges(t, d, nn, fb, mx);
                 auto e = fl::check_entry(u32(fromAddress), u32(toAddress), t, d, nn, fb, mx);
                 return to_bytearray(e.data(), e.size());
             },
             pb::arg("fromAddress"), pb::arg("toAddress"), pb::arg("jumpAddress"), pb::arg("daisyChain"),
             pb::arg("n"), pb::arg("feedback_id") = 0, "Feedback check entry; a bytearray.");
    tpy::def_named(cls, "jump",
                   [](Flowdeck& f, pb::args args, pb::kwargs kw) {
                       auto a = own_args("jump", {"jumpAddress"}, args, kw);
                       return wrapped(jump_word(f, a[0]), args, 1);
                   },
                   "self, jumpAddress, *addresses",
                   "Jump to entry jumpAddress. The addresses, fromAddress then toAddress, by position only.");
    tpy::def_named(cls, "end",
                   [](Flowdeck&, pb::args args, pb::kwargs kw) {
                       own_args("end", {}, args, kw);
                       return wrapped(fl::kEndWord, args, 0);
                   },
                   "self, *addresses",
                   "End of the program. The addresses, fromAddress then toAddress, by position only.");
    tpy::def_named(cls, "trig",
                   [](Flowdeck&, pb::args args, pb::kwargs kw) {
                       own_args("trig", {}, args, kw);
                       return wrapped(fl::kTrigWord, args, 0);
                   },
                   "self, *addresses",
                   "Wait for the trigger. The addresses, fromAddress then toAddress, by position only.");
    tpy::def_named(cls, "fiber",
                   [](Flowdeck&, pb::args args, pb::kwargs kw) {
                       auto a = own_args("fiber", {"channel", "data"}, args, kw);
                       return wrapped(fiber_word(a[0], a[1]), args, 2);
                   },
                   "self, channel, data, *addresses",
                   "Send 20-bit data on fibre channel 0 or 1. The addresses, fromAddress then toAddress, "
                   "by position only.");

    cls.def_static(
        "decode",
        [](pb::object ins) {
            tarn::Bytes w = bytes_of(ins);
            return fl::decode(w.data(), w.size());
        },
        pb::arg("ins"), "Mnemonic text of a 3-byte instruction word.");

    // ---- settings
    cls.def("setEndFlag", [](Flowdeck& f, pb::object first_end) { f.first_end = first_end; },
            pb::arg("first_end"), "Mark the END entry that closes the first branch.")
        .def("setCounters",
             [](Flowdeck& f, pb::object counters) {
                 pb::list copy = pb::reinterpret_steal<pb::list>(PySequence_List(counters.ptr()));
                 if (!copy) throw pb::error_already_set();
                 pb::int_ zero(0);
                 for (pb::handle v : copy) {
                     int le = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_LE);
                     if (le < 0) throw pb::error_already_set();
                     if (le) tpy::raise(PyExc_ValueError, "Counter值应大于0: [" + tpy::str(v) + "]");
                 }
                 f.counters = copy;  // a copy: later changes to the caller's list do not reach us
             },
             pb::arg("counters"), "Loop counter maxima in counter order (each greater than 0).");

    // ---- image and .jt file
    auto content = [](Flowdeck& f) {
        std::vector<std::uint32_t> counters;
        for (pb::handle v : f.counters) counters.push_back(u32(v));
        pb::list items = stored_entries(f);
        std::vector<Py_buffer> views(items.size());
        std::vector<fl::EntryView> entries;
        entries.reserve(items.size());
        std::size_t held = 0;
        struct Release {
            std::vector<Py_buffer>& v;
            std::size_t& n;
            ~Release() {
                for (std::size_t i = 0; i < n; ++i) PyBuffer_Release(&v[i]);
            }
        } release{views, held};
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (PyObject_GetBuffer(items[i].ptr(), &views[i], PyBUF_SIMPLE) != 0) throw pb::error_already_set();
            ++held;
            entries.push_back({static_cast<const std::uint8_t*>(views[i].buf), static_cast<std::size_t>(views[i].len)});
        }
        tarn::Bytes img = fl::build_image(counters, entries, first_end_position(f.first_end));
        return pb::bytes(reinterpret_cast<const char*>(img.data()), img.size());
    };
    cls.def("getFlowdeckContent", content,
            "The jump table image: counter header, entries, zero padding to 64-entry blocks.")
        .def("writeFlowdeck",
             [content](Flowdeck& f, pb::object filename) {
                 pb::bytes img = content(f);
                 tpy::write_file(filename, img);
             },
             pb::arg("filename"), "Write the image to a file (.jt).")
        .def("parseFlowdeck",
             [](Flowdeck& f, pb::object filename) {
                 pb::bytes data = tpy::read_file(filename);
                 std::string_view raw = data;
                 fl::Parsed p = fl::parse_image(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
                 if (!p.complete)
                     tpy::raise(PyExc_IndexError,
                                "jump table file " + tpy::str(filename) + " ends before an END entry");
                 pb::list counters;
                 for (auto c : p.counters) counters.append(pb::int_(c));
                 pb::object lst = new_list();
                 auto& store = lst.cast<tarn::EntryList&>();
                 for (const auto& e : p.entries)
                     store.items.push_back(pb::bytes(reinterpret_cast<const char*>(e.data()), e.size()));
                 f.counters = counters;
                 f.opcodeList = lst;
             },
             pb::arg("filename"),
             "Replace counters and entries with those of a .jt file, up to its first END entry.");

    // ---- list operations
    cls.def("reset",
            [](Flowdeck& f) {
                f.counters = pb::list(pb::make_tuple(0, 0, 0, 0));
                f.opcodeList = new_list();
            },
            "Counters to four zeros, entry list emptied.")
        .def("add", [](Flowdeck& f, pb::object opt) { f.opcodeList.attr("add")(opt); }, pb::arg("opt"))
        .def("append", [](Flowdeck& f, pb::object opt) { return f.opcodeList.attr("append")(opt); },
             pb::arg("opt"), "Append an entry; returns its position.")
        .def("insert", [](Flowdeck& f, pb::object index, pb::object item) { f.opcodeList.attr("insert")(index, item); },
             pb::arg("index"), pb::arg("item"))
        .def("remove", [](Flowdeck& f, pb::object index) { return f.opcodeList.attr("remove")(index); },
             pb::arg("index"))
        .def("view", [](Flowdeck& f, pb::object index) { return f.opcodeList.attr("view")(index); },
             pb::arg("index"))
        .def("length", [](Flowdeck& f) { return f.opcodeList.attr("length")(); });

    // ---- printed tables
    cls.def(
           "print",
           [](Flowdeck& f, pb::object out) {
               const long long first_end = first_end_position(f.first_end);
               pb::object counters_table = (*g_prettytable)();
               counters_table.attr("field_names") = pb::make_tuple("计数器编号", "计数器的最大值");
               counters_table.attr("align")["计数器的最大值"] = "l";
               long long i = 0;
               for (pb::handle v : f.counters) counters_table.attr("add_row")(pb::make_tuple(i++, v));

               pb::object entries_table = (*g_prettytable)();
               entries_table.attr("field_names") =
                   pb::make_tuple("jump entry", "opCode", "fromAddress", "toAddress", "original(little endian)");
               long long row = 0;
               for (pb::handle item : stored_entries(f)) {
                   tarn::Bytes e = bytes_of(item);
                   std::string op = word_text(e);
                   auto from = fl::entry_from(e.data(), e.size());
                   auto to = fl::entry_to(e.data(), e.size());
                   std::string original;
                   for (std::size_t g = 0; g < 3; ++g) {
                       if (g) original += ' ';
                       for (int b = 2; b >= 0; --b) original += hex2(byte_at(e, 3 * g + static_cast<std::size_t>(b)));
                   }
                   pb::tuple r = pb::make_tuple(row, op, from, to, original);
                   if (row == first_end) row = 99;
                   ++row;
                   entries_table.attr("add_row")(r);
               }
               pb::object target = out.is_none() ? pb::module_::import("sys").attr("stdout") : out;
               tpy::log(f.logger, "info", "Jump table计数器列表");
               target.attr("write")(pb::str(counters_table.attr("get_string")()) + pb::str("\n"));
               tpy::log(f.logger, "info", "Jump table指令列表");
               target.attr("write")(pb::str(entries_table.attr("get_string")()) + pb::str("\n"));
               return pb::make_tuple(counters_table, entries_table);
           },
           pb::arg("f") = pb::none(),
           "Write the counter table and the entry table to `f` (default sys.stdout); returns both tables.")
        .def("getFlowdeck", [](Flowdeck& f) {
            pb::dict out;
            out["counters"] = f.counters;
            pb::list rows;
            long long i = 0;
            for (pb::handle item : stored_entries(f)) {
                tarn::Bytes e = bytes_of(item);
                pb::dict r;
                r["entry"] = i++;
                r["opCode"] = word_text(e);
                std::string from = "0x", to = "0x", original = "0x ";
                for (std::size_t b = 0; b < 3; ++b) from += hex2(byte_at(e, b));
                for (std::size_t b = 3; b < 6; ++b) to += hex2(byte_at(e, b));
                for (std::size_t b = 0; b < 9; ++b) {
                    original += hex2(byte_at(e, b));
                    if (b % 3 == 2) original += ' ';
                }
                r["fromAddress"] = from;
                r["toAddress"] = to;
                r["original"] = original;
                rows.append(r);
            }
            out["optionstable"] = rows;
            return out;
        }, "The counters and the decoded entries as a mapping.");
}
