// The pickle subset reader: see tarn/pickle_reader.hpp.
//
// One pass over the opcodes, the way Python's reference unpickler runs them
// (a stack, marks fencing it, a memo), with values as nodes of a tree instead
// of objects: nothing is called, a global is only a tag naming one of the
// builders below. A pass over what the result holds (from the root) then
// checks for cycles, measures the depth exactly and lists the values in the
// order they are to be built.
//
// The two counts that bound a reply's cost are kept here too: the memory of
// what is built (`cost::` below, what CPython and NumPy take for each object
// once it is built) and the work of hashing and comparing keys, which CPython
// does again for every insert of an int or tuple key (`key_cost`), and which
// grows with the square of the keys when many share one hash
// (`charge_key_work`).
#include "tarn/pickle_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

namespace tarn {
namespace {

constexpr std::uint32_t kNoEntry = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxDims = 64;  // NumPy's own limit
constexpr std::uint64_t kMaxArrayBytes = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
constexpr char kNative = std::endian::native == std::endian::little ? '<' : '>';
static_assert(sizeof(PickleValue) <= 24, "one value in 24 bytes: the tree of a large reply is mostly values");

enum class Builder : std::uint8_t {
    Complex,
    Set,
    FrozenSet,
    ByteArray,
    Bytes,
    Encode,
    NdArray,
    DtypeOf,
    Reconstruct,
    Scalar,
    FromBuffer
};

struct GlobalEntry {
    std::string_view module;
    std::string_view name;
    Builder builder;
};

// The only globals a reply may name. NumPy 2 keeps its functions in
// numpy._core, NumPy 1 in numpy.core; protocol 2 writes Python 2's module
// name for the built-ins.
constexpr GlobalEntry kGlobals[] = {
    {"builtins", "complex", Builder::Complex},
    {"__builtin__", "complex", Builder::Complex},
    {"builtins", "set", Builder::Set},
    {"__builtin__", "set", Builder::Set},
    {"builtins", "frozenset", Builder::FrozenSet},
    {"__builtin__", "frozenset", Builder::FrozenSet},
    {"builtins", "bytearray", Builder::ByteArray},
    {"__builtin__", "bytearray", Builder::ByteArray},
    {"builtins", "bytes", Builder::Bytes},
    {"__builtin__", "bytes", Builder::Bytes},
    {"_codecs", "encode", Builder::Encode},
    {"numpy", "ndarray", Builder::NdArray},
    {"numpy.core.multiarray", "ndarray", Builder::NdArray},
    {"numpy._core.multiarray", "ndarray", Builder::NdArray},
    {"numpy", "dtype", Builder::DtypeOf},
    {"numpy.core.multiarray", "dtype", Builder::DtypeOf},
    {"numpy._core.multiarray", "dtype", Builder::DtypeOf},
    {"numpy.core.multiarray", "_reconstruct", Builder::Reconstruct},
    {"numpy._core.multiarray", "_reconstruct", Builder::Reconstruct},
    {"numpy.core.multiarray", "scalar", Builder::Scalar},
    {"numpy._core.multiarray", "scalar", Builder::Scalar},
    {"numpy.core.numeric", "_frombuffer", Builder::FromBuffer},
    {"numpy._core.numeric", "_frombuffer", Builder::FromBuffer},
};

bool is_container(PickleKind k) {
    return k == PickleKind::Tuple || k == PickleKind::List || k == PickleKind::Dict || k == PickleKind::Set ||
           k == PickleKind::FrozenSet;
}

const char* kind_name(PickleKind k) {
    switch (k) {
        case PickleKind::None: return "None";
        case PickleKind::Bool: return "bool";
        case PickleKind::Int:
        case PickleKind::BigInt: return "int";
        case PickleKind::Float: return "float";
        case PickleKind::Complex: return "complex";
        case PickleKind::Str: return "str";
        case PickleKind::Bytes: return "bytes";
        case PickleKind::ByteArray: return "bytearray";
        case PickleKind::Tuple: return "tuple";
        case PickleKind::List: return "list";
        case PickleKind::Dict: return "dict";
        case PickleKind::Set: return "set";
        case PickleKind::FrozenSet: return "frozenset";
        case PickleKind::Array: return "numpy.ndarray";
        case PickleKind::Scalar: return "numpy scalar";
        case PickleKind::Dtype: return "numpy.dtype";
        case PickleKind::Global: return "global";
    }
    return "value";
}

std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// UTF-8 as Python's unpickler decodes it ("surrogatepass": the 3-byte forms
// of lone surrogates are text too). Overlong forms and stray bytes are not.
// Also says what the text takes as a Python str: its characters and the
// widest one's width (1: Latin-1, 2: the BMP, 4: beyond).
struct TextShape {
    bool ok = true;
    std::size_t chars = 0;
    unsigned width = 1;
    bool ascii = true;
};

TextShape text_shape(const std::uint8_t* p, std::size_t n) {
    TextShape t;
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (!(w & 0x8080808080808080ULL)) {
                i += 8;
                t.chars += 8;
                continue;
            }
        }
        const std::uint8_t c = p[i];
        auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
        ++t.chars;
        if (c < 0x80) {
            i += 1;
            continue;
        }
        t.ascii = false;
        if (c < 0xC2) {
            t.ok = false;
            return t;
        } else if (c < 0xE0) {
            if (!cont(1)) t.ok = false;
            if (c > 0xC3) t.width = std::max(t.width, 2u);  // past U+00FF
            i += 2;
        } else if (c < 0xF0) {
            if (!cont(1) || !cont(2) || (c == 0xE0 && p[i + 1] < 0xA0)) t.ok = false;
            t.width = std::max(t.width, 2u);
            i += 3;
        } else if (c < 0xF5) {
            if (!cont(1) || !cont(2) || !cont(3) || (c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F))
                t.ok = false;
            t.width = 4;
            i += 4;
        } else {
            t.ok = false;
        }
        if (!t.ok) return t;
    }
    return t;
}

bool valid_text(const std::uint8_t* p, std::size_t n) { return text_shape(p, n).ok; }

// Text (valid UTF-8) for a message: at most 80 characters, longer ones cut
// to 77 and "...".
std::string clip(std::string_view s) {
    std::size_t chars = 0, cut = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) continue;
        if (chars == 77) cut = i;
        ++chars;
    }
    if (chars <= 80) return std::string(s);
    return std::string(s.substr(0, cut)) + "...";
}

char normal_order(char order, std::size_t itemsize) {
    if (itemsize == 1) return '|';
    return (order == '<' || order == '>') ? order : kNative;
}

// The dtype texts NumPy writes for booleans, integers, floats and complex
// numbers, with an optional byte order in front ("<f8", "|b1", "?").
bool parse_dtype(std::string_view s, PickleDtype& d) {
    char order = '=';
    if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '=' || s[0] == '|')) {
        order = s[0];
        s.remove_prefix(1);
    }
    constexpr std::size_t ld = sizeof(long double);
    struct Known {
        std::string_view text;
        char kind;
        std::size_t size;
    };
    const Known known[] = {
        {"?", 'b', 1},   {"b1", 'b', 1},  {"i1", 'i', 1},  {"i2", 'i', 2},  {"i4", 'i', 4},  {"i8", 'i', 8},
        {"u1", 'u', 1},  {"u2", 'u', 2},  {"u4", 'u', 4},  {"u8", 'u', 8},  {"f2", 'f', 2},  {"f4", 'f', 4},
        {"f8", 'f', 8},  {"c8", 'c', 8},  {"c16", 'c', 16}, {"f12", 'f', 12}, {"f16", 'f', 16}, {"c24", 'c', 24},
        {"c32", 'c', 32},
    };
    for (const Known& k : known) {
        if (s != k.text) continue;
        // long double: only the width this machine's NumPy has
        if ((k.kind == 'f' && k.size > 8 && k.size != ld) || (k.kind == 'c' && k.size > 16 && k.size != 2 * ld))
            return false;
        d.kind = k.kind;
        d.itemsize = static_cast<std::uint8_t>(k.size);
        d.order = normal_order(order, k.size);
        return true;
    }
    return false;
}

