// Sram: the SRAM image of one AWG channel under construction, and its files.
//
// Waveforms are placed at consecutive SRAM addresses (each normally followed
// by a blank segment repeating its last value); the image gives the bytes the
// board plays, the address of every segment for the sequence compilers, and a
// table for people. writeSram/parseSram save and rebuild an image as a .sram
// data file beside a JSON configuration guarded by the data file's MD5 digest.
//
// The image bytes are assembled by the core in one pass into one buffer;
// every segment starts at its listed address (a segment that does not fill
// its last address is padded with its last sample word).
#include <tarn/py/py.hpp>
#include <tarn/py/sram_config_py.hpp>
#include <tarn/sram.hpp>
#include <tarn/py/wave_py.hpp>

#include <string>
#include <vector>

namespace pb = pybind11;
namespace tpy = tarn::py;
namespace pyw = tarn::wave::pyw;
using namespace pybind11::literals;

namespace {

struct SramObj {};

constexpr int kBitwidth = 32;  // samples in one block of blank fill

struct Kinds {
    pb::object waver, samplecurve, clipsegment, file_waver, function_waver, digestcheck, logger;
};
Kinds* g = nullptr;  // filled once at import, kept for the process

bool is_int_not_bool(pb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

[[noreturn]] void wrong_type(const char* arg, pb::handle got) {
    tpy::raise(PyExc_TypeError, std::string("argument '") + arg + "' must be <class 'int'>, not " +
                                    tpy::type_str(got));
}

pb::object ospath() { return pb::module_::import("os.path"); }

// Samples per SRAM address of the image, as a segment computes it.
std::size_t words_per_address(pb::handle self) {
    const long long v = pyw::samples_per_address(self);
    if (v <= 0) tpy::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
    return static_cast<std::size_t>(v);
}

// Marker records of the table, converted; malformed records are skipped.
std::vector<tarn::sram::Mark> marks_of(pb::handle self, pb::handle table) {
    std::vector<tarn::sram::Mark> marks;
    pb::object values = table.attr("values")();  // not a mapping: that error goes out
    long long base = pyw::i64_or_overflow(self.attr("BaseAddress"), "BaseAddress");
    for (pb::handle rec : values) {
        try {
            pb::object address = rec["sram_address"];
            pb::object marker = rec.attr("get")("marker", 0);
            auto idx = tpy::as_index(address);
            if (!idx) continue;  // not an integer
            auto a = tpy::to_i64(*idx);
            if (!a) continue;  // below any image, or far beyond its end
            long long offset = *a - base;
            if (offset < 0) continue;
            int bit = 0;
            if (tpy::eq(marker, pb::int_(0)) || tpy::eq(marker, pb::int_(1))) {
                auto mi = tpy::as_index(marker);
                if (!mi) continue;  // 1.0: the bit operation cannot take it
                bit = pb::cast<int>(*mi);
            }
            marks.push_back({static_cast<std::uint64_t>(offset), bit});
        } catch (pb::error_already_set&) {
            continue;  // this record only
        }
    }
    return marks;
}

pb::bytes combine_with_marker(pb::object self, pb::bytes content) {
    std::string buf = content;
    auto marks = marks_of(self, self.attr("_marker_settings"));
    tarn::sram::apply_marks(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size(), marks);
    return pb::bytes(buf);
}

pb::object get_content(pb::object self, pb::object pkt_size) {
    const tpy::python_work counted;  // renders the segments' curves, calling their objects
    if (!is_int_not_bool(pkt_size)) wrong_type("pkt_size", pkt_size);
    long long pkt = pyw::i64_or_overflow(pkt_size, "pkt_size");
    if (pkt == 0) tpy::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
    if (pkt < 0) tpy::raise(PyExc_ValueError, "pkt_size must be positive");

    const std::size_t wpa = words_per_address(self);
    pb::list segments(self.attr("wavelist"));
    std::vector<tarn::sram::Segment> parts;
    std::vector<pyw::CurvePlan> plans;  // keep the rendered arrays alive
    std::vector<pb::object> held;       // keep ready contents alive
    parts.reserve(segments.size());
    plans.reserve(segments.size());
    std::size_t total = 0;
    for (pb::handle seg : segments) {
        tarn::sram::Segment p;
        if (pyw::plain_clipsegment(seg, g->clipsegment, g->samplecurve)) {
            plans.push_back(pyw::plan_curve(seg.attr("waver"), seg.attr("cycle"), true));
            p.rendered = true;
            p.curve = plans.back().c;
            p.size = plans.back().bytes();
        } else {
            pb::tuple pair(seg.attr("getContent")());
            pb::object content = pair[0];
            // an immutable copy unless it already is bytes: nothing can change
            // or free it while the image is assembled without the GIL
            if (!PyBytes_CheckExact(content.ptr())) content = tpy::builtin("bytes")(content);
            p.bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(content.ptr()));
            p.size = static_cast<std::size_t>(PyBytes_GET_SIZE(content.ptr()));
            held.push_back(content);
        }
        if (p.size % 2)
            tpy::raise(PyExc_ValueError, "segment " + tpy::str(seg.attr("name")) +
                                             " content is not whole 16-bit samples");
        p.padded = tarn::sram::padded_size(p.size, wpa);
        total += p.padded;
        parts.push_back(p);
    }
    std::size_t fill = 0;
    const auto upkt = static_cast<std::size_t>(pkt);
    if (total % upkt) {
        fill = upkt - total % upkt;
        tpy::log(self.attr("logger"), "warning",
                 "Sram文件大小不是" + std::to_string(pkt) + "的倍数, 填充" + std::to_string(fill) +
                     "个字节的'\\x00'");
    }
    pb::object table = self.attr("_marker_settings");
    const bool marked = tpy::truthy(table);
    std::vector<tarn::sram::Mark> marks;
    if (marked) marks = marks_of(self, table);

    const std::size_t size = total + fill;
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) tpy::raise(PyExc_MemoryError, "image too large");
    pb::object out = tpy::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    auto* buf = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr()));
    std::size_t bad;
    {
        tarn::py::gil_released nogil;  // everything it reads is kept alive above
        bad = tarn::sram::assemble(parts, buf, size);
        if (bad == tarn::sram::npos && marked) tarn::sram::apply_marks(buf, size, marks);
    }
    if (bad != tarn::sram::npos) pyw::raise_nan();
    return out;
}

