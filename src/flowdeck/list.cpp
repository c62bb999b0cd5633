// SingleLinkList: the ordered entry store of a Flowdeck.
//
// Positions count from 0; negative positions count from the end as in a Python
// list. A position outside the list raises IndexError.
#include <tarn/py/entrylist.hpp>
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;
using tarn::EntryList;

namespace {

// Position from a Python index; `extra` allows one past the end (insert).
std::size_t position(const EntryList& l, pb::handle index, bool extra = false) {
    // A value that cannot act as an index raises TypeError naming its type.
    auto idx = tpy::as_index(index);
    if (!idx) tpy::raise(PyExc_TypeError, "list indices must be integers, not " +
                                              tpy::type_name(index));
    const long long n = static_cast<long long>(l.items.size());
    // A value too large for 64 bits fails the conversion and falls through to IndexError.
    auto v = tpy::to_i64(*idx);
    if (v) {
        long long i = *v;
        // With 4 entries, -1 gives position 3, and -5 stays negative and raises. With `extra` set,
        // position 4 is also allowed, so insert can add at the end.
        if (i < 0) i += n;
        if (i >= 0 && (i < n || (extra && i == n))) return static_cast<std::size_t>(i);
    }
    // tpy::raise does not return, so control never reaches the end of the function without a
    // value.
    tpy::raise(PyExc_IndexError, "SingleLinkList index out of range");
}

}  // namespace

PYBIND11_MODULE(list, m) {
    m.doc() = "Ordered store of jump table entries";

    pb::class_<EntryList>(m, "SingleLinkList", "Ordered store of jump table entries (kept as given).")
        .def(pb::init<>())
        .def("append",
             [](EntryList& l, pb::object item) {
                 l.items.push_back(std::move(item));
                 // The new item sits at size-1; for example, the first append returns 0.
                 return l.items.size() - 1;
             },
             pb::arg("item"), "Add an entry at the end; returns its position.")
        .def("add",
             [](EntryList& l, pb::object item) { l.items.insert(l.items.begin(), std::move(item)); },
             pb::arg("item"), "Put an entry at the head.")
        .def("insert",
             [](EntryList& l, pb::handle index, pb::object item) {
                 // The position is resolved against the current size, one past the end included.
                 auto i = position(l, index, true);
                 l.items.insert(l.items.begin() + static_cast<std::ptrdiff_t>(i), std::move(item));
             },
             pb::arg("index"), pb::arg("item"), "Place an entry at a position.")
        .def("remove",
             [](EntryList& l, pb::handle index) {
                 auto i = position(l, index);
                 // The object is moved out before erase, so the returned object still holds its
                 // reference.
                 pb::object out = std::move(l.items[i]);
                 l.items.erase(l.items.begin() + static_cast<std::ptrdiff_t>(i));
                 return out;
             },
             pb::arg("index"), "Remove the entry at a position and return it.")
        .def("view", [](const EntryList& l, pb::handle index) { return l.items[position(l, index)]; },
             pb::arg("index"), "The entry at a position.")
        .def("length", [](const EntryList& l) { return l.items.size(); }, "Number of entries.")
        .def("items",
             [](const EntryList& l) {
                 // PyList_SET_ITEM steals a reference, hence the inc_ref for each stored object.
                 // The returned list shares the stored objects, so patching a bytearray through it
                 // reaches the store, but reordering the list does not.
                 pb::list out(l.items.size());
                 for (std::size_t i = 0; i < l.items.size(); ++i)
                     PyList_SET_ITEM(out.ptr(), i, l.items[i].inc_ref().ptr());
                 return out;
             },
             "Every entry, from position 0 on (a new list of the stored objects).")
        .def("__getitem__", [](const EntryList& l, pb::handle index) { return l.items[position(l, index)]; })
        .def("__setitem__",
             [](EntryList& l, pb::handle index, pb::object item) { l.items[position(l, index)] = std::move(item); })
        .def("__len__", [](const EntryList& l) { return l.items.size(); })
        .def("__iter__", [](pb::object self) { return self.attr("items")().attr("__iter__")(); });
}