// ------------------------------------------------------------------ costs
// What a value costs in memory once it is built: the sizes CPython 3.11-3.13
// gives its objects on a 64-bit machine (sys.getsizeof, the largest of the
// three), rounded up to its allocator's 16-byte size classes (blocks over
// 512 bytes come from malloc, 16 bytes more), plus the reader's own node.
// Each is at least what the object takes; tests/test_reply_decoder.py checks
// the sum against tracemalloc's count of a read at the limit.
namespace cost {

constexpr std::size_t kCap = std::size_t(1) << 62;  // sums saturate here, far above any limit

constexpr std::size_t sat_add(std::size_t a, std::size_t b) { return a >= kCap - std::min(b, kCap) ? kCap : a + b; }
constexpr std::size_t sat_mul(std::size_t a, std::size_t b) { return a && b > kCap / a ? kCap : a * b; }

constexpr std::size_t alloc(std::size_t n) {
    if (n >= kCap) return kCap;
    if (n > 512) n += 16;
    return (n + 15) & ~std::size_t(15);
}

// The reader's own: a node (24 bytes, in a vector that grows by half again
// or more), an item id in a container (4 bytes, likewise), and a container's
// item vector and an array's record once they exist.
constexpr std::size_t kNode = 32;
constexpr std::size_t kItem = 8;
constexpr std::size_t kContainer = 48;
constexpr std::size_t kArray = 128;

// An int of up to 64 bits: -5 .. 256 are CPython's shared small ints; others
// are 24 bytes and a 30-bit digit per 30 bits.
inline std::size_t small_int(std::int64_t i) {
    if (i >= -5 && i <= 256) return 0;
    const std::uint64_t m = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    const std::size_t digits = (static_cast<std::size_t>(std::bit_width(m)) + 29) / 30;
    return alloc(24 + 4 * digits);
}
// A wider int (n bytes, two's complement): its digits, and the bytes object
// it is made from.
inline std::size_t big_int(std::size_t n) {
    const std::size_t digits = sat_mul(n, 8) / 30 + 1;
    return sat_add(alloc(sat_add(24, sat_mul(4, digits))), alloc(sat_add(33, n)));
}
constexpr std::size_t kFloat = 32;  // float and complex alike
inline std::size_t text(std::size_t n, const TextShape& t) {
    if (t.ascii) return alloc(sat_add(49, n));
    return alloc(sat_add(72, sat_mul(t.chars + 1, t.width)));
}
inline std::size_t bytes(std::size_t n) { return alloc(sat_add(33, n)); }
inline std::size_t bytearray(std::size_t n) { return alloc(56) + (n ? alloc(sat_add(n, 1)) : 0); }

inline std::size_t tuple(std::size_t n) { return n ? alloc(sat_add(40, sat_mul(8, n))) : 0; }
inline std::size_t list(std::size_t n) { return alloc(56) + (n ? alloc(sat_mul(8, n)) : 0); }

// A dict of n entries built one insert at a time: 8 slots at first; when an
// insert finds none usable (two thirds of the slots), the table grows to the
// smallest power of 2 of at least three times the entries. The keys' table
// holds a header, an index per slot (1 to 8 bytes) and an entry of 24 bytes
// per usable slot.
inline std::size_t dict(std::size_t n) {
    if (n == 0) return alloc(64);
    std::size_t size = 8;
    while (n > size * 2 / 3) {
        const std::size_t want = size * 2 / 3 * 3;
        while (size < want) size <<= 1;
    }
    const std::size_t index = size <= 128 ? 1 : size <= 0xFFFF ? 2 : size <= 0xFFFFFFFFu ? 4 : 8;
    return alloc(64) + alloc(sat_add(32 + size * index, sat_mul(24, size * 2 / 3)));
}

// A set of n items built one insert at a time: 8 slots inside the object at
// first; once the slots in use reach three fifths, the table grows to the
// smallest power of 2 above four times the items (twice, past 50,000 items),
// 16 bytes a slot.
inline std::size_t set(std::size_t n) {
    std::size_t size = 8;
    for (;;) {
        const std::size_t full = (3 * (size - 1) + 4) / 5;  // the fill that makes it grow
        if (n < full) break;
        const std::size_t used = full > 50000 ? 2 * full : 4 * full;
        std::size_t grown = 8;
        while (grown <= used) grown <<= 1;
        size = grown;
    }
    return alloc(216) + (size > 8 ? alloc(sat_mul(16, size)) : 0);
}

// A NumPy array: the object and its dimensions and strides, twice (the
// builder may make a view of the array it fills), and the data.
inline std::size_t array(std::size_t ndim, std::size_t nbytes) {
    return 2 * (alloc(112) + alloc(16 * ndim + 16)) + alloc(std::max<std::size_t>(nbytes, 1));
}
// A NumPy scalar and the bytes object it is made from; a dtype.
inline std::size_t scalar(std::size_t itemsize) { return alloc(32 + itemsize) + bytes(itemsize); }
constexpr std::size_t kDtype = 128;

// Hashing and comparing keys, in units of about a nanosecond: a value of
// fixed size; each byte of an int hashed; an item of a tuple; an entry of
// the same hash compared with.
constexpr std::uint64_t kKeyFixed = 16;
constexpr std::uint64_t kKeyNumpy = 256;  // a NumPy scalar or dtype
constexpr std::uint64_t kKeyItem = 8;
constexpr std::uint64_t kProbe = 32;

}  // namespace cost

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

// Adds to the tree's work count, or refuses the reply once it would pass its
// limit (the offset: where the reader is, or the reply's length while the
// result is built).
void add_work(PickleTree& t, std::size_t units, std::size_t offset) {
    if (units > t.max_work - t.work)
        throw PickleRefused("more than " + std::to_string(t.max_work) +
                                " units of work hashing and comparing keys for a reply of " +
                                std::to_string(t.input_size) + " bytes",
                            offset);
    t.work += units;
}

class Reader {
public:
    Reader(std::span<const std::uint8_t> in, const PickleLimits& limits)
        : in_(in.data()), size_(in.size()), lim_(limits) {
        lim_.max_depth = std::min<std::size_t>(lim_.max_depth, std::numeric_limits<std::uint16_t>::max());
    }

    PickleTree run();

private:
    // ---------------------------------------------------------- errors
    [[noreturn]] void damaged(const std::string& what) const {
        throw PickleDamaged(what + " at offset " + std::to_string(at_), at_);
    }
    [[noreturn]] void refused(const std::string& what) const { throw PickleRefused(what, at_); }

    // ---------------------------------------------------------- input
    std::size_t end() const { return in_frame_ ? frame_end_ : size_; }

    const std::uint8_t* take(std::uint64_t n) {
        if (n > end() - pos_) {
            if (in_frame_ && n <= size_ - pos_) damaged("an opcode argument that runs past the end of its frame");
            damaged("pickle data was truncated");
        }
        const std::uint8_t* p = in_ + pos_;
        pos_ += static_cast<std::size_t>(n);
        return p;
    }

