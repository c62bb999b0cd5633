// Flowdeck's tables for people: `print` (PrettyTable, to a file or
// sys.stdout) and `getFlowdeck` (a mapping). The entry texts (mnemonic, hex
// fields) are the core's.
#include "flowdeck.hpp"

#include <string>

namespace tarn::flowdeck_py {

void bind_tables(Class& cls) {
    // ---- printed tables
    cls.def(
           "print",
           [](Flowdeck& f, pb::object out) {
               // The first-branch END position is resolved once for the whole table; it is -1 when
               // there is none.
               const long long first_end = first_end_position(f.first_end);
               pb::object counters_table = (*g_prettytable)();
               counters_table.attr("field_names") = pb::make_tuple("计数器编号", "计数器的最大值");
               counters_table.attr("align")["计数器的最大值"] = "l";
               long long i = 0;
               // Counters are numbered from 0 in stored order.
               for (pb::handle v : f.counters) counters_table.attr("add_row")(pb::make_tuple(i++, v));

               pb::object entries_table = (*g_prettytable)();
               entries_table.attr("field_names") =
                   pb::make_tuple("jump entry", "opCode", "fromAddress", "toAddress", "original(little endian)");
               long long row = 0;
               for (pb::handle item : stored_entries(f)) {
                   // bytes_of reads bytes and bytearray entries alike.
                   tarn::Bytes e = bytes_of(item);
                   std::string op = fl::entry_word_text(e.data(), e.size());
                   auto from = fl::entry_from(e.data(), e.size());
                   auto to = fl::entry_to(e.data(), e.size());
                   std::string original = fl::hex_fields(e.data(), e.size(), 0, 3, true);
                   // The row tuple is built before the renumbering, so the END entry keeps its own
                   // number and the entries after it continue from 100. For example, with
                   // first_end=3 the rows are numbered 0, 1, 2, 3, 100, 101 and so on.
                   pb::tuple r = pb::make_tuple(row, op, from, to, original);
                   if (row == first_end) row = 99;
                   ++row;
                   entries_table.attr("add_row")(r);
               }
               // sys.stdout is looked up at call time, so a redirected stdout is honoured.
               pb::object target = out.is_none() ? pb::module_::import("sys").attr("stdout") : out;
               tpy::log(f.logger, "info", "Jump table计数器列表");
               target.attr("write")(pb::str(counters_table.attr("get_string")()) + pb::str("\n"));
               tpy::log(f.logger, "info", "Jump table指令列表");
               target.attr("write")(pb::str(entries_table.attr("get_string")()) + pb::str("\n"));
               // The PrettyTable objects themselves are returned, so the caller can format them
               // again.
               return pb::make_tuple(counters_table, entries_table);
           },
           pb::arg("f") = pb::none(),
           "Write the counter table and the entry table to `f` (default sys.stdout); returns both tables.")
        .def("getFlowdeck", [](Flowdeck& f) {
            pb::dict out;
            // This is the stored counters object itself, not a copy.
            out["counters"] = f.counters;
            pb::list rows;
            long long i = 0;
            for (pb::handle item : stored_entries(f)) {
                tarn::Bytes e = bytes_of(item);
                pb::dict r;
                // Entries here are numbered straight from 0, without the jump to 100 that print
                // uses after the first END.
                r["entry"] = i++;
                r["opCode"] = fl::entry_word_text(e.data(), e.size());
                r["fromAddress"] = "0x" + fl::hex_fields(e.data(), e.size(), 0, 1, false);
                r["toAddress"] = "0x" + fl::hex_fields(e.data(), e.size(), 1, 1, false);
                r["original"] = "0x " + fl::hex_fields(e.data(), e.size(), 0, 3, false) + " ";
                rows.append(r);
            }
            out["optionstable"] = rows;
            return out;
        }, "The counters and the decoded entries as a mapping.");
}

}  // namespace tarn::flowdeck_py
