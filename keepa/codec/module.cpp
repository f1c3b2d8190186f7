// Module definition of zelvik.keepa.codec and its one function, enrich_json:
// JSON bytes in, enriched JSON bytes out. Entry point: PyInit_codec.
//
// The definition of enrich_json is the object route: json.loads, the
// add_keepa_time_conversions found in zelvik.keepa.time at the call, then
// json.dumps(ensure_ascii=False, separators=(",", ":"), allow_nan=False)
// encoded to UTF-8; json.loads and json.dumps are the ones the json module
// held when the codec was imported (the standard library's), so that a
// later replacement changes neither path. The native path (reader,
// enricher) is taken only while every global of zelvik.keepa.time that the
// rules rely on holds the time module's own object and value, checked at
// each call without running any code; it runs no Python code itself, and
// hands every document it cannot prove to give the same result to the
// object route.
#include "common/compat.h"
#include "common/recursion.h"

#include "codec/enricher.h"
#include "codec/lexer.h"
#include "codec/reader.h"
#include "codec/scan.h"
#include "rules/constants.h"
#include "rules/keys.h"
#include "time/face.h"  // the order of the time module's functions (Fn)

#include <datetime.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace keepa {

namespace {

constexpr const char* kModuleDoc =
    "Keepa payload enrichment from JSON bytes to JSON bytes.\n"
    "\n"
    "enrich_json(data) returns, as compact UTF-8 JSON, what\n"
    "json.dumps(add_keepa_time_conversions(json.loads(data)), ensure_ascii=False,\n"
    "separators=(\",\", \":\"), allow_nan=False) returns, encoded to UTF-8.\n"
    "\n"
    "json.loads and json.dumps there are the standard library's, as the json\n"
    "module holds them when this module is imported: replacing them later\n"
    "changes no result.\n";

constexpr const char* kEnrichJsonDoc =
    "enrich_json(data, /)\n"
    "--\n"
    "\n"
    "Enrich one JSON document (bytes, bytearray, memoryview or str) with the\n"
    "derived UTC fields of zelvik.keepa.time.add_keepa_time_conversions and\n"
    "return it as compact UTF-8 JSON bytes.\n"
    "\n"
    "The JSON is read and written by the standard library's json.loads and\n"
    "json.dumps as the json module held them when zelvik.keepa.codec was\n"
    "imported; a later replacement of either is not followed.";

// Nesting the native path takes; deeper documents take the object route,
// and so does any document when the thread is near its recursion limit.
constexpr int kNativeDepth = 100;
constexpr int kDepthMargin = 50;

// The C stack the object route may take, at most, per level of nesting
// (json.loads, the walk, json.dumps: a few hundred bytes in the build that
// ships, about 2 KiB under AddressSanitizer) and for its first frames. The
// native path takes a document only as deep as the calling thread's stack
// would certainly hold the object route's recursion: where the walk could
// run out of C stack, the object route runs and gives its RecursionError.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kStackScale = 4;
#else
constexpr std::size_t kStackScale = 1;
#endif
#else
constexpr std::size_t kStackScale = 1;
#endif
constexpr std::size_t kStackPerLevel = 2048 * kStackScale;
constexpr std::size_t kStackBase = 16384 * kStackScale;

// Process-wide, made by the exec step and kept for the life of the process.
struct CodecState {
    PyObject* time_module = nullptr;
    PyObject* enrich_name = nullptr;    // the global the object route calls
    PyObject* fn_names[kFnCount] = {};  // by Fn: the names of the time module's own
                                        // functions, read from them once known
    PyObject* datetime_name = nullptr;
    PyObject* timezone_name = nullptr;
    PyObject* offset_name = nullptr;
    PyObject* skip_name = nullptr;
    PyObject* exact_name = nullptr;
    PyObject* own_attr = nullptr;
    PyObject* changes_attr = nullptr;
    // from 3.12 on: the time module's count of changes to its namespace,
    // once read from its function type
    const std::uint64_t* namespace_changes = nullptr;
    PyObject* name_attr = nullptr;  // "__name__"
    PyObject* datetime_type = nullptr;
    PyObject* timezone_type = nullptr;
    PyObject* loads = nullptr;  // json.loads and json.dumps when the module was imported
    PyObject* dumps = nullptr;
    PyObject* dumps_kwnames = nullptr;  // ("ensure_ascii", "separators", "allow_nan")
    PyObject* separators = nullptr;     // (",", ":")
};
CodecState codec_state;

// The value of `name` in the dict `ns`, borrowed, or null (with no error set).
PyObject* borrowed_item(PyObject* ns, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(ns, name);
    if (!v) {
        PyErr_Clear();
    }
    return v;
}

// What tells that the time module's namespace changed (trust rule 1): its
// version tag up to 3.11; from 3.12 on the count of changes that the time
// module's dict watcher keeps, 0 (never trusted) until it is known.
std::uint64_t namespace_tag(PyObject* ns) {
#if KEEPA_DICT_WATCHERS
    (void)ns;
    return codec_state.namespace_changes ? *codec_state.namespace_changes : 0;
#else
    return compat::dict_version(ns);
#endif
}

// Whether `v` is an exact set (or frozenset) of exactly these exact str.
template <std::size_t N>
bool holds_exactly(PyObject* v, const std::string_view (&elements)[N]) {
    if (!v || !(PySet_CheckExact(v) || PyFrozenSet_CheckExact(v)) || PySet_GET_SIZE(v) != static_cast<Py_ssize_t>(N)) {
        return false;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(v));
    if (!iterator) {
        PyErr_Clear();
        return false;
    }
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_CheckExact(item.get()) || !PyUnicode_IS_ASCII(item.get())) {
            return false;
        }
        const std::string_view text(static_cast<const char*>(PyUnicode_DATA(item.get())),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(item.get())));
        bool known = false;
        for (std::string_view e : elements) {
            known = known || text == e;
        }
        if (!known) {
            return false;
        }
    }
    // distinct members, as many as the elements, all of them elements
    return !PyErr_Occurred();
}