    std::string_view line() {
        const std::size_t stop = end();
        const void* nl = std::memchr(in_ + pos_, '\n', stop - pos_);
        if (!nl) {
            if (in_frame_ && std::memchr(in_ + stop, '\n', size_ - stop))
                damaged("an opcode argument that runs past the end of its frame");
            damaged("pickle data was truncated");
        }
        const std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - (in_ + pos_));
        std::string_view s(reinterpret_cast<const char*>(in_ + pos_), n);
        pos_ += n + 1;
        return s;
    }

    // ---------------------------------------------------------- stack
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    std::uint32_t pop() {
        if (stack_.size() <= fence()) damaged("unpickling stack underflow");
        const std::uint32_t v = stack_.back();
        stack_.pop_back();
        return v;
    }
    std::uint32_t top() const {
        if (stack_.size() <= fence()) damaged("unpickling stack underflow");
        return stack_.back();
    }
    std::size_t pop_mark() {
        if (marks_.empty()) damaged("could not find MARK");
        const std::size_t m = marks_.back();
        marks_.pop_back();
        return m;
    }
    // The object that a mark's items go into: the one just below the mark.
    std::uint32_t below_mark(std::size_t mark) const {
        if (mark <= fence()) damaged("unpickling stack underflow");
        return stack_[mark - 1];
    }

    // ---------------------------------------------------------- values
    PickleValue& val(std::uint32_t id) { return t_.values[id]; }

    void charge(std::size_t n) {
        if (n > lim_.max_output - t_.output_bytes)
            refused("more than " + std::to_string(lim_.max_output) + " bytes of values from a reply of " +
                    std::to_string(size_) + " bytes");
        t_.output_bytes += n;
    }

    // A value and what its Python object costs.
    std::uint32_t add(const PickleValue& v, std::size_t python_cost) {
        charge(cost::sat_add(python_cost, cost::kNode));
        if (t_.values.size() >= kNoEntry) refused("too many values");
        t_.values.push_back(v);
        return static_cast<std::uint32_t>(t_.values.size() - 1);
    }

    std::uint32_t add_int(std::int64_t i) {
        PickleValue v;
        v.kind = PickleKind::Int;
        v.i = i;
        return add(v, cost::small_int(i));
    }

    // Bytes, a bytearray or an int wider than 64 bits; text goes through add_text.
    std::uint32_t add_bytes(PickleKind kind, const std::uint8_t* p, std::size_t n) {
        PickleValue v;
        v.kind = kind;
        v.hashable = kind != PickleKind::ByteArray;
        v.bytes = {p, n};
        return add(v, kind == PickleKind::ByteArray ? cost::bytearray(n)
                      : kind == PickleKind::BigInt  ? cost::big_int(n)
                                                    : cost::bytes(n));
    }

    std::uint32_t add_text(const std::uint8_t* p, std::size_t n, const TextShape& shape) {
        PickleValue v;
        v.kind = PickleKind::Str;
        v.bytes = {p, n};
        return add(v, cost::text(n, shape));
    }

    std::uint32_t add_text(const std::uint8_t* p, std::size_t n) {
        const TextShape shape = text_shape(p, n);
        if (!shape.ok) damaged("text that is not UTF-8");
        return add_text(p, n, shape);
    }

    // Bytes a builder made: kept in the tree as well.
    std::uint32_t add_owned(PickleKind kind, std::string s) {
        charge(cost::alloc(s.size()));
        t_.owned.push_back(std::move(s));
        const std::string& o = t_.owned.back();
        return add_bytes(kind, reinterpret_cast<const std::uint8_t*>(o.data()), o.size());
    }

    void check_depth(std::uint64_t d) const {
        if (d > lim_.max_depth) refused("nesting deeper than " + std::to_string(lim_.max_depth) + " levels");
    }

    // What a container of `n` items (a dict: n keys and values) takes as a
    // Python object.
    static std::size_t container_cost(PickleKind kind, std::size_t n) {
        switch (kind) {
            case PickleKind::Tuple: return cost::tuple(n);
            case PickleKind::List: return cost::list(n);
            case PickleKind::Dict: return cost::dict(n / 2);
            default: return cost::set(n);  // set, frozenset
        }
    }

    std::uint32_t add_container(PickleKind kind, const std::uint32_t* first, std::size_t n) {
        std::uint64_t depth = 0;
        bool hashable = kind == PickleKind::Tuple || kind == PickleKind::FrozenSet;
        PickleKeyCost key{cost::kKeyFixed, cost::kKeyFixed};
        for (std::size_t i = 0; i < n; ++i) {
            depth = std::max<std::uint64_t>(depth, t_.values[first[i]].depth);
            hashable = hashable && t_.values[first[i]].hashable;
            if (!hashable) continue;
            // a tuple hashes and compares its items every time; a frozenset
            // keeps its hash and compares by looking its items up
            const PickleKeyCost item = t_.key_cost(first[i]);
            if (kind == PickleKind::Tuple) key.hash = cost::sat_add(key.hash, cost::sat_add(cost::kKeyItem, item.hash));
            key.eq = cost::sat_add(key.eq, cost::sat_add(kind == PickleKind::Tuple ? cost::kKeyItem : cost::kProbe, item.eq));
        }
        check_depth(depth + 1);
        charge(cost::sat_add(container_cost(kind, n) + (n ? cost::kContainer : 0), cost::sat_mul(n, cost::kItem)));
        PickleValue v;
        v.kind = kind;
        v.hashable = hashable;
        v.depth = static_cast<std::uint16_t>(depth + 1);
        if (hashable) v.key = {key.hash, key.eq};
        const std::uint32_t id = add(v, 0);
        if (n) new_items(id).assign(first, first + n);
        return id;
    }

    // A container's own item vector, made when its first items come.
    std::vector<std::uint32_t>& new_items(std::uint32_t container) {
        if (t_.items.size() >= kNoEntry) refused("too many values");
        val(container).ref = static_cast<std::uint32_t>(t_.items.size());
        return t_.items.emplace_back();
    }

    // Items into a list, dict or set that already exists.
    void extend(std::uint32_t container, const std::uint32_t* first, std::size_t n) {
        const PickleKind kind = val(container).kind;
        const std::size_t had = t_.items[val(container).ref].size();
        charge(cost::sat_add(container_cost(kind, had + n) - container_cost(kind, had) +
                                 (val(container).ref == 0 && n ? cost::kContainer : 0),
                             cost::sat_mul(n, cost::kItem)));
        std::uint64_t depth = val(container).depth;
        for (std::size_t i = 0; i < n; ++i) depth = std::max<std::uint64_t>(depth, t_.values[first[i]].depth + 1ULL);
        check_depth(depth);
        if (n == 0) return;
        val(container).depth = static_cast<std::uint16_t>(depth);
        auto& items = val(container).ref == 0 ? new_items(container) : t_.items[val(container).ref];
        items.insert(items.end(), first, first + n);
    }

    // Keys about to go into a dict or set (every `step`-th of n): each must be
    // hashable, and each is hashed twice, once by the builder to find keys of
    // one hash (charge_key_work) and once by CPython inserting it.
    void check_keys(const std::uint32_t* first, std::size_t n, std::size_t step, const char* what) {
        std::size_t sum = 0;
        for (std::size_t i = 0; i < n; i += step) {
            if (!val(first[i]).hashable)
                damaged(std::string("unhashable ") + what + " (a " + kind_name(val(first[i]).kind) + ")");
            sum = cost::sat_add(sum, t_.key_cost(first[i]).hash);
        }
        add_work(t_, cost::sat_mul(sum, 2), at_);
    }

    void require_kind(std::uint32_t id, PickleKind kind, const char* op) {
        if (val(id).kind != kind)
            damaged(std::string(op) + " on a " + kind_name(val(id).kind) + " (it takes a " + kind_name(kind) + ")");
    }

    std::string_view text_of(std::uint32_t id) {
        const PickleValue& v = val(id);
        return {reinterpret_cast<const char*>(v.bytes.p), v.bytes.n};
    }
    bool is_text(std::uint32_t id, std::string_view s) { return val(id).kind == PickleKind::Str && text_of(id) == s; }
    bool is_int(std::uint32_t id, std::int64_t i) { return val(id).kind == PickleKind::Int && val(id).i == i; }

    std::string global_name(std::uint32_t id) {
        const GlobalEntry& g = kGlobals[val(id).ref];
        return std::string(g.module) + "." + std::string(g.name);
    }

    // ---------------------------------------------------------- opcodes
    void put(std::uint64_t index) {
        const std::uint32_t v = top();
        if (index >= lim_.max_memo)
            refused("a memo index of " + std::to_string(index) + " (the limit is " + std::to_string(lim_.max_memo) + ")");
        if (index >= memo_.size()) memo_.resize(static_cast<std::size_t>(index + 1), kNoEntry);
        if (memo_[index] == kNoEntry) ++memo_len_;
        memo_[index] = v;
        val(v).shared = true;
    }

    void get(std::uint64_t index) {
        if (index >= memo_.size() || memo_[index] == kNoEntry)
            damaged("memo value not found at index " + std::to_string(index));
        stack_.push_back(memo_[index]);
    }

    std::uint32_t long_value(const std::uint8_t* p, std::size_t n) {
        if (n <= 8) {
            std::uint64_t u = n ? le(p, static_cast<int>(n)) : 0;
            if (n && n < 8 && (p[n - 1] & 0x80)) u |= ~0ULL << (8 * n);  // sign
            return add_int(static_cast<std::int64_t>(u));
        }
        return add_bytes(PickleKind::BigInt, p, n);
    }

    void global(std::string_view module, std::string_view name) {
        for (std::size_t i = 0; i < std::size(kGlobals); ++i) {
            if (kGlobals[i].module == module && kGlobals[i].name == name) {
                PickleValue v;
                v.kind = PickleKind::Global;
                v.ref = static_cast<std::uint32_t>(i);
                stack_.push_back(add(v, 0));
                return;
            }
        }
        refused("global " + clip(module) + "." + clip(name));
    }

    std::uint32_t call(std::uint32_t fn, std::uint32_t args, const char* op);
    std::uint32_t make_complex(const std::vector<std::uint32_t>& a);
    std::uint32_t make_set(const std::vector<std::uint32_t>& a, bool frozen);
    std::uint32_t make_dtype(const std::vector<std::uint32_t>& a);
    std::uint32_t make_scalar(const std::vector<std::uint32_t>& a);
    std::uint32_t reconstruct(const std::vector<std::uint32_t>& a);
    std::uint32_t frombuffer(const std::vector<std::uint32_t>& a);
    std::string latin1(std::uint32_t text, const char* what);
    std::vector<std::uint64_t> shape_of(std::uint32_t tuple, const char* what);
    std::size_t array_bytes(const std::vector<std::uint64_t>& shape, std::size_t itemsize);
    void build(std::uint32_t inst, std::uint32_t state);
    void finish(std::uint32_t root);

    const std::uint8_t* in_;
    std::size_t size_;
    PickleLimits lim_;
    PickleTree t_;
    std::size_t pos_ = 0;
    std::size_t at_ = 0;  // the opcode being read
    bool in_frame_ = false;
    std::size_t frame_end_ = 0;
    std::vector<std::uint32_t> stack_;
    std::vector<std::size_t> marks_;
    std::vector<std::uint32_t> memo_;
    std::size_t memo_len_ = 0;
    std::uint32_t none_ = 0, false_ = 0, true_ = 0, empty_tuple_ = 0;
};

