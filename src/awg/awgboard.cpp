// awgboard: the protocol of one AWG board, a BoardCore subclass.
//
// The board owns one register builder (src.awg.registry.Registry), one
// parameter builder (src.awg.parameter.Parameter) and the four signal blocks
// (Strobetime, Dds, Tapbank, Recurbank), built once at construction and
// reused by every command of their kind. Commands fill a builder, take its
// payload and hand it to `send` (transport failures are logged there, not
// raised) and log one info line; the readbacks then wait with `recv`.
// Calls to send/recv/checkChannel and between commands go through the Python
// object, so a Python subclass that overrides one of them is honoured.
//
// Guarantees kept beyond the plain command set:
//   - a construction step that fails after the transport was opened closes
//     the transport again before the error reaches the caller;
//   - a run-register trigger address outside 0 .. 2**24-1 is refused instead
//     of losing its top byte;
//   - an SRAM or jump table upload that cannot arrive whole and in place (an
//     image over 2048 packets, the IQ bit with over 1024 packets, channels
//     from 16 up, a jump table past the entry memory or of a length that
//     would leave bytes behind, a pkt_size that is no positive integer) logs
//     its error line and sends nothing.
//
// Uploads build their packets in C++ and hand them to BoardCore's bulk send:
// when the board's transport is exactly one of the package's own transports
// (UDP, libpcap capture), the packets go through that transport's C++ send
// path with the GIL released; any other transport gets one bytes object per
// packet through `blindsend`. A failure is logged with the upload's line.
#include <tarn/awg_run.hpp>
#include <tarn/awg_upload.hpp>
#include <tarn/packet_sink.hpp>
#include <tarn/awgblocks.hpp>
#include <tarn/py/awgblock.hpp>
#include <tarn/py/boardcore.hpp>
#include <tarn/py/py.hpp>
#include <tarn/py/refuse.hpp>
#include <tarn/py/sram_config_py.hpp>
#include <tarn/sram.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace run = tarn::awg::run;
using namespace pybind11::literals;

namespace {

// Reply length that `recv` waits for after a readback on stream links and on "v3" datagram boards;
// `adelay` and the stream path of `idelay` always wait for this many bytes.
constexpr int kRegReadback = 70;
// Reply length for readbacks and `idelay` replies on a datagram board whose version is not "v3".
constexpr int kRegReadbackUdp = 72;
// Length of the `strobetime` reply that modes 1 and 2 wait for before `phasePulse` decodes it.
constexpr int kPulseWidth = 113;
constexpr int kSramAdrMax = 2048;
// Passed as `type_len` to `recv` by the overflow watch.
constexpr int kOverFlowFlag = 50;
// Divisor for the default run-register trigger address on boards other than the rfsoc version: 512
// // 8 = 64 before the first-wave index is subtracted.
constexpr int kLegacyBase = 8;
// Divisor on the rfsoc version: 512 // 32 = 16, so a first-wave index of 3 gives a default trigger
// address of 13.
constexpr int kRfsocBase = 32;
// Only half of this length enters the default trigger address (512 // baselength); the uploads use
// their own core limits.
constexpr int kPrefixLength = 1024;
// Version text that picks the rfsoc base length, allows the IQ bit in SRAM uploads, sets the rfsoc
// flag of channel bits and is passed to the DDS builder.
constexpr const char* kRfsocVersion = "v5";

// A name this module bound when it loaded (looked up at the call, as a
// Python module's globals are).
constexpr tpy::Globals global{"src.awg.awgboard"};

// The parameter key `name`, read from the parameter module now.
pb::object parameter_key(const char* name) { return global("parameter").attr(name); }

using tpy::compare;
using tpy::outside;

// The C++ board object. Its builder fields stay Python objects, exposed read-write further down,
// so a builder replaced from Python is the one every later command fills.
class AwgBoard : public tarn::BoardCore {
public:
    // The six builders and signal blocks, the base length of the default trigger address and the
    // first-wave index set by `set_firstwave`.
    pb::object registry, parameter, recurbank, dds, tapbank, pulse_width, baselength, firstwave_index;

    // All builders are made inside the base's `set_up`, so a failing constructor of any of them
    // goes through BoardCore's set-up handling instead of leaving a half-built board.
    AwgBoard(pb::handle host_arg, const pb::dict& options) : tarn::BoardCore(host_arg, options) {
        set_up([&] {
            // Each builder gets its own copy of the caller's options (never
            // the logger the base made for itself).
            registry = global("Registry")(**tpy::dict_copy(options));
            parameter = global("Parameter")(**tpy::dict_copy(options));
            recurbank = global("Recurbank")(**tpy::dict_copy(options));
            // Only the DDS block takes a positional argument: the sample rate `srate` that the
            // base holds.
            dds = global("Dds")(srate, **tpy::dict_copy(options));
            tapbank = global("Tapbank")(**tpy::dict_copy(options));
            pulse_width = global("Strobetime")(**tpy::dict_copy(options));
            // Chosen once from the version text; a board whose version is "v5" gets 32, any other
            // gets 8.
            baselength = pb::int_(tpy::text_is(version, kRfsocVersion) ? kRfsocBase : kLegacyBase);
            // Zero until `set_firstwave` stores a compiled jump table's index, so the default
            // trigger address starts at 512 // baselength.
            firstwave_index = pb::int_(0);
        });
    }

    // The datagram transport was built: "v9" boards and "datagramport" boards.
    bool datagram() const {
        // Either test is enough: a "v9" board counts as datagram whatever its socket type.
        return tpy::text_is(version, "v9") || tpy::text_is(socket_type, "datagramport");
    }