// The names of the time module's own functions, from the functions
// themselves (a read-only member of their static type, which runs no
// code); false when one cannot be read (any error cleared).
bool read_names(PyObject* const* own) {
    for (int f = 0; f < kFnCount; ++f) {
        if (codec_state.fn_names[f]) {
            continue;
        }
        PyObject* name = own[f] ? PyObject_GetAttr(own[f], codec_state.name_attr) : nullptr;
        if (!name || !PyUnicode_CheckExact(name)) {
            Py_XDECREF(name);
            PyErr_Clear();
            return false;
        }
        PyUnicode_InternInPlace(&name);
        codec_state.fn_names[f] = name;
    }
    return true;
}

// Whether the time module's namespace holds what the native rules assume:
// its own ten functions, the host's datetime and timezone, the offset and
// the two key sets with their contents. Runs no Python code of its own; a
// lookup may run a planted key's __eq__, which may change anything: every
// name is looked up first, then the namespace's version tag tells that
// none of that changed it (so the values found are still the ones it
// holds), then the values are checked by steps that run nothing. Trust
// rule 8 in ARCHITECTURE.md.
bool native_rules_hold() {
    if (!codec_state.time_module || !codec_state.datetime_type) {
        return false;
    }
    PyObject* ns = PyModule_GetDict(codec_state.time_module);
    const std::uint64_t tag = namespace_tag(ns);
    PyObject* enrich = borrowed_item(ns, codec_state.enrich_name);
    if (!enrich) {
        return false;
    }
    PyTypeObject* type = Py_TYPE(enrich);
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !type->tp_dict) {
        return false;  // the time module's functions are of a static type
    }
