// The codec's native enrichment: a second pass over validated text, guided
// by the reader's containers, that writes the walked copy and the derived
// fields as the object route would produce and serialise them. The rules are
// those of the module with its own key sets and KEEPA_TIME_OFFSET_MINUTES
// (the caller checks that they hold), from rules/: a plausible Keepa time is
// a number, or a numeric text, from 0 to the upper minute; a time field has
// such a value and a key that the key rule accepts once normalised.
// This file is the traversal and the writing; the rules read from the text
// are time_text.h, the number scanning numbers.h, the text forms writer.h.
#include "common/recursion.h"
#include "common/ref.h"

#include "codec/enricher.h"

#include "codec/lexer.h"
#include "codec/numbers.h"
#include "codec/pairs.h"
#include "codec/scan.h"
#include "codec/time_text.h"
#include "rules/calendar.h"
#include "rules/constants.h"
#include "rules/keys.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace keepa::json {

namespace {

// The C stack a level of the writer's recursion must find left.
constexpr std::size_t kStackReserve = 4096;

// One document's traversal: the position in the text, the index of the
// next container and the output, shared by every step. A class of many
// small steps, each a screen or less, that the recursion of value() ties
// together: values, containers, entries, the int arrays and pair series
// written in one loop, and the derived and csv fields.
class Enricher {
public:
    Enricher(const unsigned char* s, std::size_t len, const std::vector<Container>& cs, Output& out)
        : s_(s), len_(len), cs_(cs), out_(out) {}

    Outcome document() {
        skip_space();
        return value(true);
    }

private:
    void skip_space() {
        while (pos_ < len_ && is_space(s_[pos_])) {
            ++pos_;
        }
    }

    // Skips a value, containers by their recorded end.
    void skip_value() {
        skip_space();
        const unsigned char c = s_[pos_];
        if (c == '{' || c == '[') {
            const Container& k = cs_[ci_];
            pos_ = k.end;
            ci_ += 1 + k.subtree;
        } else if (c == '"') {
            pos_ = string_at(s_, pos_, len_, blocks_).end + 1;
        } else if (c == 't' || c == 'n') {
            pos_ += 4;
        } else if (c == 'f') {
            pos_ += 5;
        } else {
            bool is_float = false;
            pos_ = number_end(s_, pos_, len_, &is_float);
        }
    }

    // Whether the value at p (no whitespace before it) is a plausible Keepa
    // time, as the module's value test answers; its minutes when it is.
    Answer minute_at(std::size_t p, double* minutes) {
        const unsigned char c = s_[p];
        if (c == '"') {
            const StringSpan span = string_at(s_, p, len_, blocks_);
            return minutes_of_text(text_of(span), minutes);
        }
        if (c != '-' && (c < '0' || c > '9')) {
            return Answer::kNo;  // a container (text of brackets), a bool, None
        }
        bool is_float = false;
        const std::size_t end = number_end(s_, p, len_, &is_float);
        return minutes_of_number(reinterpret_cast<const char*>(s_ + p), reinterpret_cast<const char*>(s_ + end),
                                 is_float, minutes);
    }

    // The decoded text of a string (a view of the input when unescaped).
    std::string_view text_of(const StringSpan& span) {
        if (!span.escaped) {
            return {reinterpret_cast<const char*>(s_ + span.begin), span.end - span.begin};
        }
        decode_string(s_, span, scratch_);
        return scratch_;
    }

    Outcome fail() const { return Outcome::kError; }

    Outcome number() {
        bool is_float = false;
        const std::size_t end = number_end(s_, pos_, len_, &is_float);
        const char* first = reinterpret_cast<const char*>(s_ + pos_);
        const char* last = reinterpret_cast<const char*>(s_ + end);
        if (is_float) {
            double x = 0.0;
            if (!read_double(first, last, &x) || !std::isfinite(x)) {
                return Outcome::kFallback;  // json.dumps refuses an infinity
            }
            pos_ = end;
            return write_float(out_, x) ? Outcome::kDone : fail();
        }
        const bool negative = *first == '-';
        const std::size_t digits = static_cast<std::size_t>(last - first) - (negative ? 1 : 0);
        if (digits >= 19) {
            std::int64_t v = 0;
            if (digits > 19 || std::from_chars(first, last, v).ec != std::errc()) {
                return Outcome::kFallback;  // beyond 64 bits
            }
        }
        pos_ = end;
        if (negative && digits == 1 && first[1] == '0') {
            return out_.put('0') ? Outcome::kDone : fail();  // -0 reads as the int 0
        }
        return out_.put(first, static_cast<std::size_t>(last - first)) ? Outcome::kDone : fail();
    }

