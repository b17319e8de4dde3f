/*
 * Reads numbers that must fill the whole text, using std::from_chars. parseSigned takes off one
 * leading minus, has parseUnsigned read the digits within a magnitude limit, then applies the sign
 * and checks the range.
 */
#include "target/TextNumber.h"

#include <charconv>
#include <limits>

namespace TARGET {

bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value)
{
    const char* first = text.data();
    const char* const last = text.data() + text.size();
    int base = 10;
    // Only a prefix followed by more text switches to hex, so a bare "0x" is read as decimal and
    // fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        first += 2;
    }
    // from_chars would take a sign or nothing at all; neither is a number here.
    if (first == last || *first == '-' || *first == '+') return false;
    uint64_t v = 0;
    const auto result = std::from_chars(first, last, v, base);
    if (result.ec != std::errc() || result.ptr != last || v > max) return false;
    value = v;
    return true;
}

bool parseSigned(const std::string& text, int64_t min, int64_t max, int64_t& value)
{
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    // A negative magnitude may be one more than INT64_MAX, so "-9223372036854775808" parses. "--5"
    // fails because parseUnsigned refuses the second sign.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!parseUnsigned(negative ? text.substr(1) : text, limit, magnitude)) return false;
    const int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (v < min || v > max) return false;
    value = v;
    return true;
}

}  // namespace TARGET