#if KEEPA_DICT_WATCHERS
    if (!codec_state.namespace_changes) {
        PyObject* changes = borrowed_item(type->tp_dict, codec_state.changes_attr);
        if (changes && PyCapsule_IsValid(changes, kNamespaceChangesCapsule)) {
            codec_state.namespace_changes =
                static_cast<const std::uint64_t*>(PyCapsule_GetPointer(changes, kNamespaceChangesCapsule));
        }
        // read again from the start, now that the count is known
        return codec_state.namespace_changes && native_rules_hold();
    }
#endif
    PyObject* capsule = borrowed_item(type->tp_dict, codec_state.own_attr);
    if (!capsule || !PyCapsule_CheckExact(capsule) || !PyCapsule_IsValid(capsule, kOwnFunctionsCapsule)) {
        return false;
    }
    auto* const* own = static_cast<PyObject* const*>(PyCapsule_GetPointer(capsule, kOwnFunctionsCapsule));
    if (!codec_state.fn_names[kFnCount - 1] && !read_names(own)) {
        return false;
    }
    PyObject* found[kFnCount];
    for (int f = 0; f < kFnCount; ++f) {
        found[f] = borrowed_item(ns, codec_state.fn_names[f]);
    }
    PyObject* const datetime = borrowed_item(ns, codec_state.datetime_name);
    PyObject* const timezone = borrowed_item(ns, codec_state.timezone_name);
    PyObject* const offset = borrowed_item(ns, codec_state.offset_name);
    PyObject* const skip = borrowed_item(ns, codec_state.skip_name);
    PyObject* const exact = borrowed_item(ns, codec_state.exact_name);
    if (tag == 0 || namespace_tag(ns) != tag) {
        return false;  // changed while it was read, or nothing tells
    }
    for (int f = 0; f < kFnCount; ++f) {
        if (!own[f] || found[f] != own[f]) {
            return false;
        }
    }
    if (datetime != codec_state.datetime_type || timezone != codec_state.timezone_type) {
        return false;
    }
    long shift = 0;
    if (!offset || !PyLong_CheckExact(offset) || !compat::compact_int(offset, &shift) || shift != kOffsetMinutes) {
        return false;
    }
    return holds_exactly(skip, keys::kSkip) && holds_exactly(exact, keys::kExact);
}

// The bytes of a document, borrowed from `data` (bytes, bytearray, a
// contiguous memoryview, an ASCII str) or held in a temporary encoding of
// another str; open() is false when the native path cannot read it (any
// error cleared). The pointer is read only while no code runs (trust rule 9
// in ARCHITECTURE.md).
class Source {
public:
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        if (view_held_) {
            PyBuffer_Release(&view_);
        }
    }

    bool open(PyObject* data) {
        // exact types only: json.loads calls methods of a subclass (decode,
        // startswith), which the object route then runs
        if (PyBytes_CheckExact(data)) {
            set(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data));
            return true;
        }
        if (PyMemoryView_Check(data) || PyByteArray_CheckExact(data)) {
            // exported for the whole call: nothing that runs meanwhile can
            // resize or free the memory read
            if (PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE) < 0) {
                PyErr_Clear();  // not contiguous: the object route copies it
                return false;
            }
            view_held_ = true;
            set(view_.buf, view_.len);
            return true;
        }
        if (PyUnicode_CheckExact(data)) {
            if (PyUnicode_IS_ASCII(data)) {
                set(PyUnicode_DATA(data), PyUnicode_GET_LENGTH(data));
                return true;
            }
            // a temporary encoding, not the one the str would keep
            holder_ = Ref::steal(PyUnicode_AsUTF8String(data));
            if (!holder_) {
                PyErr_Clear();  // lone surrogates: the object route says what follows
                return false;
            }
            set(PyBytes_AS_STRING(holder_.get()), PyBytes_GET_SIZE(holder_.get()));
            return true;
        }
        return false;
    }

    const unsigned char* bytes() const { return bytes_; }
    std::size_t len() const { return len_; }

