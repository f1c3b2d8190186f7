// The codec's writer: output growth and the text forms of strings, floats
// and integers as the host's json.dumps and repr() write them.
#include "codec/writer.h"

#include "codec/lexer.h"

#include <charconv>
#include <limits>

namespace keepa::json {

Output::Output(std::size_t expected) {
    cap_ = expected < 64 ? 64 : expected;
    bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap_));
    base_ = bytes_ ? PyBytes_AS_STRING(bytes_) : nullptr;
}

Output::Output(PyObject* target, std::size_t expected) : bytes_(target), into_bytearray_(true) {
    if (!resize(expected < 64 ? 64 : expected)) {
        bytes_ = nullptr;
    }
}

Output::~Output() {
    if (!into_bytearray_) {
        Py_XDECREF(bytes_);
    } else if (bytes_) {
        // the bytes not written are not left for the caller to read
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyByteArray_Resize(bytes_, static_cast<Py_ssize_t>(len_)) < 0) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, traceback);
    }
}

// Gives the object room for cap bytes.
bool Output::resize(std::size_t cap) {
    if (cap > static_cast<std::size_t>(PY_SSIZE_T_MAX) - 1) {
        PyErr_NoMemory();
        return false;
    }
    const auto n = static_cast<Py_ssize_t>(cap);
    if (into_bytearray_) {
        if (PyByteArray_Resize(bytes_, n) < 0) {
            return false;  // the bytearray as it was
        }
        base_ = PyByteArray_AS_STRING(bytes_);
    } else {
        if (_PyBytes_Resize(&bytes_, n) < 0) {
            base_ = nullptr;  // the object is gone
            return false;
        }
        base_ = PyBytes_AS_STRING(bytes_);
    }
    cap_ = cap;
    return true;
}

bool Output::grow(std::size_t n) {
    std::size_t cap = cap_ + cap_ / 2;
    if (cap - len_ < n) {
        cap = len_ + n;
    }
    return resize(cap);
}

PyObject* Output::finish() {
    if (!resize(len_)) {
        return nullptr;
    }
    PyObject* result = bytes_;
    if (into_bytearray_) {
        Py_INCREF(result);
    }
    bytes_ = nullptr;
    base_ = nullptr;
    return result;
}

int Output::check_signals() {
    if (!into_bytearray_) {
        return PyErr_CheckSignals();
    }
    Py_buffer view;
    if (PyObject_GetBuffer(bytes_, &view, PyBUF_SIMPLE) < 0) {
        return -1;
    }
    const int status = PyErr_CheckSignals();
    PyBuffer_Release(&view);
    return status;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape json.dumps writes for a code point, or 0 when it writes the
// character as it is.
std::size_t escape_of(std::uint32_t cp, char* buf) {
    const char* two = nullptr;
    switch (cp) {
    case '"':
        two = "\\\"";
        break;
    case '\\':
        two = "\\\\";
        break;
    case '\b':
        two = "\\b";
        break;
    case '\f':
        two = "\\f";
        break;
    case '\n':
        two = "\\n";
        break;
    case '\r':
        two = "\\r";
        break;
    case '\t':
        two = "\\t";
        break;
    default:
        if (cp >= 0x20) {
            return 0;
        }
        std::memcpy(buf, "\\u00", 4);
        buf[4] = kHex[cp >> 4];
        buf[5] = kHex[cp & 0xF];
        return 6;
    }
    std::memcpy(buf, two, 2);
    return 2;
}

}  // namespace

bool write_string(Output& out, const unsigned char* s, std::size_t begin, std::size_t end, bool escaped) {
    if (!escaped) {
        // raw characters of valid text are never quotes, backslashes or
        // control characters: the text is written as it stands
        char* p = out.room(end - begin + 2);
        if (!p) {
            return false;
        }
        p[0] = '"';
        std::memcpy(p + 1, s + begin, end - begin);
        p[end - begin + 1] = '"';
        out.commit(end - begin + 2);
        return true;
    }
    if (!out.put('"')) {
        return false;
    }
    std::size_t i = begin;
    while (i < end) {
        std::size_t run = i;
        while (run < end && s[run] != '\\') {
            ++run;
        }
        if (run > i && !out.put(s + i, run - i)) {
            return false;
        }
        if (run >= end) {
            break;
        }
        i = run;
        const std::uint32_t cp = escape_at(s, i);
        char buf[6];
        const std::size_t n = escape_of(cp, buf);
        if (n) {
            if (!out.put(buf, n)) {
                return false;
            }
            continue;
        }
        std::string utf8;
        append_utf8(utf8, cp);
        if (!out.put(utf8)) {
            return false;
        }
    }
    return out.put('"');
}