    // The host as text, used as the target name in every log line.
    std::string host_text() const { return tpy::str(host); }
};

// Casts the Python `self` to the C++ board; a `self` that is not an awgboard raises pybind11's
// cast error here.
AwgBoard& me(pb::handle self) { return self.cast<AwgBoard&>(); }

// Writes one info line through the logger the base holds.
void info(AwgBoard& b, const std::string& text) { tpy::log(b.logger, "info", text); }

// ------------------------------------------------------------------ checks

void check_channel(AwgBoard& b, pb::handle channel) {
    // Containment in range(n_channels) decides, so any value equal to a member passes: with four
    // channels 2, True and 2.0 are accepted, while 4 and -1 raise naming 0-3.
    pb::object range = pb::module_::import("builtins").attr("range")(b.n_channels);
    int in = PySequence_Contains(range.ptr(), channel.ptr());
    // A negative result means the equality test itself raised; that Python error is re-thrown
    // unchanged.
    if (in < 0) throw pb::error_already_set();
    if (in) return;
    // The upper bound is computed in Python so it is n_channels - 1 whatever type n_channels has.
    pb::object last = tpy::sub(b.n_channels, 1);
    tpy::raise(PyExc_ValueError, "通道设置错误，值需为0-" + tpy::str(last) + "的整型");
}

// Raises TypeError with `message` for any value `tpy::is_exact_int` does not accept; the range
// checks come later in each caller.
void require_int(pb::handle v, const char* message) {
    if (!tpy::is_exact_int(v)) tpy::raise(PyExc_TypeError, message);
}

// ----------------------------------------------------------- run register

// The three trigger address bytes, least significant first.
run::Trigger trigger_bytes(AwgBoard& b, pb::handle addr) {
    // The upper bound is tested in Python first, so a huge int never reaches the 64-bit
    // conversion; a value that then fails conversion or `run::trigger_bytes` is handed to
    // `uto3bLE` so its own exception surfaces, and the ValueError follows only if the converter
    // returns.
    auto checked_int = [](pb::object value) -> run::Trigger {
        // 2**24 and up would lose their top byte in the register
        if (compare(value, run::kTriggerMax, Py_GT)) tpy::raise(PyExc_ValueError, "非法sram触发地址");
        auto idx = tpy::as_index(value);
        if (auto v = idx ? tpy::to_i64(*idx) : std::nullopt)
            if (auto t = run::trigger_bytes(*v)) return *t;
        global("uto3bLE")(value);  // below zero or no integer: the converter's own refusal
        tpy::raise(PyExc_ValueError, "非法sram触发地址");
    };
    // A bytes address must hold exactly three bytes, read most significant first, and is turned
    // into the low-first order of `run::Trigger`.
    auto reversed3 = [](const pb::bytes& raw) -> run::Trigger {
        if (PyBytes_GET_SIZE(raw.ptr()) != 3) tpy::raise(PyExc_ValueError, "地址bytes长度异常，须为3");
        return run::trigger_from_big_endian(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw.ptr())));
    };
    // No address given: the default is derived from the base length and the stored first-wave
    // index.
    if (addr.is_none()) {
        // The address behind the zero prefix, moved back by the first-wave index.
        pb::object base = tpy::floor_div(pb::int_(kPrefixLength / 2), b.baselength);
        // Example: legacy board (base 8), first-wave index 70: 64 - 70 = -6, which the converter
        // refuses in `checked_int`.
        pb::object value = tpy::sub(base, b.firstwave_index);
        return checked_int(value);  // a negative default fails in the converter
    }
    if (tpy::is_exact_int(addr)) {
        // Negative ints are refused here before the range check; bools are not exact ints, so they
        // fall through to the later type tests.
        if (compare(addr, 0, Py_LT)) tpy::raise(PyExc_ValueError, "非法sram触发地址");
        return checked_int(pb::reinterpret_borrow<pb::object>(addr));
    }
    // Only exact bytes are read directly; a bytearray or memoryview falls through to the final
    // TypeError.
    if (tpy::is_exact_bytes(addr)) return reversed3(pb::reinterpret_borrow<pb::bytes>(addr));
    if (PyUnicode_Check(addr.ptr())) {
        pb::handle bytes_type(reinterpret_cast<PyObject*>(&PyBytes_Type));
        // Text is parsed with bytes.fromhex, so "0a0b0c" and "0a 0b 0c" both give three bytes; bad
        // hex raises fromhex's ValueError and any other byte count raises the length error.
        return reversed3(pb::bytes(bytes_type.attr("fromhex")(addr)));
    }
    tpy::raise(PyExc_TypeError, "sramAdrTrig must be int, bytes or str, not " +
                                    std::string(Py_TYPE(addr.ptr())->tp_name));
}

// A start byte field that passed its range check, as an integer (operator.index:
// 1.5 is refused here, after CHANNEL was written).
unsigned start_field(pb::handle v) {
    // The callers' range checks keep these values in 0..3, so the 64-bit conversion holds them;
    // operator.index raises for a float that passed those checks.
    return static_cast<unsigned>(tpy::to_i64(tpy::index(v)).value_or(0));
}

// Validation runs in full before any registry field is written: types, channel, mode flags,
// counts, then the trigger address. Fields are then written, the payload taken and sent, and one
// info line logged.
void reg(pb::object self, pb::handle mode, pb::handle numcycles, pb::handle numdelay, pb::handle startdelay,
         pb::handle channel, pb::handle keep_mode, pb::handle marker_enable, pb::handle ping_pong,
         pb::handle sramAdrTrig, const pb::kwargs& kwargs) {
    AwgBoard& b = me(self);
    require_int(mode, "mode仅限使用整型");
    require_int(numcycles, "numcycles仅限使用整型");
    require_int(numdelay, "numdelay仅限使用整型");
    require_int(startdelay, "startdelay仅限使用整型");
    // Dispatched through the Python object so a subclass's `checkChannel` is honoured.
    self.attr("checkChannel")(channel);
    if (outside(mode, 0, 3)) tpy::raise(PyExc_ValueError, "未知模式，模式仅支持0,1,2,3");
    if (outside(keep_mode, 0, 3)) tpy::raise(PyExc_ValueError, "未知模式，keep_mode仅支持0,1,2,3");
    if (outside(marker_enable, 0, 1)) tpy::raise(PyExc_ValueError, "未知模式，marker_enable仅支持0,1");
    if (outside(ping_pong, 0, 1)) tpy::raise(PyExc_ValueError, "未知模式，ping_pong仅支持0,1");
    // Only negative counts and delays are refused; zero passes each of these three checks.
    if (compare(numcycles, 0, Py_LT)) tpy::raise(PyExc_ValueError, "循环次数设置异常，应大于0");
    if (compare(numdelay, 0, Py_LT)) tpy::raise(PyExc_ValueError, "循环延时设置异常，应为非负整数");
    if (compare(startdelay, 0, Py_LT)) tpy::raise(PyExc_ValueError, "启动延时设置异常，应为非负整数");
    // Computed before the registry is touched, so a refused address raises with the shared builder
    // unchanged by this call.
    const run::Trigger t = trigger_bytes(b, sramAdrTrig);

    // The one registry builder shared by every register command of this board.
    pb::object r = b.registry;
    r.attr("setField")(global("CHANNEL"), channel);
    run::Start fields;
    fields.mode = start_field(mode);
    fields.keep_mode = start_field(keep_mode);
    fields.ping_pong = start_field(ping_pong);
    // `run::start_byte` packs mode, keep mode and ping-pong into the START field; the marker goes
    // to its own field below.
    auto start = run::start_byte(fields);
    if (!start) tpy::raise(PyExc_ValueError, "未知模式，模式仅支持0,1,2,3");  // not reached: checked above
    r.attr("setField")(global("START"), pb::int_(*start));
    // Modes 0, 1 and 3 write counts, delays, the three trigger bytes and the marker; mode 2 writes
    // only the four test words, so its computed trigger address is not written.
    if (!compare(mode, 2, Py_EQ)) {
        r.attr("setDoubleBytes")(global("NUM_CYCLES"), numcycles);
        r.attr("setDoubleBytes")(global("NUM_DELAY"), numdelay);
        r.attr("setField")(global("SRAM_ADR_TRIG0"), pb::int_(t[0]));
        r.attr("setField")(global("SRAM_ADR_TRIG1"), pb::int_(t[1]));
        r.attr("setField")(global("SRAM_ADR_TRIG2"), pb::int_(t[2]));
        r.attr("setDoubleBytes")(global("START_DELAY"), startdelay);
        r.attr("setField")(global("MARKER"), marker_enable);
    } else {
        const char* words[] = {"testWord1", "testWord2", "testWord3", "testWord4"};
        const char* keys[] = {"TEST_WORD_1", "TEST_WORD_2", "TEST_WORD_3", "TEST_WORD_4"};
        for (int i = 0; i < 4; ++i) {
            // A test word missing from the keyword options is written as 0; keywords other than
            // testWord1..testWord4 are ignored.
            pb::object v = kwargs.contains(words[i]) ? pb::object(kwargs[words[i]]) : pb::object(pb::int_(0));
            r.attr("setWord")(global(keys[i]), v);
        }
    }
    pb::object payload = r.attr("getPayload")();
    self.attr("send")(payload);
    info(b, "Send registry option to " + b.host_text() + "-ch-" + tpy::str(channel) + ", mode: " +
                tpy::str(mode) + ", keepmode: " + tpy::str(keep_mode));
}

// ------------------------------------------------- reset, readback, parameters

pb::object readback(pb::object self, pb::handle channel, pb::handle timeout) {
    // The timeout is checked before anything is sent, so a bad timeout sends no request.
    tpy::check_timeout(timeout);
    AwgBoard& b = me(self);
    // The readback request comes from the parameter builder, not the registry.
    pb::object payload = b.parameter.attr("readback")(channel);
    self.attr("send")(payload, "timeout"_a = timeout);
    info(b, "Send readback option to " + b.host_text());
    int length = kRegReadback;
    // Examples: a "v9" board waits for 72 bytes; a "v3" board on a datagram port waits for 70; a
    // stream board waits for 70 whatever its version.
    if (b.datagram() && !tpy::text_is(b.version, "v3")) length = kRegReadbackUdp;
    // Passes the reply, or whatever `recv` returns on timeout, back to the caller undecoded.
    return self.attr("recv")(length, "timeout"_a = timeout);
}

