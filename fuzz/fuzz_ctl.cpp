// What vizirora-ctl reads from a target, against a target that answers with
// arbitrary bytes: information items, alternates, icons, the settings
// lists, transfers and the firmware and reboot exchanges, and then what the
// tool makes of the results (settings table, value texts, the PNG of an
// icon).
//
// The first byte chooses the exchange, the next two its argument. The rest
// is a script of what arrives, one receive at a time:
//
//   control byte c, then (for a packet) a 16-bit little-endian length and
//   that many bytes (cut short by the end of the input)
//     c & 3 == 0   nothing arrives: the wait times out
//     c & 3 == 1   a packet from the target as it is
//     c & 3 == 2   a packet from a stranger
//     c & 3 == 3   a packet from the target, its header made to look like
//                  the awaited answer (magic, length word, MessageID,
//                  STATUS_OK)
//
// The end of the input is a socket error, so every run ends. Invariants: a
// socket error is always a failure; every text and byte of a result was
// received (or is one of the tool's own words); the caps of a settings list
// and of an icon hold; a failed icon is no icon.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/UDPV6.h"
#include "ctl/CtlCommands.h"
#include "stream/Find.h"
#include "stream/TargetSetting.h"

using namespace VELANTO;
using IP = ZEFRA::IPAddress;

