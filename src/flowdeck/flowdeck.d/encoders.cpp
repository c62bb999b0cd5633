// Flowdeck's instruction encoders (entries with their optional addresses,
// the check and nop entries as bytearrays the compiler patches in place) and
// the address writers; the words and entries are the core's (tarn/flowdeck.hpp).
#include "flowdeck.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace tarn::flowdeck_py {

namespace {

// Binds the own arguments of a wrapped encoder the way a Python call
// func(self, *args[:k], **kwargs) would.
std::vector<pb::object> own_args(const char* func, std::initializer_list<const char*> names,
                                 const pb::args& args, const pb::kwargs& kw) {
    // The first k positional arguments fill the names in order. Any further positional arguments
    // are left for `wrapped` to read as addresses. For example, idle(5, 0x10) gives n=5, and 0x10
    // becomes the from-address.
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
                // A default-constructed object is null, so any value already bound here, None
                // included, counts as given; for example, idle(5, n=3) raises TypeError.
                if (out[j]) tpy::raise(PyExc_TypeError, std::string(func) + "() got multiple values for argument '" + key + "'");
                out[j] = pb::reinterpret_borrow<pb::object>(item.second);
                found = true;
                break;
            }
            ++j;
        }
        // Keywords are matched only against the encoder's own names, so an address can never be
        // passed by keyword.
        if (!found) tpy::raise(PyExc_TypeError, std::string(func) + "() got an unexpected keyword argument '" + key + "'");
    }
    // After both passes, every name must be bound; otherwise TypeError names the first missing
    // one.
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
    // Arguments k and k+1 are the from-address and the to-address, and any further arguments are
    // not read. A null pointer tells make_entry_opt that the address was not given. For example,
    // jump(7, 0x100) with k=1 gives from=0x100 and no to-address.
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
    // Only an exact int passes here; any other type raises TypeError naming that type.
    if (!tpy::is_exact_int(n))
        tpy::raise(PyExc_TypeError, "请使用int类型表示idle的delay数目，当前类型为" + tpy::type_str(n));
    return fl::idle_word(saturated(n));
}

fl::Word jump_word(const Flowdeck& f, pb::handle target) {
    if (!tpy::is_exact_int(target))
        tpy::raise(PyExc_TypeError, "请使用int类型表示jumpAddress，当前类型为" + tpy::type_str(target));
    // The target is checked against the largest index from the configuration (255 or 2047).
    return fl::jump_word(saturated(target), max_index(f));
}

fl::Word loop_word(const Flowdeck& f, bool real, pb::handle target, pb::handle counter, const char* func) {
    // Both arguments are type-checked through need_int. `real` chooses between the wave-loop word
    // and the stretch-loop word.
    long long t = need_int(target, func, "jumpAddress");
    long long c = need_int(counter, func, "counterIndex");
    return fl::loop_word(real, t, c, max_index(f));
}

fl::Word fiber_word(pb::handle channel, pb::handle data) {
    long long c = need_int(channel, "fiber", "channel");
    long long d = need_int(data, "fiber", "data");
    return fl::fiber_word(c, d);
}

// setFromAddress / setToAddress: a new entry with one address written by
// `set`; None unless `opt` is 9 bytes long.
pb::object with_address(pb::handle opt, pb::handle address, void (*set)(fl::Entry&, std::uint32_t)) {
    // The length is checked again after the bytes are extracted, because a value's len need not
    // equal the number of bytes it yields. The address is written into a fresh 9-byte copy, so
    // `opt` itself is never changed.
    if (pb::len(opt) != fl::kEntrySize) return pb::none();
    tarn::Bytes bytes = bytes_of(opt);
    if (bytes.size() != fl::kEntrySize) return pb::none();
    fl::Entry e;
    std::copy(bytes.begin(), bytes.end(), e.begin());
    set(e, u32(address));
    return to_bytes(e);
}

}  // namespace