// One period of a waveform as the blank step reads it: its length, its last
// value in the unit range of a blank's samples, and the flag for the blank.
// An array waveform gives its unit samples `wave` and its `rfsoc_flag`. Every
// other kind (file, function, text file: the Waver contract has no `wave`)
// gives its 16-bit codes through getArray(1); the last code c becomes the unit
// value c / 32767, which a blank at the default amplitude turns back into c
// exactly (for every int16 code), and the blank is not shifted again, as the
// codes are already the board's.
struct Period {
    std::size_t n = 0;
    pb::object last;  // None when the period is empty
    pb::object rfsoc_flag;
};

Period period_of(pb::handle waver) {
    Period p;
    if (pb::hasattr(waver, "wave")) {
        pb::object wave = waver.attr("wave");
        p.n = pb::len(wave);
        p.last = p.n ? pb::object(wave[pb::int_(-1)]) : pb::object(pb::none());
        p.rfsoc_flag = waver.attr("rfsoc_flag");
        return p;
    }
    pb::object codes = pyw::numpy().attr("asarray")(waver.attr("getArray")(1));
    p.n = pb::len(codes);
    p.last = pb::none();
    if (p.n) {
        const double c = pb::float_(codes[pb::int_(-1)]).cast<double>();
        p.last = pb::float_(c / 32767.0);
    }
    p.rfsoc_flag = pb::int_(0);
    return p;
}

void append_blank(pb::object self, pb::object waver, pb::object blank_length, pb::object value) {
    if (!is_int_not_bool(blank_length)) wrong_type("blank_length", blank_length);
    Period period = period_of(waver);
    const std::size_t n = period.n;
    if (value.is_none()) value = period.last.is_none() ? pb::object(pb::int_(0)) : period.last;
    pb::object count = tpy::sub(tpy::mul(pb::int_(kBitwidth), blank_length), static_cast<long long>(n % kBitwidth));
    long long c = pyw::i64_or_overflow(count, "blank length");
    pb::object np = pyw::numpy();
    pb::object arr = np.attr("full")(c > 0 ? c : 0, value, "dtype"_a = np.attr("float64"));
    pb::object name = pb::str("blank_") + pb::str(waver.attr("name"));
    pb::object blank = g->samplecurve(arr, name, "rfsoc_flag"_a = period.rfsoc_flag);
    pb::object seg = g->clipsegment(self.attr("currentAddress"), blank, 1, self.attr("samplerate"),
                                    self.attr("clock"));
    self.attr("wavelist").attr("append")(seg);
    self.attr("currentAddress") = tpy::add(seg.attr("addressEnd"), 1);
}