namespace {

// A broken invariant names its line, then aborts for the fuzzer.
void check(bool ok, unsigned line = __builtin_LINE())
{
    if (ok) return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

ZEFRA::Clock now_ = ZEFRA::CLOCK_SECOND;
ZEFRA::Clock fakeNow() { return now_; }

IP address(uint8_t last, uint32_t index, uint16_t port)
{
    IP a;
    a.address[0] = 0xfe;
    a.address[1] = 0x80;
    a.address[15] = last;
    a.if_index = index;
    a.setPort(port);
    return a;
}

class ScriptNet : public ZEFRA::EthernetSocket {
public:
    ScriptNet(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& sends, ZEFRA::Clock deadline,
                      ZEFRA::Array<ZEFRA::EthernetBuffer*>& list, IP* from, ZEFRA::EthernetSocket*) override
    {
        for (ZEFRA::EthernetBuffer* b : sends) {
            const auto* u = dynamic_cast<ZEFRA::UDPV6EBuffer*>(b);
            if (u != nullptr && u->getTarget() != nullptr) {
                const sockaddr_in6& to = *u->getTarget();
                std::memcpy(lastTo_.address, &to.sin6_addr, 16);
                std::memcpy(lastTo_.port, &to.sin6_port, 2);
                lastTo_.if_index = to.sin6_scope_id;
            }
            lastRequest_ = b->len >= 6 ? load16(b->data + b->offset + HEADER_MESSAGE) : 0;
        }
        if (!sends.empty() || list.empty()) return true;

        ZEFRA::EthernetBuffer& buf = *list[0];
        buf.len = 0;
        if (p_ == end_) {
            ended_ = true;
            return false;
        }
        const uint8_t c = *p_++;
        if ((c & 3) == 0) {
            if (deadline != 0 && ZEFRA::clockDiff(deadline, now_) > 0) now_ = deadline;
            return true;
        }
        size_t n = 0;
        for (int i = 0; i < 2 && p_ != end_; ++i) n |= static_cast<size_t>(*p_++) << (8 * i);
        n = std::min(n, static_cast<size_t>(end_ - p_));
        std::string bytes(reinterpret_cast<const char*>(p_), n);
        p_ += n;

        IP source = lastTo_;
        if ((c & 3) == 2) source = address(0xEE, lastTo_.if_index, DISCOVERY_PORT);
        if ((c & 3) == 3) shape(bytes);
        if ((c & 3) != 2) received_.push_back(bytes);

        auto& own = dynamic_cast<ZEFRA::UDPV6EBuffer&>(buf);
        own.alloc(static_cast<int>(bytes.size()), 0);
        if (!bytes.empty()) std::memcpy(own.data, bytes.data(), bytes.size());
        if (from != nullptr) *from = source;
        return true;
    }
    int get_sendbuffer_listcount() override { return 1; }
    bool member(const IP&) override { return true; }
    bool raw_connect(unsigned short) override { return true; }
    ZEFRA::EthernetBuffer* alloc(unsigned char* data, int size, bool) override
    {
        auto* b = new ZEFRA::UDPV6EBuffer();
        b->data = data;
        b->total = b->len = size;
        return b;
    }
    bool getIfList(ZEFRA::InterfaceMap& map, bool) override
    {
        map.clear();
        map[address(1, 2, 0)].name = "lab0";
        return true;
    }

    // The input ran out: a receive failed as a socket error does.
    bool ended() const { return ended_; }
    // Whether bytes lie inside one packet the target sent.
    bool received(std::string_view bytes) const
    {
        if (bytes.empty()) return true;
        for (const std::string& packet : received_) {
            if (std::string_view(packet).find(bytes) != std::string_view::npos) return true;
        }
        return false;
    }

private:
    // The header of the awaited answer over the first 16 bytes, the rest
    // the payload.
    void shape(std::string& b) const
    {
        if (b.size() < MESSAGE_HEADER_SIZE) b.resize(MESSAGE_HEADER_SIZE, 0);
        if (b.size() > MESSAGE_MAX_PAYLOAD + MESSAGE_HEADER_SIZE) b.resize(MESSAGE_MAX_PAYLOAD + MESSAGE_HEADER_SIZE);
        const uint16_t payload = static_cast<uint16_t>(b.size() - MESSAGE_HEADER_SIZE);
        b.resize(messageTotal(payload), 0);
        auto* at = reinterpret_cast<uint8_t*>(b.data());
        store16(at + HEADER_MAGIC, MESSAGE_MAGIC);
        store16(at + HEADER_LENGTH, lengthWord(payload));
        const uint16_t answer = lastRequest_ == PRELUDE_REQ ? FORMAT_ANS : static_cast<uint16_t>(lastRequest_ + 1);
        store16(at + HEADER_MESSAGE, answer);
        store16(at + HEADER_STATUS, static_cast<uint16_t>(load16(at + HEADER_STATUS) | STATUS_OK));
    }

    const uint8_t* p_;
    const uint8_t* const end_;
    IP lastTo_;
    uint16_t lastRequest_ = 0;
    bool ended_ = false;
    std::vector<std::string> received_;
};

bool hasChoices(int kind) { return kind == KIND_SWITCH || kind == KIND_CHOICE || kind == KIND_CHOICE_TEXT; }

void checkSettings(const ScriptNet& net, const Find& find, bool ok, const std::list<Find::TargetSettingInfo>& list,
                   const std::string& value)
{
    if (find.settingsListTooLong()) check(!ok);
    check(list.size() <= Find::SETTINGS_MAX);
    uint64_t text = 0;
    for (const Find::TargetSettingInfo& s : list) {
        check(s.choices.size() <= Find::SETTING_CHOICES_MAX);
        check(net.received(s.name));
        text += s.name.size();
        for (size_t i = 0; i < s.choices.size(); ++i) {
            const std::string& c = s.choices[i];
            const bool ownWord = s.kind == KIND_SWITCH && (c == (i == 0 ? "disable" : "enable"));
            check(ownWord || net.received(c));
            text += c.size();
        }
        const bool fromChoice = std::find(s.choices.begin(), s.choices.end(), s.valueText) != s.choices.end();
        check(net.received(s.valueText) || fromChoice || s.valueText == "unknown");
        if (hasChoices(s.kind)) check(s.choices.size() == static_cast<size_t>(std::max(0, s.maximum - s.minimum + 1)));
        if (!hasChoices(s.kind)) check(s.choices.empty());

        // What the tool makes of an entry: a text for it, and a change of it
        // to an arbitrary value that is either refused or within its range.
        check(!CTL::settingValueText(s).empty());
        check(!CTL::settingAccepts(s).empty());
        CTL::SettingChange change;
        std::string error;
        if (CTL::settingChange(s, value, false, change, error)) {
            if (s.kind == KIND_NUMBER || s.kind == KIND_RANGE || hasChoices(s.kind))
                check(change.value >= s.minimum && change.value <= s.maximum);
        } else {
            check(!error.empty());
        }
    }
    check(text <= Find::SETTINGS_TEXT_MAX);
    const std::string table = CTL::settingsTable(list);
    check(!table.empty());
}

void checkIcon(const ScriptNet& net, bool ok, const Icon& icon)
{
    if (!ok) {
        check(icon.width == 0 && icon.pixels.empty());
        return;
    }
    check(icon.pixels.size() <= Find::ICON_MAX_PIXELS);
    if (icon.width == 0) {
        check(icon.pixels.empty());
    } else {
        check(!icon.pixels.empty() && icon.pixels.size() % icon.width == 0);
    }
    for (const Icon::Pixel& p : icon.pixels) {
        if (icon.monochrome) {
            check(p.byte[0] == 0 && p.byte[1] == 0 && p.byte[2] == 0);
            check(net.received(std::string_view(reinterpret_cast<const char*>(p.byte) + 3, 1)));
        } else {
            check(net.received(std::string_view(reinterpret_cast<const char*>(p.byte), 4)));
        }
    }
    std::vector<uint8_t> png;
    check(CTL::iconPng(icon, png) == (icon.width != 0));
    if (!png.empty()) check(png.size() > 8 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    ZEFRA::ZefraClockNow = fakeNow;
    const uint8_t op = data[0];
    const uint16_t arg = static_cast<uint16_t>(data[1] | data[2] << 8);

    ScriptNet net(data + 3, size - 3);
    Find::Setting setting("fuzz");
    setting.muchId = 0;
    Find find(setting, net);
    check(find.open());
    const IP target = address(7, 2, DISCOVERY_PORT);

    bool ok = false;
    switch (op % 14) {
    case 0: {
        std::string value = "stale";
        ok = find.Infomation(target, arg, value);
        check(net.received(value));
        if (!ok) check(value.empty());
        break;
    }
    case 1: {
        ZEFRA::Buffer value;
        ok = find.Infomation(target, arg, value);
        check(net.received(std::string_view(reinterpret_cast<const char*>(value.data()), value.size())));
        if (!ok) check(value.size() == 0);
        break;
    }
    case 2: {
        std::vector<std::string> parts;
        ok = find.Infomation(target, arg, parts);
        for (const std::string& part : parts) check(net.received(part));
        break;
    }
    case 3: {
        std::vector<Find::AlternateInfo> list;
        ok = find.Alternate(target, list);
        for (const Find::AlternateInfo& a : list) check(net.received(a.firstText) && net.received(a.secondText));
        break;
    }
    case 4:
    case 5: {
        Icon icon;
        const Find::ICON selector = static_cast<Find::ICON>(arg) | (static_cast<Find::ICON>(op >> 6) << 16);
        if (op % 14 == 4) {
            ok = find.downloadIcon(target, selector, icon);
        } else {
            ok = find.downloadIcon(target, selector, icon, static_cast<uint16_t>(arg >> 4));
        }
        check(selector <= Find::ICON_MAX || !ok);
        checkIcon(net, ok, icon);
        break;
    }
    case 6:
    case 7: {
        std::list<Find::TargetSettingInfo> list;
        const bool variant = (op & 0x40) != 0;
        ok = op % 14 == 6 ? find.TargetSetting(target, list, variant) : find.SinkSetting(target, list, variant);
        checkSettings(net, find, ok, list, std::to_string(static_cast<int16_t>(arg)));
        break;
    }
    case 8: {
        // Up to 4095 bytes of a pattern into area op >> 6, bursts limited by
        // the top bits of arg.
        std::vector<uint8_t> bytes(arg & 0x0FFF);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
        const ZEFRA::BufferCS_const payload(bytes.data(), bytes.size());
        uint32_t calls = 0;
        ok = find.Transfer(target, op >> 6, payload, static_cast<uint64_t>(arg >> 12) * 100,
                           [&](uint16_t sequence, uint16_t sequences) {
                               ++calls;
                               // 65,536 sequences read as 0 in 16 bits.
                               check(sequence < sequences || sequences == 0);
                           });
        // Data that went out was announced sequence by sequence.
        check(!ok || bytes.empty() || calls >= 1);
        break;
    }
    case 9: {
        uint16_t crc = arg;
        uint16_t result = 0xFFFF;
        ok = find.TransferFinish(target, op >> 6, crc, result);
        check(crc == arg);
        break;
    }
    case 10:
    case 11: {
        std::string text = "stale";
        ok = op % 14 == 10 ? find.FwVersion(target, text) : find.FwURL(target, text);
        check(net.received(text));
        if (!ok) check(text.empty());
        break;
    }
    case 12:
        ok = find.Reboot(target, (op & 0x40) != 0, arg);
        break;
    default: {
        uint64_t id = 0;
        std::string name;
        ok = find.getTarget(target, id, name);
        check(net.received(name));
        break;
    }
    }
    if (net.ended()) check(!ok);
    return 0;
}