// The codes an output parameter takes, by key: a value outside them would
// reach the board wrapped (an amplitude of -1 as 65535, full scale).
void check_parameter_value(pb::handle key, pb::handle value) {
    // Inclusive code ranges by parameter key; keys not listed here, such as DDS_FREQ or
    // OUTPUT_FREQ, pass without a value check.
    struct Range {
        const char* key;
        long long lo, hi;
        const char* meaning;
    };
    static const Range ranges[] = {
        {"AMPLITUDE", 0, 32768, "the amplitude code; 32768 is full scale"},
        {"OFFSET", -32768, 32767, "the signed 16-bit offset code"},
        {"DDS_PHASE", 0, 1 << 24, "the phase word in 2**-24 turns"},
    };
    for (const Range& r : ranges) {
        // Each key is read from the parameter module at the call and compared by equality, so a
        // rebound key in that module is the one checked.
        if (tpy::eq(key, parameter_key(r.key))) tpy::require_int_range(value, r.lo, r.hi, std::string("value of ") + r.key, r.meaning);
    }
}

// Channel check, value range check, then the parameter builder's setValue with the byte width and
// its payload sent; the log line names the address offset the builder decodes for the key.
void update_parameter(pb::object self, pb::handle key, pb::handle value, pb::handle channel, pb::handle width) {
    AwgBoard& b = me(self);
    self.attr("checkChannel")(channel);
    check_parameter_value(key, value);
    b.parameter.attr("setValue")(key, value, channel, width);
    pb::object payload = b.parameter.attr("getPayload")();
    self.attr("send")(payload);
    info(b, "Send parameter option to " + b.host_text() + ", parameter address offset: " +
                tpy::str(b.parameter.attr("decodeOptName")(key)));
}

// ------------------------------------------------------------ overflow watch

[[noreturn]] void recv_overflow(pb::object self) {
    // Never returns: it loops until a Python exception, usually KeyboardInterrupt, leaves it.
    AwgBoard& b = me(self);
    const std::string frame(27, '*');
    tpy::print(frame);
    tpy::print("正在监听AWG输出波形的溢出情况...");
    pb::object clock = pb::module_::import("time").attr("time");
    for (;;) {
        // Pending signals are checked once per pass, before each receive, so Ctrl-C raises here
        // between replies.
        if (PyErr_CheckSignals() != 0) throw pb::error_already_set();
        // No timeout is passed, so each pass waits on `recv` for the next overflow report.
        pb::object reply = self.attr("recv")("type_len"_a = kOverFlowFlag, "timeout"_a = pb::none());
        pb::object reports = b.registry.attr("parseOverFlow")(reply);
        // A reply that decodes to no reports prints nothing.
        if (pb::len(reports) == 0) continue;
        tpy::print(frame);
        tpy::print("出现溢出情况！请降低输入波形的幅度！");
        // Each report block is stamped with time.time() as a plain float before its reports are
        // printed.
        pb::print(clock());
        for (pb::handle report : reports) pb::print(report);
        tpy::print(frame);
    }
}

// ------------------------------------------------ synchronisation and delays

pb::object idelay(pb::object self, pb::handle sync_idelay, pb::handle cnt, pb::handle idelay_width,
                  pb::handle idelay_download, pb::handle test_cnt, pb::handle timeout) {
    // counts the builder would write as their two's complement
    tpy::refuse_negative(cnt, "cnt", "the synchronisation test counts 0 to 4294967295 triggers");
    tpy::refuse_negative(idelay_download, "idelay_download", "the idelay value is 0 to 65535");
    tpy::refuse_negative(test_cnt, "test_cnt", "the data checks count 0 to 4294967295");
    // All three counts and the timeout are checked before the payload is built, so a refusal sends
    // nothing.
    tpy::check_timeout(timeout);
    AwgBoard& b = me(self);
    pb::object payload = b.registry.attr("idelay")(sync_idelay, cnt, idelay_width, idelay_download, test_cnt);
    self.attr("send")(payload);
    info(b, "Send idelay to " + b.host_text() + ", mode: " + tpy::str(sync_idelay));
    // Only modes 1 and 2 expect a reply; every other mode returns None right after the send.
    if (!compare(sync_idelay, 1, Py_EQ) && !compare(sync_idelay, 2, Py_EQ)) return pb::none();
    pb::object reply;
    if (b.datagram()) {
        int length = tpy::text_is(b.version, "v3") ? kRegReadback : kRegReadbackUdp;
        // On a datagram board the wait is a fixed 3 s and the caller's timeout is not used; the
        // length follows the same v3 rule as `readback`.
        reply = self.attr("recv")(length, 3);
    } else {
        // On a stream board the caller's timeout is used, None by default.
        reply = self.attr("recv")(kRegReadback, timeout);
    }
    // No reply means None rather than an error.
    if (reply.is_none()) return pb::none();
    return b.registry.attr("parseReadBack")(reply);
}

void set_udp_ip(pb::object self, pb::handle ip) {
    AwgBoard& b = me(self);
    // Only str is accepted; bytes or an int raise TypeError here.
    if (!PyUnicode_Check(ip.ptr()))
        tpy::raise(PyExc_TypeError, "ip must be str, not " + std::string(Py_TYPE(ip.ptr())->tp_name));
    pb::object to_int = pb::module_::import("builtins").attr("int");
    pb::list parts = ip.attr("split")(".");
    pb::list octets;
    // Each part goes through int(), so surrounding spaces pass and a non-numeric part raises int's
    // ValueError before the count check.
    for (pb::handle part : parts) octets.append(to_int(part));
    // Example: "192.168.1" gives three octets and raises a bare AssertionError, as does any octet
    // outside 0..255 such as 256.
    if (pb::len(octets) != 4) tpy::raise_bare(PyExc_AssertionError);
    for (pb::handle o : octets)
        if (outside(o, 0, 255)) tpy::raise_bare(PyExc_AssertionError);
    // The registry builder turns the four ints into the address payload.
    pb::object payload = b.registry.attr("udp_ip_payload")(octets);
    self.attr("send")(payload);
    info(b, "Send udp ip to " + b.host_text());
}

void adelay_load(pb::object self, pb::handle values) {
    AwgBoard& b = me(self);
    // The values must be exactly a list; a tuple is refused before the builder is called.
    tpy::require_exact_list(values, "adelay");
    pb::object payload = b.registry.attr("adelay_load")(values);
    self.attr("send")(payload);
    info(b, "Send adelay_load to " + b.host_text());
}

pb::object adelay(pb::object self, pb::handle timeout) {
    tpy::check_timeout(timeout);
    AwgBoard& b = me(self);
    pb::object payload = b.registry.attr("adelay")();
    self.attr("send")(payload);
    info(b, "Send adelay to " + b.host_text());
    // Always waits for the 70-byte reply, on datagram boards too.
    pb::object reply = self.attr("recv")(kRegReadback, timeout);
    if (reply.is_none()) return pb::none();
    pb::list out;
    // Picks four bytes of the reply in descending position order; indexing a bytes reply yields
    // ints.
    for (int offset : {41, 40, 39, 38}) out.append(reply[pb::int_(offset)]);
    return out;
}

// ------------------------------------------------------ pulse-width converter

