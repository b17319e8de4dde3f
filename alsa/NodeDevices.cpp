#include "alsa/NodeDevices.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace {

constexpr int NODE_FIRST = 1;
constexpr int NODE_LAST = 0xFE;
constexpr size_t SLUG_PART_MAX = 24;

bool asciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters and digits of text, lower case, every other run of bytes one
// '_', none at either end.
std::string slug(std::string_view text, size_t max)
{
    std::string out;
    bool gap = false;
    for (const unsigned char c : text) {
        if (!asciiAlnum(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += '_';
        gap = false;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (out.size() >= max) break;
    }
    if (out.size() > max) out.resize(max);
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// Length of the valid UTF-8 sequence at text[at], 0 when there is none.
size_t utf8Length(std::string_view text, size_t at)
{
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(at);
    size_t n = 0;
    uint32_t code = 0;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (at + n > text.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and beyond U+10FFFF are not characters.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    // C1 control characters.
    if (n == 2 && code < 0xA0) return 0;
    return n;
}

}  // namespace

std::string alsaQuoted(std::string_view text)
{
    static const char digits[] = "01234567";
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == 0) continue;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if ((c >= 0x20 && c < 0x7F) || c == '\n') {
            // ALSA's reader drops an escaped newline as a line continuation;
            // a newline as it is stays.
            out += static_cast<char>(c);
        } else {
            // Always three digits, so that a digit after it stays a digit.
            out += '\\';
            out += digits[(c >> 6) & 7];
            out += digits[(c >> 3) & 7];
            out += digits[c & 7];
        }
    }
    out += '"';
    return out;
}

std::string cleanDescription(std::string_view text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        size_t n = utf8Length(text, at);
        std::string_view piece;
        if (n == 0) {
            // Not a character: the replacement character instead.
            n = 1;
            piece = "\xEF\xBF\xBD";
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            piece = " ";
        } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
            piece = " ";
        } else if (n == 1 && c == '|') {
            piece = "/";
        } else {
            piece = text.substr(at, n);
        }
        if (out.size() + piece.size() > NODE_NAME_TEXT_MAX) break;
        out += piece;
        at += n;
    }
    return out;
}

std::vector<NodeDevice> nodeDevices(const std::vector<NamedNode>& nodes)
{
    std::vector<NamedNode> sorted;
    std::set<int> numbers;
    for (const NamedNode& n : nodes) {
        if (n.node < NODE_FIRST || n.node > NODE_LAST || !numbers.insert(n.node).second) continue;
        NamedNode bounded = n;
        if (bounded.target.size() > NODE_NAME_TEXT_MAX) bounded.target.resize(NODE_NAME_TEXT_MAX);
        if (bounded.output.size() > NODE_NAME_TEXT_MAX) bounded.output.resize(NODE_NAME_TEXT_MAX);
        sorted.push_back(std::move(bounded));
    }
    std::sort(sorted.begin(), sorted.end(), [](const NamedNode& a, const NamedNode& b) { return a.node < b.node; });

    // "Target:Output" names the node for the plugin when it is unambiguous:
    // the plugin splits at the first colon, and takes the first match.
    const auto pairCount = [&sorted](const NamedNode& n) {
        return std::count_if(sorted.begin(), sorted.end(), [&n](const NamedNode& o) {
            return o.target == n.target && o.output == n.output;
        });
    };

    std::vector<NodeDevice> devices;
    std::set<std::string> used;
    for (const NamedNode& n : sorted) {
        NodeDevice d;
        d.node = n.node;
        const std::string target = slug(n.target, SLUG_PART_MAX);
        const std::string output = slug(n.output, SLUG_PART_MAX);
        std::string base = "vizirora";
        if (!target.empty()) base += "_" + target;
        if (!output.empty()) base += "_" + output;
        if (target.empty() && output.empty()) base += "_node";
        d.name = base;
        for (int k = 2; used.count(d.name) != 0; ++k) d.name = base + "_" + std::to_string(k);
        used.insert(d.name);
        d.description = cleanDescription(n.target) + ": " + cleanDescription(n.output);
        const bool byName = !n.target.empty() && !n.output.empty() && n.target.find(':') == std::string::npos &&
                            n.target.find('\0') == std::string::npos && n.output.find('\0') == std::string::npos &&
                            pairCount(n) == 1;
        d.nodeArg = byName ? n.target + ":" + n.output : std::to_string(n.node);
        devices.push_back(std::move(d));
    }
    return devices;
}

std::string nodeDevicesConfig(const std::vector<NodeDevice>& devices, const std::string& socketPath,
                              std::string_view show)
{
    std::string text;
    const std::string socket = alsaQuoted(socketPath);
    for (const NodeDevice& d : devices) {
        // The name is [a-z0-9_] by construction; a name that is not (a
        // caller's own device) is never written unquoted.
        if (d.name.empty() || d.name.size() > NODE_DEVICE_NAME_MAX ||
            d.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
            continue;
        }
        const std::string fields = "\ttype vizirora\n\tnode " + alsaQuoted(d.nodeArg) + "\n\tsocket " + socket + "\n";
        text += "pcm." + d.name + " {\n" + fields + "\thint {\n\t\tshow " + std::string(show) + "\n\t\tdescription " +
                alsaQuoted(d.description) + "\n\t}\n}\n";
        text += "ctl." + d.name + " {\n" + fields + "}\n";
    }
    return text;
}

std::string nodeListFileText(const std::vector<NodeDevice>& devices, const std::string& socketPath,
                             const std::string& listPath, long pid, uint64_t start)
{
    const std::string writer = "pid " + std::to_string(pid) + " start " + std::to_string(start);
    // No device at all still names its writer, so that an empty file is
    // told from one that was never written.
    return "# The nodes of the vizirora-host with " + writer +
           ", written by it whenever they change and removed when it stops.\n"
           "# Each is listed only while that daemon runs and holds its lock on this file. Do not edit: the next "
           "change replaces this file.\n" +
           nodeDevicesConfig(devices, socketPath,
                             "{\n\t\t\t@func " + std::string(NODE_ALIVE_FUNC) + "\n\t\t\tfile " +
                                 alsaQuoted(listPath) + "\n\t\t}");
}
