// burstlink_demo: loading this module connects one four-channel AWG board.
//
// It takes the public names of src.burstlink, builds a BurstLink with the
// default settings into `link` and connects it to the board whose boards-file
// entry is named by BOARD_ADDRESS (its MAC text). Nothing is caught: a board
// that answers none of the three readbacks makes the import fail with
// ConnectionError (the board object closed). A machine whose boards file has
// no entry of that name fails before anything is sent.
//
// examples/burstlink_fake.py loads it against a fake board on loopback.
#include <tarn/py/py.hpp>

namespace pb = pybind11;

namespace {
// The board's MAC address: the host name its boards-file entry carries.
constexpr const char* kBoardAddress = "02:00:00:00:0b:04";
}  // namespace

TARN_PYBIND11_MODULE(burstlink_demo, m) {
    m.doc() = "Example: connects the four-channel AWG board BOARD_ADDRESS when loaded; the driver is `link`";
    pb::module_ burstlink = pb::module_::import("src.burstlink");
    for (pb::handle name : pb::module_::import("builtins").attr("dir")(burstlink)) {
        pb::str text = pb::reinterpret_borrow<pb::str>(name);
        if (text.attr("startswith")("_").cast<bool>()) continue;
        m.attr(text) = burstlink.attr(text);
    }
    m.attr("BOARD_ADDRESS") = pb::str(kBoardAddress);
    pb::object link = burstlink.attr("BurstLink")();
    m.attr("link") = link;
    link.attr("connect")(pb::str(kBoardAddress));
}