pb::list get_table(pb::object self) {
    static const char* kFunction[] = {"freq", "samplerate", "amplitude", "phase", "bias"};
    pb::list rows;
    long long pos = 0;
    for (pb::handle seg : pb::list(self.attr("wavelist"))) {
        ++pos;
        pb::object cls = seg.attr("cls");
        pb::dict rec = pb::dict(seg.attr("getInfo")());
        pb::list row;
        row.append(pb::int_(pos));
        row.append(seg.attr("name"));
        row.append(rec["addressStart"]);
        row.append(rec["addressEnd"]);
        row.append(rec["cycle"]);
        row.append(cls);
        if (tpy::eq(cls, pb::str("NumpyTxtWaver"))) {
            row.append(rec["datafile"]);
        } else if (tpy::eq(cls, pb::str("Samplecurve"))) {
            row.append(rec["data"]);
        } else {
            bool all = true;
            for (const char* k : kFunction) all = all && rec.contains(k);
            if (all) {
                for (const char* k : kFunction) row.append(rec[k]);
            } else {
                // a kind without the function entries (a plain FileWaver, a
                // subclass of Samplecurve): its own entries after the common five
                pb::list items(rec.attr("items")());
                for (std::size_t i = 5; i < items.size(); ++i) row.append(pb::tuple(items[i])[1]);
            }
        }
        rows.append(row);
    }
    return rows;
}

void write_sram(pb::object self, pb::object filename) {
    pb::object op = ospath();
    pb::object path = pb::module_::import("os").attr("fsdecode")(filename);
    pb::object folder = op.attr("dirname")(path);
    pb::object stem = op.attr("splitext")(op.attr("basename")(path))[pb::int_(0)];
    pb::object dataname = stem + pb::str(".sram");
    pb::object datapath = op.attr("join")(folder, dataname);
    auto same = [&](pb::object a, pb::object b) {
        return tpy::eq(op.attr("normcase")(op.attr("abspath")(a)), op.attr("normcase")(op.attr("abspath")(b)));
    };
    if (same(datapath, path))
        tpy::raise(PyExc_ValueError, "sram配置文件名" + tpy::str(path) +
                                         "与sram数据文件名相同，配置文件请使用.json扩展名");

    pb::object content = self.attr("getSramContent")();
    tpy::write_file(datapath, content);
    pb::list records;
    for (pb::handle seg : pb::list(self.attr("wavelist"))) records.append(seg.attr("getInfo")());
    pb::object md5 = g->digestcheck(datapath);
    pb::dict cfg;
    cfg["datafile"] = dataname;
    cfg["md5"] = md5;
    cfg["waves"] = records;
    pb::object text = pb::module_::import("json").attr("dumps")(cfg, "indent"_a = 4);
    tpy::write_file(path, text, "w", "ascii");
}

