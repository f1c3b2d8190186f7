// The host's own conversion of decimal text to a double, for the texts the
// standard library's conversion leaves (past the double range, where the
// host gives an infinity or a zero).
#include "common/ref.h"

#include "codec/numbers.h"

#include <string>

namespace keepa::json {

bool host_double(const char* first, const char* last, double* x) {
    const std::string text(first, last);
    char* end = nullptr;
    *x = PyOS_string_to_double(text.c_str(), &end, nullptr);
    if (PyErr_Occurred() || end != text.c_str() + text.size()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace keepa::json