    // A container whose text is its own output, and that enrichment leaves
    // as it is, is copied in one piece.
    bool copy_whole(bool enrich) {
        const Container& k = cs_[ci_];
        if (!k.canonical || (enrich && k.has_object)) {
            return false;
        }
        ok_ = out_.put(s_ + pos_, k.end - pos_);
        pos_ = k.end;
        ci_ += 1 + k.subtree;
        return true;
    }

    Outcome value(bool enrich) {
        const unsigned char c = s_[pos_];
        if ((c == '[' || c == '{') && copy_whole(enrich)) {
            return ok_ ? Outcome::kDone : fail();
        }
        switch (c) {
        case '{':
            return object(enrich);
        case '[':
            return array(enrich);
        case '"': {
            const StringSpan span = string_at(s_, pos_, len_, blocks_);
            pos_ = span.end + 1;
            return write_string(out_, s_, span.begin, span.end, span.escaped) ? Outcome::kDone : fail();
        }
        case 't':
            pos_ += 4;
            return out_.put("true") ? Outcome::kDone : fail();
        case 'f':
            pos_ += 5;
            return out_.put("false") ? Outcome::kDone : fail();
        case 'n':
            pos_ += 4;
            return out_.put("null") ? Outcome::kDone : fail();
        default:
            return number();
        }
    }

    // Moves past the separator before element i (whitespace, then ',' when
    // i > 0, then whitespace) of a container; in `compact` text (the
    // reader found no whitespace in it) the separator is the ',' alone.
    void to_element(std::size_t i, bool compact) {
        if (compact) {
            pos_ += i > 0 ? 1 : 0;
            return;
        }
        skip_space();
        if (i > 0) {
            ++pos_;
            skip_space();
        }
    }

    // Writes the container at pos_ (the next of cs_) between `open` and
    // `close`: `element(k, i)` writes element or entry i, each after its
    // separator; the first outcome other than kDone ends it.
    // Each container is one level of recursion, under the C-stack guard: a
    // thread whose stack runs short leaves the document to the object route.
    template <typename Element>
    Outcome each(char open, char close, Element element) {
        if (stack_left() < kStackReserve) {
            return Outcome::kFallback;
        }
        const Container& k = cs_[ci_++];
        ++pos_;
        if (!out_.put(open)) {
            return fail();
        }
        const bool compact = k.canonical;
        for (std::size_t i = 0; i < k.count; ++i) {
            to_element(i, compact);
            if (i > 0 && !out_.put(',')) {
                return fail();
            }
            const Outcome o = element(k, i);
            if (o != Outcome::kDone) {
                return o;
            }
        }
        pos_ = k.end;
        return out_.put(close) ? Outcome::kDone : fail();
    }

    Outcome array(bool enrich) {
        const Container& k = cs_[ci_];
        if (k.all_ints) {
            ++ci_;
            return int_array(k, false);
        }
        return each('[', ']', [&](const Container&, std::size_t) { return value(enrich); });
    }

    // Whether the value at pos_ is a pair series: an array of even length
    // of at least 2 whose first element is a plausible Keepa time.
    Answer pair_series_at() {
        if (s_[pos_] != '[') {
            return Answer::kNo;
        }
        const Container& k = cs_[ci_];
        if (k.count < 2 || k.count % 2 != 0) {
            return Answer::kNo;
        }
        std::size_t p = pos_ + 1;
        while (p < len_ && is_space(s_[p])) {
            ++p;
        }
        double minutes = 0.0;
        return minute_at(p, &minutes);
    }

    // _convert_pair_series of the element at pos_, written.
    Outcome converted_series() {
        const Answer series = pair_series_at();
        if (series == Answer::kUnknown) {
            return Outcome::kFallback;
        }
        if (series == Answer::kNo) {
            return value(false);  // the element itself
        }
        const Container& k = cs_[ci_];
        if (k.all_ints) {
            ++ci_;
            return int_array(k, true);
        }
        return each('[', ']', [&](const Container&, std::size_t i) {
            if (i % 2 == 0) {
                double minutes = 0.0;
                const Answer time = minute_at(pos_, &minutes);
                if (time == Answer::kUnknown) {
                    return Outcome::kFallback;
                }
                if (time == Answer::kYes) {
                    skip_value();
                    char* o = out_.room(10);
                    if (!o) {
                        return fail();
                    }
                    out_.commit(static_cast<std::size_t>(write_seconds(o, unix_value(minutes, kSecondsPerMinute)) - o));
                    return Outcome::kDone;
                }
            }
            return value(false);
        });
    }

