#pragma once
// Names of the message identifiers, for the target's settings (fault lists
// name the requests they apply to) and its record file.

#include <cstdint>
#include <string>

namespace TARGET {

// "FIND_REQ", "FIND_ANS", ... for a known identifier, "" otherwise.
const char* messageName(uint16_t id);

// A request or answer named by its identifier name ("MEASMTU_REQ"), by the
// name without its "_REQ" ("MEASMTU" means MEASMTU_REQ), or as a number
// (decimal or "0x" hexadecimal, 0 to 0xFFFF). Case matters; surrounding
// spaces do not. False for anything else.
bool messageFromText(const std::string& text, uint16_t& id);

}  // namespace TARGET