private:
    void set(const void* p, Py_ssize_t n) {
        bytes_ = static_cast<const unsigned char*>(p);
        len_ = static_cast<std::size_t>(n);
    }

    const unsigned char* bytes_ = nullptr;
    std::size_t len_ = 0;
    Py_buffer view_{};
    bool view_held_ = false;
    Ref holder_;
};

// The nesting the native path may take now; 0 when it must not be taken:
// a rule it relies on does not hold, or the thread is near its recursion
// limit or the end of its C stack (trust rules 8 and 10). Checked before
// every document.
int native_depth() {
    int depth = compat::recursion_headroom() - kDepthMargin;
    const std::size_t left = stack_left();
    const std::size_t levels = left > kStackBase ? (left - kStackBase) / kStackPerLevel : 0;
    if (levels < static_cast<std::size_t>(kNativeDepth) && static_cast<int>(levels) < depth) {
        depth = static_cast<int>(levels);
    }
    if (depth <= 0 || !native_rules_hold()) {
        return 0;
    }
    return depth < kNativeDepth ? depth : kNativeDepth;
}

// The native path for one document text[0, len), appended to `out`:
// kDone; kFallback (`out` as it was) for the object route; kError with an
// exception set. May throw std::bad_alloc.
json::Outcome native_into(const unsigned char* text, std::size_t len, int depth,
                          std::vector<json::Container>& containers, json::Output& out) {
    if (!json::read_document(text, len, depth, containers)) {
        return json::Outcome::kFallback;
    }
    const std::size_t mark = out.size();
    const json::Outcome o = json::enrich_document(text, len, containers, out);
    if (o == json::Outcome::kFallback) {
        out.truncate(mark);
    }
    return o;
}