// The block's own fields, in the order of the board command's parameters
// (timeout and the five clock frequencies left out).
constexpr const char* kStrobeFields[] = {
    "sync_idelay", "cnt", "idelay_width", "idelay_download", "trigger_period", "trigger_width",
    "trigger_number", "trigger_start_vid", "sel_trigger_mode", "trigger_limited_vid", "odelay", "delay",
    "sel_trigger_source_small", "sel_trigger_channel_small", "sel_trigger_source_big",
    "sel_trigger_channel_big"};
// The five clock frequencies, gathered in this order into the block's single `freq_Hz` list.
constexpr const char* kClockFields[] = {"clkout1_4_freq_Hz", "clkout5_8_freq_Hz", "clkout9_12_freq_Hz",
                                        "clkout13_16_freq_Hz", "clkout17_20_freq_Hz"};

// Binds its arguments by hand in the order of `names`, raising the TypeErrors Python itself would,
// then builds the block's keyword set with the defaults, sends, and for modes 1 and 2 waits for
// the 113-byte reply.
pb::object strobetime(pb::object self, const pb::args& args, const pb::kwargs& kwargs) {
    AwgBoard& b = me(self);
    // Parameter order of the board command: timeout stands fifth.
    static const std::initializer_list<const char*> names = {
        "sync_idelay", "cnt", "idelay_width", "idelay_download", "timeout", "trigger_period",
        "trigger_width", "trigger_number", "trigger_start_vid", "sel_trigger_mode", "trigger_limited_vid",
        "odelay", "delay", "sel_trigger_source_small", "sel_trigger_channel_small", "sel_trigger_source_big",
        "sel_trigger_channel_big", "clkout1_4_freq_Hz", "clkout5_8_freq_Hz", "clkout9_12_freq_Hz",
        "clkout13_16_freq_Hz", "clkout17_20_freq_Hz", "clkout_div_en"};
    pb::dict given;
    // There are 23 names, so the message counts self: 24 positional arguments give "takes from 2
    // to 24 positional arguments but 25 were given".
    if (args.size() > names.size())
        tpy::raise(PyExc_TypeError, "strobetime() takes from 2 to " + std::to_string(names.size() + 1) +
                                        " positional arguments but " + std::to_string(args.size() + 1) +
                                        " were given");
    std::size_t i = 0;
    for (const char* n : names) {
        if (i < args.size()) {
            // A name filled positionally and also passed by keyword is refused, as Python does.
            if (kwargs.contains(n))
                tpy::raise(PyExc_TypeError, std::string("strobetime() got multiple values for argument '") + n + "'");
            given[n] = args[i];
        }
        ++i;
    }
    for (auto item : kwargs) {
        std::string key = pb::str(item.first);
        bool known = false;
        for (const char* n : names) known = known || key == n;
        // Any keyword outside the 23 names is refused before anything is sent.
        if (!known)
            tpy::raise(PyExc_TypeError, "strobetime() got an unexpected keyword argument '" + key + "'");
        given[item.first] = item.second;
    }
    // sync_idelay is the only required argument; it may come by position or by keyword.
    if (!given.contains("sync_idelay"))
        tpy::raise(PyExc_TypeError, "strobetime() missing 1 required positional argument: 'sync_idelay'");
    auto get = [&](const char* n, pb::object dflt) { return given.contains(n) ? pb::object(given[n]) : dflt; };

    pb::dict fields;
    // Every block field defaults to 0 except the two set below; timeout and the clocks are not
    // block fields.
    for (const char* n : kStrobeFields) fields[n] = get(n, pb::int_(0));
    // Only the defaults are replaced here; a given cnt or idelay_width was already copied by
    // `get`.
    if (!given.contains("cnt")) fields["cnt"] = pb::int_(10000);
    if (!given.contains("idelay_width")) fields["idelay_width"] = pb::int_(200);
    pb::list freq;
    // A clock not given defaults to the float 250e6.
    for (const char* n : kClockFields) freq.append(get(n, pb::float_(250e6)));
    fields["freq_Hz"] = freq;
    fields["clkout_div_en"] = get("clkout_div_en", pb::int_(0));
    pb::object timeout = get("timeout", pb::none());
    // Checked after binding but before the send, so a bad timeout sends nothing.
    tpy::check_timeout(timeout);
    pb::object sync_idelay = given["sync_idelay"];

    // The block builds the payload from keywords, so the order of `fields` does not matter.
    pb::object payload = b.pulse_width.attr("strobetime")(**fields);
    self.attr("send")(payload);
    info(b, "Send strobetime to " + b.host_text() + ", mode: " + tpy::str(sync_idelay));
    // As in `idelay`, only modes 1 and 2 wait for and decode a reply.
    if (!compare(sync_idelay, 1, Py_EQ) && !compare(sync_idelay, 2, Py_EQ)) return pb::none();
    pb::object reply = self.attr("recv")(kPulseWidth, timeout);
    if (reply.is_none()) return pb::none();
    return b.pulse_width.attr("phasePulse")(reply);
}


// ================================================================= uploads
// SRAM images and jump tables, from memory and from files.

// Sends every packet of one upload (one command: what is queued for the
// board is dropped once, before the first packet); the failure's text, or
// nullopt when all went out. `sent` counts the packets that left.
template <class Packets>
std::optional<std::string> send_packets(AwgBoard& b, const Packets& packets, std::size_t& sent) {
    // BoardCore's bulk send picks the transport path; `count` is set even on failure, so a partial
    // upload reports how many packets left.
    auto done = b.send_packets(tarn::PacketsView(packets));
    sent = done.count;
    if (!done.ok()) return done.error_text();
    return std::nullopt;
}

// A bytes-like content held for the length of an upload.
struct ContentView {
    // Holds a buffer export of the content for the whole upload, so the bytes are read in place
    // and not copied.
    Py_buffer v{};
    bool held = false;
    bool take(pb::handle obj) {
        // PyBUF_SIMPLE needs one contiguous block; bytes, bytearray and contiguous memoryviews
        // qualify, and a failed export clears its Python error so the caller reports its own text.
        if (PyObject_GetBuffer(obj.ptr(), &v, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            return false;
        }
        held = true;
        return true;
    }
    ~ContentView() {
        // Releases only an export that was taken; a failed take leaves nothing to release.
        if (held) PyBuffer_Release(&v);
    }
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(v.buf); }
    std::size_t size() const { return static_cast<std::size_t>(v.len); }
};

