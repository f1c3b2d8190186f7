// Record enrichment: the recursive walk that copies a payload into new plain
// dicts and lists and adds the derived fields after every Keepa time field
// and every csv entry. Entry point: enrich_body (add_keepa_time_conversions).
// While it copies a subtree the walk learns whether the subtree is plain
// (only exact dict with str keys, list, str, int, float, bool, None, and no
// foreign code ran); the key test of such a container is known to be false,
// since its text starts with a bracket or a brace and cannot be a number.
// Signal checks: after every kCheckInterval nodes copied the walk checks
// for pending signals. While only the interpreter's own handlers are
// installed (quiet_signal_handlers) the check runs nothing of the user's: a
// list being filled in place goes on, and a due collection stays held off.
// Otherwise the check counts as foreign code: the open list is settled
// before it, and a plain child copied across it is read again as it is now
// before its key test is skipped. (Trust rules 3, 4, 6 and 7 in
// ARCHITECTURE.md.)
#include "common/list_builder.h"
#include "common/recursion.h"
#include "time/runtime.h"

namespace keepa {

namespace {

constexpr const char* kWhere = " while enriching a payload";
GlobalSite s_walk_list, s_walk_dict, s_walk_should, s_walk_seconds, s_walk_millis, s_walk_iso, s_walk_csv,
    s_walk_convert, s_walk_minute, s_walk_parse;

// What one call of the walk holds while it runs; released when it returns.
struct Call {
    // Derived names of the exact str keys met so far: key -> a tuple of
    // key + "UnixSeconds", key + "UnixMilliseconds", key + "Utc".
    Ref names;
    // Nodes copied since the last check for pending signals.
    Py_ssize_t work = 0;

