#include "base/IPAddress.h"

#include <cstring>
#include <string_view>

namespace ZEFRA {

namespace {

constexpr int64_t kInt32Max = 0x7FFFFFFF;
constexpr int64_t kInt32Min = -0x80000000LL;

bool is_space(char c)
{
    // The C locale's white space, as strtol skips it; tested byte by byte so
    // that no locale and no sign extension of high bytes can get in the way.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal number read the way strtol(text, nullptr, 10) reads it: leading
// white space skipped, an optional sign, digits up to the first other byte,
// no digits giving 0. Unlike strtol it never looks past the view (the text
// may hold any byte, NUL included), and instead of saturating at the limits
// of long it keeps counting only far enough to tell the caller that the
// number does not fit in 32 bits: the result is clamped to one beyond the
// signed 32-bit range on either side.
int64_t read_decimal(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kInt32Max + 1) value = kInt32Max + 1;
    }
    return negative ? -value : value;
}

// A port or part number for the text forms read like strtol: any value that
// is negative or does not fit in a signed 32-bit number is refused. Reading
// the value "as signed 32-bit" by truncation would make 4294967296 pass as 0
// and -4294967296 pass as 0, so out-of-range numbers are refused whole.
bool read_nonnegative(std::string_view text, uint32_t& out)
{
    const int64_t v = read_decimal(text);
    if (v < 0 || v > kInt32Max) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

void append_decimal(std::string& out, uint32_t v)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
}

// Parses ':'-separated groups of 1 to 4 hex digits into groups[]. An empty
// first token (a single ':' at the start) or empty last token (a single ':'
// at the end) counts as a group of value 0 when allowed; every other token
// must be a real group. Returns the number of groups or -1.
int parse_groups(std::string_view text, bool empty_first_ok, bool empty_last_ok, uint16_t* groups, int max_groups)
{
    int count = 0;
    size_t start = 0;
    while (true) {
        size_t end = text.find(':', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        const std::string_view token = text.substr(start, end - start);
        if (token.empty()) {
            const bool first = start == 0;
            if (!((first && empty_first_ok) || (last && empty_last_ok))) return -1;
        }
        if (token.size() > 4) return -1;
        uint16_t value = 0;
        for (char c : token) {
            const int h = hex_value(c);
            if (h < 0) return -1;
            value = static_cast<uint16_t>((value << 4) | h);
        }
        if (count == max_groups) return -1;
        groups[count++] = value;
        if (last) return count;
        start = end + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------- MACAddress

void MACAddress::set(const uint8_t* bytes) { std::memcpy(mac_, bytes, sizeof mac_); }

void MACAddress::get(uint8_t* bytes) const { std::memcpy(bytes, mac_, sizeof mac_); }

bool MACAddress::is_empty() const
{
    for (uint8_t b : mac_)
        if (b != 0) return false;
    return true;
}

bool MACAddress::operator==(const MACAddress& o) const { return std::memcmp(mac_, o.mac_, sizeof mac_) == 0; }

// ----------------------------------------------------------------- IPAddress

bool IPAddress::is_V4() const
{
    for (int i = 0; i < 10; ++i)
        if (address[i] != 0) return false;
    return address[10] == 0xFF && address[11] == 0xFF;
}

bool IPAddress::is_unspecified() const
{
    for (uint8_t b : address)
        if (b != 0) return false;
    return true;
}

void IPAddress::get_V6_str(std::string& out) const
{
    out.clear();
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);

    // Only the first run of two or more zero groups is compressed, whatever
    // the length of later runs; readers of our logs rely on that form.
    int run_start = -1, run_end = -1;
    for (int i = 0; i < 8 && run_start < 0; ++i) {
        if (groups[i] != 0) continue;
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i >= 2) {
            run_start = i;
            run_end = j;
        }
        i = j;
    }

    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == run_start) {
            out += "::";
            i = run_end - 1;
            continue;
        }
        if (i != 0 && i != run_end) out.push_back(':');
        const uint16_t g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int nibble = (g >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out.push_back(hex[nibble]);
                started = true;
            }
        }
    }
}

void IPAddress::get_V4_str(std::string& out) const
{
    out.clear();
    for (int i = 12; i < 16; ++i) {
        if (i != 12) out.push_back('.');
        append_decimal(out, address[i]);
    }
}

void IPAddress::get_add_str(std::string& out) const
{
    if (is_V4())
        get_V4_str(out);
    else
        get_V6_str(out);
}

void IPAddress::get_port_str(std::string& out) const
{
    out.clear();
    append_decimal(out, getPort());
}

void IPAddress::get_if_str(std::string& out) const
{
    out.clear();
    append_decimal(out, if_index & 0xFFFF);
}

void IPAddress::get_V6IFN_str(std::string& out) const
{
    get_V6_str(out);
    out.push_back('%');
    append_decimal(out, if_index & 0xFFFF);
}

void IPAddress::get_str(std::string& out) const
{
    get_add_str(out);
    out.push_back(',');
    append_decimal(out, getPort());
}

void IPAddress::get_full_str(std::string& out) const
{
    get_add_str(out);
    out.push_back('%');
    append_decimal(out, if_index & 0xFFFF);
    out.push_back(',');
    append_decimal(out, getPort());
}