std::string type_name(pb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// The channel as the address word's shifts take it (an int or a bool; a
// float fails there as Python's shift does).
std::optional<long long> shift_channel(pb::handle channel, std::string& why) {
    // PyLong_Check accepts bools, so True addresses channel 1; a float gets the TypeError text
    // Python's `<<` would give.
    if (!PyLong_Check(channel.ptr())) {
        why = "unsupported operand type(s) for <<: '" + type_name(channel) + "' and 'int'";
        return std::nullopt;
    }
    // An int beyond 64 bits cannot be addressed and is refused with its own text.
    auto v = tpy::to_i64(channel);
    if (!v) {
        why = "channel " + tpy::str(channel) + " cannot be addressed";
        return std::nullopt;
    }
    return *v;
}

// The largest 16-bit value the address word converter takes.
constexpr std::uint32_t kWordMax = 0xFFFF;
// Text logged when the last packet's address word exceeds 0xFFFF, matching the 16-bit converter's
// message.
constexpr const char* kWordRange = "argument out of range";  // the converter's message

// What an upload knows of its channel before its own checks.
struct Upload {
    // The board the upload writes to, the channel as a 64-bit integer, and two flags derived from
    // the version and the ping_pong argument.
    AwgBoard& b;
    long long channel = 0;
    bool rfsoc = false, ping_pong = false;
};

// One upload to one channel: the channel check raises; after it every
// failure, a Python exception's text included, is the one error line
// "<head> failed, because of <why>". `body(u, done)` checks, builds and sends;
// it returns the failure, or nothing and the tail of the info line in `done`.
template <class Body>
void upload(pb::object self, pb::handle channel, pb::handle ping_pong, const char* what, const char* sep,
            Body&& body) {
    // Example heads: "Write sram file to <host>-ch-2" and "Write jump table to <host>=ch-2"; a
    // failure appends " failed, because of <why>".
    AwgBoard& b = me(self);
    // The channel check raises to the caller; everything after it is only logged.
    self.attr("checkChannel")(channel);
    const std::string head = std::string("Write ") + what + " to " + b.host_text() + sep + tpy::str(channel);
    auto fail = [&](const std::string& why) { tpy::log(b.logger, "error", head + " failed, because of " + why); };
    try {
        Upload u{b};
        u.rfsoc = tpy::text_is(b.version, kRfsocVersion);
        std::string why;
        auto ch = shift_channel(channel, why);
        if (!ch) return fail(why);
        u.channel = *ch;
        // ping_pong defaults to None, which compares unequal to 1, so the ping-pong bit is off
        // unless 1 (or True) is passed.
        u.ping_pong = compare(ping_pong, 1, Py_EQ);
        std::string done;
        // A body failure logs the error line and sends no info line; success logs head plus the
        // body's tail.
        if (auto failure = body(u, done)) return fail(*failure);
        info(b, head + done);
    } catch (pb::error_already_set& e) {
        // Only Exception subclasses become log lines; KeyboardInterrupt and SystemExit propagate.
        if (!e.matches(PyExc_Exception)) throw;
        fail(tpy::str(e.value()));
    }
}

void flush_sram(pb::object self, pb::handle content, pb::handle channel, pb::handle ping_pong,
                pb::handle iq_choose, pb::handle pkt_size) {
    upload(self, channel, ping_pong, "sram file", "-ch-", [&](Upload& u, std::string& done) -> std::optional<std::string> {
        // Only iq_choose equal to 1 sets the IQ bit, and only a board with the rfsoc version may
        // set it.
        const bool iq = compare(iq_choose, 1, Py_EQ);
        if (iq && !u.rfsoc) return "进行iq片选，version号需要为v5，rfsoc版本";
        ContentView view;
        if (!view.take(content)) return "can't concat " + type_name(content) + " to bytes";
        std::optional<long long> size;
        // pkt_size must pass `tpy::is_exact_int`; an int too large for 64 bits leaves `size` empty
        // and takes the same message.
        if (tpy::is_exact_int(pkt_size)) size = tpy::to_i64(pkt_size);
        if (!size || *size <= 0 || *size > 65533)
            return "pkt_size must be a positive integer up to 65533, not " + tpy::str(pb::repr(pkt_size));
        // Channel and fit are checked before packets are built, so an oversize image or channel
        // sends nothing.
        if (auto p = tarn::awg::channel_problem(u.channel)) return p;
        const auto psize = static_cast<std::size_t>(*size);
        if (auto p = tarn::awg::sram_fit_problem(u.channel, view.size(), psize)) return p;
        tarn::awg::SramPackets packets(
            view.data(), view.size(),
            tarn::awg::channel_bits(u.rfsoc, static_cast<std::uint64_t>(u.channel), u.ping_pong, iq), psize);
        // Counted after the packets are laid out, because the packet count depends on both the
        // image size and pkt_size.
        if (iq && packets.count() > tarn::awg::kIqPacketsMax)
            return "with the IQ bit set an upload holds at most 1024 packets, channel " + std::to_string(u.channel) +
                   " needs " + std::to_string(packets.count());
        // Only the last packet's address word is compared with the 16-bit limit.
        if (packets.word(packets.count() - 1) > kWordMax) return kWordRange;
        std::size_t sent = 0;
        if (auto err = send_packets(u.b, packets, sent)) return err;
        // Example: 10 packets of 1024 bytes log ", total 10240 bytes"; the figure is packets sent
        // times pkt_size.
        done = ", total " + std::to_string(sent * psize) + " bytes";
        return std::nullopt;
    });
}

void flush_flowdeck(pb::object self, pb::handle content, pb::handle channel, pb::handle ping_pong,
                    pb::handle adstart) {
    upload(self, channel, ping_pong, "jump table", "=ch-", [&](Upload& u, std::string& done) -> std::optional<std::string> {
        ContentView view;
        // Any buffer-exporting object is taken as content; other types give this line.
        if (!view.take(content)) return "jump table content must be bytes, not " + type_name(content);
        // PyLong_Check lets bools through, so True starts at entry 1.
        if (!PyLong_Check(adstart.ptr())) return "adstart must be an integer, not " + type_name(adstart);
        auto start = tpy::to_i64(adstart);
        // The ±2**40 bound keeps the later arithmetic on 64-bit integers in range; the entry
        // memory limit is checked separately below.
        if (!start || *start < -(1LL << 40) || *start > (1LL << 40))
            return "adstart " + tpy::str(adstart) + " is outside the entry memory";
        // The length rule runs before the channel check, so a malformed table reports its length
        // problem first.
        if (auto p = tarn::awg::jump_length_problem(view.size())) return p;
        if (auto p = tarn::awg::channel_problem(u.channel)) return p;
        tarn::awg::JumpPackets packets(
            view.data(), view.size(),
            tarn::awg::channel_bits(u.rfsoc, static_cast<std::uint64_t>(u.channel), u.ping_pong), *start);
        // The entry-memory limit is queried from the configuration module on each upload.
        pb::object max_index = pb::module_::import("src.infrastructure.config").attr("QueryTarnMaxJTIndex")();
        auto max_i = tpy::as_index(max_index);
        // A limit that is not integer-like, or too large for 64 bits, falls back to 255.
        auto max = max_i ? tpy::to_i64(*max_i) : std::nullopt;
        if (auto p = tarn::awg::jump_range_problem(*start, packets.count(), max.value_or(255))) return p;
        // An empty table has no last packet, so the word check is skipped for it.
        if (packets.count() > 0 && packets.word(packets.count() - 1) > kWordMax) return kWordRange;
        std::size_t sent = 0;
        if (auto err = send_packets(u.b, packets, sent)) return err;
        // Example: adstart 0 and 3 packets sent log ", total 192 opts"; adstart 64 with 2 packets
        // logs 192 too.
        done = ", total " + std::to_string(*start + static_cast<long long>(64 * sent)) + " opts";
        return std::nullopt;
    });
}

// os.path.splitext(filename)[1]
pb::object extension(pb::handle filename) {
    // The extension keeps its leading dot and its case, so "a.SRAM" yields ".SRAM" and does not
    // match below.
    return pb::module_::import("os.path").attr("splitext")(filename)[pb::int_(1)];
}

// Warnings go to the module's LOGGER, not to a board's logger, since the readers have no board.
void reader_warning(const std::string& text) { tpy::log(global("LOGGER"), "warning", text); }

pb::object sram_reader(pb::handle filename) {
    pb::object ext = extension(filename);
    pb::object data;
    if (tpy::eq(ext, pb::str(".json"))) {
        // The configuration reader supplies the image bytes in one read.
        data = tarn::sram::pyx::read_config(filename).data;  // digest-checked, read once
    } else if (tpy::eq(ext, pb::str(".sram"))) {
        pb::module_::import("os.path").attr("getsize")(filename);  // a missing file fails here, as the size query
        // Read only after the size query succeeded, so a missing file raises from getsize, not
        // from the read.
        data = tpy::read_file(filename);
    } else {
        reader_warning(tpy::str(ext) + "文件类型不匹配，请使用.sram文件或sram配置文件");
        return pb::none();
    }
    // Example: a 2048-byte image passes; a 3000-byte one returns None with a warning, as does an
    // empty .json image's size check only if not a multiple.
    if (PyBytes_GET_SIZE(data.ptr()) % 1024 != 0) {
        reader_warning("文件大小异常，格式有误");
        return pb::none();
    }
    return data;
}

pb::object jt_reader(pb::handle filename) {
    pb::object ext = extension(filename);
    // the size query comes first: its failure reaches the caller whatever the extension
    long long size = pb::module_::import("os.path").attr("getsize")(filename).cast<long long>();
    if (!tpy::eq(ext, pb::str(".jt"))) {
        reader_warning(tpy::str(ext) + "文件类型不匹配，请使用.jt文件");
        return pb::none();
    }
    // Example: 16 (an empty table), 592 and 1168 bytes pass; 600 bytes fails.
    auto size_ok = [](long long size) { return size >= 16 && (size - 16) % 576 == 0; };
    if (!size_ok(size)) {
        reader_warning("文件大小异常，格式有误");
        return pb::none();
    }
    pb::object data = tpy::read_file(filename);
    // Checked again on the bytes actually read, so a file that changed size after the query is
    // still refused.
    if (!size_ok(PyBytes_GET_SIZE(data.ptr()))) {  // changed since the size query
        reader_warning("文件大小异常，格式有误");
        return pb::none();
    }
    return data;
}

// Truthiness of os.path.exists, so a broken symlink counts as missing.
bool path_exists(pb::handle filename) {
    return tpy::truthy(pb::module_::import("os.path").attr("exists")(filename));
}

void write_sram(pb::object self, pb::handle filename, pb::handle channel, pb::handle ping_pong) {
    // A missing path raises before the channel check and before any reader runs.
    if (!path_exists(filename)) tpy::raise(PyExc_FileExistsError, "无法找到指定的Sram文件");
    self.attr("checkChannel")(channel);
    // The reader is looked up among the module's names at the call, so rebinding SRAMreader in the
    // module takes effect; a None image reaches flushSramContent, which logs "can't concat
    // NoneType to bytes".
    pb::object image = global("SRAMreader")(filename);
    self.attr("flushSramContent")(image, channel, ping_pong);
}

void write_flowdeck(pb::object self, pb::handle filename, pb::handle channel, pb::handle ping_pong,
                    pb::handle adstart) {
    if (!path_exists(filename)) tpy::raise(PyExc_FileExistsError, "无法找到指定的Jump table文件");
    self.attr("checkChannel")(channel);
    // As with the SRAM file: a None from the reader is logged by flushFlowdeckContent as content
    // that is not bytes.
    pb::object content = global("JTreader")(filename);
    self.attr("flushFlowdeckContent")(content, channel, ping_pong, adstart);
}
// ============================================================= end uploads

// ------------------------------------------------------ DDS and filter loads
//
// The checks and fixed-point conversions are the core's (tarn/awgblocks.hpp
// through tarn/py/awgblock.hpp); every check runs before a block is written,
// and the packets go through `send` without awaiting a reply. Beyond the plain
// loads: a DDS load starts from a cleared block (no records of an earlier
// failed load go out), a FIR tap the hardware's 24 bits cannot carry is
// refused, and IIR sections of channels above 3 (which the parameter byte
// would give to channels 0..3) are refused.

constexpr int kFirTaps = 65;
// Highest IIR section number accepted; sections run from 1.
constexpr int kIirSections = 10;

// Only exact lists and tuples pass; a generator or numpy array is refused.
void require_sequence(pb::handle v, const char* message) {
    if (!PyList_CheckExact(v.ptr()) && !PyTuple_CheckExact(v.ptr())) tpy::raise(PyExc_TypeError, message);
}

// The three sequences must be lists or tuples of equal length; the block is cleared only after
// every check passed, so a refused call leaves its previous contents in place.
void dds_load(pb::object self, pb::handle channel, pb::handle entry_list, pb::handle dds_list,
              pb::handle dds_phases) {
    AwgBoard& b = me(self);
    self.attr("checkChannel")(channel);
    require_sequence(entry_list, "entry_list仅限使用列表");
    require_sequence(dds_list, "dds_list仅限使用列表");
    require_sequence(dds_phases, "dds_phases仅限使用列表");
    if (pb::len(entry_list) != pb::len(dds_list) || pb::len(dds_list) != pb::len(dds_phases))
        tpy::raise(PyExc_ValueError, "dds_list元素个数需与dds_phases元素和entry_list元素个数相同");
    pb::object dds = b.dds;
    // Clearing first keeps records of an earlier failed load out of this payload.
    dds.attr("clear")();
    dds.attr("set_channel")(channel);
    // The final flag is True only on the rfsoc version.
    dds.attr("set_params")(entry_list, dds_list, dds_phases,
                           pb::bool_(tpy::text_is(b.version, kRfsocVersion)));
    pb::object payload = dds.attr("getPayload")();
    self.attr("send")(payload);
    info(b, "Send dds option to " + b.host_text() + " ch-" + tpy::str(channel));
}

// The value and channel checks the two DDS parameters share.
void dds_setting_checks(pb::object self, pb::handle value, pb::handle channel) {
    // Both value and channel are type-checked before the channel's range check.
    require_int(value, "value仅限使用整型");
    require_int(channel, "channel仅限使用整型");
    self.attr("checkChannel")(channel);
}

void dds_freq_setting(pb::object self, pb::handle value, pb::handle channel) {
    dds_setting_checks(self, value, channel);
    // Dispatched through Python, so a subclass's updateParameter runs; DDS_FREQ has no value range
    // in the check table.
    self.attr("updateParameter")(parameter_key("DDS_FREQ"), value, channel, 4);
}

void dds_phase_setting(pb::object self, pb::handle value, pb::handle channel) {
    dds_setting_checks(self, value, channel);
    // Only exact ints reach here; 0 and 360 are both accepted.
    auto deg = tpy::to_i64(value);
    if (!deg || *deg < 0 || *deg > 360) tpy::raise(PyExc_ValueError, "相位设置错误，值需为0-360的整型");
    // The degrees become a phase word in the core, and updateParameter then checks that word
    // against the 0..2**24 DDS_PHASE range.
    self.attr("updateParameter")(parameter_key("DDS_PHASE"), tarn::awg::dds_param_phase_word(*deg), channel, 4);
}

void fir_filter_coe_load(pb::object self, pb::handle channel, pb::handle coe_array) {
    AwgBoard& b = me(self);
    require_int(channel, "channel仅限使用整型");
    self.attr("checkChannel")(channel);
    // The length and items come through the core's Python helpers, so sequence types they accept
    // are all taken.
    const Py_ssize_t n = tarn::awgpy::length(coe_array);
    if (n > kFirTaps) tpy::raise(PyExc_ValueError, "滤波器参数数组设置错误，长度需<=65");
    pb::list taps;
    for (Py_ssize_t i = 0; i < n; ++i) taps.append(tarn::awgpy::item(coe_array, i));
    if (n < kFirTaps) {
        // The padding notice and the count 65 print before the taps are checked, so they can
        // appear for a call that then raises.
        tpy::print("coe_array长度不足65个系数，向后补0");
        for (Py_ssize_t i = n; i < kFirTaps; ++i) taps.append(pb::int_(0));
        tpy::print(std::to_string(kFirTaps));
    }
    // Only the caller's n taps are checked; the padded zeros always fit.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!tarn::awgpy::fir_code(taps[i]).fits)
            tpy::raise(PyExc_ValueError,
                       "coe_array[" + std::to_string(i) + "]设置错误，值需为[-8.000 , 8.000)的浮点型");
    // Example: taps a, b, c become a, b, c and 62 zeros, then after reversal 62 zeros followed by
    // c, b, a.
    if (PyList_Reverse(taps.ptr()) != 0) throw pb::error_already_set();  // slot i holds tap 64 - i
    pb::object bank = b.tapbank;
    bank.attr("set_param")(channel);
    // The tap values go to the bank as given; the fixed-point codes computed above serve only the
    // fits check.
    bank.attr("set_coe")(taps);
    pb::object payload = bank.attr("getPayload")();
    self.attr("send")(payload);
    info(b, "Send tapbank option to " + b.host_text() + " ch-" + tpy::str(channel));
}

void iir_filter_coe_load(pb::object self, pb::handle channel, pb::handle filter_num, pb::handle coe_b0,
                         pb::handle coe_b1, pb::handle coe_a1) {
    self.attr("checkChannel")(channel);
    // Channels above 3 are refused after the board's own channel check.
    if (compare(channel, 3, Py_GT)) tpy::raise(PyExc_ValueError, "通道设置错误，值需为0-3的整型");
    // 0 < filter_num <= 10, as Python compares it
    if (!compare(pb::int_(0), filter_num, Py_LT) || !compare(filter_num, kIirSections, Py_LE))
        tpy::raise(PyExc_AssertionError, "通道设置错误，值需为1-" + std::to_string(kIirSections) + "的整型");
    // All three coefficients are converted before any is refused, so a conversion error of a later
    // one can surface before an earlier range error.
    const tarn::awgpy::Scaled b0 = tarn::awgpy::iir_code(coe_b0);
    const tarn::awgpy::Scaled b1 = tarn::awgpy::iir_code(coe_b1);
    const tarn::awgpy::Scaled a1 = tarn::awgpy::iir_code(coe_a1);
    if (!b0.fits) tpy::raise(PyExc_ValueError, "coe_b0设置错误，值需为(-8.000 , 8.000)的浮点型");
    if (!b1.fits) tpy::raise(PyExc_ValueError, "coe_b1设置错误，值需为(-8.000 , 8.000)的浮点型");
    if (!a1.fits) tpy::raise(PyExc_ValueError, "coe_a1设置错误，值需为(-8.000 , 8.000)的浮点型");
    // The scaled values go through the Python method, so a subclass's _load_iir_filter receives
    // them.
    self.attr("_load_iir_filter")(channel, filter_num, b0.value, b1.value, a1.value);
}

void load_iir_filter(pb::object self, pb::handle channel, pb::handle filter_num, pb::handle coe_b0_real,
                     pb::handle coe_b1_real, pb::handle coe_a1_real) {
    // Sends the section as given, with no channel, section or coefficient checks.
    AwgBoard& b = me(self);
    pb::object bank = b.recurbank;
    bank.attr("set_param")(channel, filter_num);
    bank.attr("set_coe")(coe_b0_real, coe_b1_real, coe_a1_real);
    pb::object payload = bank.attr("getPayload")();
    self.attr("send")(payload);
    info(b, "Send recurbank option to " + b.host_text() + " ch-" + tpy::str(channel) + " filternum-" +
                tpy::str(filter_num));
}

// Adds the DDS and filter load commands to the class made in the module init.
void bind_loads(pb::class_<AwgBoard, tarn::BoardCore>& cls) {
    cls.def("dds_freq_setting", &dds_freq_setting, pb::arg("value"), pb::arg("channel"),
            "DDS frequency of one channel in Hz (an int).")
        .def("dds_phase_setting", &dds_phase_setting, pb::arg("value"), pb::arg("channel"),
             "DDS initial phase of one channel in degrees (an int 0..360).")
        .def("fir_filter_coe_load", &fir_filter_coe_load, pb::arg("channel"), pb::arg("coe_array"),
             "Load up to 65 FIR taps (each in [-8, 8)) of one channel; shorter arrays are padded with zeros.")
        .def("iir_filter_coe_load", &iir_filter_coe_load, pb::arg("channel"), pb::arg("filter_num"),
             pb::arg("coe_b0"), pb::arg("coe_b1"), pb::arg("coe_a1"),
             "Load IIR section `filter_num` (1..10) of channel 0..3: coefficients in [-8, 8).")
        .def("_load_iir_filter", &load_iir_filter, pb::arg("channel"), pb::arg("filter_num"),
             pb::arg("coe_b0_real"), pb::arg("coe_b1_real"), pb::arg("coe_a1_real"),
             "Send one IIR section from coefficients already scaled by 2**28 (no checks).")
        .def("dds_load", &dds_load, pb::arg("channel"), pb::arg("entry_list"), pb::arg("dds_list"),
             pb::arg("dds_phases"),
             "Send the DDS table of one channel: jump table entries, frequencies (Hz), phases (degrees).");
}

}  // namespace