void bind_encoders(Class& cls) {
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
                 // need_int checks the type first, and address3 then encodes the value; the result
                 // is mutable.
                 auto a = fl::address3(need_int(address, "_address", "address"));
                 return to_bytearray(a.data(), a.size());
             },
             pb::arg("address"), "3-byte little-endian address (0..2^24-1) as a bytearray.");

    // ---- encoders
    cls.def("nop",
            [](Flowdeck&, pb::object toAddress) {
                // The entry is a bytearray rather than bytes, so the stored entry can be patched
                // in place after it is appended.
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
    // the loop instructions: a wave's own loop and a loop over a stretch
    struct Loop {
        const char* name;
        bool real;
        const char* doc;
    };
    // The lambda copies name and real by value, because `l` refers to an element of a temporary
    // list that ends with this loop.
    for (const Loop& l : {Loop{"cycle", false, "Wave loop entry."}, Loop{"realcycle", true, "Loop over a stretch."}})
        tpy::def_named(cls, l.name,
                       [name = l.name, real = l.real](Flowdeck& f, pb::args args, pb::kwargs kw) {
                           auto a = own_args(name, {"jumpAddress", "counterIndex"}, args, kw);
                           return wrapped(loop_word(f, real, a[0], a[1], name), args, 2);
                       },
                       "self, jumpAddress, counterIndex, *addresses",
                       std::string(l.doc) + " The addresses, fromAddress then toAddress, by position only.");
    cls.def("check",
            [](Flowdeck& f, pb::object fromAddress, pb::object toAddress, pb::object jumpAddress,
               pb::object daisyChain, pb::object n, pb::object feedback_id) {
                // All six arguments are type-checked first, then check_ranges checks the ranges,
                // and only then are the addresses converted by u32 and the entry built. A bad
                // argument therefore raises before any conversion.
                need_int(fromAddress, "check", "fromAddress");
                need_int(toAddress, "check", "toAddress");
                long long t = need_int(jumpAddress, "check", "jumpAddress");
                long long d = need_int(daisyChain, "check", "daisyChain");
                long long nn = need_int(n, "check", "n");
                long long fb = need_int(feedback_id, "check", "feedback_id");
                // The largest index is read once and shared by the range check and the encoder.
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
    // the instructions of one fixed word
    struct Fixed {
        const char* name;
        fl::Word word;
        const char* doc;
    };
    for (const Fixed& f : {Fixed{"end", fl::kEndWord, "End of the program."},
                           Fixed{"trig", fl::kTrigWord, "Wait for the trigger."}})
        tpy::def_named(cls, f.name,
                       [name = f.name, word = f.word](Flowdeck&, pb::args args, pb::kwargs kw) {
                           // The empty name list makes any keyword an error; the result is
                           // discarded because this call only validates. With k=0, every
                           // positional argument is an address.
                           own_args(name, {}, args, kw);
                           return wrapped(word, args, 0);
                       },
                       "self, *addresses",
                       std::string(f.doc) + " The addresses, fromAddress then toAddress, by position only.");
    tpy::def_named(cls, "fiber",
                   [](Flowdeck&, pb::args args, pb::kwargs kw) {
                       auto a = own_args("fiber", {"channel", "data"}, args, kw);
                       // channel and data take the first two positions, and the addresses follow
                       // them.
                       return wrapped(fiber_word(a[0], a[1]), args, 2);
                   },
                   "self, channel, data, *addresses",
                   "Send 20-bit data on fibre channel 0 or 1. The addresses, fromAddress then toAddress, "
                   "by position only.");

    cls.def_static(
        "decode",
        [](pb::object ins) {
            // bytes_of accepts bytes-like values and anything bytes() accepts; the length is
            // passed to the decoder unchanged.
            tarn::Bytes w = bytes_of(ins);
            return fl::decode(w.data(), w.size());
        },
        pb::arg("ins"), "Mnemonic text of a 3-byte instruction word.");
}

}  // namespace tarn::flowdeck_py