std::string Reader::latin1(std::uint32_t text, const char* what) {
    const PickleValue& v = val(text);
    std::string out;
    out.reserve(v.bytes.n);
    for (std::size_t i = 0; i < v.bytes.n; ++i) {
        const std::uint8_t c = v.bytes.p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < v.bytes.n) {
            out.push_back(static_cast<char>(((c & 0x1F) << 6) | (v.bytes.p[++i] & 0x3F)));
        } else {
            refused(std::string(what) + " of text outside latin-1");
        }
    }
    return out;
}

std::uint32_t Reader::make_complex(const std::vector<std::uint32_t>& a) {
    // complex(real=0, imag=absent), as CPython's complex.__new__ combines them
    if (a.size() > 2) refused("complex with " + std::to_string(a.size()) + " arguments");
    double part[2][2] = {{0, 0}, {0, 0}};
    bool is_complex[2] = {false, false};
    for (std::size_t k = 0; k < a.size(); ++k) {
        const PickleValue& v = val(a[k]);
        switch (v.kind) {
            case PickleKind::Bool:
            case PickleKind::Int: part[k][0] = static_cast<double>(v.i); break;
            case PickleKind::Float: part[k][0] = v.f[0]; break;
            case PickleKind::Complex:
                part[k][0] = v.f[0];
                part[k][1] = v.f[1];
                is_complex[k] = true;
                break;
            default: refused(std::string("complex of a ") + kind_name(v.kind) + (v.kind == PickleKind::BigInt ? " wider than 64 bits" : ""));
        }
    }
    double re = part[0][0], im;
    if (a.size() < 2) {
        im = part[0][1];
    } else {
        im = part[1][0];
        if (is_complex[1]) re -= part[1][1];
        if (is_complex[0]) im += part[0][1];
    }
    PickleValue v;
    v.kind = PickleKind::Complex;
    v.f[0] = re;
    v.f[1] = im;
    return add(v, cost::kFloat);
}

std::uint32_t Reader::make_set(const std::vector<std::uint32_t>& a, bool frozen) {
    const PickleKind kind = frozen ? PickleKind::FrozenSet : PickleKind::Set;
    if (a.empty()) return add_container(kind, nullptr, 0);
    if (a.size() != 1 || val(a[0]).kind != PickleKind::List)
        refused(std::string(frozen ? "frozenset" : "set") + " of anything but a list");
    const std::vector<std::uint32_t> items = t_.items[val(a[0]).ref];
    check_keys(items.data(), items.size(), 1, "set item");
    for (std::uint32_t i : items) val(i).shared = true;  // in the list and in the set
    return add_container(kind, items.data(), items.size());
}

std::uint32_t Reader::make_dtype(const std::vector<std::uint32_t>& a) {
    if (a.empty() || a.size() > 3) refused("numpy.dtype with " + std::to_string(a.size()) + " arguments");
    if (val(a[0]).kind != PickleKind::Str) refused(std::string("numpy.dtype of a ") + kind_name(val(a[0]).kind));
    PickleDtype d;
    if (!parse_dtype(text_of(a[0]), d)) refused("dtype '" + clip(text_of(a[0])) + "'");
    // align and copy: False and True; older NumPy wrote the ints 0 and 1
    for (std::size_t i = 1; i < a.size(); ++i)
        if (val(a[i]).kind != PickleKind::Bool && val(a[i]).kind != PickleKind::Int)
            refused(std::string("numpy.dtype flag of a ") + kind_name(val(a[i]).kind));
    PickleValue v;
    v.kind = PickleKind::Dtype;
    v.ref = static_cast<std::uint32_t>(t_.dtypes.size());
    const std::uint32_t id = add(v, cost::kDtype);
    t_.dtypes.push_back(d);
    return id;
}

