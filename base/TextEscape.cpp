/*
 * Escapes outside text one character at a time. printableCharacter measures the printable UTF-8
 * character at a position, or returns 0. escape then passes that character whole to a sink, or
 * writes the single byte as "\\" or \xNN. Each public function supplies its own sink, and a sink
 * that returns false ends the escape.
 */
#include "base/TextEscape.h"

#include <cstdint>

namespace ZEFRA {

namespace {

// Length of the well-formed UTF-8 character at text[i] that is printable
// (not a C1 control), or 0 when the byte there must be escaped.
size_t printableCharacter(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b = byte(i);
    if (b >= 0x20 && b < 0x7F) return b == '\\' ? 0 : 1;
    size_t n = 0;
    uint32_t lowest = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        lowest = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        lowest = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    // The lead byte keeps 7-n payload bits. For 0xC3 0xA9 that gives 0x03, and (0x03<<6)|0x29 is
    // U+00E9, so both bytes are kept.
    uint32_t code = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates, beyond Unicode and the C1 controls.
    if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    // So 0xC2 0x85 comes out as \xC2\x85: the lone continuation byte left behind is refused too.
    if (code >= 0x80 && code <= 0x9F) return 0;
    return n;
}

template <typename Put>
void escape(std::string_view text, Put put)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < text.size();) {
        const size_t n = printableCharacter(text, i);
        if (n != 0) {
            if (!put(text.data() + i, n)) return;
            i += n;
            continue;
        }
        const uint8_t b = static_cast<uint8_t>(text[i]);
        if (b == '\\') {
            if (!put("\\\\", 2)) return;
        } else {
            const char escaped[4] = {'\\', 'x', hex[b >> 4], hex[b & 0x0F]};
            if (!put(escaped, 4)) return;
        }
        // Only the one byte is consumed, so the bytes after a bad lead byte are examined afresh.
        ++i;
    }
}

}  // namespace

std::string escapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    escape(text, [&](const char* s, size_t n) {
        out.append(s, n);
        return true;
    });
    return out;
}

size_t escapeControlsInto(std::string_view text, char* out, size_t room)
{
    size_t used = 0;
    escape(text, [&](const char* s, size_t n) {
        // A piece that does not fit whole ends the copy, so no escape or character is ever cut in
        // half. used never exceeds room, so the subtraction cannot wrap.
        if (n > room - used) return false;
        for (size_t k = 0; k < n; ++k) out[used + k] = s[k];
        used += n;
        return true;
    });
    return used;
}

}  // namespace ZEFRA
