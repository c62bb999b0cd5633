// Board link: the base of every board protocol class.
//
// A BoardCore reads the board's settings from src.infrastructure.config by
// host name, obtains the board logger, and builds the board's transport
// (DatagramPort, ManagerPort or npcapport, imported by name only when chosen).
// send/recv forward to that transport.
//
// Board classes in other extension modules derive from it in C++:
//
//     #include <tarn/boardcore.hpp>
//     struct awgboard : tarn::BoardCore { awgboard(h, kw) : tarn::BoardCore(h, kw) {} ... };
//     PYBIND11_MODULE(awgboard, m) {
//         pybind11::module_::import("src.infrastructure.boardcore");  // registers the base
//         pybind11::class_<awgboard, tarn::BoardCore>(m, "awgboard") ...
//     }
//
// src.infrastructure.boardcore must be imported before a board is constructed:
// it binds the configuration lookups, the logger factory and Mac2Byte.
#pragma once

#include <pybind11/pybind11.h>

namespace tarn {

class __attribute__((visibility("default"))) BoardCore {
public:
    // `host`: the board's name in the configuration. `options`: the keyword
    // options (logger, log_level, netif, netif_ip, and whatever the transport takes).
    BoardCore(pybind11::handle host, const pybind11::dict& options);
    virtual ~BoardCore();

    BoardCore(const BoardCore&) = delete;
    BoardCore& operator=(const BoardCore&) = delete;

    // Send one payload (exact bytes); transport failures are logged, not raised.
    void send(pybind11::handle payload, const pybind11::tuple& args, const pybind11::dict& kwargs);
    void send(pybind11::handle payload);
    // Send one payload; transport failures reach the caller.
    void blindsend(pybind11::handle payload);
    // One reply of length type_len, or None after the time limit.
    pybind11::object recv(pybind11::handle type_len, pybind11::handle timeout);
    // (list of replies, count).
    pybind11::tuple recv_batch(pybind11::handle type_len, pybind11::handle batch_size,
                               pybind11::handle timeout);
    // Arm the receive, then send (local capture service only): (list, count).
    pybind11::tuple recv_send_up(pybind11::handle payload, pybind11::handle type_len,
                                 pybind11::handle batch_size, pybind11::handle timeout,
                                 pybind11::handle total);
    void close();
    void exitTransport(pybind11::handle exc_type, pybind11::handle exc_val, pybind11::handle exc_tb);
    bool setLogLevel(pybind11::handle log_level);

    // Attributes; a null object is an attribute this kind of board does not have.
    pybind11::object host, version, n_channels, srate, clock, logger, delay, socket_type;
    pybind11::object host_mac, src_mac_v9, netif, netif_ip, dst, port;
    pybind11::object sock;  // `_sock`

    // Called once by src.infrastructure.boardcore when it loads: the module
    // itself (for its constants), the config module, KestLogHandlers.getLogger,
    // netif.Mac2Byte and the logging module.
    static void bindServices(pybind11::handle module, pybind11::handle config, pybind11::handle get_logger,
                             pybind11::handle mac2byte, pybind11::handle logging);
};

}  // namespace tarn
