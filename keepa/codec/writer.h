// The codec's writer: a bytes object grown in place as the output is
// written, and the text forms of json.dumps(ensure_ascii=False,
// separators=(",", ":")) for strings and floats (a float as its repr) and
// for the Unix seconds of a plausible time.
#pragma once

#include "common/ref.h"

#include "rules/calendar.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace keepa::json {

// Output bytes: a new bytes object, or a caller's bytearray whose contents
// it replaces (so that a caller writing chunk after chunk writes into
// memory already in use). Grows geometrically through the host's resize,
// which for large objects moves pages rather than copying them; finish()
// trims the object to its length. Null or false results come with the
// exception set (MemoryError; BufferError for a bytearray that others
// hold a view of).
class Output {
public:
    explicit Output(std::size_t expected);
    // Into `target` (borrowed: the caller keeps it alive), which must be
    // an exact bytearray; after a failure it holds what was written.
    Output(PyObject* target, std::size_t expected);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    bool ok() const noexcept { return bytes_ != nullptr; }
    std::size_t size() const noexcept { return len_; }
    char* data() const noexcept { return base_; }

    // Room for n more bytes; a pointer to the first of them, or null.
    char* room(std::size_t n) {
        if (cap_ - len_ >= n) {
            return base_ + len_;
        }
        return grow(n) ? base_ + len_ : nullptr;
    }
    void commit(std::size_t n) noexcept { len_ += n; }
    // Drops what was written after the first n bytes.
    void truncate(std::size_t n) noexcept {
        if (n < len_) {
            len_ = n;
        }
    }

    bool put(char c) {
        char* p = room(1);
        if (!p) {
            return false;
        }
        *p = c;
        ++len_;
        return true;
    }
    bool put(const void* s, std::size_t n) {
        char* p = room(n);
        if (!p) {
            return false;
        }
        std::memcpy(p, s, n);
        len_ += n;
        return true;
    }
    bool put(std::string_view s) { return put(s.data(), s.size()); }

    // The bytes object or the bytearray, trimmed to the output (a new
    // reference), or null.
    PyObject* finish();

    // Runs pending signal handlers (-1 with their exception set). A
    // bytearray target is exported meanwhile, so that they cannot resize
    // it under the writer (trust rule 9 in ARCHITECTURE.md).
    int check_signals();

    // Runs `step`, which may run foreign code (a dict lookup meeting a
    // key of the caller's), with a bytearray target exported: whatever it
    // runs cannot resize or free the memory the writer points into (a
    // resize raises BufferError there). False, with the exception set,
    // when the target cannot be exported; `step` has not run then.
    template <typename Step>
    bool exported(Step&& step) {
        if (!into_bytearray_) {
            step();
            return true;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(bytes_, &view, PyBUF_SIMPLE) < 0) {
            return false;
        }
        step();
        PyBuffer_Release(&view);
        return true;
    }

private:
    bool resize(std::size_t n);
    bool grow(std::size_t n);

    PyObject* bytes_ = nullptr;  // owned for a bytes object, borrowed for a bytearray
    bool into_bytearray_ = false;
    char* base_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

// The string content [begin, end) of validated JSON text, with its quotes,
// as json.dumps writes the decoded string: '"' and '\\' and the control
// characters escaped (\b \f \n \r \t, else \u00XX), everything else as is.
bool write_string(Output& out, const unsigned char* s, std::size_t begin, std::size_t end, bool escaped);

// repr() of a finite float.
bool write_float(Output& out, double x);

// Rewrites the output after its first `from` bytes, compact JSON as
// json.dumps(ensure_ascii=False, separators=(",", ":")) writes it, as
// json.dumps(ensure_ascii=False, indent=indent) writes the same value:
// "[\n", elements each on a line of its own `indent` blanks deeper, ",\n"
// between them, the closing bracket on a line of its own; ": " after a
// key; empty containers as they are. In place, from the end backwards
// (the text only grows), so that the output is never held twice.
bool indent_output(Output& out, std::size_t from, std::size_t indent);

// Unix seconds of a plausible time, which have ten digits and fit 32 bits,
// written as two digits and eight: the eight as four lanes of two digits
// in one word (each step divides every lane by a multiply and a shift,
// exact for the lane's range); returns the end.
inline char* write_seconds(char* o, std::int64_t seconds) {
    const auto v = static_cast<std::uint32_t>(seconds);
    const std::uint32_t low = v % 100000000;
    std::memcpy(o, civil::kDigitPairs + 2 * (v / 100000000), 2);
    // lanes of 32 bits: the first four digits, the last four
    const std::uint64_t fours = (low / 10000) | (static_cast<std::uint64_t>(low % 10000) << 32);
    // lanes of 16 bits: pairs of digits (x / 100 == x * 10486 >> 20 below 10000)
    const std::uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007F0000007FULL;
    const std::uint64_t pairs = hundreds | ((fours - hundreds * 100) << 16);
    // lanes of 8 bits: digits (x / 10 == x * 103 >> 10 below 100)
    const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
    std::uint64_t digits = (tens | ((pairs - tens * 10) << 8)) + 0x3030303030303030ULL;
    if constexpr (std::endian::native == std::endian::big) {
        digits = __builtin_bswap64(digits);
    }
    std::memcpy(o + 2, &digits, 8);
    return o + 10;
}

}  // namespace keepa::json