std::uint32_t Reader::make_scalar(const std::vector<std::uint32_t>& a) {
    if (a.size() != 2) refused("numpy scalar with " + std::to_string(a.size()) + " arguments");
    if (val(a[0]).kind != PickleKind::Dtype) refused(std::string("numpy scalar of a ") + kind_name(val(a[0]).kind));
    if (val(a[1]).kind != PickleKind::Bytes) refused(std::string("numpy scalar data of a ") + kind_name(val(a[1]).kind));
    const PickleDtype d = t_.dtypes[val(a[0]).ref];
    if (val(a[1]).bytes.n != d.itemsize)
        refused("numpy scalar data of " + std::to_string(val(a[1]).bytes.n) + " bytes for dtype " + d.str());
    PickleValue v;
    v.kind = PickleKind::Scalar;
    v.ref = static_cast<std::uint32_t>(t_.dtypes.size());
    v.bytes = val(a[1]).bytes;
    const std::uint32_t id = add(v, cost::scalar(d.itemsize));
    t_.dtypes.push_back(d);
    return id;
}

std::vector<std::uint64_t> Reader::shape_of(std::uint32_t tuple, const char* what) {
    if (val(tuple).kind != PickleKind::Tuple) refused(std::string(what) + " shape of a " + kind_name(val(tuple).kind));
    const auto& items = t_.items[val(tuple).ref];
    if (items.size() > kMaxDims) refused(std::string(what) + " shape of " + std::to_string(items.size()) + " dimensions");
    std::vector<std::uint64_t> shape;
    for (std::uint32_t d : items) {
        const PickleValue& v = val(d);
        if (v.kind != PickleKind::Int || v.i < 0)
            refused(std::string(what) + " shape holding " + (v.kind == PickleKind::Int ? "a negative int" : std::string("a ") + kind_name(v.kind)));
        shape.push_back(static_cast<std::uint64_t>(v.i));
    }
    return shape;
}

// The bytes an array of this shape holds, refused (as NumPy refuses it)
// when the product of its nonzero sides and the item size passes the
// largest array size, whatever a zero side makes of it.
std::size_t Reader::array_bytes(const std::vector<std::uint64_t>& shape, std::size_t itemsize) {
    std::uint64_t total = itemsize;
    bool empty = false;
    for (std::uint64_t d : shape) {
        if (d == 0) {
            empty = true;
            continue;
        }
        if (d > kMaxArrayBytes / total)
            refused("an array of shape " + shape_text(shape) + " and " + std::to_string(itemsize) +
                    "-byte items: too big");
        total *= d;
    }
    return empty ? 0 : static_cast<std::size_t>(total);
}

std::uint32_t Reader::reconstruct(const std::vector<std::uint32_t>& a) {
    if (a.size() != 3 || val(a[0]).kind != PickleKind::Global || kGlobals[val(a[0]).ref].builder != Builder::NdArray)
        refused("_reconstruct of anything but numpy.ndarray");
    // NumPy always writes an empty shell, (0,) of int8; BUILD fills it.
    const PickleValue& shape = val(a[1]);
    if (shape.kind != PickleKind::Tuple || t_.items[shape.ref].size() != 1 || !is_int(t_.items[shape.ref][0], 0))
        refused("_reconstruct shape other than (0,)");
    const PickleValue& code = val(a[2]);
    if (!((code.kind == PickleKind::Bytes || code.kind == PickleKind::Str) && code.bytes.n == 1 && code.bytes.p[0] == 'b'))
        refused("_reconstruct type code other than 'b'");
    PickleArray arr;
    arr.dtype = PickleDtype{'i', 1, '|'};
    arr.shape = {0};
    PickleValue v;
    v.kind = PickleKind::Array;
    v.hashable = false;
    v.ref = static_cast<std::uint32_t>(t_.arrays.size());
    const std::uint32_t id = add(v, cost::array(1, 0) + cost::kArray);
    t_.arrays.push_back(std::move(arr));
    return id;
}

// _frombuffer(buffer, dtype, shape, order[, axis_order]): the buffer's
// items laid out in `shape` in C or Fortran order; with order 'K' and an axis
// order (NumPy 2's form of an array that is neither C nor F contiguous), C
// order and then the axes put in that order.
std::uint32_t Reader::frombuffer(const std::vector<std::uint32_t>& a) {
    if (a.size() != 4 && a.size() != 5) refused("_frombuffer with " + std::to_string(a.size()) + " arguments");
    const PickleValue& buf = val(a[0]);
    if (buf.kind != PickleKind::Bytes && buf.kind != PickleKind::ByteArray)
        refused(std::string("_frombuffer of a ") + kind_name(buf.kind));
    if (val(a[1]).kind != PickleKind::Dtype) refused(std::string("_frombuffer dtype of a ") + kind_name(val(a[1]).kind));
    PickleArray arr;
    arr.dtype = t_.dtypes[val(a[1]).ref];
    arr.shape = shape_of(a[2], "_frombuffer");
    const bool by_axes = a.size() == 5 && val(a[4]).kind != PickleKind::None && is_text(a[3], "K");
    if (!is_text(a[3], "C") && !is_text(a[3], "F") && !by_axes)
        refused(is_text(a[3], "K") ? "_frombuffer order 'K' without an axis order"
                                   : "_frombuffer order other than 'C', 'F' or 'K'");
    arr.fortran = is_text(a[3], "F");
    if (by_axes) {
        // a permutation of the axes (anything else is numpy.transpose's error)
        const std::uint32_t order = a[4];
        if (val(order).kind != PickleKind::Tuple)
            refused(std::string("_frombuffer axis order of a ") + kind_name(val(order).kind));
        const auto& axes = t_.items[val(order).ref];
        const std::size_t ndim = arr.shape.size();
        auto no_order = [&] {
            refused("_frombuffer axis order that is no order of the " + std::to_string(ndim) + " axes of shape " +
                    shape_text(arr.shape));
        };
        if (axes.size() != ndim) no_order();
        std::vector<bool> seen(ndim, false);
        for (std::uint32_t ax : axes) {
            const PickleValue& x = val(ax);
            if (x.kind != PickleKind::Int || x.i < 0 || static_cast<std::uint64_t>(x.i) >= ndim ||
                seen[static_cast<std::size_t>(x.i)])
                no_order();
            seen[static_cast<std::size_t>(x.i)] = true;
            arr.axes.push_back(static_cast<std::uint8_t>(x.i));
        }
    }
    arr.writeable = buf.kind == PickleKind::ByteArray;  // bytes: a read-only buffer
    arr.nbytes = array_bytes(arr.shape, arr.dtype.itemsize);
    if (arr.nbytes != buf.bytes.n)
        refused("_frombuffer of " + std::to_string(buf.bytes.n) + " bytes for shape " + shape_text(arr.shape) +
                " of dtype " + arr.dtype.str());
    arr.data = buf.bytes.p;
    PickleValue v;
    v.kind = PickleKind::Array;
    v.hashable = false;
    v.ref = static_cast<std::uint32_t>(t_.arrays.size());
    const std::uint32_t id = add(v, cost::sat_add(cost::array(arr.shape.size(), arr.nbytes), cost::kArray));
    t_.arrays.push_back(std::move(arr));
    return id;
}

