// What vizirora-ctl reads from a target, against a target that answers with
// arbitrary bytes: information items, alternates, icons, the settings
// lists, transfers and the firmware and reboot exchanges, and then what the
// tool makes of the results (settings table, value texts, the PNG of an
// icon).
//
// The first byte chooses the exchange, the next two its argument. The rest
// is the script of fuzz/ScriptedNet.h; a shaped packet is the awaited
// answer (selector & 3: 0, 3 accepted, 1 refused, 2 the request echoed).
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
#include "fuzz/ScriptedNet.h"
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

// The scripted network (fuzz/ScriptedNet.h) on one link, keeping every
// packet that came from the target so the results can be traced to it.
class CtlNet {
public:
    CtlNet(const uint8_t* data, size_t size) : net_(data, size)
    {
        net_.interfaces[fuzznet::linkAddress(1, 2, 0)].name = "lab0";
        net_.onDeliver = [this](const IP& from, const fuzznet::Bytes& bytes) {
            if (fuzznet::sameEndpoint(from, net_.lastTo()))
                received_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
    }

    fuzznet::ScriptedNet& socket() { return net_; }
    // The transport reported a socket error (the input ran out).
    bool ended() const { return net_.failures() > 0; }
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
    fuzznet::ScriptedNet net_;
    std::vector<std::string> received_;
};

bool hasChoices(int kind) { return kind == KIND_SWITCH || kind == KIND_CHOICE || kind == KIND_CHOICE_TEXT; }

void checkSettings(const CtlNet& net, const Find& find, bool ok, const std::list<Find::TargetSettingInfo>& list,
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

void checkIcon(const CtlNet& net, bool ok, const Icon& icon)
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
    fuzznet::useScriptClock();
    const uint8_t op = data[0];
    const uint16_t arg = static_cast<uint16_t>(data[1] | data[2] << 8);

    CtlNet net(data + 3, size - 3);
    Find::Setting setting("fuzz");
    setting.muchId = 0;
    Find find(setting, net.socket());
    check(find.open());
    const IP target = fuzznet::linkAddress(7, 2, DISCOVERY_PORT);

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