    // An array of ints only (array `k` at pos_), in one loop: written as
    // json.dumps writes it, and with `convert` as a pair series with its
    // time positions converted (a time position is plausible when it is
    // not negative, -0 included, and at most the upper bound). An int is
    // copied 16 bytes at a time where the input and the room reach that far.
    Outcome int_array(const Container& k, bool convert) {
        if (convert && k.canonical && k.count % 2 == 0) {
            return canonical_pairs(k);
        }
        const char* p = reinterpret_cast<const char*>(s_ + pos_ + 1);
        const char* const text_end = reinterpret_cast<const char*>(s_ + len_);
        char* o = out_.room(k.end - pos_ + 11 * k.count + 16);
        if (!o) {
            return fail();
        }
        char* const start = o;
        *o++ = '[';
        for (std::size_t i = 0; i < k.count; ++i) {
            while (p < text_end && is_space(static_cast<unsigned char>(*p))) {
                ++p;
            }
            if (i > 0) {
                *o++ = ',';
                ++p;
                while (p < text_end && is_space(static_cast<unsigned char>(*p))) {
                    ++p;
                }
            }
            const char* q = p;
            const bool negative = *p == '-';
            p += negative ? 1 : 0;
            const char* digits = p;
            std::uint64_t v = 0;
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            const unsigned short_run = text_end - p >= 8 ? leading_digits8(u) : 8;
            if (short_run > 0 && short_run < 8) {
                v = digits_value8(u, short_run);
                p += short_run;
            } else {
                while (p < text_end && *p >= '0' && *p <= '9') {
                    v = v * 10 + static_cast<unsigned>(*p - '0');
                    ++p;
                }
            }
            if (p - digits >= 19) {
                std::int64_t x = 0;
                if (!read_int(q, p, &x)) {
                    return Outcome::kFallback;  // beyond 64 bits
                }
            } else if (convert && i % 2 == 0 && (!negative || v == 0) &&
                       v <= static_cast<std::uint64_t>(kUpperMinute)) {
                o = write_seconds(o, unix_seconds(v));
                continue;
            } else if (negative && v == 0) {
                *o++ = '0';  // -0 reads as the int 0
                continue;
            }
            o = copy_int(o, q, p, text_end);
        }
        *o++ = ']';
        out_.commit(static_cast<std::size_t>(o - start));
        pos_ = k.end;
        return Outcome::kDone;
    }

    // A pair series of ints in canonical text (array `k` at pos_: single
    // commas, no whitespace, no -0, ints of at most 18 digits), written pair
    // by pair with its times converted, as int_array writes it.
    Outcome canonical_pairs(const Container& k) {
        const unsigned char* p = s_ + pos_ + 1;
        const unsigned char* const end = s_ + len_;
        char* o = out_.room(k.end - pos_ + 11 * k.count + 16);
        if (!o) {
            return fail();
        }
        char* const start = o;
        *o++ = '[';
        std::size_t i = 0;
        o = pairs::convert(o, p, end, i, k.count);  // as many pairs as a block kernel takes
        for (; i < k.count; i += 2) {
            if (i > 0) {
                *o++ = ',';
                ++p;
            }
            o = time_position(o, p, end);
            *o++ = ',';
            ++p;
            const unsigned char* const digits = p + (*p == '-' ? 1 : 0);
            const unsigned char* const last = digits + digit_count(digits, end);
            o = copy_int(o, p, last, end);
            p = last;
        }
        *o++ = ']';
        out_.commit(static_cast<std::size_t>(o - start));
        pos_ = k.end;
        return Outcome::kDone;
    }

    // The time position at p of a canonical pair series, written to o as
    // its Unix seconds when plausible (not negative, at most the upper
    // bound), else as it is; moves p past it and returns the end of o.
    static char* time_position(char* o, const unsigned char*& p, const unsigned char* end) {
        const bool negative = *p == '-';
        const unsigned char* const digits = p + (negative ? 1 : 0);
        const unsigned n = digit_count(digits, end);
        const unsigned char* const first = p;
        p = digits + n;
        if (!negative && n <= 8) {
            const std::uint32_t v = end - digits >= 8 ? digits_value8(digits, n) : small_value(digits, n);
            if (v <= static_cast<std::uint32_t>(kUpperMinute)) {
                return write_seconds(o, unix_seconds(v));
            }
        }
        return copy_int(o, first, p, end);
    }

    // Copies the int text [first, last) to o (which has 16 bytes of room
    // beyond it); 16 bytes at a time where the text reaches. Returns the end.
    template <typename Byte>
    static char* copy_int(char* o, const Byte* first, const Byte* last, const Byte* end) {
        const auto n = static_cast<std::size_t>(last - first);
        if (n <= 16 && end - first >= 16) {
            std::memcpy(o, first, 16);
        } else {
            std::memcpy(o, first, n);
        }
        return o + n;
    }

