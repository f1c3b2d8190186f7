// Module definition and loading of zelvik.keepa.time.
// Entry point: PyInit_time (two-phase initialisation: create, then exec).
// Also here: the function object type with its table-driven argument binder
// and its call entries.
#include "time/runtime.h"

#include "rules/constants.h"
#include "rules/keys.h"

#include <structmember.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string_view>

namespace keepa {

namespace {

constexpr const char* kModuleDoc =
    "Keepa time minutes conversion helpers.\n"
    "\n"
    "Keepa stores many timestamps as minutes since its own epoch. Convert them to\n"
    "UTC Unix epoch values with:\n"
    "\n"
    "seconds = (keepa_time + 21564000) * 60\n"
    "milliseconds = (keepa_time + 21564000) * 60000\n";

std::int64_t g_owner = -1;  // the interpreter that first ran the create step

// ---------------------------------------------------------------------------
// The function object type

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    Fn fn;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* globals;
    PyObject* dict;
};

int count_error(const FunctionRow& s, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.name, "exactly",
                 static_cast<Py_ssize_t>(s.nparams), s.nparams == 2 ? "s" : "", given);
    return -1;
}

// Compares a keyword name with a parameter name: an exact str by content, a
// subclass of str by its own equality. -1 with an exception set.
int same_name(PyObject* keyword, PyObject* param) {
    if (PyUnicode_CheckExact(keyword)) {
        return PyUnicode_Compare(keyword, param) == 0;
    }
    return PyObject_RichCompareBool(keyword, param, Py_EQ);
}

// Binds positional and keyword arguments to the parameters of `f`. The
// bound values are borrowed from the caller's argument array. Long because
// each of the host's binding errors, in the host's order, is a branch here.
int bind(Fn f, PyObject* const* args, size_t nargsf, PyObject* kwnames, PyObject** out) {
    const FunctionRow& s = kFunctionTable[f];
    const Py_ssize_t count = s.nparams;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != count) {
            return count_error(s, nargs);
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            out[i] = args[i];
        }
        return 0;
    }
    if (nargs > count) {
        return count_error(s, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
    }
    PyObject* const* names = interned.params[f];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t match = -1;
        for (Py_ssize_t p = nargs; p < count; ++p) {
            if (keyword == names[p]) {
                match = p;
                break;
            }
        }
        if (match < 0) {
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
                return -1;
            }
            for (Py_ssize_t p = nargs; p < count && match < 0; ++p) {
                const int eq = same_name(keyword, names[p]);
                if (eq < 0) {
                    return -1;
                }
                if (eq) {
                    match = p;
                }
            }
        }
        if (match < 0) {
            for (Py_ssize_t p = 0; p < nargs; ++p) {
                const int eq = same_name(keyword, names[p]);
                if (eq < 0) {
                    return -1;
                }
                if (eq) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name,
                                 keyword);
                    return -1;
                }
            }
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, keyword);
            return -1;
        }
        out[match] = args[nargs + k];
    }
    for (Py_ssize_t p = 0; p < count; ++p) {
        if (!out[p]) {
            return count_error(s, p);
        }
    }
    return 0;
}

[[gnu::noinline]] PyObject* vectorcall_general(Fn f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (bind(f, args, nargsf, kwnames, bound) < 0) {
        add_traceback(f);
        return nullptr;
    }
    return run_guarded(f, bound);
}

// A function object left over from a module whose exec step failed, or
// from an earlier module of this process: its namespace is not the one the
// bodies read, so it refuses to run rather than read another module's.
[[gnu::noinline]] PyObject* refuse_stale(Fn f) {
    PyErr_Format(PyExc_RuntimeError,
                 "%s() belongs to a zelvik.keepa.time module that did not finish loading; "
                 "import the module again and use its functions",
                 kFunctionTable[f].name);
    add_traceback(f);
    return nullptr;
}

template <Fn f>
PyObject* vectorcall_of(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (self != state.funcs[f]) [[unlikely]] {
        return refuse_stale(f);
    }
    if (!kwnames && PyVectorcall_NARGS(nargsf) == static_cast<Py_ssize_t>(kFunctionTable[f].nparams)) {
        return run_guarded(f, args);
    }
    return vectorcall_general(f, args, nargsf, kwnames);
}

// The entry of a function whose call costs little beyond the call itself,
// with its body inlined: flatten inlines every call that is not marked
// noinline, with link-time optimisation also from other sources. Those
// bodies keep their generic paths out of line (noinline), and so do the
// slow ways of the entry and the traceback entry, so that only the quick
// paths land here. Marked hot: without it the compiler took the inlined
// blocks for rarely run ones and divided by the calendar's constants with
// the division instruction.
template <Fn f>
[[gnu::flatten, gnu::hot]] PyObject* vectorcall_inlined(PyObject* self, PyObject* const* args, size_t nargsf,
                                                        PyObject* kwnames) {
    return vectorcall_of<f>(self, args, nargsf, kwnames);
}