pb::object parse_sram(pb::object self, pb::object filename) {
    self.attr("reset")();
    pb::object op = ospath();
    pb::object path = pb::module_::import("os").attr("fsdecode")(filename);
    pb::object ext = op.attr("splitext")(path)[pb::int_(1)];
    if (!tpy::eq(ext, pb::str(".json")))
        tpy::raise(PyExc_ValueError, "sram配置文件" + tpy::str(filename) + "不是json格式文件");
    const tarn::sram::pyx::Config cfg = tarn::sram::pyx::read_config(path);
    pb::object datapath = cfg.datapath;
    pb::object waves = tarn::sram::pyx::member(cfg.members, tarn::sram::config::kWaves);

    pb::object np = pyw::numpy();
    pb::object wavelist = self.attr("wavelist");
    for (pb::handle rec : waves) {
        pb::object start = rec["addressStart"];
        pb::object cycle = rec["cycle"];
        pb::object name = rec["name"];
        pb::object clsname = rec["class"];
        pb::object k = g->waver.attr("getWaverClassbyName")(clsname);
        if (k.is_none()) {
            tpy::log(self.attr("logger"), "warning",
                     "Could not find the waver class for " + tpy::str(name) + " pass this fragment");
            continue;
        }
        pb::object w;
        if (tpy::is_subclass(k, g->file_waver)) {
            w = k(name, rec["datafile"]);
        } else if (tpy::is_subclass(k, g->function_waver)) {
            w = k(name, rec["freq"], rec["samplerate"], rec["amplitude"], rec["phase"], rec["bias"]);
        } else if (tpy::is_subclass(k, g->samplecurve)) {
            pb::object data = rec["data"];
            pb::object arr = np.attr("array")(data);
            std::string kind = tpy::str(arr.attr("dtype").attr("kind"));
            if (pb::cast<int>(arr.attr("ndim")) != 1 || kind.size() != 1 ||
                std::string("biuf").find(kind) == std::string::npos)
                tarn::sram::pyx::damaged(pb::handle(PyExc_ValueError)("\"data\" of " + tpy::str(name) +
                                                                      " is not a list of numbers"));
            w = k(arr, name, rec["amplitude"], rec["offset"], rec["phase"]);
        } else {
            tpy::raise(PyExc_NotImplementedError, "无法解析的实例类型, " + tpy::str(clsname));
        }
        wavelist.attr("append")(
            g->clipsegment(start, w, cycle, self.attr("samplerate"), self.attr("clock")));
    }
    // new waveforms go after the rebuilt ones
    pb::list segs(wavelist);
    for (pb::handle seg : segs) {
        pb::object next = tpy::add(seg.attr("addressEnd"), 1);
        if (tpy::compare(next, self.attr("currentAddress"), Py_GT)) self.attr("currentAddress") = next;
    }
    tpy::log(self.attr("logger"), "info",
             "Parse wavers complited, total " + std::to_string(segs.size()) + " wavers parsed");
    return datapath;
}

}  // namespace