// The native path: a new bytes object; null with nothing set to take the
// object route; null with an exception set on failure. With `indent` of
// 0 or more the output is indented as json.dumps(indent=indent) indents
// it; with `line_end` it is followed by b"\n".
PyObject* native(PyObject* data, Py_ssize_t indent = -1, bool line_end = false) {
    const int depth = native_depth();
    if (depth == 0) {
        return nullptr;
    }
    Source source;
    if (!source.open(data)) {
        return nullptr;
    }
    try {
        std::vector<json::Container> containers;
        json::Output out(source.len() + source.len() / 2 + 64);
        if (!out.ok()) {
            return nullptr;
        }
        switch (native_into(source.bytes(), source.len(), depth, containers, out)) {
        case json::Outcome::kDone:
            if (indent >= 0 && !json::indent_output(out, 0, static_cast<std::size_t>(indent))) {
                return nullptr;
            }
            if (line_end && !out.put('\n')) {
                return nullptr;
            }
            return out.finish();
        case json::Outcome::kFallback:
        case json::Outcome::kError:
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Whether text[0, len) holds only JSON whitespace: a blank line, which the
// command line skips.
bool blank(const unsigned char* text, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        if (!json::is_space(text[i])) {
            return false;
        }
    }
    return true;
}

// A buffer export held for the length of a call: while it is held, the
// object cannot be resized or freed, whatever code runs in between (trust
// rule 9 in ARCHITECTURE.md).
class Exported {
public:
    Exported() = default;
    Exported(const Exported&) = delete;
    Exported& operator=(const Exported&) = delete;
    ~Exported() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    bool open(PyObject* data) {
        held_ = PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE) == 0;
        return held_;
    }
    const unsigned char* bytes() const { return static_cast<const unsigned char*>(view_.buf); }
    std::size_t len() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// _enrich_lines(data, start, into=None, /): the JSON Lines records of data
// from offset `start` (the start of a line), each enriched on the native
// path exactly as _native_only enriches it (the line with its line end)
// and written followed by b"\n"; lines of JSON whitespace only are
// skipped. Stops before the first line that the native path hands to the
// object route. Returns (output, offset where it stopped, records
// written, line ends passed); the offset is len(data) when every line was
// taken. The output is a new bytes object, or the bytearray `into` with
// its contents replaced (a caller that writes chunk after chunk reuses
// its memory). Pending signals are handled after every line. One function:
// the line loop, its per-line checks and the four results share the offsets
// that a split would hand back and forth.
PyObject* enrich_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 && nargs != 3) {
        PyErr_Format(PyExc_TypeError, "_enrich_lines expected 2 or 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* const into = nargs == 3 && args[2] != Py_None ? args[2] : nullptr;
    if (into && !PyByteArray_CheckExact(into)) {
        PyErr_Format(PyExc_TypeError, "_enrich_lines() argument 3 must be bytearray or None, not %.200s",
                     Py_TYPE(into)->tp_name);
        return nullptr;
    }
    Exported data;
    if (!data.open(args[0])) {
        return nullptr;
    }
    const Py_ssize_t start = PyLong_AsSsize_t(args[1]);
    if (start == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (start < 0 || static_cast<std::size_t>(start) > data.len()) {
        PyErr_SetString(PyExc_ValueError, "start is outside the data");
        return nullptr;
    }
    const unsigned char* const s = data.bytes();
    const std::size_t len = data.len();
    std::size_t pos = static_cast<std::size_t>(start);
    Py_ssize_t records = 0;
    Py_ssize_t lines = 0;
    try {
        std::vector<json::Container> containers;
        const std::size_t expected = (len - pos) + (len - pos) / 2 + 64;
        json::Output out = into ? json::Output(into, expected) : json::Output(expected);
        if (!out.ok()) {
            return nullptr;
        }
        while (pos < len) {
            const auto* newline = static_cast<const unsigned char*>(std::memchr(s + pos, '\n', len - pos));
            const std::size_t end = newline ? static_cast<std::size_t>(newline - s) + 1 : len;
            if (!blank(s + pos, end - pos)) {
                // the check looks names up in the time module's namespace,
                // whose keys may be anyone's: `into` is held meanwhile
                int depth = 0;
                if (!out.exported([&] { depth = native_depth(); })) {
                    return nullptr;
                }
                if (depth == 0) {
                    break;
                }
                const json::Outcome o = native_into(s + pos, end - pos, depth, containers, out);
                if (o == json::Outcome::kError) {
                    return nullptr;
                }
                if (o == json::Outcome::kFallback) {
                    break;
                }
                if (!out.put('\n')) {
                    return nullptr;
                }
                ++records;
            }
            pos = end;
            lines += newline ? 1 : 0;
            if (out.check_signals() < 0) {
                return nullptr;
            }
        }
        PyObject* bytes = out.finish();
        if (!bytes) {
            return nullptr;
        }
        return Py_BuildValue("(Nnnn)", bytes, static_cast<Py_ssize_t>(pos), records, lines);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// The object route.
PyObject* object_route(PyObject* data) {
    // json.loads reads str, bytes and bytearray; a memoryview by its bytes
    Ref document = PyMemoryView_Check(data) ? Ref::steal(PyBytes_FromObject(data)) : Ref::borrow(data);
    if (!document) {
        return nullptr;
    }
    Ref payload = Ref::steal(PyObject_CallOneArg(codec_state.loads, document.get()));
    if (!payload) {
        return nullptr;
    }
    document.reset();
    Ref enrich = Ref::steal(PyObject_GetAttr(codec_state.time_module, codec_state.enrich_name));
    if (!enrich) {
        return nullptr;
    }
    Ref enriched = Ref::steal(PyObject_CallOneArg(enrich.get(), payload.get()));
    if (!enriched) {
        return nullptr;
    }
    payload.reset();
    PyObject* args[] = {enriched.get(), Py_False, codec_state.separators, Py_False};
    Ref text = Ref::steal(PyObject_Vectorcall(codec_state.dumps, args, 1, codec_state.dumps_kwnames));
    if (!text) {
        return nullptr;
    }
    enriched.reset();
    return PyObject_CallMethod(text.get(), "encode", "s", "utf-8");
}

PyObject* enrich_json(PyObject*, PyObject* data) {
    PyObject* result = native(data);
    if (result || PyErr_Occurred()) {
        return result;
    }
    return object_route(data);
}

// For the differential tests: the native path's result, or None where it
// hands the document to the object route.
PyObject* native_only(PyObject*, PyObject* data) {
    PyObject* result = native(data);
    if (result || PyErr_Occurred()) {
        return result;
    }
    Py_RETURN_NONE;
}

// _kernel(name=None, /): the name of the block kernel in use; with a name,
// selects that kernel first (ValueError for one this processor cannot run).
// For the tests, which run the native path on every kernel.
PyObject* kernel(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "_kernel expected at most 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs == 1 && args[0] != Py_None) {
        const char* name = PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8(args[0]) : nullptr;
        if (!name) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "_kernel() argument must be str or None");
            }
            return nullptr;
        }
        int k = 0;
        while (k < json::scan::kKernelCount && std::strcmp(name, json::scan::kKernelNames[k]) != 0) {
            ++k;
        }
        if (k == json::scan::kKernelCount || !json::scan::available(static_cast<json::scan::Kernel>(k))) {
            PyErr_Format(PyExc_ValueError, "no kernel %R on this machine", args[0]);
            return nullptr;
        }
        json::scan::select(static_cast<json::scan::Kernel>(k));
    }
    return PyUnicode_FromString(json::scan::kKernelNames[static_cast<int>(json::scan::active())]);
}

// The kernels this processor can run, as a tuple of names.
PyObject* kernel_names() {
    Ref names = Ref::steal(PyTuple_New(0));
    for (int k = 0; names && k < json::scan::kKernelCount; ++k) {
        if (!json::scan::available(static_cast<json::scan::Kernel>(k))) {
            continue;
        }
        Ref name = Ref::steal(PyUnicode_FromString(json::scan::kKernelNames[k]));
        PyObject* grown = names.release();
        if (!name || _PyTuple_Resize(&grown, PyTuple_GET_SIZE(grown) + 1) < 0) {
            return nullptr;
        }
        PyTuple_SET_ITEM(grown, PyTuple_GET_SIZE(grown) - 1, name.release());
        names = Ref::steal(grown);
    }
    return names.release();
}

// The kernel of the process: ZELVIK_KEEPA_CODEC_KERNEL names one, else the
// best this processor runs.
int select_kernel() {
    const char* wanted = std::getenv("ZELVIK_KEEPA_CODEC_KERNEL");
    if (!wanted || !*wanted) {
        json::scan::select(json::scan::best());
        return 0;
    }
    for (int k = 0; k < json::scan::kKernelCount; ++k) {
        if (std::strcmp(wanted, json::scan::kKernelNames[k]) == 0 &&
            json::scan::available(static_cast<json::scan::Kernel>(k))) {
            json::scan::select(static_cast<json::scan::Kernel>(k));
            return 0;
        }
    }
    PyErr_Format(PyExc_ImportError, "ZELVIK_KEEPA_CODEC_KERNEL=%s names no kernel this machine runs", wanted);
    return -1;
}

// Indentation beyond this takes the object route (the indented length is
// then far from any size the native path could hold).
constexpr Py_ssize_t kMaxIndent = 1 << 16;

// _native_document(data, indent, /), for the command line: the native
// path's result for one document followed by b"\n", indented as
// json.dumps(indent=indent) indents it where indent (an int, at least 0)
// is not None; None where the native path hands the document on. The
// line end is written with the output, which is never copied.
PyObject* native_document(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "_native_document expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    Py_ssize_t indent = -1;
    if (args[1] != Py_None) {
        if (!PyLong_CheckExact(args[1])) {
            PyErr_Format(PyExc_TypeError, "_native_document() argument 2 must be int or None, not %.200s",
                         Py_TYPE(args[1])->tp_name);
            return nullptr;
        }
        indent = PyLong_AsSsize_t(args[1]);
        if (indent == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_NONE;  // beyond any size: the object route
        }
        if (indent < 0) {
            PyErr_SetString(PyExc_ValueError, "indent must not be negative");
            return nullptr;
        }
        if (indent > kMaxIndent) {
            Py_RETURN_NONE;
        }
    }
    PyObject* result = native(args[0], indent, true);
    if (result || PyErr_Occurred()) {
        return result;
    }
    Py_RETURN_NONE;
}

PyMethodDef codec_methods[] = {
    {"_kernel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kernel)), METH_FASTCALL, nullptr},
    {"enrich_json", enrich_json, METH_O, kEnrichJsonDoc},
    {"_native_only", native_only, METH_O, nullptr},
    {"_enrich_lines", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(enrich_lines)), METH_FASTCALL,
     nullptr},
    {"_native_document", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_document)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int intern(PyObject*& slot, const char* text) {
    if (!slot) {
        slot = PyUnicode_InternFromString(text);
    }
    return slot ? 0 : -1;
}

// The interpreter the state belongs to: the module loads into one only.
std::int64_t g_owner = -1;

int codec_exec(PyObject* module) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (g_owner == -1) {
        g_owner = id;
    } else if (id != g_owner) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return -1;
    }
    if (intern(codec_state.enrich_name, kEnrichName) < 0 || intern(codec_state.name_attr, "__name__") < 0 ||
        intern(codec_state.datetime_name, "datetime") < 0 || intern(codec_state.timezone_name, "timezone") < 0 ||
        intern(codec_state.offset_name, kOffsetName) < 0 || intern(codec_state.skip_name, keys::kSkipName) < 0 ||
        intern(codec_state.exact_name, keys::kExactName) < 0 || intern(codec_state.own_attr, kOwnFunctionsAttr) < 0 ||
        intern(codec_state.changes_attr, kNamespaceChangesAttr) < 0) {
        return -1;
    }
    if (!codec_state.dumps_kwnames &&
        !(codec_state.dumps_kwnames = Py_BuildValue("(sss)", "ensure_ascii", "separators", "allow_nan"))) {
        return -1;
    }
    if (!codec_state.separators && !(codec_state.separators = Py_BuildValue("(ss)", ",", ":"))) {
        return -1;
    }
    if (select_kernel() < 0) {
        return -1;
    }
    Ref kernels = Ref::steal(kernel_names());
    if (!kernels || PyModule_AddObjectRef(module, "_KERNELS", kernels.get()) < 0) {
        return -1;
    }
    if (!codec_state.time_module && !(codec_state.time_module = PyImport_ImportModule(kModuleName))) {
        return -1;
    }
    if (!codec_state.loads) {
        Ref json = Ref::steal(PyImport_ImportModule("json"));
        Ref loads = json ? Ref::steal(PyObject_GetAttrString(json.get(), "loads")) : Ref();
        Ref dumps = loads ? Ref::steal(PyObject_GetAttrString(json.get(), "dumps")) : Ref();
        if (!dumps) {
            return -1;
        }
        codec_state.loads = loads.release();
        codec_state.dumps = dumps.release();
    }
    if (!codec_state.datetime_type) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) {
            PyErr_Clear();  // then every document takes the object route
        } else {
            codec_state.datetime_type = reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType);
            codec_state.timezone_type = reinterpret_cast<PyObject*>(Py_TYPE(PyDateTimeAPI->TimeZone_UTC));
        }
    }
    return 0;
}

PyModuleDef_Slot codec_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(codec_exec)},
    {0, nullptr},
};

PyModuleDef codec_def = {
    PyModuleDef_HEAD_INIT, "codec", kModuleDoc, 0, codec_methods, codec_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace keepa

PyMODINIT_FUNC PyInit_codec(void) { return PyModuleDef_Init(&keepa::codec_def); }
