// OperationTable: the list of 24-bit operation words a DC bias board plays from
// its memory (levels per channel, output masks, waits in clock cycles, end).
//
// Every entry is kept twice: as (opcode, value) exactly as passed, and as its
// three encoded bytes. Waits are given in nanoseconds and split into DELAY
// words of at most 0xFFFFF cycles. The words live in C++ (tarn::vesk::OpTable)
// so that the command editors fill the table without a Python object per entry.
#include <tarn/py/actionlist_py.hpp>
#include <tarn/py/py.hpp>

#include <cmath>
#include <cstdio>
#include <string>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace vk = tarn::vesk;
using tarn::OperationTable;

namespace {

// PackingError of the transcoding module, looked up once when the module loads and never deleted;
// insert_opt raises it when an entry is out of range.
pb::object* g_packing_error = nullptr;  // transcoding.PackingError

std::string type_name(pb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// operator.index(x) for a bit operation, with Python's TypeError for `op`.
pb::int_ bit_operand(pb::handle x, const char* op) {
    // An empty result means x has no integer form; the message then matches the TypeError Python
    // gives for `x << 1` or `x & 1`.
    auto idx = tpy::as_index(x);
    if (!idx) tpy::raise(PyExc_TypeError, std::string("unsupported operand type(s) for ") + op + ": '" +
                                              type_name(x) + "' and 'int'");
    return *idx;
}

void insert_opt(OperationTable& t, pb::handle op_code, pb::handle op_value) {
    pb::int_ op = bit_operand(op_code, "<<");
    pb::int_ value = bit_operand(op_value, "&");
    // Each operand is range-checked only for int64; insert_masked decides whether the opcode fits
    // a word.
    auto op64 = tpy::to_i64(op);
    long long masked = 0;
    auto v64 = tpy::to_i64(value);
    if (v64) {
        masked = *v64 & vk::kValueMask;
    } else {
        PyObject* m = PyNumber_And(value.ptr(), pb::int_(vk::kValueMask).ptr());
        if (!m) throw pb::error_already_set();
        masked = pb::reinterpret_steal<pb::int_>(m).cast<long long>();
    }
    // Taken before the insert, so it is the new entry's position; on any failure nothing below
    // runs and no stale original is kept.
    const std::size_t index = t.table.size();
    if (!op64 || !t.table.insert_masked(*op64, masked, v64.value_or(masked)))
        tpy::raise(*g_packing_error, "argument out of range");
    // Only exact ints that fit int64 come back from the table's own arrays. bools, int subclasses,
    // NumPy integers and wider ints are kept as passed, so opt_table returns them unchanged.
    const bool plain = tpy::is_exact_int(op_code) && tpy::is_exact_int(op_value) && v64;
    if (!plain) t.originals.emplace(index, std::make_pair(pb::reinterpret_borrow<pb::object>(op_code),
                                                          pb::reinterpret_borrow<pb::object>(op_value)));
}

void insert_delay(OperationTable& t, pb::handle delay) {
    // Python's true division, so any number type with __truediv__ is accepted; with the default
    // clock of 40 ns, 100 ns gives 2.5 cycles.
    PyObject* q = PyNumber_TrueDivide(delay.ptr(), pb::int_(t.table.clock).ptr());
    if (!q) throw pb::error_already_set();
    pb::object quotient = pb::reinterpret_steal<pb::object>(q);
    // Anything that is not a float is converted through its __float__, with the same TypeError as
    // float().
    const double cycles = PyFloat_AsDouble(quotient.ptr());
    if (cycles == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    // The NaN and infinity errors repeat those of int() on a float.
    if (std::isnan(cycles)) tpy::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(cycles)) tpy::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    // A negative wait would be masked to 20 bits: about a million cycles.
    if (cycles < 0) tpy::raise(PyExc_ValueError, "wait must not be negative: " + tpy::str(delay) + " ns");
    // Rounds like Python's round(): 2.5 cycles becomes 2, 3.5 becomes 4.
    const double rounded = tpy::round_half_even(cycles);
    // Keeps the cast below within long long, whose largest value is about 9.22e18.
    if (!(rounded < 9.2e18)) tpy::raise(PyExc_OverflowError, "wait too long: " + tpy::str(delay) + " ns");
    t.table.insert_delay_cycles(static_cast<long long>(rounded));
}

// An entry stored in `originals` wins; any other entry is rebuilt as a plain int from the table.
pb::object entry_op(const OperationTable& t, std::size_t i) {
    auto it = t.originals.find(i);
    return it != t.originals.end() ? it->second.first : pb::object(pb::int_(t.table.ops[i]));
}
pb::object entry_value(const OperationTable& t, std::size_t i) {
    auto it = t.originals.find(i);
    return it != t.originals.end() ? it->second.second : pb::object(pb::int_(t.table.values[i]));
}

pb::bytes table_bytes(const OperationTable& t) {
    return pb::bytes(reinterpret_cast<const char*>(t.table.bytes.data()), t.table.bytes.size());
}

std::string code_text(const OperationTable& t, std::size_t i) {
    // Each entry has 3 bytes and they are printed last byte first; bytes 28 00 d0 give "0x
    // d00028".
    const auto* b = t.table.bytes.data() + 3 * i;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x %02x%02x%02x", b[2], b[1], b[0]);
    return buf;
}

pb::object decode(pb::object self, pb::handle opt_key) {
    // Read through self, so an instance attribute (the class allows them) can replace the class's
    // names.
    pb::dict names = self.attr("opt_key_dict");
    if (names.contains(opt_key)) return names[opt_key];
    // Any opcode not in the dict, such as a channel number that insertBias stored as the opcode,
    // is named "通道" followed by its text.
    return pb::str("通道" + tpy::str(opt_key));
}

pb::list records(pb::object self) {
    // self stays a Python object so that decode can see its attributes.
    const auto& t = self.cast<const OperationTable&>();
    pb::list out;
    for (std::size_t i = 0; i < t.table.size(); ++i) {
        pb::object op = entry_op(t, i);
        pb::dict r;
        r["index"] = pb::int_(i);
        r["opt_key"] = decode(self, op);
        r["opt_value"] = entry_value(t, i);
        r["opt_code"] = pb::str(code_text(t, i));
        out.append(r);
    }
    return out;
}

long long clock_of(pb::handle frequency) {
    // 1e9 / 0 keeps Python's ZeroDivisionError.
    PyObject* q = PyNumber_TrueDivide(pb::float_(1e9).ptr(), frequency.ptr());
    if (!q) throw pb::error_already_set();
    pb::object period = pb::reinterpret_steal<pb::object>(q);
    const double f = PyFloat_AsDouble(frequency.ptr());
    if (f == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    // A clock of 0 ns would divide every later wait by zero.
    if (!std::isfinite(f) || f < 0 || f > 1e9)
        tpy::raise(PyExc_ValueError,
                   "clock_frequency must be a finite frequency of at most 1e9 Hz, not " + tpy::str(frequency));
    const double ns = PyFloat_AsDouble(period.ptr());
    if (ns == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    // 25e6 Hz gives 40 and 3e7 Hz gives 33 (33.3 truncated).
    return static_cast<long long>(ns);  // int(): toward zero
}

}  // namespace

PYBIND11_MODULE(actionlist, m) {
    m.doc() = "DC bias operation table: 24-bit operation words (opcode << 20 | 20-bit value), 3 bytes each";

    pb::module_ tc = pb::module_::import("src.infrastructure.transcoding");
    // Heap-held and never released, like the module's other lookups kept past interpreter
    // shutdown.
    g_packing_error = new pb::object(tc.attr("PackingError"));
    m.attr("ito3bLE") = tc.attr("ito3bLE");

    m.attr("NOP") = vk::NOP;
    m.attr("OUTPUT") = vk::OUTPUT;
    m.attr("DELAY") = vk::DELAY;
    m.attr("FINAL") = vk::FINAL;

    // dynamic_attr lets an instance carry its own opt_key_dict for decode.
    pb::class_<OperationTable> cls(m, "OperationTable", pb::dynamic_attr(),
                                   "OperationTable(clock_frequency=25e6): the DC bias board's operation list.\n\n"
                                   "clock: whole nanoseconds per board clock cycle (int(1e9 / clock_frequency)).");
    // The default names of the four opcodes, shared by every instance through the class.
    pb::dict names;
    names[pb::int_(0)] = "NOP";
    names[pb::int_(12)] = "OUTPUT";
    names[pb::int_(13)] = "DELAY";
    names[pb::int_(15)] = "FINAL";
    cls.attr("opt_key_dict") = names;

    // The default 25e6 Hz gives a clock of 40 ns per cycle.
    cls.def(pb::init([](pb::handle f) { return new OperationTable(clock_of(f)); }),
            pb::arg("clock_frequency") = 25e6)
        .def_property_readonly("clock", [](const OperationTable& t) { return t.table.clock; })
        .def_property_readonly(
            "opt_table",
            [](const OperationTable& t) {
                pb::list out;
                // Built afresh at each read, so changing the returned list leaves the table
                // unchanged.
                for (std::size_t i = 0; i < t.table.size(); ++i)
                    out.append(pb::make_tuple(entry_op(t, i), entry_value(t, i)));
                return out;
            },
            "The entries (opcode, value) in order, values as passed.")
        .def_property_readonly("opt_table_bytes", &table_bytes, "The encoded words, 3 bytes per entry.")
        .def("__len__", [](const OperationTable& t) { return t.table.size(); })
        .def(
            "insertOpt", [](OperationTable& t, pb::handle op, pb::handle value) { insert_opt(t, op, value); },
            pb::arg("op_code"), pb::arg("op_value"), "Append one entry: word (op_code << 20) | (op_value & 0xFFFFF).")
        .def(
            "insertBias", [](OperationTable& t, pb::handle ch, pb::handle bias) { insert_opt(t, ch, bias); },
            pb::arg("ch"), pb::arg("bias"), "Level code `bias` for channel `ch`.")
        .def(
            "insertEnable", [](OperationTable& t, pb::handle mask) { insert_opt(t, pb::int_(vk::OUTPUT), mask); },
            pb::arg("enable"), "OUTPUT word: bit ch-1 enables channel ch.")
        .def(
            "insertDelay", [](OperationTable& t, pb::handle delay) { insert_delay(t, delay); }, pb::arg("delay"),
            "A wait of `delay` ns (>= 0): DELAY words of at most 0xFFFFF cycles, the last with the remainder.")
        .def(
            "insertFinal", [](OperationTable& t) { t.table.insert(vk::FINAL, 0); }, "FINAL word.")
        .def("reset", &OperationTable::reset, "Empty the table; the clock stays.")
        .def("getOptTableBytes", &table_bytes, "The encoded words (the table stays).")
        .def("getOptTableDict", &records,
             "One dict per entry: index, opt_key (name), opt_value (as passed), opt_code ('0x ' + 6 hex digits).")
        .def(
            "printOptTable",
            [](pb::object self) {
                // prettytable is imported only when a table is printed.
                pb::object table = pb::module_::import("prettytable").attr("PrettyTable")();
                table.attr("field_names") =
                    pb::make_tuple("Opt entry", "Opt name", "Opt value", "Opt code(bit endian)");
                pb::list rows;
                // The rows come from records, so the names follow any opt_key_dict the instance
                // carries.
                for (pb::handle r : records(self))
                    rows.append(pb::make_tuple(r["index"], r["opt_key"], r["opt_value"], r["opt_code"]));
                table.attr("add_rows")(rows);
                tpy::write_stdout(tpy::str(table) + "\n");
            },
            "Print the table to sys.stdout.")
        .def("decode", &decode, pb::arg("opt_key"), "Name of an opcode: NOP, OUTPUT, DELAY, FINAL or 通道<n>.");
}