    // Counts `nodes` of work; after every kCheckInterval of them runs the
    // pending signal handlers (settling `open` first unless they are the
    // interpreter's own). -1 when one raised.
    int tick(Py_ssize_t nodes, ListBuilder* open) {
        work += nodes;
        if (work < kCheckInterval) {
            return 0;
        }
        work = 0;
        const bool quiet = quiet_signal_handlers();
        if (open && !quiet) {
            open->settle();
        }
        return check_signals(quiet);
    }
};

// The derived name of `key` with `suffix`, as format(key) + suffix.
Ref derived_name(PyObject* key, PyObject* suffix) {
    Ref text = Ref::steal(PyObject_Format(key, interned.empty));
    if (!text) {
        return text;
    }
    return Ref::steal(PyUnicode_Concat(text.get(), suffix));
}

// The three derived names of an exact str key, made once per distinct key
// in a call (formatting an exact str runs nothing, so making them together
// is not seen).
Ref derived_names(Call& call, PyObject* key) {
    if (!call.names && !(call.names = Ref::steal(own_dict(0)))) {
        return Ref();
    }
    PyObject* found = PyDict_GetItemWithError(call.names.get(), key);
    if (found) {
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    Ref seconds = derived_name(key, interned.suffix_seconds);
    Ref millis = seconds ? derived_name(key, interned.suffix_millis) : Ref();
    Ref utc = millis ? derived_name(key, interned.suffix_utc) : Ref();
    if (!utc) {
        return Ref();
    }
    Ref names = Ref::steal(own_tuple3(seconds.get(), millis.get(), utc.get()));
    if (!names || PyDict_SetItem(call.names.get(), key, names.get()) < 0) {
        return Ref();
    }
    return names;
}

// What a walk learned about the subtree it copied: whether it is plain, and
// its height in containers (0 for a leaf, 1 for a list of leaves), and
// whether a signal check ran while it was copied (its handlers are foreign
// code, unseen by the counter of foreign calls).
struct Shape {
    bool plain = false;
    bool checked = false;
    int height = 0;

    // Takes in a child's shape.
    void add_child(const Shape& child) {
        plain = plain && child.plain;
        if (child.height + 1 > height) {
            height = child.height + 1;
        }
    }
};

bool plain_scalar(PyObject* v) {
    const PyTypeObject* type = Py_TYPE(v);
    return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           v == Py_None;
}

// A list or a dict, subclasses included: a value the walk copies.
bool is_container(PyObject* v) {
    return PyType_FastSubclass(Py_TYPE(v), Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_DICT_SUBCLASS);
}

constexpr int kRescanDepth = 4096;

// Whether `v` is plain as it is now, read without running anything, and its
// height; false beyond kRescanDepth levels (a cycle included).
bool still_plain(PyObject* v, int depth, int* height) {
    *height = 0;
    if (PyList_CheckExact(v) || PyDict_CheckExact(v)) {
        if (depth >= kRescanDepth) {
            return false;
        }
        int below = -1;
        if (PyList_CheckExact(v)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
                int h = 0;
                if (!still_plain(PyList_GET_ITEM(v, i), depth + 1, &h)) {
                    return false;
                }
                below = h > below ? h : below;
            }
        } else {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(v, &pos, &key, &item)) {
                int h = 0;
                if (!PyUnicode_CheckExact(key) || !still_plain(item, depth + 1, &h)) {
                    return false;
                }
                below = h > below ? h : below;
            }
        }
        *height = below + 1;
        return true;
    }
    return plain_scalar(v);
}

Ref walk(Call& call, PyObject* value, Shape* shape);

// The recursion level of the children of one container that are neither a
// list nor a dict. Each such child's walk would enter and leave one level of
// its own; the level is entered at the first of them and held while only
// such children follow, and left before anything else runs at the
// container's level, so the depth seen by everything else is unchanged.
class LeafLevel {
public:
    LeafLevel() = default;
    LeafLevel(const LeafLevel&) = delete;
    LeafLevel& operator=(const LeafLevel&) = delete;
    ~LeafLevel() { leave(); }
    bool held() const noexcept { return held_; }
    bool enter() {
        if (!held_) {
            held_ = compat::enter_level(kWhere) == 0;
        }
        return held_;
    }
    void leave() {
        if (held_) {
            compat::leave_level();
            held_ = false;
        }
    }

private:
    bool held_ = false;
};

// Walks a child through the global add_keepa_time_conversions: straight
// into the walk when it is the module's own function.
Ref walk_child(Call& call, GlobalSite& site, PyObject* item, Shape* shape, LeafLevel& leaf) {
    Ref callee = lookup_global(site, interned.fn[kEnrich]);
    if (!callee) {
        leaf.leave();
        return callee;
    }
    if (is_own(callee, kEnrich)) {
        if (!is_container(item)) {
            if (!leaf.enter()) {
                add_traceback(kEnrich);
                return Ref();
            }
            shape->plain = plain_scalar(item);
            shape->height = 0;
            return Ref::borrow(item);
        }
        leaf.leave();
        Ref result = walk(call, item, shape);
        if (!result) {
            add_traceback(kEnrich);
        }
        return result;
    }
    leaf.leave();
    shape->plain = false;
    return call_global(callee.get(), kEnrich, &item, 1);
}

// True when the global add_keepa_time_conversions is the module's own,
// known without running anything.
bool own_walk_cached(const GlobalSite& site) { return cached_global(site) == state.funcs[kEnrich]; }

// Copies the run of leaves of an exact list that starts at `from` (at most
// one signal-check interval of them) into `out`; returns where it ended.
// Nothing in a run can run code, so the list's length, the global and the
// level hold until it ends.
Py_ssize_t copy_leaf_run(PyObject* value, Py_ssize_t from, ListBuilder& out, Shape* shape) {
    PyObject* const* items = &PyList_GET_ITEM(value, 0);
    const Py_ssize_t size = PyList_GET_SIZE(value);
    const Py_ssize_t end = size - from > kCheckInterval ? from + kCheckInterval : size;
    Py_ssize_t stop = from;
    bool plain = shape->plain;
    if (out.room() >= end - from) {
        // room for the longest run: copied as it is read
        PyObject** slot = out.next_slot();
        for (; stop < end; ++stop) {
            PyObject* item = items[stop];
            if (Py_TYPE(item) != &PyLong_Type) {  // an int is the common case, plain
                if (is_container(item)) {
                    break;
                }
                plain = plain && plain_scalar(item);
            }
            *slot++ = Py_NewRef(item);
        }
        out.filled(stop - from);
        shape->plain = plain;
        return stop;
    }
    for (; stop < end; ++stop) {
        PyObject* item = items[stop];
        if (Py_TYPE(item) == &PyLong_Type) {
            continue;
        }
        if (is_container(item)) {
            break;
        }
        plain = plain && plain_scalar(item);
    }
    shape->plain = plain;
    if (out.room() >= stop - from) {
        out.add_run(items + from, stop - from);
        return stop;
    }
    for (Py_ssize_t j = from; j < stop; ++j) {
        if (out.add(items[j]) < 0) {
            return -1;
        }
    }
    return stop;
}

// An exact list, read by index against its current length. The copy is
// sized once and filled while only leaves follow one another; before
// anything that may run code it is settled.
Ref walk_exact_list(Call& call, PyObject* value, Shape* shape) {
    LeafLevel leaf;
    const Py_ssize_t size = PyList_GET_SIZE(value);
    if (size > 0) {
        PyObject* first = PyList_GET_ITEM(value, 0);
        if (!is_container(first) && own_walk_cached(s_walk_list) && !leaf.enter()) {
            add_traceback(kEnrich);
            return Ref();
        }
    }
    ListBuilder out(size);
    if (!out.ok()) {
        return Ref();
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value);) {
        PyObject* item = PyList_GET_ITEM(value, i);
        if (leaf.held() && !is_container(item) && own_walk_cached(s_walk_list)) {
            const Py_ssize_t stop = copy_leaf_run(value, i, out, shape);
            if (stop < 0 || call.tick(stop - i, &out) < 0) {
                return Ref();
            }
            i = stop;
            continue;
        }
        out.settle();
        Ref held = Ref::borrow(item);
        Shape child;
        Ref walked = walk_child(call, s_walk_list, held.get(), &child, leaf);
        shape->add_child(child);
        if (!walked || out.add(walked.get()) < 0) {
            return Ref();
        }
        ++i;
    }
    return out.finish();
}

