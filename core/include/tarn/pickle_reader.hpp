// A reader of the pickle subset that a board service sends back (protocols
// 2-5), in plain C++: it turns the bytes into a small tree of plain values and
// never runs anything the bytes name.
//
// What it reads: None, booleans, integers (any width), floats, complex
// numbers, text, bytes, bytearrays, tuples, lists, dicts, sets, frozensets,
// NumPy arrays of booleans and numbers and NumPy scalars and dtypes of those,
// in every form Python's pickler and NumPy write them at protocols 2-5
// (`numpy.core.multiarray._reconstruct` / `numpy._core...` with BUILD,
// `_frombuffer` of an in-band buffer, C, F or an axis order, `scalar`,
// `numpy.dtype`, `set(list)`, `_codecs.encode(text, "latin1")`, ...).
//
// How it reads (the guarantees):
// - every opcode is read once, in order; inside a FRAME an opcode and its
//   whole argument lie inside the frame (an argument that runs past the
//   frame's end is damage, as in Python's reference unpickler);
// - globals come from a fixed list (the builders above); a global may only be
//   called, never be a value of the result; no extension codes (EXT1/2/4), no
//   persistent ids, no out-of-band buffers, no protocol 0/1 text opcodes;
// - limits are fixed before the first byte: nesting depth, memo indices,
//   the memory of everything built (each value at what it costs once it is
//   a Python object, plus the reader's own node of it; copies made by the
//   builders included) and the work (hashing and comparing dict keys and set
//   items, as CPython will do it while the result is built). A value reached
//   again through the memo is shared, never copied. Array shapes are checked
//   with overflow-safe arithmetic against the data the reply holds before
//   anything is sized from them;
// - the result holds no cycles, and its depth is within the limit.
//
// Errors: PickleRefused for what the subset does not allow (a global outside
// the list, an opcode outside the subset, a dtype other than a plain numeric
// one, a limit); PickleDamaged for bytes that are no well-formed pickle
// (truncated, unknown opcode, stack or mark underflow, a memo entry never set,
// an opcode on a value of the wrong kind, an unhashable key). Both carry the
// offset of the opcode at fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {

struct PickleLimits {
    std::size_t max_depth = 1000;  // containers inside containers (a value that is no container: 0); at most 65535
    std::size_t max_memo = 0;      // memo indices must be below this
    std::size_t max_output = 0;    // bytes of everything built (see PickleTree::output_bytes)
    std::size_t max_work = 0;      // units of key work (see PickleTree::work)

    // The limits for a reply of `size` bytes: depth 1000, memo indices below
    // the reply's length (Python's pickler numbers its memo entries from 0,
    // one entry per at least one byte) and at least 256, output and work each
    // up to 64 times the reply's length plus 1 MiB.
    static PickleLimits for_input(std::size_t size);
};

class PickleError : public std::runtime_error {
public:
    PickleError(const std::string& what, std::size_t offset) : std::runtime_error(what), offset_(offset) {}
    std::size_t offset() const noexcept { return offset_; }

private:
    std::size_t offset_;
};

// Outside the allowed subset or over a limit (Python side: ValueError).
class PickleRefused : public PickleError {
    using PickleError::PickleError;
};

// Not a well-formed pickle (Python side: pickle.UnpicklingError).
class PickleDamaged : public PickleError {
    using PickleError::PickleError;
};

enum class PickleKind : std::uint8_t {
    None,
    Bool,       // i: 0 or 1
    Int,        // i
    BigInt,     // bytes: two's complement, little-endian, wider than 8 bytes
    Float,      // f[0]
    Complex,    // f[0] real, f[1] imaginary
    Str,        // bytes: UTF-8 (lone surrogates allowed, as Python writes them)
    Bytes,      // bytes
    ByteArray,  // bytes
    Tuple,      // items
    List,       // items
    Dict,       // items: key, value, key, value, ... in insertion order (repeats kept)
    Set,        // items
    FrozenSet,  // items
    Array,      // PickleTree::arrays[ref]
    Scalar,     // dtype PickleTree::dtypes[ref], bytes: exactly one item
    Dtype,      // PickleTree::dtypes[ref]
    Global,     // a builder from the fixed list; never part of a result
};

// A plain numeric NumPy dtype: kind 'b' (bool), 'i', 'u', 'f' or 'c', the
// item size in bytes and the byte order: '<' or '>' (items wider than a
// byte), '|' (one-byte items).
struct PickleDtype {
    char kind = 'i';
    std::uint8_t itemsize = 1;
    char order = '|';
    std::string str() const;  // NumPy's dtype.str: "<f8", "|b1", ">c16"
};

