// Single-target queries of Find: reachability, identity, one output by
// address, information items, alternates and icons.

#include <algorithm>
#include <cstring>
#include <string>

#include "stream/Find.h"

namespace VELANTO {

namespace {

// The IPv6 loopback address ::1 as its 16 raw bytes.
constexpr uint8_t LOOPBACK_V6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Compares only the 16 address bytes, so ::1 counts as loopback whatever its port or interface
// index.
bool isLoopback(const ZEFRA::IPAddress& a) { return std::memcmp(a.address, LOOPBACK_V6, 16) == 0; }

constexpr const char* MY_ADDRESS = "[myaddress]";

// The first "[myaddress]" becomes "[address]".
void resolveMyAddress(std::string& text, const ZEFRA::IPAddress& address)
{
    // Only the first occurrence is replaced; a second "[myaddress]" stays as it is. Example: "via
    // [myaddress]:80" becomes "via [" + the V6 text of address + "]:80".
    const size_t at = text.find(MY_ADDRESS);
    if (at == std::string::npos) return;
    std::string mine;
    address.get_V6_str(mine);
    text.replace(at, std::strlen(MY_ADDRESS), "[" + mine + "]");
}

// Width 0 with no pixels is the state hasIcon reads as no icon, so a failed download never leaves
// a half-filled image behind.
void clearIcon(Icon& out)
{
    out.pixels.clear();
    out.monochrome = false;
    out.width = 0;
}

bool hasIcon(const Icon& icon) { return icon.width != 0 && !icon.pixels.empty(); }

// Rows per multi-row request for rows of rowBytes bytes; 0: one request per
// row (or rest of a row). A slice aims at 1200 bytes and never exceeds 1400.
uint32_t rowsPerRequest(uint32_t rowBytes)
{
    // Worked values: rowBytes 400 gives u = 3 (1200 bytes); 500 gives u = 3, but 1500 > 1400, so 2
    // (1000 bytes); 800 gives u = 2 with 1600 > 1400, so 0. Since (u - 1) rows stay below 1200
    // bytes, u - 1 never breaks the limit. rowBytes must not be 0; downloadIcon passes at least
    // one pixel's bytes.
    constexpr uint32_t AIM = 1200;
    constexpr uint32_t LIMIT = 1400;
    if (rowBytes >= AIM) return 0;
    const uint32_t u = std::max<uint32_t>(2, (AIM + rowBytes - 1) / rowBytes);
    if (u * rowBytes <= LIMIT) return u;
    if (u >= 3) return u - 1;
    return 0;
}

// Icon numbers tried for number n, in order of preference.
constexpr uint16_t PREFERENCE[9][4] = {
    {0, 0, 0, 0}, {1, 2, 3, 4}, {2, 1, 4, 3}, {3, 1, 4, 2}, {4, 3, 2, 1},
    {5, 6, 7, 8}, {6, 5, 8, 7}, {7, 5, 8, 6}, {8, 7, 6, 5},
};

// Only used to decide whether downloadIcon(…, wantedWidth) looks again at the odd row's order.
bool isEvenChoice(uint16_t n) { return n == 2 || n == 4 || n == 6 || n == 8; }

}  // namespace

// Records which list went over and by how much, then returns false so callers can write return
// tooLong(...). Callers reset tooLong_ first, so after success it holds no stale record.
bool Find::tooLong(LongList list, uint64_t announced, uint64_t bound)
{
    tooLong_.list = list;
    tooLong_.announced = announced;
    tooLong_.bound = bound;
    return false;
}

// An empty FIND_ANS counts as unreachable, although getTarget accepts it.
bool Find::pingTarget(ZEFRA::IPAddress target)
{
    ConnectionBuffer request(getSocket());
    request.set(FIND_REQ, STATUS_NONE);
    ConnectionBuffer answer(getSocket());
    return exchange(request, target, FIND_ANS, answer) && !answer.empty();
}

bool Find::getTarget(const ZEFRA::IPAddress& target, uint64_t& id, std::string& name)
{
    ConnectionBuffer request(getSocket());
    request.set(FIND_REQ, STATUS_NONE);
    ConnectionBuffer answer(getSocket());
    if (!exchange(request, target, FIND_ANS, answer)) return false;
    if (!NotisName(target)) return false;
    // An empty answer still succeeds: id becomes all ones and name keeps whatever the caller
    // passed in.
    if (answer.empty()) {
        id = ~uint64_t{0};
        return true;
    }
    id = muchID(answer.getOption());
    answer.get_str(name);
    return true;
}

bool Find::getOutput(const ZEFRA::IPAddress& target, uint16_t index, ZEFRA::IPAddress& output,
                     TargetConnectInfo& info)
{
    // Reset first, so a true result with a default output means no interface produced one.
    output = ZEFRA::IPAddress();
    ZEFRA::IPAddress copy = target;
    copy.setPort(DISCOVERY_PORT);
    const bool targetIsLoopback = isLoopback(target);

    for (const IfEntry& entry : getIfList(setting_.useLoopback, false)) {
        // Only interfaces of the target's own kind are tried: loopback targets through loopback
        // entries, all others through the rest.
        if (isLoopback(entry.address) != targetIsLoopback) continue;
        // ::1 is addressed without a scope, as its answers arrive (and as
        // discovery addresses it); a scoped copy would match none of them.
        copy.if_index = targetIsLoopback ? 0 : entry.if_index;

        uint16_t version = 0;
        std::string outputName;
        SynchroNodeInfo nodeInfo;
        // A failed getPort ends the whole search with false. A default output only moves on to the
        // next interface.
        if (!getPort(copy, MODE_OPTION0 | MODE_KIND1, index, output, version, outputName, nodeInfo)) return false;
        if (output == ZEFRA::IPAddress()) continue;

        info.version = version;
        info.reserved = 0;
        info.index = index;
        info.address = copy;
        info.nodeInfo = nodeInfo;

        ConnectionBuffer request(getSocket());
        ConnectionBuffer answer(getSocket());
        request.set(FIND_REQ, STATUS_NONE);
        // The first interface that names an output stops the search; a failed follow-up exchange
        // then gives false, not another interface's result.
        if (!exchange(request, copy, FIND_ANS, answer)) return false;
        if (!answer.empty()) answer.get_str(info.targetName);

        request.set(OUTPUT_REQ, STATUS_NONE);
        if (!exchange(request, copy, OUTPUT_ANS, answer)) return false;
        // With no output text, info keeps its earlier outputText and the call still succeeds.
        if (answer.empty()) return true;
        answer.get_str(info.outputText);
        // The placeholder becomes the scoped address the queries were sent to, not the output's.
        resolveMyAddress(info.outputText, copy);
        return true;
    }
    return true;
}

bool Find::is_multiport(const ConnectMap& outputs, const ZEFRA::IPAddress& output)
{
    // True when another known output shares address and interface but not port. Example:
    // [fe80::5]%2 on 4001 against an output on 4000.
    for (const auto& [key, info] : outputs) {
        if (std::memcmp(key.address, output.address, 16) == 0 && key.if_index == output.if_index &&
            key.getPort() != output.getPort())
            return true;
    }
    return false;
}

bool Find::Infomation(ZEFRA::IPAddress target, uint16_t item, std::string& value)
{
    // Cleared first, so a false result always leaves value empty; an empty answer counts as
    // failure.
    value.clear();
    ConnectionBuffer request(getSocket());
    request.set(INFORMATION_REQ, STATUS_NONE, item, 0, 0, 0);
    ConnectionBuffer answer(getSocket());
    if (!exchange(request, target, INFORMATION_ANS, answer) || answer.empty()) return false;
    answer.get_str(value);
    return true;
}

bool Find::Infomation(ZEFRA::IPAddress target, uint16_t item, ZEFRA::Buffer& value)
{
    value.clear();
    ConnectionBuffer request(getSocket());
    request.set(INFORMATION_REQ, STATUS_NONE, item, 0, 0, 0);
    ConnectionBuffer answer(getSocket());
    if (!exchange(request, target, INFORMATION_ANS, answer) || answer.empty()) return false;
    // size_data never reaches past the received packet.
    const uint32_t n = answer.size_data();
    value.resize(n);
    if (n != 0) std::memcpy(value.data(), answer.get_data(), n);
    return true;
}

bool Find::Infomation(ZEFRA::IPAddress target, uint16_t item, std::vector<std::string>& parts)
{
    parts.clear();
    tooLong_ = TooLong();
    ConnectionBuffer request(getSocket());
    request.set(INFORMATION_REQ, STATUS_NONE, item, 0, 0, 0);
    ConnectionBuffer answer(getSocket());
    if (!exchange(request, target, INFORMATION_ANS, answer) || answer.empty()) return false;
    // Part 0 arrives with the first answer, and option2 announces the part count. A count of 0 or
    // 1 keeps just that first text.
    const uint32_t count = answer.getOption2();
    // Refused before a single part is kept: nothing of it would be shown.
    if (count > INFORMATION_PARTS_MAX) return tooLong(LongList::InformationParts, count, INFORMATION_PARTS_MAX);
    std::string text;
    answer.get_str(text);
    uint64_t bytes = text.size();
    parts.push_back(std::move(text));

    for (uint32_t p = 1; p < count; ++p) {
        // Later parts are asked for by their number in option1; the byte total runs over all parts
        // received.
        request.set(INFORMATION_REQ, STATUS_NONE, item, static_cast<uint16_t>(p), 0, 0);
        if (!exchange(request, target, INFORMATION_ANS, answer)) return false;
        // A missing part ends the list; the parts before it stand.
        if (answer.empty()) return true;
        answer.get_str(text);
        bytes += text.size();
        if (bytes > INFORMATION_TEXT_MAX) {
            parts.clear();
            return tooLong(LongList::InformationText, bytes, INFORMATION_TEXT_MAX);
        }
        parts.push_back(std::move(text));
    }
    return true;
}

bool Find::Alternate(ZEFRA::IPAddress target, std::vector<AlternateInfo>& list)
{
    list.clear();
    tooLong_ = TooLong();
    ConnectionBuffer request(getSocket());
    request.set(ALTERNATE_REQ, STATUS_NONE);
    ConnectionBuffer answer(getSocket());
    if (!exchange(request, target, ALTERNATE_ANS, answer) || answer.empty()) return false;

    // The unindexed request only announces the count; entries are numbered from 1. A count of 0
    // gives an empty list and true.
    const uint32_t count = answer.getOption0();
    if (count > ALTERNATES_MAX) return tooLong(LongList::Alternates, count, ALTERNATES_MAX);
    uint64_t bytes = 0;
    for (uint32_t k = 1; k <= count; ++k) {
        request.set(ALTERNATE_REQ, STATUS_NONE, static_cast<uint16_t>(k), 0, 0, 0);
        if (!exchange(request, target, ALTERNATE_ANS, answer) || answer.empty()) return false;
        // Each answer must echo its own number and carry at least two strings. A failure midway
        // returns false with the entries read so far still in list.
        if (answer.getOption0() != k) return false;
        std::vector<std::string> texts;
        answer.get_str(texts);
        if (texts.size() < 2) return false;
        // Only the two kept texts count towards ALTERNATES_TEXT_MAX; further strings in an answer
        // are dropped.
        bytes += texts[0].size() + texts[1].size();
        if (bytes > ALTERNATES_TEXT_MAX) {
            list.clear();
            return tooLong(LongList::AlternatesText, bytes, ALTERNATES_TEXT_MAX);
        }
        AlternateInfo entry;
        entry.firstText = std::move(texts[0]);
        entry.secondText = std::move(texts[1]);
        entry.value = answer.getOption1();
        list.push_back(std::move(entry));
    }
    return true;
}

bool Find::downloadIcon(ZEFRA::IPAddress target, ICON icon, Icon& out)
{
    if (icon > ICON_MAX) return false;
    clearIcon(out);
    tooLong_ = TooLong();
    // The upper 16 bits choose the request message through iconRequest; the lower 16 are the icon
    // number. Each answer id is its request id + 1.
    const uint16_t set = static_cast<uint16_t>(icon >> 16);
    const uint16_t number = static_cast<uint16_t>(icon & 0xFFFF);
    const MessageID requestId = iconRequest(set);
    const MessageID answerId = static_cast<MessageID>(requestId + 1);

    ConnectionBuffer request(getSocket());
    request.set(requestId, STATUS_NONE, number, 0, 0, 0);
    ConnectionBuffer answer(getSocket());
    if (!exchange(request, target, answerId, answer)) return false;
    if (answer.empty()) return true;

    const uint32_t width = answer.getOption1();
    const uint32_t height = answer.getOption2();
    const uint16_t kind = answer.getOption3();
    // An unknown kind or a zero size is read as no icon and returns true with out cleared.
    if (kind > 2 || width == 0 || height == 0) return true;
    const uint32_t total = width * height;
    if (total > ICON_MAX_PIXELS) return tooLong(LongList::IconPixels, total, ICON_MAX_PIXELS);

    out.width = static_cast<uint16_t>(width);
    out.pixels.assign(total, Icon::Pixel());
    out.monochrome = kind == 2;
    // Kind 2 sends one byte per pixel; kinds 0 and 1 send four.
    const uint32_t bytesPerPixel = kind == 2 ? 1 : 4;
    const uint32_t rows = rowsPerRequest(width * bytesPerPixel);

    // Where the next pixel goes, counted row after row. An answer may carry
    // fewer pixels than asked for; its pixels still lie one after another
    // from the requested row and column, so the next request starts exactly
    // after the last pixel received: the rest of that pixel's row (from the
    // next column) when it ended inside a row, else the next whole rows.
    uint32_t next = 0;
    uint32_t answers = 0;
    while (next < total) {
        // The check runs before the increment takes effect, so at most ICON_ANSWERS_MAX requests
        // go out. The attempt after them reports ICON_ANSWERS_MAX + 1.
        if (answers++ == ICON_ANSWERS_MAX) {
            clearIcon(out);
            return tooLong(LongList::IconAnswers, answers, ICON_ANSWERS_MAX);
        }
        const uint32_t y = next / width;
        const uint32_t x = next % width;
        uint16_t option3 = 0;
        // option3 asks for c x width pixels, plus 1; 0 means "from x to the end of this row".
        // Example: 32 x 32, kind 0: rowBytes 128, rows = 10, first request (1, 1, 321). A full
        // 320-pixel answer moves next to 320 (row 10). The last request is c = min(10, 2) = 2,
        // option3 = 65.
        if (x == 0 && rows > 0) {
            const uint32_t c = std::min(rows, height - y);
            // c x width pixels are at most 1400, so this fits 16 bits.
            option3 = static_cast<uint16_t>(c * width + 1);
        }
        request.set(requestId, STATUS_NONE, number, static_cast<uint16_t>(x + 1), static_cast<uint16_t>(y + 1),
                    option3);
        if (!exchange(request, target, answerId, answer) || answer.empty()) {
            clearIcon(out);
            return false;
        }
        const uint32_t bytes = answer.size_data();
        const uint32_t received = bytes / bytesPerPixel;
        // A zero-byte answer would leave next unchanged and repeat the same request. Answers past
        // the last pixel are refused before any byte is copied.
        if (bytes == 0 || bytes % bytesPerPixel != 0 || received > total - next) {
            clearIcon(out);
            return false;
        }
        const uint8_t* data = answer.get_data();
        for (uint32_t i = 0; i < received; ++i) {
            Icon::Pixel& pixel = out.pixels[next + i];
            if (bytesPerPixel == 1) {
                // A monochrome value goes only into byte 3; the other three bytes keep
                // Icon::Pixel()'s initial value.
                pixel.byte[3] = data[i];
            } else {
                std::memcpy(pixel.byte, data + 4 * i, 4);
            }
        }
        next += received;
    }
    return true;
}

bool Find::downloadIcon(ZEFRA::IPAddress target, ICON icon, Icon& out, uint16_t wantedWidth)
{
    const uint16_t n = static_cast<uint16_t>(icon & 0xFFFF);
    // base keeps the set bits with number 0, so base + m asks for number m in the same set.
    const ICON base = icon & ~ICON{0xFFFF};
    // Numbers above 8 have no related sizes: the icon asked for, or none.
    if (n > 8) return downloadIcon(target, icon, out);

    uint16_t chosen = 0;
    bool found = false;
    for (const uint16_t m : PREFERENCE[n]) {
        // A failed exchange ends the search with false; a successful answer without an icon moves
        // on to the next preference.
        if (!downloadIcon(target, base + m, out)) return false;
        if (hasIcon(out)) {
            chosen = m;
            found = true;
            break;
        }
    }
    if (!found) return true;

    // A smaller icon of an even number that is not much narrower than
    // wanted: the odd row's order may offer a better size.
    const bool refine = isEvenChoice(n) && isEvenChoice(chosen) && out.width != wantedWidth &&
                        2 * uint32_t{out.width} < 3 * uint32_t{wantedWidth};
    // Refinement needs an even n and an even chosen number, and a width different from wantedWidth
    // but below 1.5 times it. Example: wanted 32, width 40: 80 < 96, so the odd row is tried;
    // width 48 gives 96, not below 96, and is kept.
    if (!refine) return true;
    for (const uint16_t m : PREFERENCE[n - 1]) {
        // The first icon found in the odd row's order replaces the one already chosen. A failed
        // download here returns false even though an icon had been found.
        if (!downloadIcon(target, base + m, out)) return false;
        if (hasIcon(out)) return true;
    }
    return true;
}

}  // namespace VELANTO