bool IPAddress::set_V6_str(const std::string& text_in)
{
    const std::string_view text(text_in);
    if (text.empty()) return false;
    if (text.find(":::") != std::string_view::npos) return false;

    uint16_t groups[8] = {};
    const size_t dc = text.find("::");
    if (dc == std::string_view::npos) {
        if (parse_groups(text, true, true, groups, 8) != 8) return false;
    } else {
        if (text.find("::", dc + 2) != std::string_view::npos) return false;
        const std::string_view head = text.substr(0, dc);
        const std::string_view tail = text.substr(dc + 2);
        // A '::' at either end stands for one zero group on that side, so
        // that '::' still covers at least one place of its own.
        uint16_t head_groups[8] = {};
        uint16_t tail_groups[8] = {};
        int head_count = 1, tail_count = 1;
        if (!head.empty()) head_count = parse_groups(head, true, false, head_groups, 7);
        if (!tail.empty()) tail_count = parse_groups(tail, false, true, tail_groups, 7);
        if (head_count < 0 || tail_count < 0 || head_count + tail_count >= 8) return false;
        for (int i = 0; i < head_count; ++i) groups[i] = head_groups[i];
        for (int i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail_groups[i];
    }
    for (int i = 0; i < 8; ++i) {
        address[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        address[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return true;
}

bool IPAddress::set_V4_str(const std::string& text_in)
{
    const std::string_view text(text_in);
    size_t dots[3];
    size_t from = 0;
    for (size_t& d : dots) {
        d = text.find('.', from);
        if (d == std::string_view::npos) return false;
        from = d + 1;
    }
    const std::string_view parts[4] = {
        text.substr(0, dots[0]),
        text.substr(dots[0] + 1, dots[1] - dots[0] - 1),
        text.substr(dots[1] + 1, dots[2] - dots[1] - 1),
        text.substr(dots[2] + 1),
    };
    uint32_t values[4];
    for (int i = 0; i < 4; ++i)
        if (!read_nonnegative(parts[i], values[i])) return false;
    uint32_t port_value = 0;
    const size_t comma = text.find(',', dots[2] + 1);
    if (comma != std::string_view::npos && !read_nonnegative(text.substr(comma + 1), port_value)) return false;

    std::memset(address, 0, 10);
    address[10] = 0xFF;
    address[11] = 0xFF;
    for (int i = 0; i < 4; ++i) address[12 + i] = static_cast<uint8_t>(values[i] % 256);
    setPort(static_cast<uint16_t>(port_value % 65536));
    if_index = 0;
    return true;
}

bool IPAddress::set_V4_str(const std::string& text, int32_t& prefix)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        // A bare address is taken as a /31 network.
        prefix = 31;
        return set_V4_str(text);
    }
    // Clamped to 32 bits so that the rejected number the caller sees is
    // still out of range, never a truncation that happens to land inside it.
    int64_t len = read_decimal(std::string_view(text).substr(slash + 1));
    if (len > kInt32Max) len = kInt32Max;
    if (len < kInt32Min) len = kInt32Min;
    prefix = static_cast<int32_t>(len);
    if (len < 0 || len > 32) return false;
    return set_V4_str(text.substr(0, slash));
}

bool IPAddress::set_port_str(const std::string& text)
{
    uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = (value * 10 + static_cast<uint32_t>(c - '0')) % 65536;
    }
    setPort(static_cast<uint16_t>(value));
    return true;
}

bool IPAddress::set_str(const std::string& text)
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    if (!set_V6_str(text.substr(0, comma))) return false;
    return set_port_str(text.substr(comma + 1));
}

bool IPAddress::set_full_str(std::string text)
{
    const auto fail = [this] {
        std::memset(address, 0, sizeof address);
        port[0] = port[1] = 0;
        if_index = 0;
        return false;
    };

    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return fail();
    text.erase(0, first);
    const size_t space = text.find(' ');
    if (space != std::string::npos) text.resize(space);

    std::erase_if(text, [](char c) { return c == '[' || c == ']'; });

    bool have_port = false, have_index = false;
    uint32_t port_value = 0, index_value = 0;
    const size_t comma = text.find(',');
    if (comma != std::string::npos) {
        // A ',' with nothing after it is refused outright, even when a '%'
        // before it would otherwise cut it away with the interface index.
        if (comma + 1 == text.size()) return fail();
        if (!read_nonnegative(std::string_view(text).substr(comma + 1), port_value)) return fail();
        have_port = true;
        text.resize(comma);
    }
    const size_t percent = text.find('%');
    if (percent != std::string::npos && percent + 1 < text.size()) {
        if (!read_nonnegative(std::string_view(text).substr(percent + 1), index_value)) return fail();
        have_index = true;
        text.resize(percent);
    }
    if (!set_V6_str(text)) return fail();
    if (have_port) setPort(static_cast<uint16_t>(port_value % 65536));
    if (have_index) if_index = index_value;
    return true;
}

int IPAddress::comp(const IPAddress& other) const
{
    for (int i = 0; i < 16; ++i)
        if (address[i] != other.address[i]) return address[i] > other.address[i] ? 1 : -1;
    for (int i = 0; i < 2; ++i)
        if (port[i] != other.port[i]) return port[i] > other.port[i] ? 1 : -1;
    if (if_index != other.if_index) return if_index > other.if_index ? 1 : -1;
    return 0;
}

bool IPAddress::much_address(const IPAddress& other, int bits) const
{
    const bool v4 = is_V4();
    if (v4 != other.is_V4()) return false;
    if (!v4 && (is_unspecified() || other.is_unspecified())) return false;
    // A prefix longer than the address (or negative) names no network of
    // this family, so nothing matches it.
    const int width = v4 ? 32 : 128;
    if (bits < 0 || bits > width) return false;
    const uint8_t* a = address + (v4 ? 12 : 0);
    const uint8_t* b = other.address + (v4 ? 12 : 0);
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    const int rest = bits % 8;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace ZEFRA