constexpr vectorcallfunc kVectorcalls[kFnCount] = {
    vectorcall_inlined<kSeconds>, vectorcall_inlined<kMillis>, vectorcall_inlined<kIso>,      vectorcall_of<kEnrich>,
    vectorcall_of<kParse>,        vectorcall_of<kShould>,      vectorcall_inlined<kIsMinute>, vectorcall_of<kCsv>,
    vectorcall_of<kPair>,         vectorcall_of<kConvert>,
};

PyObject* function_repr(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %s.%U>", kModuleName, fo->name);
}

// Pickled by reference: the name under which the module holds it.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

// Stored in a class, a function stays itself (it does not bind as a method).
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// What the function presents itself as to isinstance(): a built-in
// function, which it is, so that help() and inspect name it in their
// headings ("built-in function <name>") as they do any function written in
// C. type() still gives the function type itself.
PyObject* get_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyCFunction_Type)); }

// inspect.Signature built from the current annotations, so that
// inspect.signature() and help() show parameters and annotations: a
// straight sequence of lookups and calls, each checked.
PyObject* get_signature(PyObject* self, void*) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    const FunctionRow& s = kFunctionTable[fo->fn];
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return nullptr;
    }
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!parameter || !signature) {
        return nullptr;
    }
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    Ref empty = Ref::steal(PyObject_GetAttrString(parameter.get(), "empty"));
    if (!kind || !empty) {
        return nullptr;
    }
    Ref annotations = Ref::borrow(fo->annotations);
    auto annotation = [&](PyObject* key) -> Ref {
        if (annotations && PyDict_Check(annotations.get())) {
            PyObject* found = PyDict_GetItemWithError(annotations.get(), key);
            if (found) {
                return Ref::borrow(found);
            }
            if (PyErr_Occurred()) {
                return Ref();
            }
        }
        return Ref::borrow(empty.get());
    };
    Ref params = Ref::steal(PyList_New(0));
    if (!params) {
        return nullptr;
    }
    for (int i = 0; i < s.nparams; ++i) {
        Ref ann = annotation(interned.params[fo->fn][i]);
        if (!ann) {
            return nullptr;
        }
        Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "annotation", ann.get()));
        Ref posargs = Ref::steal(PyTuple_Pack(2, interned.params[fo->fn][i], kind.get()));
        if (!kwargs || !posargs) {
            return nullptr;
        }
        Ref p = Ref::steal(PyObject_Call(parameter.get(), posargs.get(), kwargs.get()));
        if (!p || PyList_Append(params.get(), p.get()) < 0) {
            return nullptr;
        }
    }
    Ref return_key = Ref::steal(PyUnicode_FromString("return"));
    if (!return_key) {
        return nullptr;
    }
    Ref ret = annotation(return_key.get());
    if (!ret) {
        return nullptr;
    }
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "return_annotation", ret.get()));
    Ref posargs = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!kwargs || !posargs) {
        return nullptr;
    }
    return PyObject_Call(signature.get(), posargs.get(), kwargs.get());
}

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__annotations__", T_OBJECT, offsetof(FunctionObject, annotations), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The functions of a loaded module live as long as the process, but those
// of a module whose exec step failed are released with its namespace, which
// refers to them as they refer to it: the type takes part in the collector.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(fo->module);
    Py_VISIT(fo->doc);
    Py_VISIT(fo->annotations);
    Py_VISIT(fo->globals);
    Py_VISIT(fo->dict);
    return 0;
}

int function_clear(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(fo->module);
    Py_CLEAR(fo->doc);
    Py_CLEAR(fo->annotations);
    Py_CLEAR(fo->globals);
    Py_CLEAR(fo->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    function_clear(self);
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(fo->name);
    Py_CLEAR(fo->qualname);
    PyObject_GC_Del(self);
}

PyTypeObject FunctionType{};

int ready_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    Py_SET_REFCNT(&FunctionType, 1);
    FunctionType.tp_name = "zelvik.keepa.time.function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_HAVE_GC;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_doc = "A function of zelvik.keepa.time.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_members = function_members;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    if (PyType_Ready(&FunctionType) < 0) {
        return -1;
    }
    // The function objects of the exec step, in the order of Fn, for native
    // modules that take shortcuts only while a global is one of them
    // (zelvik.keepa.codec). Attributes of a static type cannot be rebound.
    Ref own = Ref::steal(PyCapsule_New(state.funcs, kOwnFunctionsCapsule, nullptr));
    if (!own || PyDict_SetItemString(FunctionType.tp_dict, kOwnFunctionsAttr, own.get()) < 0) {
        return -1;
    }
#if KEEPA_DICT_WATCHERS
    // and what tells them that the namespaces changed
    Ref changes = Ref::steal(PyCapsule_New(&g_namespace_changes, kNamespaceChangesCapsule, nullptr));
    if (!changes || PyDict_SetItemString(FunctionType.tp_dict, kNamespaceChangesAttr, changes.get()) < 0) {
        return -1;
    }
#endif
    PyType_Modified(&FunctionType);
    return 0;
}

