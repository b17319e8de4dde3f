#pragma once
// Strict number reading for the target's settings: the whole text must be
// the number, so a typo is an error and not a silent zero.

#include <cstdint>
#include <string>

namespace TARGET {

// Decimal, or hexadecimal after "0x" / "0X"; no sign, no spaces, at most max.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value);

// As parseUnsigned with an optional leading '-'; within [min, max].
bool parseSigned(const std::string& text, int64_t min, int64_t max, int64_t& value);

}  // namespace TARGET