    // The "csvUnixSeconds" field for the raw csv value at (at, at_ci), when
    // it is a csv list. Leaves pos_ and ci_ as they were.
    Outcome csv_field(std::size_t at, std::size_t at_ci, bool derived_like) {
        const std::size_t saved_pos = pos_;
        const std::size_t saved_ci = ci_;
        const Container& csv = cs_[at_ci];
        pos_ = at + 1;
        ci_ = at_ci + 1;
        bool holds = false;
        for (std::size_t i = 0; i < csv.count && !holds; ++i) {
            to_element(i, csv.canonical);
            const Answer series = pair_series_at();
            if (series == Answer::kUnknown) {
                return Outcome::kFallback;
            }
            holds = series == Answer::kYes;
            skip_value();
        }
        if (holds) {
            if (derived_like) {
                return Outcome::kFallback;
            }
            if (!out_.put(",\"") || !out_.put(keys::kCsvSeries) || !out_.put("\":")) {
                return fail();
            }
            pos_ = at;
            ci_ = at_ci;
            const Outcome o = each('[', ']', [&](const Container&, std::size_t) { return converted_series(); });
            if (o != Outcome::kDone) {
                return o;
            }
        }
        pos_ = saved_pos;
        ci_ = saved_ci;
        return Outcome::kDone;
    }

    // The three derived fields; the key as written sits in the output at
    // [key_at, key_at + key_len).
    bool time_fields(std::size_t key_at, std::size_t key_len, double minutes) {
        for (int i = 0; i < keys::kDerivedCount; ++i) {
            char* p = out_.room(key_len + 48);
            if (!p) {
                return false;
            }
            *p++ = ',';
            *p++ = '"';
            std::memcpy(p, out_.data() + key_at, key_len);
            p += key_len;
            const std::string_view suffix = keys::kDerivedSuffixes[i];
            std::memcpy(p, suffix.data(), suffix.size());
            p += suffix.size();
            *p++ = '"';
            *p++ = ':';
            const std::int64_t seconds = unix_value(minutes, kSecondsPerMinute);
            if (i == keys::kSecondsField) {
                p = write_seconds(p, seconds);
            } else if (i == keys::kMillisField) {
                p = std::to_chars(p, p + 24, unix_value(minutes, kMillisPerMinute)).ptr;
            } else {
                *p++ = '"';
                civil::write_iso(seconds, p);
                p += civil::kIsoLength;
                *p++ = '"';
            }
            out_.commit(static_cast<std::size_t>(p - (out_.data() + out_.size())));
        }
        return true;
    }

    Outcome object(bool enrich) {
        return each('{', '}', [&](const Container& k, std::size_t) { return entry(k, enrich); });
    }

    // One entry of object `k`: the key, the walked value, then the derived
    // fields of a time field or the csv field.
    Outcome entry(const Container& k, bool enrich) {
        const StringSpan key = string_at(s_, pos_, len_, blocks_);
        const std::size_t key_at = out_.size() + 1;
        if (!write_string(out_, s_, key.begin, key.end, key.escaped) || !out_.put(':')) {
            return fail();
        }
        const std::size_t key_len = out_.size() - 2 - key_at;
        pos_ = key.end + 1;
        if (k.canonical) {
            ++pos_;  // ':'
        } else {
            skip_space();
            ++pos_;
            skip_space();
        }
        const std::size_t at = pos_;
        const std::size_t at_ci = ci_;
        const Outcome o = value(enrich);
        if (o != Outcome::kDone || !enrich) {
            return o;
        }
        double minutes = 0.0;
        const Answer time = minute_at(at, &minutes);
        if (time != Answer::kNo) {
            const Answer rule = time_key(text_of(key));
            if (rule == Answer::kUnknown || (rule == Answer::kYes && time == Answer::kUnknown)) {
                return Outcome::kFallback;
            }
            if (rule == Answer::kYes) {
                if (k.derived_like) {
                    return Outcome::kFallback;
                }
                return time_fields(key_at, key_len, minutes) ? Outcome::kDone : fail();
            }
        }
        if (s_[at] == '[' && text_of(key) == keys::kCsv) {
            return csv_field(at, at_ci, k.derived_like);
        }
        return Outcome::kDone;
    }

    const unsigned char* s_;
    std::size_t len_;
    const std::vector<Container>& cs_;
    Output& out_;
    std::size_t pos_ = 0;
    std::size_t ci_ = 0;
    std::string scratch_;
    bool ok_ = true;
    const bool blocks_ = scan::active() != scan::Kernel::kPortable;  // strings 16 bytes at a time
};

}  // namespace

Outcome enrich_document(const unsigned char* text, std::size_t len, const std::vector<Container>& containers,
                        Output& out) {
    Enricher enricher(text, len, containers, out);
    return enricher.document();
}

}  // namespace keepa::json