struct PickleArray {
    PickleDtype dtype;
    std::vector<std::uint64_t> shape;  // of the data as laid out (before `axes`)
    bool fortran = false;    // the data is in Fortran (column-major) order
    bool writeable = true;   // false for an array built over a read-only buffer
    bool swap = false;       // the data holds items of the other byte order: swap while copying
    // Not empty: the array is the C-ordered data of `shape` with its axes put
    // in this order (numpy.transpose), a view that is neither C nor F
    // contiguous. A permutation of 0 .. ndim-1.
    std::vector<std::uint8_t> axes;
    const std::uint8_t* data = nullptr;  // nbytes of them
    std::size_t nbytes = 0;
};

struct PickleValue {
    PickleKind kind = PickleKind::None;
    bool hashable : 1 = true;
    // The reply may hold it in more than one place (through the memo, DUP,
    // a builder's copy): build it once and share it. A value that is not
    // shared is held in one place only.
    bool shared : 1 = false;
    std::uint16_t depth = 0;  // while reading: a lower bound; after it: exact
    std::uint32_t ref = 0;    // items (0: no items yet), arrays or dtypes index, or the global's number
    union {
        std::int64_t i;
        double f[2];
        struct {
            const std::uint8_t* p;
            std::size_t n;
        } bytes;
        struct {
            std::uint64_t hash, eq;
        } key;  // a hashable tuple's or frozenset's key costs (see PickleKeyCost)
    };
    PickleValue() : i(0) {}
};

// What it costs to hash a value (CPython does not keep the hash of an int or
// a tuple: every insert hashes them again) and to compare it with another
// value of the same hash, in units of about a nanosecond. A tuple or
// frozenset keeps its own (PickleValue::key); other kinds cost by their kind
// and size.
struct PickleKeyCost {
    std::uint64_t hash = 0;
    std::uint64_t eq = 0;
};

// The values a pickle holds. Text, byte strings and array data point into
// the input (or into `owned`, for bytes a builder made): the input must live
// as long as the tree.
struct PickleTree {
    std::vector<PickleValue> values;
    std::vector<std::vector<std::uint32_t>> items;  // items[0]: empty, shared by every empty container
    std::vector<PickleArray> arrays;
    std::vector<PickleDtype> dtypes;
    std::deque<std::string> owned;
    // The order to build the result in: the root (last), every container it
    // holds and every shared value it holds, each after all the values it
    // holds. A value that holds none and is not shared is left out: it is
    // built where it is held.
    std::vector<std::uint32_t> order;
    std::uint32_t root = 0;
    // What the output count reached: the bytes the result's Python objects
    // take (CPython 3.11-3.13 and NumPy on a 64-bit machine, allocator
    // rounding and container tables grown one insert at a time included) and
    // the reader's own nodes.
    std::size_t output_bytes = 0;
    // What the work count reached: hashing every dict key and set item
    // (twice: the builder hashes it before inserting it); the comparisons of
    // keys of equal hash are added while the result is built
    // (`charge_key_work`).
    std::size_t work = 0;
    std::size_t max_work = 0;    // the limit it was read with
    std::size_t input_size = 0;  // the reply's length, for messages

    const PickleValue& at(std::uint32_t id) const { return values[id]; }
    std::span<const std::uint32_t> items_of(std::uint32_t id) const { return items[values[id].ref]; }
    PickleKeyCost key_cost(std::uint32_t id) const;
};

// Reads one pickle, up to its STOP (bytes after it are ignored, as the
// unpicklers do). Throws PickleRefused or PickleDamaged; never reads outside
// `data`. This is the whole decoder: a fuzz target calls it as it is.
PickleTree read_pickle(std::span<const std::uint8_t> data, const PickleLimits& limits);

// Copies an array's data into `dst` (nbytes of room, laid out in the array's
// order), swapping each item's bytes (each half's, for complex items) when
// `swap` is set. Large arrays are copied by a few threads side by side.
void copy_array_data(const PickleArray& a, std::uint8_t* dst) noexcept;

// The comparisons CPython makes putting `keys` (values of `tree`, in this
// order) into one new dict or set, given each key's Python hash: a key is
// compared with every earlier entry of the same hash unless it is that very
// object (a key equal to an earlier one ends the search there, so counting
// every earlier one is an upper bound), each comparison at the cost of both
// sides. Charged to `tree.work`; throws PickleRefused once it passes
// `tree.max_work` (the offset: the reply's length), before a key is inserted.
void charge_key_work(PickleTree& tree, std::span<const std::uint32_t> keys, std::span<const std::int64_t> hashes);

}  // namespace tarn
