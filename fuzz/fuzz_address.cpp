// Address text parsers on arbitrary bytes. Whatever they accept must print
// back to text that reads to the same value; what they refuse must leave the
// value as promised (untouched, or all zero for the full form).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/IPAddress.h"

using ZEFRA::IPAddress;

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

bool same_address(const IPAddress& a, const IPAddress& b) { return std::memcmp(a.address, b.address, 16) == 0; }

bool same_all(const IPAddress& a, const IPAddress& b)
{
    return same_address(a, b) && a.getPort() == b.getPort() && a.if_index == b.if_index;
}

// A value with every field non-zero, to see what a parser leaves alone.
IPAddress marked()
{
    IPAddress a;
    for (int i = 0; i < 16; ++i) a.address[i] = static_cast<uint8_t>(0x20 + i);
    a.setPort(4242);
    a.if_index = 0x00ABCDEF;
    return a;
}

bool all_digits(const std::string& s)
{
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Whatever the value, its IPv6 text reads back to the same address, its
// full text (IPv6 text, index and port) to the same fields, and so on for
// every form that has a reader.
void check_round_trips(const IPAddress& a)
{
    std::string text;
    a.get_V6_str(text);
    IPAddress b = marked();
    check(b.set_V6_str(text));
    check(same_address(a, b) && b.getPort() == 4242 && b.if_index == 0x00ABCDEF);
    std::string again;
    b.get_V6_str(again);
    check(again == text);

    IPAddress want = a;
    want.if_index &= 0xFFFF;
    std::string port;
    a.get_port_str(port);
    a.get_V6IFN_str(text);
    IPAddress c = marked();
    check(c.set_full_str(text + "," + port));
    check(same_all(c, want));

    a.get_full_str(text);
    IPAddress d = marked();
    if (a.is_V4()) {
        check(!d.set_full_str(text));  // dotted text is not IPv6 text
        a.get_str(text);
        check(d.set_V4_str(text));
        want.if_index = 0;
    } else {
        check(d.set_full_str(text));
    }
    check(same_all(d, want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The raw bytes as a value too: every address, port and index prints and
    // reads back, and the ordering is a consistent three-way comparison.
    if (size >= 22) {
        IPAddress raw;
        std::memcpy(raw.address, data, 16);
        std::memcpy(raw.port, data + 16, 2);
        std::memcpy(&raw.if_index, data + 18, 4);
        check_round_trips(raw);
        const IPAddress m = marked();
        check(raw.comp(m) == -m.comp(raw));
        check(raw.comp(raw) == 0);
        const int bits = data[size - 1];
        const bool v4 = raw.is_V4();
        const bool self = raw.much_address(raw, bits);
        check(self == (bits <= (v4 ? 32 : 128) && (v4 || !raw.is_unspecified())));
    }

    {
        IPAddress a = marked();
        if (a.set_V6_str(text)) {
            check(a.getPort() == 4242 && a.if_index == 0x00ABCDEF);
            check_round_trips(a);
        }
    }
    {
        IPAddress a = marked();
        if (a.set_full_str(text)) {
            check_round_trips(a);
        } else {
            check(same_all(a, IPAddress()));
        }
    }
    {
        IPAddress a = marked();
        if (a.set_V4_str(text)) {
            check(a.is_V4() && a.if_index == 0);
            check_round_trips(a);
        } else {
            check(same_all(a, marked()));
        }
    }
    {
        IPAddress a = marked();
        int32_t prefix = -12345;
        const bool ok = a.set_V4_str(text, prefix);
        if (ok) {
            check(prefix >= 0 && prefix <= 32 && a.is_V4() && a.if_index == 0);
        } else {
            check(same_all(a, marked()));
        }
        if (text.find('/') == std::string::npos) check(prefix == 31);
    }
    {
        IPAddress a = marked();
        if (a.set_port_str(text)) {
            check(all_digits(text));
            uint32_t want = 0;
            for (char c : text) want = (want * 10 + static_cast<uint32_t>(c - '0')) % 65536;
            check(a.getPort() == want);
        } else {
            check(!all_digits(text) && a.getPort() == 4242);
        }
        check(same_address(a, marked()) && a.if_index == 0x00ABCDEF);
    }
    {
        IPAddress a = marked();
        const bool ok = a.set_str(text);
        check(a.if_index == 0x00ABCDEF);
        if (text.find(',') == std::string::npos) check(!ok && same_all(a, marked()));
        if (ok) check_round_trips(a);
    }
    return 0;
}