Ref make_annotations(const FunctionRow& s, Fn f) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
        return Ref();
    }
    for (int i = 0; i < s.nparams; ++i) {
        Ref text = Ref::steal(PyUnicode_FromString(s.annotations[i]));
        if (!text || PyDict_SetItem(dict.get(), interned.params[f][i], text.get()) < 0) {
            return Ref();
        }
    }
    Ref text = Ref::steal(PyUnicode_FromString(s.returns));
    if (!text || PyDict_SetItemString(dict.get(), "return", text.get()) < 0) {
        return Ref();
    }
    return dict;
}

Ref make_function(Fn f, PyObject* module_name) {
    const FunctionRow& s = kFunctionTable[f];
    Ref annotations = make_annotations(s, f);
    if (!annotations) {
        return Ref();
    }
    Ref doc = s.doc ? Ref::steal(PyUnicode_FromString(s.doc)) : Ref::borrow(Py_None);
    if (!doc) {
        return Ref();
    }
    auto* fo = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!fo) {
        return Ref();
    }
    fo->vectorcall = kVectorcalls[f];
    fo->fn = f;
    fo->name = Py_NewRef(interned.fn[f]);
    fo->qualname = Py_NewRef(interned.fn[f]);
    fo->module = Py_NewRef(module_name);
    fo->doc = doc.release();
    fo->annotations = annotations.release();
    fo->globals = Py_NewRef(state.ns);
    fo->dict = nullptr;
    PyObject_GC_Track(fo);
    return Ref::steal(reinterpret_cast<PyObject*>(fo));
}

// ---------------------------------------------------------------------------
// Loading

// `from <module> import <names>` into the namespace, as the host's import
// statement does: a module in sys.modules that has every name is taken
// as it is; otherwise the import function of builtins is called. Long
// because it spells out each step the import statement takes, in order.
int import_from(PyObject* ns, const char* module, std::initializer_list<const char*> names) {
    Ref module_name = Ref::steal(intern(module));
    if (!module_name) {
        return -1;
    }
    Ref found = Ref::borrow(PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name.get()));
    if (!found && PyErr_Occurred()) {
        return -1;
    }
    bool complete = bool(found) && found.get() != Py_None;
    if (complete) {
        for (const char* name : names) {
            int has = PyObject_HasAttrString(found.get(), name);
            if (!has) {
                complete = false;
                break;
            }
        }
    }
    if (!complete) {
        Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        if (!fromlist) {
            return -1;
        }
        Py_ssize_t i = 0;
        for (const char* name : names) {
            PyObject* text = intern(name);
            if (!text) {
                return -1;
            }
            PyTuple_SET_ITEM(fromlist.get(), i++, text);
        }
        Ref import = Ref::steal(PyObject_GetAttrString(state.builtins, "__import__"));
        if (!import) {
            return -1;
        }
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!zero) {
            return -1;
        }
        PyObject* call_args[] = {module_name.get(), ns, Py_None, fromlist.get(), zero.get()};
        found = Ref::steal(PyObject_Vectorcall(import.get(), call_args, 5, nullptr));
        if (!found) {
            return -1;
        }
    }
    for (const char* name : names) {
        Ref key = Ref::steal(intern(name));
        if (!key) {
            return -1;
        }
        Ref value = Ref::steal(PyObject_GetAttr(found.get(), key.get()));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();
            Ref where = Ref::steal(PyObject_GetAttrString(found.get(), "__file__"));
            if (!where) {
                PyErr_Clear();
            }
            if (where && PyUnicode_Check(where.get())) {
                PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U' (%U)", key.get(), module_name.get(),
                             where.get());
            } else {
                PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U' (unknown location)", key.get(),
                             module_name.get());
            }
            return -1;
        }
        if (PyDict_SetItem(ns, key.get(), value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

Ref make_set(const std::string_view* items, std::size_t count) {
    Ref set = Ref::steal(PySet_New(nullptr));
    if (!set) {
        return Ref();
    }
    for (std::size_t i = 0; i < count; ++i) {
        Ref item = Ref::steal(PyUnicode_FromStringAndSize(items[i].data(), static_cast<Py_ssize_t>(items[i].size())));
        if (!item || PySet_Add(set.get(), item.get()) < 0) {
            return Ref();
        }
    }
    return set;
}

// Reads "X.Y..." from the interpreter's version string.
bool running_version(int& major, int& minor) {
    const char* v = Py_GetVersion();
    major = 0;
    minor = 0;
    if (*v < '0' || *v > '9') {
        return false;
    }
    while (*v >= '0' && *v <= '9') {
        major = major * 10 + (*v++ - '0');
    }
    if (*v++ != '.') {
        return false;
    }
    while (*v >= '0' && *v <= '9') {
        minor = minor * 10 + (*v++ - '0');
    }
    return true;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (g_owner == -1) {
        g_owner = id;
    } else if (id != g_owner) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module) {
        return Py_NewRef(state.module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    static const struct {
        const char* from;
        const char* to;
        bool none_too;
    } copies[] = {
        {"loader", "__loader__", true},
        {"origin", "__file__", true},
        {"parent", "__package__", true},
        {"submodule_search_locations", "__path__", false},
    };
    PyObject* ns = PyModule_GetDict(module.get());
    for (const auto& c : copies) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, c.from));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return nullptr;
            }
            PyErr_Clear();
            continue;
        }
        if (value.get() == Py_None && !c.none_too) {
            continue;
        }
        if (PyDict_SetItemString(ns, c.to, value.get()) < 0) {
            return nullptr;
        }
    }
    return module.release();
}