std::uint32_t Reader::call(std::uint32_t fn, std::uint32_t args, const char* op) {
    if (val(fn).kind != PickleKind::Global) damaged(std::string(op) + " of a " + kind_name(val(fn).kind) + ", which is no callable");
    if (val(args).kind != PickleKind::Tuple) damaged(std::string(op) + " arguments that are no tuple");
    const std::vector<std::uint32_t> a = t_.items[val(args).ref];
    switch (kGlobals[val(fn).ref].builder) {
        case Builder::Complex: return make_complex(a);
        case Builder::Set: return make_set(a, false);
        case Builder::FrozenSet: return make_set(a, true);
        case Builder::ByteArray:
            // bytearray(), bytearray(bytes), bytearray(text, "latin-1"): never a size
            if (a.empty()) return add_bytes(PickleKind::ByteArray, nullptr, 0);
            if (a.size() == 1 && val(a[0]).kind == PickleKind::Bytes)
                return add_bytes(PickleKind::ByteArray, val(a[0]).bytes.p, val(a[0]).bytes.n);
            if (a.size() == 2 && val(a[0]).kind == PickleKind::Str && is_text(a[1], "latin-1"))
                return add_owned(PickleKind::ByteArray, latin1(a[0], "bytearray"));
            refused("bytearray of anything but bytes or latin-1 text");
        case Builder::Bytes:
            if (!a.empty()) refused("bytes with arguments");
            return add_bytes(PickleKind::Bytes, nullptr, 0);
        case Builder::Encode:
            // _codecs.encode(text, "latin1"): how protocol 2 writes bytes
            if (a.size() != 2 || val(a[0]).kind != PickleKind::Str || !is_text(a[1], "latin1"))
                refused("_codecs.encode other than of text to latin1");
            return add_owned(PickleKind::Bytes, latin1(a[0], "_codecs.encode"));
        case Builder::NdArray: refused("a call of numpy.ndarray");
        case Builder::DtypeOf: return make_dtype(a);
        case Builder::Reconstruct: return reconstruct(a);
        case Builder::Scalar: return make_scalar(a);
        case Builder::FromBuffer: return frombuffer(a);
    }
    refused("a call of " + global_name(fn));
}

void Reader::build(std::uint32_t inst, std::uint32_t state) {
    const PickleValue& st = val(state);
    const std::vector<std::uint32_t>* s = st.kind == PickleKind::Tuple ? &t_.items[st.ref] : nullptr;
    if (val(inst).kind == PickleKind::Dtype) {
        // (3, byte order, None, None, None, -1, -1, 0): a plain numeric dtype
        const bool ok = s && s->size() == 8 && is_int((*s)[0], 3) &&
                        (is_text((*s)[1], "<") || is_text((*s)[1], ">") || is_text((*s)[1], "|") ||
                         is_text((*s)[1], "=")) &&
                        (*s)[2] == none_ && (*s)[3] == none_ && (*s)[4] == none_ && is_int((*s)[5], -1) &&
                        is_int((*s)[6], -1) && is_int((*s)[7], 0);
        if (!ok) refused("dtype state other than a byte order");
        PickleDtype& d = t_.dtypes[val(inst).ref];
        d.order = normal_order(text_of((*s)[1])[0], d.itemsize);
        return;
    }
    if (val(inst).kind == PickleKind::Array) {
        // (1, shape, dtype, Fortran order, data bytes)
        // (NumPy reads the Fortran flag as an int: older versions wrote 0 or 1)
        const bool ok = s && s->size() == 5 && is_int((*s)[0], 1) && val((*s)[1]).kind == PickleKind::Tuple &&
                        val((*s)[2]).kind == PickleKind::Dtype &&
                        (val((*s)[3]).kind == PickleKind::Bool || val((*s)[3]).kind == PickleKind::Int) &&
                        val((*s)[4]).kind == PickleKind::Bytes;
        if (!ok) refused("array state of another form");
        PickleArray arr;
        arr.shape = shape_of((*s)[1], "array");
        arr.dtype = t_.dtypes[val((*s)[2]).ref];
        arr.fortran = val((*s)[3]).i != 0;
        arr.nbytes = array_bytes(arr.shape, arr.dtype.itemsize);
        const PickleValue& data = val((*s)[4]);
        if (arr.nbytes != data.bytes.n)
            refused("array data of " + std::to_string(data.bytes.n) + " bytes for shape " + shape_text(arr.shape) +
                    " of dtype " + arr.dtype.str());
        arr.data = data.bytes.p;
        // NumPy turns an array of the other byte order into native order
        if (arr.dtype.itemsize > 1 && arr.dtype.order != kNative) {
            arr.swap = true;
            arr.dtype.order = kNative;
        }
        charge(cost::array(arr.shape.size(), arr.nbytes));
        t_.arrays[val(inst).ref] = std::move(arr);
        return;
    }
    refused(std::string("state for an object of type ") + kind_name(val(inst).kind));
}

void Reader::finish(std::uint32_t root) {
    t_.root = root;
    std::vector<std::uint8_t> seen(t_.values.size(), 0);  // 1: on the path, 2: done
    struct Step {
        std::uint32_t id;
        std::size_t next;
    };
    std::vector<Step> path;
    auto enter = [&](std::uint32_t id) {
        if (val(id).kind == PickleKind::Global)
            refused("the global " + global_name(id) + " itself (a type or function), not a value it builds");
        check_depth(path.size());  // its containers on the path: a bound from below
        seen[id] = 1;
        path.push_back({id, 0});
    };
    enter(root);
    while (!path.empty()) {
        const std::uint32_t id = path.back().id;
        const PickleValue& v = val(id);
        if (is_container(v.kind)) {
            const auto& items = t_.items[v.ref];
            while (path.back().next < items.size()) {
                const std::uint32_t c = items[path.back().next++];
                if (seen[c] == 1) refused("a container that holds itself");
                if (seen[c] == 2) continue;
                if (is_container(val(c).kind) || val(c).kind == PickleKind::Global) {
                    enter(c);
                    break;
                }
                seen[c] = 2;  // a value that holds none (depth 0): done at once
                if (val(c).shared) t_.order.push_back(c);
            }
            if (path.back().id != id) continue;  // went down into a container
            std::uint64_t depth = 0;
            for (std::uint32_t c : items) depth = std::max<std::uint64_t>(depth, val(c).depth);
            check_depth(depth + 1);
            val(id).depth = static_cast<std::uint16_t>(depth + 1);
        }
        seen[id] = 2;
        t_.order.push_back(id);
        path.pop_back();
    }
}

