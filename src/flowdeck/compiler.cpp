// Compiler: a named-segment sequence description compiled into a Flowdeck
// over the waveform address list of a finished SRAM image.
//
// The description is an insertion-ordered dict (or the path of a JSON file
// holding one): segment name -> record with "type" and the keys of its type.
// Every compile completes it with a leading "nop" and a trailing "end"
// segment, lays it out into entry numbers (inserting a connecting jump
// between directly consecutive waves), and hands every segment to its
// handler, which appends at most one entry. The loop counts become the four
// counter maxima of the table; the DDS pair of every wave is kept for
// `set_dds`.
//
// The records stay the caller's objects (the segment tables hold them, not
// copies). A compile touches each record in few passes: every record takes
// its "index" and, where it is a dict, is read for its kind in the same pass;
// the handlers then read the keys of their kind. A segment finds its own
// entry number by position; names that point elsewhere are resolved through
// index maps made once per compile when first needed, so a compile is linear
// in the number of segments. The completed description `settings`, the
// segment tables `_jts` and `_jt_index` and the DDS table are made from the
// layout when they are first asked for. Every compile starts from empty
// compile-scoped state.
//
// The module's sources: this file binds the module (the counter pool, the
// class, its state); compiler.d/ holds the record access (records.hpp), the
// compiler object (compiler.hpp), the pipeline (pipeline.cpp), the segment
// handlers (handlers.cpp) and the table queries (lookups.cpp).
#include "compiler.d/compiler.hpp"

using namespace tarn::compiler_py;

namespace {

// ------------------------------------------------------------ counter pool

void bind_pool(pb::module_& m) {
    pb::class_<sq::CounterPool> cls(m, "CycleCounters",
                                    "Loop counter pool: equal counts share a counter, at most four counts.");
    cls.attr("AMOUNT") = sq::CounterPool::kAmount;
    cls.def(pb::init<>())
        .def("set_counter",
             [](sq::CounterPool& p, pb::handle counter) {
                 return p.set_counter(need_int(counter, "set_counter", "counter"));
             },
             pb::arg("counter"), "Counter index holding `counter` (placed when new).")
        .def("get_counter",
             [](sq::CounterPool& p, pb::handle index) { return p.get_counter(need_int(index, "get_counter", "index")); },
             pb::arg("index"))
        .def("get_counters", [](sq::CounterPool& p) { return pb::cast(p.counters()); })
        .def("fill", &sq::CounterPool::fill, "Pad to four counts with counts of 1.")
        .def("length", [](sq::CounterPool& p) { return p.counters().size(); })
        .def_property_readonly("_counters", [](sq::CounterPool& p) { return pb::cast(p.counters()); })
        .def_property_readonly("_cur", &sq::CounterPool::cur)
        .def_property_readonly("_amount", [](sq::CounterPool&) { return sq::CounterPool::kAmount; });
}

// settoaddress(jt, jti, to): the check entry at position jti of jump table jt
// leads to `to` from now on (bytes 3..5, in place).
void settoaddress(pb::object jt, pb::object jti, pb::object to) {
    pb::object uto3bLE = pb::module_::import("src.infrastructure.transcoding").attr("uto3bLE");
    pb::object b = uto3bLE(to);
    pb::object entry = jt[jti];
    if (PySequence_SetSlice(entry.ptr(), 3, 6, b.ptr()) != 0) throw pb::error_already_set();
}

// The marker table of the last compile; none before the first one.
pb::object marker_settings(Compiler& c) {
    if (!c.marker) tpy::raise(PyExc_AttributeError, "'Compiler' object has no attribute '_marker_settings'");
    return c.marker;
}

}  // namespace