// Steps after the internal constants are ready; failures get the entry
// "init zelvik.keepa.time".
int fill_namespace(PyObject* module, PyObject* ns) {
    Ref module_name = Ref::steal(intern(kModuleName));
    if (!module_name) {
        return -1;
    }
    PyObject* modules = PyImport_GetModuleDict();
    const int present = PyDict_Contains(modules, module_name.get());
    if (present < 0 || (!present && PyDict_SetItem(modules, module_name.get(), module) < 0)) {
        return -1;
    }
    if (import_from(ns, "datetime", {"datetime", "timezone"}) < 0) {
        return -1;
    }
    if (import_from(ns, "typing", {"Any"}) < 0) {
        return -1;
    }
    Ref offset = Ref::steal(PyLong_FromLong(kOffsetMinutes));
    if (!offset || PyDict_SetItem(ns, interned.offset, offset.get()) < 0) {
        return -1;
    }
    Ref skip = make_set(keys::kSkip, std::size(keys::kSkip));
    if (!skip || PyDict_SetItem(ns, interned.skip, skip.get()) < 0) {
        return -1;
    }
    Ref exact = make_set(keys::kExact, std::size(keys::kExact));
    if (!exact || PyDict_SetItem(ns, interned.exact, exact.get()) < 0) {
        return -1;
    }
    if (ready_function_type() < 0) {
        return -1;
    }
    for (int i = 0; i < kFnCount; ++i) {
        const Fn f = static_cast<Fn>(i);
        Ref fo = make_function(f, module_name.get());
        if (!fo || PyDict_SetItem(ns, interned.fn[f], fo.get()) < 0) {
            return -1;
        }
        state.funcs[f] = fo.release();
    }
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItemString(ns, "__test__", test.get()) < 0) {
        return -1;
    }
    return 0;
}

void drop_current_module() {
    for (auto& f : state.funcs) {
        Py_CLEAR(f);
    }
    Py_CLEAR(state.module);
    state.ns = nullptr;
}

int module_exec(PyObject* module) {
    if (state.module) {
        if (state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'time' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    state.module = Py_NewRef(module);
    state.ns = PyModule_GetDict(module);
    try {
        if (!state.builtins) {
            state.builtins = PyImport_ImportModule("builtins");
            if (!state.builtins) {
                drop_current_module();
                return -1;
            }
            state.builtins_ns = PyModule_GetDict(state.builtins);
        }
        if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) {
            drop_current_module();
            return -1;
        }
        watch_namespaces();
        int major = 0;
        int minor = 0;
        if (running_version(major, minor) && (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION)) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                 "compile time Python version %d.%d of module '%.100s' %s runtime "
                                 "version %d.%d",
                                 PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor) < 0) {
                drop_current_module();
                return -1;
            }
        }
        if (init_names() < 0) {
            drop_current_module();
            return -1;
        }
        if (fill_namespace(module, state.ns) < 0) {
            add_init_traceback();
            drop_current_module();
            return -1;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        drop_current_module();
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "time", kModuleDoc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace keepa

PyMODINIT_FUNC PyInit_time(void) { return PyModuleDef_Init(&keepa::module_def); }
