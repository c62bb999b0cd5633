// StraightBuilder: a jump table built instruction by instruction.
//
// One running SRAM address: every instruction is placed there and moves it on
// by a fixed rule (idle, trigger, fibre and jump by one address; end and nop
// not at all); addWave moves it to the last address of a waveform of the
// image. Loop counters are never set: the image header stays four zeros.
#include <tarn/py/py.hpp>

#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;

namespace {

// These objects are set when the module is imported and are never released.
pb::object* g_flowdeck_type = nullptr;
pb::object* g_logging = nullptr;
pb::object* g_common = nullptr;

struct StraightBuilder {
    pb::object sram;
    pb::object address_list;
    pb::object logger;
    pb::object table;    // _optTable
    pb::object address;  // _optAddress

    // This starts a new Flowdeck and resets the running address; a table returned earlier by
    // compile stays valid but is no longer extended.
    void init() {
        table = (*g_flowdeck_type)();
        address = sram.attr("BaseAddress");
    }

    // Append an entry built at the running address A; then A moves by `step`.
    template <class Build>
    void place(Build build, long long step) {
        // The entry is built with the address before the move, and the move happens only after the
        // append succeeds.
        pb::object entry = build(address);
        table.attr("append")(entry);
        if (step) address = tpy::add(address, step);
    }

    // args[0] is the opcode itself, so n-1 is the instruction's own argument count; addOpt
    // guarantees that n is at least 1, so n-1 cannot wrap.
    void add(pb::handle op, const pb::args& args) {
        const std::size_t n = args.size();
        auto at_most = [&](const char* name, std::size_t max_args) {
            if (n - 1 > max_args)
                tpy::raise(PyExc_TypeError, std::string(name) + "() takes at most " + std::to_string(max_args) +
                                                " argument(s) (" + std::to_string(n - 1) + " given)");
        };
        auto arg = [&](std::size_t i, pb::object dflt) { return i < n ? pb::object(args[i]) : dflt; };
        // The opcode is compared with == against the constants of src.flowdeck.common.
        auto is = [&](const char* name) { return pb::reinterpret_borrow<pb::object>(op).equal(g_common->attr(name)); };
        if (is("OP_IDLE")) {
            at_most("idle", 1);
            pb::object count = arg(1, pb::int_(0));
            // The current address is both the from-address and the to-address; a missing count
            // defaults to 0.
            place([&](pb::handle a) { return table.attr("idle")(count, a, a); }, 1);
        } else if (is("OP_END")) {
            // END takes no argument check, so any extra arguments are ignored.
            place([&](pb::handle a) { return table.attr("end")(a, a); }, 0);
        } else if (is("OP_FIBER")) {
            at_most("fiber", 2);
            pb::object index = arg(1, pb::int_(0));
            pb::object value = arg(2, pb::int_(0));
            place([&](pb::handle a) { return table.attr("fiber")(index, value, a, a); }, 1);
        } else if (is("OP_NOP")) {
            at_most("nop", 0);
            // The nop is placed one address back, and the running address does not move; for
            // example, at A=0x40 the nop uses 0x3F.
            place([&](pb::handle a) { return table.attr("nop")(tpy::add(a, -1)); }, 0);
        } else if (is("OP_TRIG")) {
            at_most("trig", 0);
            place([&](pb::handle a) { return table.attr("trig")(a, a); }, 1);
        } else if (is("OP_JUMP")) {
            if (n != 2)
                tpy::raise(PyExc_TypeError,
                           "jump() takes exactly 1 argument, the SRAM address to go to (" + std::to_string(n - 1) +
                               " given)");
            pb::object to = args[1];
            // The jump target is the table's length before this entry is appended, that is, the
            // position of this jump entry itself. `to` is the SRAM address; the running address
            // only moves on by one.
            place([&](pb::handle a) { return table.attr("jump")(table.attr("length")(), a, to); }, 1);
        } else {
            // Nothing is appended for an unknown opcode, and the running address stays where it
            // was.
            tpy::print(tpy::str(logger));
            tpy::log(logger, "warning", "Unknown optcode: " + tpy::str(op));
        }
    }
};

}  // namespace

PYBIND11_MODULE(straightbuilder, m) {
    m.doc() = "Linear jump table builder over an SRAM image";
    g_flowdeck_type = new pb::object(pb::module_::import("src.flowdeck.flowdeck").attr("Flowdeck"));
    g_logging = new pb::object(pb::module_::import("src.infrastructure.KestLogHandlers"));
    g_common = new pb::object(pb::module_::import("src.flowdeck.common"));

    pb::class_<StraightBuilder>(m, "StraightBuilder", pb::dynamic_attr(),
                                "Builds a jump table one instruction at a time over a finished SRAM image.")
        .def(pb::init([](pb::object sram, pb::kwargs kw) {
                 StraightBuilder b;
                 b.sram = sram;
                 // The address list is fetched once here, and addWave reads this stored object.
                 b.address_list = sram.attr("getSramAddressList")();
                 pb::object logger = kw.contains("logger") ? pb::object(kw["logger"]) : pb::none();
                 if (logger.is_none()) {
                     pb::object level = kw.contains("log_level") ? pb::object(kw["log_level"]) : pb::str("INFO");
                     pb::tuple pair =
                         g_logging->attr("getLogger")(pb::arg("name") = "StraightBuilder", pb::arg("log_level") = level);
                     logger = pair[1];
                 }
                 b.logger = logger;
                 // init needs sram to be set, so it runs after the fields are filled.
                 b.init();
                 return b;
             }),
             pb::arg("sram"), "StraightBuilder(sram, logger=None, log_level=\"INFO\")")
        .def("init", &StraightBuilder::init, "Start a new program at the image's BaseAddress.")
        .def(
            "addOpt",
            [](StraightBuilder& b, pb::args args) {
                // An empty call raises TypeError before any dispatch.
                if (args.size() == 0) tpy::raise(PyExc_TypeError, "addOpt() missing required argument: 'opCode'");
                b.add(args[0], args);
            },
            "addOpt(opCode, *args): append the instruction of an opcode of src.flowdeck.common.")
        .def(
            "addWave",
            [](StraightBuilder& b, pb::object wave_name) {
                // The wave name indexes the stored address list, and element 1 of its entry
                // becomes the running address; the next placed instruction uses that address.
                pb::object pair = b.address_list[wave_name];
                b.address = pair[pb::int_(1)];
            },
            pb::arg("wave_name"), "Move the running address to the last address of a waveform.")
        .def("compile", [](StraightBuilder& b) { return b.table; }, "The Flowdeck being built (not a copy).")
        .def_readwrite("_sram", &StraightBuilder::sram)
        .def_readwrite("_sramAddressList", &StraightBuilder::address_list)
        .def_readwrite("logger", &StraightBuilder::logger)
        .def_readwrite("_optTable", &StraightBuilder::table)
        .def_readwrite("_optAddress", &StraightBuilder::address);
}