PickleTree Reader::run() {
    auto singleton = [&](PickleKind kind, std::int64_t i) {
        PickleValue v;
        v.kind = kind;
        v.shared = true;
        v.i = i;
        return add(v, 0);
    };
    t_.max_work = lim_.max_work;
    t_.input_size = size_;
    t_.items.emplace_back();  // the empty containers' items
    // room for the values of a reply made of small ones, never much more
    t_.values.reserve(std::min<std::size_t>(size_ / 8, std::size_t(1) << 20) + 8);
    none_ = singleton(PickleKind::None, 0);
    false_ = singleton(PickleKind::Bool, 0);
    true_ = singleton(PickleKind::Bool, 1);
    empty_tuple_ = add_container(PickleKind::Tuple, nullptr, 0);
    val(empty_tuple_).shared = true;

    for (;;) {
        if (in_frame_ && pos_ == frame_end_) in_frame_ = false;
        at_ = pos_;
        if (pos_ >= size_) damaged("pickle data was truncated");
        const std::uint8_t op = in_[pos_++];
        switch (op) {
            case 0x80: {  // PROTO
                const unsigned v = *take(1);
                if (v > 5) refused("pickle protocol " + std::to_string(v));
                break;
            }
            case 0x95: {  // FRAME
                const std::uint64_t n = le(take(8), 8);
                if (in_frame_ && pos_ < frame_end_) damaged("a new frame before the end of the current one");
                if (n > size_ - pos_) damaged("pickle data was truncated");
                in_frame_ = true;
                frame_end_ = pos_ + static_cast<std::size_t>(n);
                break;
            }
            case '.': {  // STOP
                finish(pop());
                return std::move(t_);
            }
            case 'N': stack_.push_back(none_); break;
            case 0x88: stack_.push_back(true_); break;
            case 0x89: stack_.push_back(false_); break;
            case 'J': stack_.push_back(add_int(static_cast<std::int32_t>(le(take(4), 4)))); break;
            case 'K': stack_.push_back(add_int(*take(1))); break;
            case 'M': stack_.push_back(add_int(static_cast<std::int64_t>(le(take(2), 2)))); break;
            case 0x8a: {  // LONG1
                const std::size_t n = *take(1);
                stack_.push_back(long_value(take(n), n));
                break;
            }
            case 0x8b: {  // LONG4
                const std::int32_t n = static_cast<std::int32_t>(le(take(4), 4));
                if (n < 0) damaged("LONG pickle has negative byte count");
                stack_.push_back(long_value(take(static_cast<std::uint64_t>(n)), static_cast<std::size_t>(n)));
                break;
            }
            case 'G': {  // BINFLOAT, big-endian
                const std::uint64_t bits = be(take(8), 8);
                PickleValue v;
                v.kind = PickleKind::Float;
                v.f[0] = std::bit_cast<double>(bits);
                stack_.push_back(add(v, cost::kFloat));
                break;
            }
            case 0x8c: {  // SHORT_BINUNICODE
                const std::size_t n = *take(1);
                stack_.push_back(add_text(take(n), n));
                break;
            }
            case 'X':
            case 0x8d: {  // BINUNICODE, BINUNICODE8
                const std::uint64_t n = op == 'X' ? le(take(4), 4) : le(take(8), 8);
                stack_.push_back(add_text(take(n), static_cast<std::size_t>(n)));
                break;
            }
            case 'C': {  // SHORT_BINBYTES
                const std::size_t n = *take(1);
                stack_.push_back(add_bytes(PickleKind::Bytes, take(n), n));
                break;
            }
            case 'B':
            case 0x8e:
            case 0x96: {  // BINBYTES, BINBYTES8, BYTEARRAY8
                const std::uint64_t n = op == 'B' ? le(take(4), 4) : le(take(8), 8);
                const std::uint8_t* p = take(n);
                stack_.push_back(add_bytes(op == 0x96 ? PickleKind::ByteArray : PickleKind::Bytes, p,
                                           static_cast<std::size_t>(n)));
                break;
            }
            case 'U':
            case 'T': {  // SHORT_BINSTRING, BINSTRING: Python 2 text, read as ASCII
                std::uint64_t n;
                if (op == 'T') {
                    const std::int32_t s = static_cast<std::int32_t>(le(take(4), 4));
                    if (s < 0) damaged("BINSTRING pickle has negative byte count");
                    n = static_cast<std::uint64_t>(s);
                } else {
                    n = *take(1);
                }
                const std::uint8_t* p = take(n);
                for (std::uint64_t i = 0; i < n; ++i)
                    if (p[i] & 0x80) damaged("a protocol 2 byte string that is not ASCII");
                TextShape ascii;
                ascii.chars = static_cast<std::size_t>(n);
                stack_.push_back(add_text(p, static_cast<std::size_t>(n), ascii));
                break;
            }
            case ')': stack_.push_back(empty_tuple_); break;
            case 0x85:
            case 0x86:
            case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
                const std::size_t n = op - 0x84u;
                std::uint32_t items[3];
                for (std::size_t i = n; i-- > 0;) items[i] = pop();
                stack_.push_back(add_container(PickleKind::Tuple, items, n));
                break;
            }
            case 't': {  // TUPLE
                const std::size_t m = pop_mark();
                const std::size_t n = stack_.size() - m;
                const std::uint32_t id = n ? add_container(PickleKind::Tuple, stack_.data() + m, n) : empty_tuple_;
                stack_.resize(m);
                stack_.push_back(id);
                break;
            }
            case ']': stack_.push_back(add_container(PickleKind::List, nullptr, 0)); break;
            case '}': stack_.push_back(add_container(PickleKind::Dict, nullptr, 0)); break;
            case 0x8f: stack_.push_back(add_container(PickleKind::Set, nullptr, 0)); break;
            case 'a': {  // APPEND
                const std::uint32_t v = pop();
                const std::uint32_t list = top();
                require_kind(list, PickleKind::List, "APPEND");
                extend(list, &v, 1);
                break;
            }
            case 's': {  // SETITEM
                std::uint32_t kv[2];
                kv[1] = pop();
                kv[0] = pop();
                const std::uint32_t dict = top();
                require_kind(dict, PickleKind::Dict, "SETITEM");
                check_keys(kv, 1, 1, "dict key");
                extend(dict, kv, 2);
                break;
            }
            case 'e':
            case 'u':
            case 0x90: {  // APPENDS, SETITEMS, ADDITEMS
                const std::size_t m = pop_mark();
                const std::uint32_t target = below_mark(m);
                const std::size_t n = stack_.size() - m;
                const std::uint32_t* first = stack_.data() + m;
                if (op == 'e') {
                    require_kind(target, PickleKind::List, "APPENDS");
                } else if (op == 'u') {
                    require_kind(target, PickleKind::Dict, "SETITEMS");
                    if (n % 2) damaged("odd number of items for SETITEMS");
                    check_keys(first, n, 2, "dict key");
                } else {
                    require_kind(target, PickleKind::Set, "ADDITEMS");
                    check_keys(first, n, 1, "set item");
                }
                extend(target, first, n);
                stack_.resize(m);
                break;
            }
            case 0x91: {  // FROZENSET
                const std::size_t m = pop_mark();
                const std::size_t n = stack_.size() - m;
                check_keys(stack_.data() + m, n, 1, "set item");
                const std::uint32_t id = add_container(PickleKind::FrozenSet, stack_.data() + m, n);
                stack_.resize(m);
                stack_.push_back(id);
                break;
            }
            case '(': marks_.push_back(stack_.size()); break;
            case '0':  // POP: the top item, or the mark that is on top
                if (stack_.size() > fence())
                    stack_.pop_back();
                else if (!marks_.empty())
                    marks_.pop_back();
                else
                    damaged("unpickling stack underflow");
                break;
            case '1': stack_.resize(pop_mark()); break;  // POP_MARK
            case '2':  // DUP
                stack_.push_back(top());
                val(stack_.back()).shared = true;
                break;
            case 'q': put(*take(1)); break;
            case 'r': put(le(take(4), 4)); break;
            case 0x94: put(memo_len_); break;
            case 'h': get(*take(1)); break;
            case 'j': get(le(take(4), 4)); break;
            case 'c': {  // GLOBAL
                const std::string_view module = line();
                const std::string_view name = line();
                if (!valid_text(reinterpret_cast<const std::uint8_t*>(module.data()), module.size()) ||
                    !valid_text(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))
                    damaged("a global name that is not UTF-8");
                global(module, name);
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                const std::uint32_t name = pop();
                const std::uint32_t module = pop();
                if (val(name).kind != PickleKind::Str || val(module).kind != PickleKind::Str)
                    damaged("STACK_GLOBAL requires str");
                global(text_of(module), text_of(name));
                break;
            }
            case 'R': {  // REDUCE
                const std::uint32_t args = pop();
                const std::uint32_t fn = pop();
                stack_.push_back(call(fn, args, "REDUCE"));
                break;
            }
            case 0x81:
            case 0x92: {  // NEWOBJ, NEWOBJ_EX: cls.__new__(cls, *args): complex only
                if (op == 0x92) {
                    const std::uint32_t kw = pop();
                    if (val(kw).kind != PickleKind::Dict || !t_.items[val(kw).ref].empty())
                        refused("NEWOBJ_EX with named arguments");
                }
                const std::uint32_t args = pop();
                const std::uint32_t cls = pop();
                if (val(cls).kind == PickleKind::Global && kGlobals[val(cls).ref].builder != Builder::Complex)
                    refused("NEWOBJ of " + global_name(cls));
                stack_.push_back(call(cls, args, "NEWOBJ"));
                break;
            }
            case 'b': {  // BUILD
                const std::uint32_t state = pop();
                build(top(), state);
                break;
            }
            case 'P':
            case 'Q': refused("a persistent id");
            case 0x82: refused("an extension code (EXT1)");
            case 0x83: refused("an extension code (EXT2)");
            case 0x84: refused("an extension code (EXT4)");
            case 0x97:
            case 0x98: refused("an out-of-band buffer");
            case 'I': refused("opcode INT (protocol 0)");
            case 'L': refused("opcode LONG (protocol 0)");
            case 'F': refused("opcode FLOAT (protocol 0)");
            case 'S': refused("opcode STRING (protocol 0)");
            case 'V': refused("opcode UNICODE (protocol 0)");
            case 'g': refused("opcode GET (protocol 0)");
            case 'p': refused("opcode PUT (protocol 0)");
            case 'd': refused("opcode DICT (protocol 0)");
            case 'l': refused("opcode LIST (protocol 0)");
            case 'i': refused("opcode INST (protocol 0)");
            case 'o': refused("opcode OBJ (protocol 1)");
            default: {
                static const char hex[] = "0123456789abcdef";
                damaged(std::string("invalid load key 0x") + hex[op >> 4] + hex[op & 15]);
            }
        }
    }
}

