#pragma once
// Text that came from outside (a target's name, its log lines, its setting
// choices) made safe to print on a terminal or into a log: an escape
// sequence in a target's name must not move the cursor, recolour the
// screen or forge a log line. Printable UTF-8 stays as it is; control
// characters (C0, DEL, C1), bytes that are not well-formed UTF-8 and the
// backslash itself become \xNN (the backslash "\\"), so the original bytes
// can always be read back from what is shown.

#include <cstddef>
#include <string>
#include <string_view>

namespace ZEFRA {

std::string escapeControls(std::string_view text);

// The same into out[0..room): returns the number of characters written,
// stopping before an escape or character that does not fit whole.
size_t escapeControlsInto(std::string_view text, char* out, size_t room);

// Marks outside text for a log statement: VZLOG(6, "Target: " << OutsideText{...}).
struct OutsideText {
    std::string_view text;
};

}  // namespace ZEFRA
