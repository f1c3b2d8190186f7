// Record enrichment: the recursive walk that copies a payload into new plain
// dicts and lists and adds the derived fields after every Keepa time field
// and every csv entry. Entry point: enrich_body (add_keepa_time_conversions).
// While it copies a subtree the walk learns whether the subtree is plain
// (only exact dict with str keys, list, str, int, float, bool, None, and no
// foreign code ran); the key test of such a container is known to be false,
// since its text starts with a bracket or a brace and cannot be a number.
#include "listbuild.h"
#include "module.h"

namespace keepa {

namespace {

constexpr const char* kWhere = " while enriching a payload";
constexpr Py_ssize_t kNameCacheLimit = 4096;

GlobalSite s_walk_list, s_walk_dict, s_walk_should, s_walk_seconds, s_walk_millis, s_walk_iso,
    s_walk_csv, s_walk_convert, s_walk_minute, s_walk_parse;

// Derived names of exact str keys, made once per distinct key: a tuple of
// key + "UnixSeconds", key + "UnixMilliseconds", key + "Utc".
PyObject* g_name_cache = nullptr;

Ref derived_name(PyObject* key, PyObject* suffix) {
    Ref text = Ref::steal(PyObject_Format(key, n.empty));
    if (!text) {
        return text;
    }
    return Ref::steal(PyUnicode_Concat(text.get(), suffix));
}

Ref derived_names(PyObject* key) {
    if (PyUnicode_CheckExact(key)) {
        if (!g_name_cache && !(g_name_cache = PyDict_New())) {
            return Ref();
        }
        PyObject* found = PyDict_GetItemWithError(g_name_cache, key);
        if (found) {
            return Ref::borrow(found);
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
    }
    Ref seconds = derived_name(key, n.suffix_seconds);
    Ref millis = seconds ? derived_name(key, n.suffix_millis) : Ref();
    Ref utc = millis ? derived_name(key, n.suffix_utc) : Ref();
    if (!utc) {
        return Ref();
    }
    Ref names = Ref::steal(PyTuple_Pack(3, seconds.get(), millis.get(), utc.get()));
    if (names && PyUnicode_CheckExact(key)) {
        if (PyDict_GET_SIZE(g_name_cache) >= kNameCacheLimit) {
            PyDict_Clear(g_name_cache);
        }
        if (PyDict_SetItem(g_name_cache, key, names.get()) < 0) {
            return Ref();
        }
    }
    return names;
}

// What a walk learned about the subtree it copied: whether it is plain, and
// its height in containers (0 for a leaf, 1 for a list of leaves).
struct Shape {
    bool plain = false;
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

Ref walk(PyObject* value, Shape* shape);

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
Ref walk_child(GlobalSite& site, PyObject* item, Shape* shape, LeafLevel& leaf) {
    Ref callee = lookup_global(site, n.fn[kEnrich]);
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
        Ref result = walk(item, shape);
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
bool own_walk_cached(const GlobalSite& site) { return cached_global(site) == g.funcs[kEnrich]; }

Ref walk_list(PyObject* value, Shape* shape) {
    LeafLevel leaf;
    shape->plain = PyList_CheckExact(value);
    shape->height = 1;
    if (PyList_CheckExact(value)) {
        // The copy is sized once and filled while only leaves follow one
        // another; before anything that may run code it is settled.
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
                // A run of leaves: nothing in it runs code, so the list's
                // length, the global and the level hold until it ends.
                PyObject* const* items = &PyList_GET_ITEM(value, 0);
                const Py_ssize_t end = PyList_GET_SIZE(value);
                Py_ssize_t stop = i;
                bool plain = shape->plain;
                for (; stop < end; ++stop) {
                    PyObject* leaf_item = items[stop];
                    if (Py_TYPE(leaf_item) == &PyLong_Type) {
                        continue;  // the common case, plain
                    }
                    if (is_container(leaf_item)) {
                        break;
                    }
                    plain = plain && plain_scalar(leaf_item);
                }
                shape->plain = plain;
                if (out.room() >= stop - i) {
                    out.add_run(items + i, stop - i);
                } else {
                    for (Py_ssize_t j = i; j < stop; ++j) {
                        if (out.add(items[j]) < 0) {
                            return Ref();
                        }
                    }
                }
                i = stop;
                continue;
            }
            out.settle();
            Ref held = Ref::borrow(item);
            Shape child;
            Ref walked = walk_child(s_walk_list, held.get(), &child, leaf);
            shape->add_child(child);
            if (!walked || out.add(walked.get()) < 0) {
                return Ref();
            }
            ++i;
        }
        return out.finish();
    }
    Ref out = Ref::steal(PyList_New(0));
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
        Ref walked = walk_child(s_walk_list, item.get(), &child, leaf);
        if (!walked || PyList_Append(out.get(), walked.get()) < 0) {
            return Ref();
        }
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    return out;
}

// True when the key test of a plain container is known to answer false:
// the key is an exact str and the test, the value test and the parser are
// the module's own (a missing or replaced one takes the ordinary route).
bool key_test_known_false(PyObject* should, PyObject* key) {
    if (should != g.funcs[kShould] || !PyUnicode_CheckExact(key)) {
        return false;
    }
    Ref minute = lookup_global(s_walk_minute, n.fn[kIsMinute]);
    if (!is_own(minute, kIsMinute)) {
        PyErr_Clear();
        return false;
    }
    Ref parse = lookup_global(s_walk_parse, n.fn[kParse]);
    if (!is_own(parse, kParse)) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// One dict entry: the walked value, the key test on the raw value, then the
// three derived fields or the csv field.
int add_entry(PyObject* converted, PyObject* key, PyObject* item, Shape* shape) {
    Shape child;
    Ref walked;
    {
        LeafLevel leaf;
        walked = walk_child(s_walk_dict, item, &child, leaf);
    }
    if (!walked || PyDict_SetItem(converted, key, walked.get()) < 0) {
        return -1;
    }
    shape->add_child(child);
    shape->plain = shape->plain && PyUnicode_CheckExact(key);
    walked.reset();

    Ref should = lookup_global(s_walk_should, n.fn[kShould]);
    if (!should) {
        return -1;
    }
    int is_time = 0;
    if (!(child.plain && (PyList_CheckExact(item) || PyDict_CheckExact(item)) &&
          compat::render_levels_available(child.height + 1) && key_test_known_false(should.get(), key))) {
        PyObject* call_args[] = {key, item};
        Ref answer = call_global(should.get(), kShould, call_args, 2);
        if (!answer) {
            return -1;
        }
        is_time = truth(answer.get());
        if (is_time < 0) {
            return -1;
        }
    }
    if (is_time) {
        Ref names;
        GlobalSite* sites[] = {&s_walk_seconds, &s_walk_millis, &s_walk_iso};
        const Fn fns[] = {kSeconds, kMillis, kIso};
        for (int i = 0; i < 3; ++i) {
            Ref derived = call_named(*sites[i], fns[i], &item, 1);
            if (!derived) {
                return -1;
            }
            if (!names && !(names = derived_names(key))) {
                return -1;
            }
            if (PyDict_SetItem(converted, PyTuple_GET_ITEM(names.get(), i), derived.get()) < 0) {
                return -1;
            }
        }
        return 0;
    }
    const int is_csv_key = PyUnicode_CheckExact(key) ? PyUnicode_Compare(key, n.csv) == 0
                                                     : PyObject_RichCompareBool(key, n.csv, Py_EQ);
    if (is_csv_key <= 0) {
        return is_csv_key;
    }
    Ref csv = call_named(s_walk_csv, kCsv, &item, 1);
    if (!csv) {
        return -1;
    }
    const int holds = truth(csv.get());
    if (holds <= 0) {
        return holds;
    }
    Ref series_list = Ref::steal(PyList_New(0));
    if (!series_list) {
        return -1;
    }
    const int r = for_each_element(item, true, [&](PyObject* series, Py_ssize_t) -> int {
        Ref converted_series = call_named(s_walk_convert, kConvert, &series, 1);
        if (!converted_series) {
            return -1;
        }
        return PyList_Append(series_list.get(), converted_series.get());
    });
    if (r < 0) {
        return -1;
    }
    return PyDict_SetItem(converted, n.csv_unix_seconds, series_list.get());
}

// Splits one entry of a dict subclass's items() into key and value.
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
    if (!Py_TYPE(entry)->tp_iter && !PySequence_Check(entry)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry)->tp_name);
        return -1;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(entry));
    if (!iterator) {
        return -1;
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

Ref walk_dict(PyObject* value, Shape* shape) {
    Ref converted = Ref::steal(PyDict_CheckExact(value) ? compat::new_dict(PyDict_GET_SIZE(value)) : PyDict_New());
    if (!converted) {
        return converted;
    }
    shape->plain = PyDict_CheckExact(value);
    shape->height = 1;
    if (PyDict_CheckExact(value)) {
        const Py_ssize_t size = PyDict_GET_SIZE(value);
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        for (;;) {
            if (PyDict_GET_SIZE(value) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return Ref();
            }
            if (!PyDict_Next(value, &pos, &k, &v)) {
                break;
            }
            Ref key = Ref::borrow(k);
            Ref item = Ref::borrow(v);
            if (add_entry(converted.get(), key.get(), item.get(), shape) < 0) {
                return Ref();
            }
        }
    } else {
        Ref items = Ref::steal(PyObject_CallMethodNoArgs(value, n.items));
        if (!items) {
            return Ref();
        }
        Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
        if (!iterator) {
            return Ref();
        }
        while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
            Ref key;
            Ref item;
            if (unpack_entry(entry.get(), key, item) < 0 ||
                add_entry(converted.get(), key.get(), item.get(), shape) < 0) {
                return Ref();
            }
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
    }
    return converted;
}

Ref walk(PyObject* value, Shape* shape) {
    RecursionGuard guard(kWhere);
    if (!guard.ok()) {
        return Ref();
    }
    const std::uint64_t foreign_before = g_foreign_calls;
    Ref result;
    if (PyList_Check(value)) {
        result = walk_list(value, shape);
    } else if (PyDict_Check(value)) {
        result = walk_dict(value, shape);
    } else {
        shape->plain = plain_scalar(value);
        shape->height = 0;
        return Ref::borrow(value);
    }
    if (g_foreign_calls != foreign_before) {
        shape->plain = false;
    }
    return result;
}

}  // namespace

PyObject* enrich_body(PyObject* const* args) {
    Shape shape;
    return walk(args[0], &shape).release();
}

}  // namespace keepa
