// Flowdeck: the jump table that an AWG board's sequencer runs.
//
// Four loop counter maxima and an ordered list of 9-byte entries (from-address,
// to-address, instruction word). The instruction encoders, the byte image and
// `.jt` files, and the decoder are plain C++ (tarn/flowdeck.hpp); this module
// converts arguments, keeps the entries as the Python objects the encoders
// returned (check and nop entries are bytearrays that the compiler patches in
// place), and prints the tables with PrettyTable.
//
// The module's sources: this file binds the class (construction, settings,
// image and .jt files, the entry list); flowdeck.d/encoders.cpp the
// encoders and address writers; flowdeck.d/tables.cpp the printed tables.
#include "flowdeck.d/flowdeck.hpp"

#include <tarn/py/entrylist.hpp>

#include <string>
#include <vector>

using namespace tarn::flowdeck_py;

// Each module-level object below is looked up once, when this module is imported, and is kept for
// every later construction, image and printed table; if any of these imports fails, the exception
// propagates and this module does not load.
PYBIND11_MODULE(flowdeck, m) {
    m.doc() = "Jump table (flowdeck): instruction encoders, image, .jt files and printed tables";
    fl::pyx::register_fault_translator();

    pb::module_ transcoding = pb::module_::import("src.infrastructure.transcoding");
    // inc_ref keeps the exception class alive behind the raw pointer, because the temporary
    // pb::object drops its own reference at the end of this statement.
    g_packing_error = pb::object(transcoding.attr("PackingError")).inc_ref().ptr();
    // These objects are created with new and never deleted, so their references stay valid for as
    // long as the process runs and are never released during static destruction.
    g_list_type = new pb::object(pb::module_::import("src.flowdeck.list").attr("SingleLinkList"));
    g_config = new pb::object(pb::module_::import("src.infrastructure.config"));
    g_logging = new pb::object(pb::module_::import("src.infrastructure.KestLogHandlers"));
    g_prettytable = new pb::object(pb::module_::import("prettytable").attr("PrettyTable"));

    pb::class_<Flowdeck> cls(m, "Flowdeck", pb::dynamic_attr(),
                             "Jump table: four loop counter maxima and the ordered flowdeck entries.");
    // Only the `logger` keyword is read, and any other keyword is ignored; a missing or None
    // logger is replaced by the second element of the pair that getLogger returns.
    cls.def(pb::init([](pb::kwargs kw) {
                Flowdeck f;
                pb::object logger = kw.contains("logger") ? pb::object(kw["logger"]) : pb::none();
                if (logger.is_none()) {
                    pb::tuple pair = g_logging->attr("getLogger")(pb::arg("name") = "Flowdeck",
                                                                  pb::arg("log_level") = "INFO");
                    logger = pair[1];
                }
                f.logger = logger;
                // The entries start as four zeros even though setCounters rejects zero, so a new
                // deck writes an all-zero counter header until counters are set.
                f.counters = pb::list(pb::make_tuple(0, 0, 0, 0));
                f.opcodeList = new_list();
                // A value of -1 means no first-branch END; first_end_position maps this value, and
                // any other negative value, to -1.
                f.first_end = pb::int_(-1);
                // Only 255 or 2047 is accepted; any other configured value raises ValueError
                // before an object exists. max_index later reads the stored value to range-check
                // jump, loop and check targets.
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

    // The encoders are defined on this same class object, so they share its instances and their
    // fields.
    bind_encoders(cls);

    // ---- settings
    cls.def("setEndFlag", [](Flowdeck& f, pb::object first_end) { f.first_end = first_end; },
            pb::arg("first_end"), "Mark the END entry that closes the first branch.")
        .def("setCounters",
             [](Flowdeck& f, pb::object counters) {
                 // PySequence_List accepts any iterable and always builds a new list; a
                 // non-iterable leaves a Python error set, which is rethrown on the next line.
                 pb::list copy = pb::reinterpret_steal<pb::list>(PySequence_List(counters.ptr()));
                 if (!copy) throw pb::error_already_set();
                 for (pb::handle v : copy) {
                     // Each value must be greater than 0; for example, [3, 0, 1, 1] raises
                     // ValueError on the 0, and the old counters stay in place.
                     if (tpy::compare(v, 0, Py_LE)) tpy::raise(PyExc_ValueError, "Counter值应大于0: [" + tpy::str(v) + "]");
                 }
                 f.counters = copy;  // a copy: later changes to the caller's list do not reach us
             },
             pb::arg("counters"), "Loop counter maxima in counter order (each greater than 0).");

    // ---- image and .jt file
    auto content = [](Flowdeck& f) {
        std::vector<std::uint32_t> counters;
        // u32 converts each counter, so every counter must be an integer in 0..2^32-1; otherwise
        // PackingError is raised.
        for (pb::handle v : f.counters) counters.push_back(u32(v));
        pb::list items = stored_entries(f);
        // The views are sized before the loop and the entries are reserved, so the Py_buffer
        // addresses stay stable while each EntryView points into its buffer.
        std::vector<Py_buffer> views(items.size());
        std::vector<fl::EntryView> entries;
        entries.reserve(items.size());
        // `held` counts only the buffers actually acquired, and Release frees exactly those
        // buffers, both on a normal return and when PyObject_GetBuffer or build_image throws. The
        // buffers must stay held until build_image has copied their bytes.
        std::size_t held = 0;
        struct Release {
            std::vector<Py_buffer>& v;
            std::size_t& n;
            ~Release() {
                for (std::size_t i = 0; i < n; ++i) PyBuffer_Release(&v[i]);
            }
        } release{views, held};
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Each entry must support the buffer protocol (for example bytes or bytearray).
            // Bytearrays that the compiler has patched are read as they stand at this moment.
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
                 // The same image as getFlowdeckContent, handed to tpy::write_file.
                 pb::bytes img = content(f);
                 tpy::write_file(filename, img);
             },
             pb::arg("filename"), "Write the image to a file (.jt).")
        .def("parseFlowdeck",
             [](Flowdeck& f, pb::object filename) {
                 pb::bytes data = tpy::read_file(filename);
                 std::string_view raw = data;
                 // If no END entry is found, IndexError is raised before anything is assigned, so
                 // the counters and entries are left unchanged.
                 fl::Parsed p = fl::parse_image(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
                 if (!p.complete)
                     tpy::raise(PyExc_IndexError,
                                "jump table file " + tpy::str(filename) + " ends before an END entry");
                 pb::list counters;
                 for (auto c : p.counters) counters.append(pb::int_(c));
                 // The loaded entries are stored as immutable bytes, so check and nop entries read
                 // from a file cannot be patched in place the way encoder-made bytearrays can.
                 pb::object lst = new_list();
                 auto& store = lst.cast<tarn::EntryList&>();
                 for (const auto& e : p.entries)
                     store.items.push_back(pb::bytes(reinterpret_cast<const char*>(e.data()), e.size()));
                 // first_end is left as it was; parsing replaces only the counters and the entry
                 // list.
                 f.counters = counters;
                 f.opcodeList = lst;
             },
             pb::arg("filename"),
             "Replace counters and entries with those of a .jt file, up to its first END entry.");

    // ---- list operations
    cls.def("reset",
            [](Flowdeck& f) {
                // first_end, the logger and the largest index keep their current values.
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

    // The table methods are defined last, on the same class.
    bind_tables(cls);
}