// Module init: exports the constants, binds the names the commands look up through `global`,
// defines the two readers and the fit check, then the class and its methods.
PYBIND11_MODULE(awgboard, m) {
    m.doc() = "awgboard: the protocol of one AWG board (run register, resets, readbacks, delays, "
              "output parameters, overflow watch, uploads and filter loads).";

    // The constants are exported under their Python names, the LEGECY_BASE spelling included.
    m.attr("REG_READBACK") = kRegReadback;
    m.attr("REG_READBACK_UDP") = kRegReadbackUdp;
    m.attr("PULSE_WIDTH") = kPulseWidth;
    m.attr("SRAM_ADR_MAX") = kSramAdrMax;
    m.attr("OVER_FLOW_FLAG") = kOverFlowFlag;
    m.attr("LEGECY_BASE") = kLegacyBase;
    m.attr("RFSOC_BASE") = kRfsocBase;
    m.attr("PREFIX_LENGTH") = kPrefixLength;
    m.attr("RFSOC_VERSION") = kRfsocVersion;

    // Bound now; loading fails when one is missing.
    pb::module_ core = pb::module_::import("src.infrastructure.boardcore");
    // Imported here so loading fails at once when the base module is missing.
    m.attr("BoardCore") = core.attr("BoardCore");
    pb::module_ tc = pb::module_::import("src.infrastructure.transcoding");
    m.attr("uto2bLE") = tc.attr("uto2bLE");
    m.attr("uto3bLE") = tc.attr("uto3bLE");
    m.attr("digestcheck") = pb::module_::import("src.sram.digestcheck").attr("digestcheck");
    m.attr("Strobetime") = pb::module_::import("src.awg.strobetime").attr("Strobetime");
    m.attr("Dds") = pb::module_::import("src.awg.dds").attr("Dds");
    m.attr("Tapbank") = pb::module_::import("src.awg.tapbank").attr("Tapbank");
    m.attr("Recurbank") = pb::module_::import("src.awg.recurbank").attr("Recurbank");
    // The register module's public names, as `from registry import *` binds them.
    pb::module_ registry = pb::module_::import("src.awg.registry");
    // Without __all__, every name in the module's dict not starting with an underscore is bound,
    // imported modules included.
    pb::object names = pb::getattr(registry, "__all__", pb::none());
    if (names.is_none()) {
        pb::list public_names;
        for (pb::handle n : registry.attr("__dict__").attr("keys")())
            if (tpy::str(n).rfind('_', 0) != 0) public_names.append(n);
        names = public_names;
    }
    // The run-register code looks up CHANNEL, START and its other field keys among the module's
    // names, so they must be bound here or later.
    for (pb::handle n : names) m.attr(n) = registry.attr(n);
    pb::module_ parameter = pb::module_::import("src.awg.parameter");
    m.attr("parameter") = parameter;
    m.attr("Parameter") = parameter.attr("Parameter");
    m.attr("LOGGER") = pb::module_::import("src.infrastructure.KestLogHandlers").attr("LOGGER");
    m.attr("np") = pb::module_::import("numpy");
    m.attr("Path") = pb::module_::import("pathlib").attr("Path");
    m.attr("json") = pb::module_::import("json");
    m.attr("time") = pb::module_::import("time");

    m.def("SRAMreader", &sram_reader, pb::arg("filename"),
          "The image of a .sram file, or of the data file a .json SRAM configuration names\n"
          "(digest-checked); None, with a warning on LOGGER, for another extension or a size\n"
          "that is no multiple of 1024.");
    m.def("JTreader", &jt_reader, pb::arg("filename"),
          "The content of a .jt jump table file; None, with a warning on LOGGER, for another\n"
          "extension or a size other than 16 + 576 * k.");
    m.def(
        "check_sram_fit",
        [](pb::handle size, pb::handle channel) {
            // Both values go through operator.index, so floats raise the TypeError and bools pass.
            auto n = tpy::as_index(size);
            auto ch = tpy::as_index(channel);
            if (!n || !ch) tpy::raise(PyExc_TypeError, "size and channel must be integers");
            if (compare(*n, 0, Py_LT)) tpy::raise(PyExc_ValueError, "size must not be negative");
            auto nv = tpy::to_u64(*n);
            // A size too large for 64 bits is replaced by SIZE_MAX / 2, which the fit check
            // refuses as too big; a channel too large for 64 bits is checked as 0.
            const std::size_t bytes = nv ? static_cast<std::size_t>(*nv) : SIZE_MAX / 2;
            if (auto p = tarn::awg::sram_fit_problem(tpy::to_i64(*ch).value_or(0), bytes))
                tpy::raise(PyExc_ValueError, *p);
        },
        pb::arg("size"), pb::arg("channel") = 0,
        "ValueError when an SRAM image of `size` bytes does not fit one upload (2047 * 1024 bytes).");

    // dynamic_attr lets Python code set attributes on instances, as it could on a plain Python
    // board.
    pb::class_<AwgBoard, tarn::BoardCore> cls(
        m, "awgboard", pb::dynamic_attr(),
        "awgboard(host, **options): the AWG board named `host` in the boards file.\n\n"
        "Options go to the board link (logger, log_level, netif, ...) and to every\n"
        "packet builder of the board.");
    // Options are keyword-only; the constructor passes them to the base and to each builder.
    cls.def(pb::init([](pb::handle host, const pb::kwargs& options) { return new AwgBoard(host, options); }),
            pb::arg("host"))
        .def(
            "checkChannel", [](pb::object self, pb::handle channel) { check_channel(me(self), channel); },
            pb::arg("channel"), "ValueError unless `channel` is one of 0 .. n_channels-1.")
        .def("writeSram", &write_sram, pb::arg("filename"), pb::arg("channel") = 0, pb::arg("ping_pong") = pb::none(),
             "Upload the SRAM image of a .sram file or .json SRAM configuration.")
        .def("flushSramContent", &flush_sram, pb::arg("content"), pb::arg("channel") = 0,
             pb::arg("ping_pong") = pb::none(), pb::arg("iq_choose") = 0, pb::arg("pkt_size") = 1024,
             "Upload an SRAM image (bytes) to one channel: 1024 zero bytes, the image, padding,\n"
             "in packets of pkt_size bytes behind their address word. Failures are logged.")
        .def("writeFlowdeck", &write_flowdeck, pb::arg("filename"), pb::arg("channel") = 0,
             pb::arg("ping_pong") = pb::none(), pb::arg("adstart") = 0, "Upload the jump table of a .jt file.")
        .def("flushFlowdeckContent", &flush_flowdeck, pb::arg("content"), pb::arg("channel") = 0,
             pb::arg("ping_pong") = pb::none(), pb::arg("adstart") = 0,
             "Upload a jump table (16-byte header + 576-byte blocks) to one channel's entry memory\n"
             "from entry `adstart` on. Failures are logged.")
        .def(
            "readback", &readback, pb::arg("channel") = 0, pb::arg("timeout") = 1,
            "Readback request; the reply (70 bytes, 72 on the UDP link) or None after `timeout` s.")
        .def(
            "reset",
            [](pb::object self, pb::handle channel) {
                // No channel check: the channel goes straight to the registry's reset builder.
                AwgBoard& b = me(self);
                pb::object payload = b.registry.attr("reset")(channel);
                self.attr("send")(payload);
                info(b, "Send reset option to " + b.host_text());
            },
            pb::arg("channel") = 0, "Reset one channel.")
        .def("reg", &reg, pb::arg("mode"), pb::arg("numcycles") = 1, pb::arg("numdelay") = 0,
             pb::arg("startdelay") = 0, pb::arg("channel") = 0, pb::arg("keep_mode") = 0,
             pb::arg("marker_enable") = 0, pb::arg("ping_pong") = 0, pb::arg("sramAdrTrig") = pb::none(),
             "Write the run register of one channel (mode 0 pass-through, 1 master, 2 test words,\n"
             "3 slave). Test mode reads the keyword options testWord1..testWord4.")
        .def(
            "set_firstwave",
            [](AwgBoard& b, pb::handle addr) {
                // Stored as the given object and read only when `reg` computes a default trigger
                // address.
                tpy::require_exact_int(addr, "addr");
                b.firstwave_index = pb::reinterpret_borrow<pb::object>(addr);
            },
            pb::arg("addr"), "First-wave index of the jump table just compiled.")
        .def("idelay", &idelay, pb::arg("sync_idelay"), pb::arg("cnt") = 10000, pb::arg("idelay_width") = 200,
             pb::arg("idelay_download") = 0, pb::arg("test_cnt") = 0, pb::arg("timeout") = pb::none(),
             "Synchronisation detection (0 off, 1 test, 2 automatic idelay, 4 idelay download);\n"
             "modes 1 and 2 return the decoded readback, or None without a reply.")
        .def(
            "idelay_reset", [](pb::object self) { self.attr("idelay")("sync_idelay"_a = 0); },
            "Synchronisation detection back to mode 0.")
        .def("set_udp_ip", &set_udp_ip, pb::arg("ip"), "Give the board its UDP address (dotted text).")
        .def("adelay_load", &adelay_load, pb::arg("adelay"), "Load analog delay values (a list).")
        .def("adelay", &adelay, pb::arg("timeout") = 3,
             "The four analog delay values, or None without a reply.")
        .def("strobetime", &strobetime,
             "strobetime(sync_idelay, cnt=10000, idelay_width=200, idelay_download=0, timeout=None,\n"
             "           trigger_period=0, ..., clkout1_4_freq_Hz=250e6, ..., clkout_div_en=0)\n"
             "Pulse-width converter command; modes 1 and 2 return the decoded 113-byte reply.")
        .def("updateParameter", &update_parameter, pb::arg("key"), pb::arg("value"), pb::arg("channel"),
             pb::arg("width") = 2, "Set one output parameter of one channel.")
        .def(
            "reset_trigger",
            [](pb::object self) {
                // Value 1 on channel 0 with width 2, through updateParameter so its checks and any
                // override apply.
                self.attr("updateParameter")(parameter_key("RESET_TRIGGER"), 1, 0, 2);
            },
            "Reset the trigger logic.")
        .def("recv_overflow", &recv_overflow,
             "Watch the board's output overflow reports and print them; runs until interrupted.")
        .def(
            "nco_load",
            [](pb::object self, pb::handle output_freq) {
                // Width 8 on channel 0; OUTPUT_FREQ has no value range in the check table.
                self.attr("updateParameter")("key"_a = parameter_key("OUTPUT_FREQ"), "value"_a = output_freq,
                                             "channel"_a = 0, "width"_a = 8);
            },
            pb::arg("output_freq"), "Set the NCO output frequency.")
        .def_readwrite("registry", &AwgBoard::registry)
        .def_readwrite("parameter", &AwgBoard::parameter)
        .def_readwrite("recurbank", &AwgBoard::recurbank)
        .def_readwrite("dds", &AwgBoard::dds)
        .def_readwrite("tapbank", &AwgBoard::tapbank)
        .def_readwrite("pulse_width", &AwgBoard::pulse_width)
        .def_readwrite("baselength", &AwgBoard::baselength)
        .def_readwrite("_firstwave_index", &AwgBoard::firstwave_index);
    // Added after the methods above, on the same class object.
    bind_loads(cls);
}