// repr() in one place: the shortest digits, then either of the two layouts
// repr chooses between, written straight into the output's room.
bool write_float(Output& out, double x) {
    // the shortest digits that read back as x, as d[.ddd]e<exp>
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const char* p = sci;
    char digits[20];
    int n = 0;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            digits[n++] = *p;
        }
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
    // repr: positional while the decimal point falls within -4 < decpt <= 16
    const int decpt = exponent + 1;
    char* o = out.room(40);
    if (!o) {
        return false;
    }
    char* const start = o;
    if (negative) {
        *o++ = '-';
    }
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            *o++ = '0';
            *o++ = '.';
            for (int i = 0; i < -decpt; ++i) {
                *o++ = '0';
            }
            std::memcpy(o, digits, n);
            o += n;
        } else if (decpt >= n) {
            std::memcpy(o, digits, n);
            o += n;
            for (int i = n; i < decpt; ++i) {
                *o++ = '0';
            }
            *o++ = '.';
            *o++ = '0';
        } else {
            std::memcpy(o, digits, decpt);
            o += decpt;
            *o++ = '.';
            std::memcpy(o, digits + decpt, n - decpt);
            o += n - decpt;
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, n - 1);
            o += n - 1;
        }
        const int e = decpt - 1;
        *o++ = 'e';
        *o++ = e < 0 ? '-' : '+';
        const int magnitude = e < 0 ? -e : e;
        if (magnitude < 10) {
            *o++ = '0';
        }
        o = std::to_chars(o, o + 4, magnitude).ptr;
    }
    out.commit(static_cast<std::size_t>(o - start));
    return true;
}

// ---------------------------------------------------------------------------
// Indentation

namespace {

// The length of compact text t[0, n) once indented: every comma and every
// bracket of a non-empty container gains a line end and the blanks of its
// depth, every colon a blank. Strings are passed over by their quotes
// (a quote inside one is escaped, and an escape is two bytes or more).
std::size_t indented_length(const char* t, std::size_t n, std::size_t indent) {
    std::size_t length = n;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (t[i]) {
        case '"':
            for (++i; i < n && t[i] != '"'; ++i) {
                i += t[i] == '\\' ? 1 : 0;
            }
            break;
        case '[':
        case '{':
            ++depth;
            if (i + 1 < n && t[i + 1] != ']' && t[i + 1] != '}') {
                length += 1 + indent * depth;
            }
            break;
        case ']':
        case '}':
            --depth;
            if (t[i - 1] != '[' && t[i - 1] != '{') {
                length += 1 + indent * depth;
            }
            break;
        case ',':
            length += 1 + indent * depth;
            break;
        case ':':
            length += 1;
            break;
        default:
            break;
        }
    }
    return length;
}

// Writes a line end and the blanks of `depth` levels backwards, ending
// just before w; returns the new start.
inline char* line_before(char* w, std::size_t indent, std::size_t depth) {
    const std::size_t blanks = indent * depth;
    w -= blanks;
    std::memset(w, ' ', blanks);
    *--w = '\n';
    return w;
}

}  // namespace

bool indent_output(Output& out, std::size_t from, std::size_t indent) {
    const std::size_t n = out.size() - from;
    const std::size_t length = indented_length(out.data() + from, n, indent);
    if (!out.room(length - n)) {
        return false;
    }
    char* const t = out.data() + from;
    // From the end backwards: the write position never passes the read one,
    // which it stays ahead of by what has been added after it.
    char* w = t + length;
    std::size_t depth = 0;
    std::size_t r = n;
    while (r > 0) {
        const char c = t[--r];
        switch (c) {
        case '"': {
            // back to the opening quote: one not preceded by an odd run of
            // backslashes
            std::size_t open = r;
            for (;;) {
                --open;
                if (t[open] != '"') {
                    continue;
                }
                std::size_t slashes = 0;
                while (open - slashes > 0 && t[open - slashes - 1] == '\\') {
                    ++slashes;
                }
                if (slashes % 2 == 0) {
                    break;
                }
            }
            const std::size_t span = r - open + 1;
            w -= span;
            std::memmove(w, t + open, span);
            r = open;
            continue;
        }
        case ']':
        case '}':
            *--w = c;
            if (t[r - 1] != '[' && t[r - 1] != '{') {
                w = line_before(w, indent, depth);
            }
            ++depth;
            continue;
        case '[':
        case '{':
            --depth;
            if (r + 1 < n && t[r + 1] != ']' && t[r + 1] != '}') {
                w = line_before(w, indent, depth + 1);
            }
            *--w = c;
            continue;
        case ',':
            w = line_before(w, indent, depth);
            *--w = ',';
            continue;
        case ':':
            *--w = ' ';
            *--w = ':';
            continue;
        default:
            *--w = c;
            continue;
        }
    }
    out.commit(length - n);
    return true;
}

}  // namespace keepa::json