PYBIND11_MODULE(compiler, m) {
    m.doc() = "Sequence compiler: a named-segment description into a jump table over an SRAM image";
    fl::pyx::register_fault_translator();
    K = new Keys();
    g_ints = new IntCache();
    pb::module_ transcoding = pb::module_::import("src.infrastructure.transcoding");
    g_packing_error = pb::object(transcoding.attr("PackingError")).inc_ref().ptr();
    g_flowdeck_type = new pb::object(pb::module_::import("src.flowdeck.flowdeck").attr("Flowdeck"));
    g_json = new pb::object(pb::module_::import("json"));

    bind_pool(m);
    m.def("settoaddress", &settoaddress, pb::arg("jt"), pb::arg("jti"), pb::arg("to"),
          "Rewrite the to-address of the entry at position jti of a jump table, in place.");
    g_pool_type = new pb::object(m.attr("CycleCounters"));
    g_settoaddress = new pb::object(m.attr("settoaddress"));

    pb::class_<Compiler> cls(m, "Compiler", pb::dynamic_attr(),
                             "Compiles sequence descriptions into jump tables over one SRAM image.");
    cls.def(pb::init([](pb::object sram) {
                Compiler c;
                c.take_addresses(sram);
                c.cyclecounters = (*g_pool_type)();
                c.pool = &c.cyclecounters.cast<sq::CounterPool&>();
                c.cbs = pb::dict();
                c.jts = pb::dict();
                c.jt_index = pb::dict();
                c.settings = pb::dict();
                c.flowdeck = pb::none();
                return c;
            }),
            pb::arg("sram"))
        .def("compile", &Compiler::compile, pb::arg("setting"),
             "Compile a description (dict, or path of a JSON file) into a new Flowdeck.")
        .def("init", &Compiler::init, "Start a new compilation (empty state, new Flowdeck).")
        .def("pruning", [](Compiler&, pb::handle s) { return Compiler::pruning(s); }, pb::arg("settings"),
             "The description without its \"counters\" entry (a new dict).")
        .def("check_complete", &Compiler::check_complete, pb::arg("settings"),
             "Complete a description with its nop and end segments into `settings`.")
        .def("prepare", &Compiler::prepare, "Lay `settings` out into the segment tables.")
        .def("set_counters", &Compiler::set_counters)
        .def("set_dds",
             [](Compiler& c, pb::object fn, pb::object channel) {
                 pb::dict d = pb::reinterpret_borrow<pb::dict>(c.dds_table());
                 if (pb::len(d) == 0)
                     tpy::raise(PyExc_ValueError, "no DDS settings: the compiled sequence has no wave segment");
                 pb::list e, f, p;
                 for (auto item : d) {
                     e.append(item.first);
                     pb::tuple pair = pb::reinterpret_borrow<pb::tuple>(item.second);
                     f.append(pair[0]);
                     p.append(pair[1]);
                 }
                 fn(pb::arg("channel") = channel, pb::arg("entry_list") = pb::tuple(e),
                    pb::arg("dds_list") = pb::tuple(f), pb::arg("dds_phases") = pb::tuple(p));
             },
             pb::arg("_fn"), pb::arg("channel"),
             "Hand the DDS table to `_fn(channel=, entry_list=, dds_list=, dds_phases=)`.")
        .def("get_marker_settings", &marker_settings, "The marker table of the last compile (the table itself).");

    // ---- state
    cls.def_property_readonly("_sramAddressList", [](Compiler& c) { return c.sram_address_list; })
        .def_property(
            "_jts",
            [](Compiler& c) {
                c.materialize();
                return c.jts;
            },
            [](Compiler& c, pb::object v) {
                c.materialize();
                c.jts = v;
            })
        .def_property(
            "_jt_index",
            [](Compiler& c) {
                c.materialize();
                return c.jt_index;
            },
            [](Compiler& c, pb::object v) {
                c.materialize();
                c.jt_index = v;
            })
        .def_property_readonly("_cyclecounters", [](Compiler& c) { return c.cyclecounters; })
        .def_property_readonly("_sram_trigaddr", [](Compiler& c) { return c.sram_trigaddr; })
        .def_property_readonly("_dds_parameters", [](Compiler& c) { return c.dds_table(); })
        .def_property_readonly("_cbs", [](Compiler& c) { return c.cbs; })
        .def_property_readonly("_flowdeck", [](Compiler& c) { return c.flowdeck; })
        .def_property_readonly("_jumpEntry", [](Compiler& c) { return c.jump_entry; })
        .def_property_readonly("_lastFromAddress", [](Compiler& c) { return opt_int(c.last_from); })
        .def_property_readonly("_marker_settings", &marker_settings)
        .def_property(
            "settings", [](Compiler& c) { return c.settings_obj(); },
            [](Compiler& c, pb::object v) { c.settings = v; });

    bind_lookups(cls);
}
