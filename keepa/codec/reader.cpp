// The codec's validating reader: one pass over the bytes with an explicit
// stack (no recursion), every read bounded by the length. Objects are
// checked for repeated keys when they close, by the decoded text of the keys.
#include "codec/reader.h"

#include "codec/lexer.h"
#include "codec/numbers.h"
#include "codec/scan.h"
#include "rules/keys.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace keepa::json {

namespace {

// The hash of a decoded key for the check for repeated keys: every byte
// counts, eight at a time (the last eight overlapping the ones before when
// the length is not a multiple of eight).
std::uint64_t hash_of(std::string_view key) {
    constexpr std::uint64_t kMix = 0xFF51AFD7ED558CCDULL;
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    const std::size_t n = key.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            h = (h ^ load8(p + i)) * kMix;
            h ^= h >> 29;
        }
        h = (h ^ load8(p + n - 8)) * kMix;
    } else if (n >= 4) {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        h = (h ^ (first | static_cast<std::uint64_t>(last) << 32)) * kMix;
    } else if (n > 0) {
        h = (h ^ (p[0] | static_cast<std::uint64_t>(p[n / 2]) << 8 | static_cast<std::uint64_t>(p[n - 1]) << 16)) *
            kMix;
    }
    return h ^ (h >> 32);
}

struct Key {
    std::string_view text;  // decoded
    std::uint64_t hash;
};

struct Frame {
    std::size_t index;      // of its Container
    std::size_t first_key;  // objects: its first key in the key stack
    bool object;
    bool opened;  // no element read yet
};

class Reader {
public:
    Reader(const unsigned char* s, std::size_t len, int max_depth, std::vector<Container>& out)
        : s_(s), len_(len), max_depth_(static_cast<std::size_t>(max_depth)), out_(out) {}

    bool run() {
        skip_space();
        if (!value()) {
            return false;
        }
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            spaced_skip();
            if (pos_ >= len_) {
                return false;
            }
            const unsigned char c = s_[pos_];
            if (c == (f.object ? '}' : ']')) {
                if (!close()) {
                    return false;
                }
                continue;
            }
            if (!f.opened) {
                if (c != ',') {
                    return false;
                }
                ++pos_;
                spaced_skip();
            }
            const bool first = f.opened;
            f.opened = false;
            if (pos_ >= len_) {
                return false;  // the text ends after a comma or an opening bracket
            }
            if (!f.object && int_start(s_[pos_])) {
                if (first && whole_int_array(f.index)) {
                    continue;
                }
                const std::size_t ints = int_run();
                if (ints > 0) {
                    if (!counted(f.index, ints)) {
                        return false;
                    }
                    continue;
                }
            }
            if (f.object) {
                if (!key()) {
                    return false;
                }
                spaced_skip();
                if (pos_ >= len_ || s_[pos_] != ':') {
                    return false;
                }
                ++pos_;
                spaced_skip();
            }
            if (!counted(f.index, 1) || !value()) {
                return false;
            }
        }
        skip_space();
        return pos_ == len_;
    }