PYBIND11_MODULE(sram, m) {
    m.doc() = "Sram, the SRAM image of one AWG channel, with its .sram/JSON files";

    g = new Kinds();
    g->waver = pb::module_::import("src.wave.waver").attr("Waver");
    pb::module_ sc = pb::module_::import("src.wave.samplecurve");
    g->samplecurve = sc.attr("Samplecurve");
    g->clipsegment = pb::module_::import("src.wave.clipsegment").attr("ClipSegment");
    g->file_waver = pb::module_::import("src.wave.filewaver").attr("FileWaver");
    pb::module_::import("src.wave.numpytxtwaver");
    g->function_waver = pb::module_::import("src.wave.functionwaver").attr("FunctionWaver");
    g->digestcheck = pb::module_::import("src.sram.digestcheck").attr("digestcheck");
    g->logger = pb::module_::import("src.infrastructure.KestLogHandlers").attr("LOGGER");

    m.attr("BITWIDTH") = kBitwidth;
    m.attr("Waver") = g->waver;
    m.attr("Samplecurve") = g->samplecurve;
    m.attr("SamplecurveFormular") = sc.attr("SamplecurveFormular");
    m.attr("ClipSegment") = g->clipsegment;
    m.attr("FileWaver") = g->file_waver;
    m.attr("FunctionWaver") = g->function_waver;
    m.attr("digestcheck") = g->digestcheck;
    m.attr("LOGGER") = g->logger;

    pb::class_<SramObj> cls(m, "Sram", pb::dynamic_attr(),
                            "SRAM image of one AWG channel under construction.");
    cls.attr("BaseAddress") = 64;

    cls.def(
        "__init__",
        [](pb::detail::value_and_holder& v_h, pb::object samplerate, pb::object clock, pb::kwargs kwargs) {
            pb::handle self = pyw::self_of(v_h);
            pb::object product = tpy::mul(samplerate, clock);
            pb::object base = tpy::builtin("round")(tpy::true_div(pb::int_(512), product));
            v_h.value_ptr() = new SramObj();
            self.attr("samplerate") = samplerate;
            self.attr("clock") = clock;
            self.attr("BaseAddress") = base;
            self.attr("currentAddress") = base;
            self.attr("wavelist") = pb::list();
            pb::object logger = kwargs.contains("logger") ? pb::object(kwargs["logger"]) : pb::object(pb::none());
            self.attr("logger") = logger.is_none() ? g->logger : logger;
            self.attr("_marker_settings") = pb::dict();
        },
        pb::detail::is_new_style_constructor(), pb::arg("samplerate") = 2e9, pb::arg("clock") = 4e-9);

    cls.def("reset", [](pb::object self) {
        self.attr("currentAddress") = self.attr("BaseAddress");
        self.attr("wavelist") = pb::list();
    }, "Empty the image (the marker table stays).");
    cls.def(
        "addWave",
        [](pb::object self, pb::object waver, pb::object cycle, pb::object appendBlank, pb::kwargs kwargs) {
            // a negative count would list the segment's end before its start
            // and the next segment over it
            if (tpy::compare(cycle, 0, Py_LT)) tpy::raise(PyExc_ValueError, "cycle must not be negative, got " + tpy::str(cycle));
            pb::object seg = g->clipsegment(self.attr("currentAddress"), waver, cycle, self.attr("samplerate"),
                                            self.attr("clock"));
            self.attr("wavelist").attr("append")(seg);
            self.attr("currentAddress") = tpy::add(seg.attr("addressEnd"), 1);
            if (tpy::truthy(appendBlank)) self.attr("appendBlank")(waver, **kwargs);
        },
        pb::arg("waver"), pb::arg("cycle"), pb::arg("appendBlank") = true,
        "Place `waver` (`cycle` repetitions) at the next free address, then its blank segment.");
    cls.def("appendBlank", &append_blank, pb::arg("waver"), pb::arg("blank_length") = 2,
            pb::arg("value") = pb::none(),
            "Place a blank segment repeating `value` (default: the waveform's last sample, as a unit value).");
    cls.def(
        "set_marker_setttings",
        [](pb::object self, pb::object table) { self.attr("_marker_settings") = table; },
        pb::arg("marker_settings"), "Use this marker table (kept, not copied).");
    cls.def("getSramContent", &get_content, pb::arg("pkt_size") = 1024,
            "Image bytes, zero-filled to whole packets, marker bits applied.");
    cls.def("writeSram", &write_sram, pb::arg("filename"),
            "Write the .sram data file and the JSON configuration `filename`.");
    cls.def("parseSram", &parse_sram, pb::arg("filename"),
            "Rebuild the placed waveforms from a JSON configuration; returns the data file's path.");
    cls.def("getSramTable", &get_table, "Table rows of the placed segments.");
    cls.def(
        "getSramAddressList",
        [](pb::object self) {
            pb::dict d;
            for (pb::handle seg : pb::list(self.attr("wavelist"))) {
                pb::list span;
                span.append(seg.attr("addressStart"));
                span.append(seg.attr("addressEnd"));
                d[seg.attr("name")] = span;
            }
            return d;
        },
        "Mapping segment name -> [first address, last address] (both inclusive).");
    cls.def_property_readonly(
        "sramAddressList", [](pb::object self) { return self.attr("getSramAddressList")(); },
        "The SRAM address list (a new mapping, as getSramAddressList() gives it).");
    cls.def(
        "printSramTable",
        [](pb::object self, pb::object f) {
            if (f.is_none()) f = pb::module_::import("sys").attr("stdout");
            pb::object table = pb::module_::import("prettytable").attr("PrettyTable")();
            pb::list headers;
            for (const char* h : {"序号", "波形名称", "sram表中起始地址", "sram表中结束地址", "周期数目", "波形类型"})
                headers.append(pb::str(h));
            table.attr("field_names") = headers;
            for (pb::handle row : pb::list(self.attr("getSramTable")())) {
                pb::object r = pb::reinterpret_borrow<pb::object>(row);
                table.attr("add_row")(pb::list(r[pb::slice(0, 6, 1)]));
            }
            tpy::builtin("print")(table, "file"_a = f);
        },
        pb::arg("f") = pb::none(), "Print the six-column table to `f` (standard output by default).");
    cls.def("_sram_content_combine_with_marker", &combine_with_marker, pb::arg("content"),
            "The marker overlay of the image's marker table on `content`.");
}