void copy_range(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t unit, bool swap) {
    if (!swap || unit == 1) {
        std::memcpy(dst, src, n);
        return;
    }
    auto swap_as = [&](auto word) {
        using W = decltype(word);
        for (std::size_t i = 0; i + sizeof(W) <= n; i += sizeof(W)) {
            W w;
            std::memcpy(&w, src + i, sizeof(W));
            if constexpr (sizeof(W) == 2) w = static_cast<W>(__builtin_bswap16(w));
            if constexpr (sizeof(W) == 4) w = __builtin_bswap32(w);
            if constexpr (sizeof(W) == 8) w = __builtin_bswap64(w);
            std::memcpy(dst + i, &w, sizeof(W));
        }
    };
    switch (unit) {
        case 2: swap_as(std::uint16_t{}); return;
        case 4: swap_as(std::uint32_t{}); return;
        case 8: swap_as(std::uint64_t{}); return;
        default:
            for (std::size_t i = 0; i + unit <= n; i += unit)
                for (std::size_t b = 0; b < unit; ++b) dst[i + b] = src[i + unit - 1 - b];
    }
}

}  // namespace

std::string PickleDtype::str() const { return std::string(1, order) + kind + std::to_string(itemsize); }

PickleLimits PickleLimits::for_input(std::size_t size) {
    PickleLimits l;
    l.max_depth = 1000;
    l.max_memo = std::max<std::size_t>(size, 256);
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    l.max_output = size > (big - (std::size_t(1) << 20)) / 64 ? big : size * 64 + (std::size_t(1) << 20);
    l.max_work = l.max_output;
    return l;
}

PickleKeyCost PickleTree::key_cost(std::uint32_t id) const {
    const PickleValue& v = values[id];
    switch (v.kind) {
        case PickleKind::Tuple:
        case PickleKind::FrozenSet: return {v.key.hash, v.key.eq};
        // an int hashes every 30-bit digit; comparing walks them too
        case PickleKind::BigInt: return {cost::sat_add(cost::kKeyFixed, v.bytes.n), cost::kKeyFixed + v.bytes.n / 4};
        // text and bytes keep their hash; comparing two of one hash is a memcmp
        case PickleKind::Str:
        case PickleKind::Bytes: return {cost::kKeyFixed, cost::kKeyFixed + v.bytes.n / 16};
        case PickleKind::Scalar:
        case PickleKind::Dtype: return {cost::kKeyNumpy, cost::kKeyNumpy};
        default: return {cost::kKeyFixed, cost::kKeyFixed};  // None, bool, int, float, complex
    }
}

void charge_key_work(PickleTree& tree, std::span<const std::uint32_t> keys, std::span<const std::int64_t> hashes) {
    const std::size_t n = std::min(keys.size(), hashes.size());
    if (n < 2) return;
    auto charge = [&](std::size_t units) { add_work(tree, units, tree.input_size); };
    // the keys in groups of one hash, each group in insertion order
    std::vector<std::uint32_t> at(n);
    for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<std::uint32_t>(i);
    std::sort(at.begin(), at.end(), [&](std::uint32_t x, std::uint32_t y) {
        return hashes[x] != hashes[y] ? hashes[x] < hashes[y] : x < y;
    });
    // A comparison costs what either side costs: a NumPy scalar compared with
    // a tuple first makes an array of the tuple.
    std::vector<std::uint32_t> entries;  // the group's distinct values so far
    for (std::size_t g = 0; g < n;) {
        std::size_t e = g + 1;
        while (e < n && hashes[at[e]] == hashes[at[g]]) ++e;
        if (e - g > 1) {
            entries.clear();
            std::size_t entries_eq = 0;  // their comparison costs, summed
            for (std::size_t k = g; k < e; ++k) {
                const std::uint32_t id = keys[at[k]];
                const std::size_t eq = tree.key_cost(id).eq;
                const bool again = std::find(entries.begin(), entries.end(), id) != entries.end();
                const std::size_t others = entries.size() - (again ? 1 : 0);
                charge(cost::sat_add(cost::sat_mul(others, cost::sat_add(cost::kProbe, eq)),
                                     entries_eq - (again ? eq : 0)));
                if (!again) {
                    entries.push_back(id);
                    entries_eq = cost::sat_add(entries_eq, eq);
                }
            }
        }
        g = e;
    }
}

PickleTree read_pickle(std::span<const std::uint8_t> data, const PickleLimits& limits) {
    return Reader(data, limits).run();
}

void copy_array_data(const PickleArray& a, std::uint8_t* dst) noexcept {
    if (a.nbytes == 0) return;
    // complex items swap each half on its own, as NumPy does
    const std::size_t unit = a.dtype.kind == 'c' ? a.dtype.itemsize / 2u : a.dtype.itemsize;
    // A large array is fresh memory: the first touch of each page costs more
    // than the copy. A few threads take a share each, so those faults run
    // side by side.
    constexpr std::size_t kPerThread = std::size_t(4) << 20;
    constexpr std::size_t kMaxThreads = 4;
    std::size_t parts = std::min(kMaxThreads, a.nbytes / kPerThread);
    if (parts > 1) {
        const unsigned hw = std::thread::hardware_concurrency();
        if (hw) parts = std::min<std::size_t>(parts, hw);
    }
    if (parts <= 1) {
        copy_range(a.data, dst, a.nbytes, unit, a.swap);
        return;
    }
    const std::size_t item = a.dtype.itemsize;
    const std::size_t step = (a.nbytes / item + parts - 1) / parts * item;
    std::vector<std::thread> helpers;
    std::size_t taken_to = std::min(step, a.nbytes);  // the first share is this thread's
    try {
        helpers.reserve(parts - 1);
        for (std::size_t first = step; first < a.nbytes; first += step) {
            const std::size_t n = std::min(step, a.nbytes - first);
            helpers.emplace_back(copy_range, a.data + first, dst + first, n, unit, a.swap);
            taken_to = first + n;
        }
    } catch (...) {
        // no thread to be had: this thread copies what no helper took
    }
    copy_range(a.data, dst, std::min(step, a.nbytes), unit, a.swap);
    if (taken_to < a.nbytes) copy_range(a.data + taken_to, dst + taken_to, a.nbytes - taken_to, unit, a.swap);
    for (auto& t : helpers) t.join();
}

}  // namespace tarn