private:
    void skip_space() {
        while (pos_ < len_ && is_space(s_[pos_])) {
            ++pos_;
        }
    }

    // Whitespace inside the innermost container (compact text has none: one
    // test of the next byte).
    void spaced_skip() {
        if (pos_ < len_ && s_[pos_] <= ' ' && is_space(s_[pos_])) {
            skip_space();
            top().canonical = false;
        }
    }

    Container& top() { return out_[stack_.back().index]; }

    // Counts n more elements of container `index`, within the limit.
    bool counted(std::size_t index, std::size_t n) {
        Container& c = out_[index];
        if (kMaxCount - c.count < n) {
            return false;
        }
        c.count = static_cast<std::uint32_t>(c.count + n);
        return true;
    }

    // The element just read is not an int.
    void not_int() {
        if (!stack_.empty()) {
            top().all_ints = false;
        }
    }

    void not_canonical() {
        if (!stack_.empty()) {
            top().canonical = false;
        }
    }

    bool literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (len_ - pos_ < n || std::memcmp(s_ + pos_, word, n) != 0) {
            return false;
        }
        pos_ += n;
        return true;
    }

    // One value; a container is opened and read by run().
    bool value() {
        if (pos_ >= len_) {
            return false;
        }
        switch (s_[pos_]) {
        case '{':
        case '[': {
            if (stack_.size() >= max_depth_) {
                return false;
            }
            const bool object = s_[pos_] == '{';
            not_int();
            stack_.push_back(Frame{out_.size(), keys_.size(), object, true});
            Container c{};
            c.canonical = 1;
            c.has_object = object;
            c.all_ints = !object;
            out_.push_back(c);
            ++pos_;
            return true;
        }
        case '"':
            not_int();
            return string(nullptr);
        case 't':
            not_int();
            return literal("true");
        case 'f':
            not_int();
            return literal("false");
        case 'n':
            not_int();
            return literal("null");
        default:
            return number();
        }
    }

    static bool int_start(unsigned char c) { return (c >= '0' && c <= '9') || c == '-'; }

    // An int array read whole by the block kernel, from its first element
    // at pos_ up to its ']' (pos_ then), when it is compact text it takes.
    bool whole_int_array(std::size_t index) {
        scan::IntArray ints{};
        if (s_[pos_ - 1] != '[' || !scan::int_array(s_, pos_, len_, &ints) || !counted(index, ints.count)) {
            return false;
        }
        if (!ints.canonical) {
            not_canonical();
        }
        pos_ = ints.close;
        return true;
    }

    // The ints at pos_ in compact text (single commas between them), read
    // in one loop up to the last before anything else; how many were read
    // (pos_ after the last), 0 to leave the first to value(). One loop on
    // purpose: the long int arrays of a payload are most of its bytes, and
    // the common case and its fallback share the position and the count.
    std::size_t int_run() {
        std::size_t n = 0;
        const unsigned char* const s = s_;
        const std::size_t len = len_;
        std::size_t p = pos_;
        for (;;) {
            // the common case first, where the text reaches far enough: an
            // int of 1 to 7 digits followed by a comma and an int, or by ']'
            if (len - p >= 24) {
                const bool negative = s[p] == '-';
                const std::size_t first = p + (negative ? 1 : 0);
                const unsigned d = leading_digits8(s + first);
                const std::size_t after = first + d;
                if (d - 1 < 7 && (s[first] != '0' || d == 1)) {
                    const unsigned char c = s[after];
                    const bool more = c == ',' && int_start(s[after + 1]);
                    if (more || c == ']') {
                        if (negative && s[first] == '0') {
                            not_canonical();
                        }
                        ++n;
                        pos_ = after;
                        if (!more) {
                            return n;
                        }
                        p = after + 1;
                        continue;
                    }
                }
            }
            const std::size_t element = p;
            const bool negative = s[p] == '-';
            p += negative ? 1 : 0;
            if (p >= len) {
                break;
            }
            const std::size_t first = p;
            p = s[p] == '0' ? p + 1 : digit_run(s, p, len);
            const bool more = p < len && (s[p] == '.' || s[p] == 'e' || s[p] == 'E' || (s[p] >= '0' && s[p] <= '9'));
            if (p == first || more) {
                p = element;  // a float, a misplaced zero or no digits: value() decides
                break;
            }
            if ((negative && s[first] == '0') || p - first >= 19) {
                not_canonical();
            }
            ++n;
            pos_ = p;
            if (p + 1 < len && s[p] == ',') {
                std::size_t q = p + 1;
                while (q < len && is_space(s[q])) {
                    ++q;
                }
                if (q < len && int_start(s[q])) {
                    if (q > p + 1) {
                        not_canonical();
                    }
                    p = q;
                    continue;
                }
            }
            return n;
        }
        // the element at `p` is not read here: the comma before it is
        // left for the main loop
        if (n > 0) {
            return n;
        }
        return 0;
    }

    bool digits() {
        const std::size_t start = pos_;
        pos_ = digit_run(s_, pos_, len_);
        return pos_ > start;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
    bool number() {
        const bool negative = s_[pos_] == '-';
        if (negative) {
            ++pos_;
        }
        if (pos_ >= len_) {
            return false;
        }
        const std::size_t first = pos_;
        if (s_[pos_] == '0') {
            ++pos_;
            if (negative) {
                not_canonical();  // -0 is written 0
            }
        } else if (!digits()) {
            return false;  // also the NaN and Infinity words
        }
        if (pos_ - first >= 19) {
            not_canonical();  // left to the writer's range check
        }
        if (pos_ < len_ && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
            not_canonical();  // a float is written as its repr
            not_int();
        }
        if (pos_ < len_ && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) {
                return false;
            }
        }
        if (pos_ < len_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < len_ && (s_[pos_] == '+' || s_[pos_] == '-')) {
                ++pos_;
            }
            if (!digits()) {
                return false;
            }
        }
        return true;
    }

    // A UTF-8 sequence of more than one byte starting at pos_, without
    // overlong forms and surrogates.
    bool utf8() {
        const unsigned char c = s_[pos_];
        std::size_t more = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (len_ - pos_ <= more) {
            return false;
        }
        for (std::size_t i = 1; i <= more; ++i) {
            const unsigned char d = s_[pos_ + i];
            if (d < (i == 1 ? lo : 0x80) || d > (i == 1 ? hi : 0xBF)) {
                return false;
            }
        }
        pos_ += more + 1;
        return true;
    }

    // \uXXXX at pos_ (the backslash); its value, or -1.
    long unicode_escape() {
        if (len_ - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
            return -1;
        }
        return hex4(s_ + pos_ + 2);
    }

    bool escape() {
        if (len_ - pos_ < 2) {
            return false;
        }
        switch (s_[pos_ + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            pos_ += 2;
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        const long cp = unicode_escape();
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) {
            return false;  // a lone low surrogate
        }
        pos_ += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const long low = unicode_escape();
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;  // a lone high surrogate
            }
            pos_ += 6;
        }
        return true;
    }

    // A string at pos_ (the opening quote); `span` receives its extent.
    bool string(StringSpan* span) {
        const std::size_t open = pos_++;
        bool escaped = false;
        for (;;) {
            if (pos_ >= len_) {
                return false;
            }
            pos_ = scan::string_stop(s_, pos_, len_);
            if (pos_ >= len_) {
                return false;
            }
            const unsigned char c = s_[pos_];
            if (c == '"') {
                break;
            }
            if (c == '\\') {
                escaped = true;
                if (!escape()) {
                    return false;
                }
            } else if (c < 0x20) {
                return false;  // a control character, refused in strict mode
            } else if (c < 0x80) {
                ++pos_;
            } else if (!utf8()) {
                return false;
            }
        }
        if (escaped) {
            not_canonical();
        }
        if (span) {
            *span = StringSpan{open + 1, pos_, escaped};
        }
        ++pos_;
        return true;
    }

    bool key() {
        if (pos_ >= len_ || s_[pos_] != '"') {
            return false;
        }
        StringSpan span{};
        if (!string(&span)) {
            return false;
        }
        std::string_view text(reinterpret_cast<const char*>(s_ + span.begin), span.end - span.begin);
        if (span.escaped) {
            decoded_.emplace_back();
            decode_string(s_, span, decoded_.back());
            text = decoded_.back();
        }
        if (keys::derived_like(text)) {
            out_[stack_.back().index].derived_like = true;
        }
        keys_.push_back(Key{text, hash_of(text)});
        return true;
    }

    // Whether keys_[first, end) holds a key twice.
    bool repeated(std::size_t first) {
        const std::size_t n = keys_.size() - first;
        if (n <= 8) {
            for (std::size_t i = first; i < keys_.size(); ++i) {
                for (std::size_t j = i + 1; j < keys_.size(); ++j) {
                    if (keys_[i].hash == keys_[j].hash && keys_[i].text == keys_[j].text) {
                        return true;
                    }
                }
            }
            return false;
        }
        std::size_t size = 16;
        while (size < 2 * n) {
            size *= 2;
        }
        table_.assign(size, SIZE_MAX);
        for (std::size_t i = first; i < keys_.size(); ++i) {
            std::size_t slot = keys_[i].hash & (size - 1);
            while (table_[slot] != SIZE_MAX) {
                const Key& other = keys_[table_[slot]];
                if (other.hash == keys_[i].hash && other.text == keys_[i].text) {
                    return true;
                }
                slot = (slot + 1) & (size - 1);
            }
            table_[slot] = i;
        }
        return false;
    }

    bool close() {
        const Frame f = stack_.back();
        stack_.pop_back();
        ++pos_;
        Container& c = out_[f.index];
        c.end = pos_;
        const std::size_t inside = out_.size() - f.index - 1;
        if (inside > kMaxSubtree) {
            return false;
        }
        c.subtree = static_cast<std::uint32_t>(inside);
        if (!stack_.empty()) {
            Container& parent = top();
            parent.canonical = parent.canonical && c.canonical;
            parent.has_object = parent.has_object || c.has_object;
        }
        if (f.object) {
            if (repeated(f.first_key)) {
                return false;
            }
            keys_.resize(f.first_key);
            if (stack_.empty() || keys_.empty()) {
                decoded_.clear();
            }
        }
        return true;
    }

    const unsigned char* s_;
    std::size_t len_;
    std::size_t max_depth_;
    std::vector<Container>& out_;
    std::size_t pos_ = 0;
    std::vector<Frame> stack_;
    std::vector<Key> keys_;
    std::deque<std::string> decoded_;  // keys with escapes, decoded
    std::vector<std::size_t> table_;
};

}  // namespace

bool read_document(const unsigned char* text, std::size_t len, int max_depth, std::vector<Container>& out) {
    out.clear();
    Reader reader(text, len, max_depth, out);
    return reader.run();
}

}  // namespace keepa::json