// A list subclass, through its own iterator.
Ref walk_list_subclass(Call& call, PyObject* value) {
    LeafLevel leaf;
    Ref out = Ref::steal(own_list());
    if (!out) {
        return out;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        return Ref();
    }
    for (;;) {
        leaf.leave();  // the iterator runs at this list's level
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            break;
        }
        Shape child;
        Ref walked = walk_child(call, s_walk_list, item.get(), &child, leaf);
        if (!walked || PyList_Append(out.get(), walked.get()) < 0 || call.tick(1, nullptr) < 0) {
            return Ref();
        }
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    return out;
}

Ref walk_list(Call& call, PyObject* value, Shape* shape) {
    shape->plain = PyList_CheckExact(value);
    shape->height = 1;
    if (PyList_CheckExact(value)) {
        return walk_exact_list(call, value, shape);
    }
    return walk_list_subclass(call, value);
}

// True when the key test of a plain container is known to answer false:
// the key is an exact str and the test, the value test and the parser are
// the module's own (a missing or replaced one takes the ordinary route).
bool key_test_known_false(PyObject* should, PyObject* key) {
    if (should != state.funcs[kShould] || !PyUnicode_CheckExact(key)) {
        return false;
    }
    Ref minute = lookup_global(s_walk_minute, interned.fn[kIsMinute]);
    if (!is_own(minute, kIsMinute)) {
        PyErr_Clear();
        return false;
    }
    Ref parse = lookup_global(s_walk_parse, interned.fn[kParse]);
    if (!is_own(parse, kParse)) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Whether the key test of an entry may be skipped, its answer being false
// (trust rule 7 in ARCHITECTURE.md).
// Safe because the module's own test renders a plain exact list or dict as
// text, which begins with a bracket or a brace and is no number, and that
// rendering runs nothing: it only could fail by running out of recursion
// levels, which is checked. A plain child copied across a signal check is
// read again as it is now, since a handler may have changed it.
bool key_test_skippable(const Shape& child, PyObject* key, PyObject* item, PyObject* should) {
    if (!child.plain || !(PyList_CheckExact(item) || PyDict_CheckExact(item))) {
        return false;
    }
    int height = child.height;
    if (child.checked && !still_plain(item, 0, &height)) {
        return false;
    }
    return render_levels_available(height + 1) && key_test_known_false(should, key);
}

// The three derived fields of a Keepa time entry, each conversion called
// and its result stored before the next one is called.
int add_time_fields(Call& call, PyObject* converted, PyObject* key, PyObject* item) {
    static GlobalSite* const sites[] = {&s_walk_seconds, &s_walk_millis, &s_walk_iso};
    static PyObject* const* const suffixes[] = {&interned.suffix_seconds, &interned.suffix_millis,
                                                &interned.suffix_utc};
    constexpr Fn fns[] = {kSeconds, kMillis, kIso};
    Ref names;
    for (int i = 0; i < 3; ++i) {
        Ref derived = call_named(*sites[i], fns[i], &item, 1);
        if (!derived) {
            return -1;
        }
        Ref name;
        if (PyUnicode_CheckExact(key)) {
            if (!names && !(names = derived_names(call, key))) {
                return -1;
            }
            name = Ref::borrow(PyTuple_GET_ITEM(names.get(), i));
        } else if (!(name = derived_name(key, *suffixes[i]))) {
            return -1;  // another key type formats as it goes, effects included
        }
        if (PyDict_SetItem(converted, name.get(), derived.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// The csv field of an entry keyed "csv" whose raw value holds pair series;
// 0 also when it does not apply.
int add_csv_field(Call& call, PyObject* converted, PyObject* item) {
    Ref csv = call_named(s_walk_csv, kCsv, &item, 1);
    if (!csv) {
        return -1;
    }
    const int holds = truth(csv.get());
    if (holds <= 0) {
        return holds;
    }
    Ref series_list = Ref::steal(own_list());
    if (!series_list) {
        return -1;
    }
    const int r = for_each_element(item, true, [&](PyObject* series, Py_ssize_t) -> int {
        Ref converted_series = call_named(s_walk_convert, kConvert, &series, 1);
        if (!converted_series || PyList_Append(series_list.get(), converted_series.get()) < 0) {
            return -1;
        }
        return call.tick(PyList_CheckExact(series) ? 1 + PyList_GET_SIZE(series) : 1, nullptr);
    });
    if (r < 0) {
        return -1;
    }
    return PyDict_SetItem(converted, interned.csv_unix_seconds, series_list.get());
}

// One dict entry: the walked value, the key test on the raw value, then the
// three derived fields or the csv field.
int add_entry(Call& call, PyObject* converted, PyObject* key, PyObject* item, Shape* shape) {
    Shape child;
    Ref walked;
    {
        LeafLevel leaf;
        walked = walk_child(call, s_walk_dict, item, &child, leaf);
    }
    if (!walked || PyDict_SetItem(converted, key, walked.get()) < 0) {
        return -1;
    }
    shape->add_child(child);
    shape->plain = shape->plain && PyUnicode_CheckExact(key);
    walked.reset();
    if (call.tick(1, nullptr) < 0) {
        return -1;
    }

    Ref should = lookup_global(s_walk_should, interned.fn[kShould]);
    if (!should) {
        return -1;
    }
    if (!key_test_skippable(child, key, item, should.get())) {
        PyObject* call_args[] = {key, item};
        Ref answer = call_global(should.get(), kShould, call_args, 2);
        if (!answer) {
            return -1;
        }
        const int is_time = truth(answer.get());
        if (is_time != 0) {
            return is_time < 0 ? -1 : add_time_fields(call, converted, key, item);
        }
    }
    const int is_csv_key = PyUnicode_CheckExact(key) ? PyUnicode_Compare(key, interned.csv) == 0
                                                     : PyObject_RichCompareBool(key, interned.csv, Py_EQ);
    if (is_csv_key <= 0) {
        return is_csv_key;
    }
    return add_csv_field(call, converted, item);
}

// Splits one entry of a dict subclass's items() into key and value: a tuple
// by its length, anything else by iterating it.
int unpack_entry(PyObject* entry, Ref& key, Ref& item) {
    if (PyTuple_CheckExact(entry)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(entry);
        if (size == 2) {
            key = Ref::borrow(PyTuple_GET_ITEM(entry, 0));
            item = Ref::borrow(PyTuple_GET_ITEM(entry, 1));
            return 0;
        }
        if (size > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
        } else {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
        }
        return -1;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(entry));
    if (!iterator) {
        return -1;  // the interpreter's own error for a value that is not iterable
    }
    Ref parts[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        parts[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!parts[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
        return -1;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    key = std::move(parts[0]);
    item = std::move(parts[1]);
    return 0;
}

// The entries of an exact dict, read in place; its size is compared before
// every step.
int walk_exact_dict_entries(Call& call, PyObject* value, PyObject* converted, Shape* shape) {
    const Py_ssize_t size = PyDict_GET_SIZE(value);
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    for (;;) {
        if (PyDict_GET_SIZE(value) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        if (!PyDict_Next(value, &pos, &k, &v)) {
            return 0;
        }
        Ref key = Ref::borrow(k);
        Ref item = Ref::borrow(v);
        if (add_entry(call, converted, key.get(), item.get(), shape) < 0) {
            return -1;
        }
    }
}

// The entries of a dict subclass, from its own items().
int walk_dict_subclass_entries(Call& call, PyObject* value, PyObject* converted, Shape* shape) {
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(value, interned.items));
    if (!items) {
        return -1;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
    if (!iterator) {
        return -1;
    }
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref key;
        Ref item;
        if (unpack_entry(entry.get(), key, item) < 0 || add_entry(call, converted, key.get(), item.get(), shape) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

Ref walk_dict(Call& call, PyObject* value, Shape* shape) {
    Ref converted = Ref::steal(own_dict(PyDict_CheckExact(value) ? PyDict_GET_SIZE(value) : 0));
    if (!converted) {
        return converted;
    }
    shape->plain = PyDict_CheckExact(value);
    shape->height = 1;
    const int r = PyDict_CheckExact(value) ? walk_exact_dict_entries(call, value, converted.get(), shape)
                                           : walk_dict_subclass_entries(call, value, converted.get(), shape);
    return r < 0 ? Ref() : std::move(converted);
}

Ref walk(Call& call, PyObject* value, Shape* shape) {
    RecursionGuard guard(kWhere);
    if (!guard.ok()) {
        return Ref();
    }
    if (is_container(value) && call.tick(1, nullptr) < 0) {
        return Ref();
    }
    const std::uint64_t foreign_before = g_foreign_calls;
    const std::uint64_t checks_before = g_signal_checks;
    Ref result;
    if (PyList_Check(value)) {
        result = walk_list(call, value, shape);
    } else if (PyDict_Check(value)) {
        result = walk_dict(call, value, shape);
    } else {
        shape->plain = plain_scalar(value);
        shape->height = 0;
        return Ref::borrow(value);
    }
    if (g_foreign_calls != foreign_before) {
        shape->plain = false;
    }
    shape->checked = g_signal_checks != checks_before;
    return result;
}

}  // namespace

PyObject* enrich_body(PyObject* const* args) {
    Call call;
    Shape shape;
    return walk(call, args[0], &shape).release();
}

}  // namespace keepa
