/*
 * Turns a ZEFRA::FileInf of named groups holding key=value pairs into a TargetConfig, checking
 * every value it reads. TargetConfig::parse first resets the config and rejects keys that stand
 * outside any group. It then reads [target], which supplies the counts of the numbered groups, and
 * each [outputN] in turn, with one port set shared by all outputs. After that come the counted
 * groups, and a final sweep over all groups reads [infoN] and [iconN] and rejects the rest. The
 * readers share one GroupReader per group, and the first failure writes a single message into the
 * caller's error string and stops the chain.
 */
#include "target/TargetConfig.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "stream/Format.h"
#include "target/MessageNames.h"
#include "target/TextNumber.h"

namespace TARGET {

namespace {

using Group = ZEFRA::FileInf::Group;

std::string trimmed(std::string s)
{
    ZEFRA::FileInf::delete_space_front(s);
    ZEFRA::FileInf::delete_space_back(s);
    return s;
}

// Always yields at least one part: "" gives one empty part, and "1,,2" gives three parts with an
// empty middle. Each part is trimmed, so " 1, 2 ,3" gives "1", "2" and "3".
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // When no comma is left, the substring runs to the end of the text.
        parts.push_back(trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Reads the keys of one group, remembering which were used so that the rest
// can be reported as unknown.
class GroupReader {
public:
    // A null group stands for a group absent from the file: every key then reads as absent and
    // every default stays. error_ refers to the caller's string, so the reader must not outlive
    // it.
    GroupReader(const std::string& name, const Group* group, std::string& error)
        : name_(name), group_(group), error_(error)
    {
    }

    // The trimmed value, or nothing when the key is absent or empty.
    bool text(const std::string& key, std::string& value)
    {
        // The key is marked as used before the lookup, so a key that is present but empty is still
        // known to noOtherKeys.
        used_.insert(key);
        if (group_ == nullptr) return false;
        const auto it = group_->find(key);
        // An empty value counts as absent, so "Key=" keeps the preset value.
        if (it == group_->end() || it->second.value.empty()) return false;
        value = it->second.value;
        return true;
    }

    // An absent key succeeds and leaves value untouched, so callers load their default into value
    // before the call. Only a present value that does not parse within 0 .. max fails.
    bool number(const std::string& key, uint64_t max, uint64_t& value)
    {
        std::string t;
        if (!text(key, t)) return true;
        if (parseUnsigned(t, max, value)) return true;
        return fail(key, "'" + t + "' is not a number from 0 to " + std::to_string(max));
    }

    bool number16(const std::string& key, uint16_t& value, uint16_t min = 0)
    {
        // The preset value is widened first, so the min check below also applies to the default
        // when the key is absent. Outputs, for example, has default 1 and min 1 and passes.
        uint64_t v = value;
        if (!number(key, 0xFFFF, v)) return false;
        if (v < min) return fail(key, std::to_string(v) + " is below " + std::to_string(min));
        value = static_cast<uint16_t>(v);
        return true;
    }

    bool yesNo(const std::string& key, bool& value)
    {
        std::string t;
        if (!text(key, t)) return true;
        // The spellings are matched exactly, so "Yes" or "TRUE" fail.
        if (t == "yes" || t == "true" || t == "on" || t == "1") {
            value = true;
        } else if (t == "no" || t == "false" || t == "off" || t == "0") {
            value = false;
        } else {
            return fail(key, "'" + t + "' is not yes or no");
        }
        return true;
    }

    bool options(const std::string& key, std::array<uint16_t, 4>& value)
    {
        std::string t;
        if (!text(key, t)) return true;
        const auto parts = splitList(t);
        if (parts.size() != 4) return fail(key, "needs four numbers, got '" + t + "'");
        // The result is built in a copy and assigned only after all four parts parse. A bad part
        // therefore leaves value as it was. Example: "1, 0, 0, 0".
        std::array<uint16_t, 4> v{};
        for (size_t i = 0; i < 4; ++i) {
            uint64_t n = 0;
            if (!parseUnsigned(parts[i], 0xFFFF, n)) return fail(key, "'" + parts[i] + "' is not a 16-bit number");
            v[i] = static_cast<uint16_t>(n);
        }
        value = v;
        return true;
    }

    // A list of exactly values.size() numbers, each at most its max.
    template <size_t N>
    bool numbers(const std::string& key, const std::array<uint64_t, N>& max, std::array<uint64_t, N>& values)
    {
        std::string t;
        if (!text(key, t)) return true;
        const auto parts = splitList(t);
        if (parts.size() != N) return fail(key, "needs " + std::to_string(N) + " numbers, got '" + t + "'");
        // Each position has its own limit. As in options, values changes only when every part
        // parses.
        std::array<uint64_t, N> v{};
        for (size_t i = 0; i < N; ++i) {
            if (!parseUnsigned(parts[i], max[i], v[i]))
                return fail(key, "'" + parts[i] + "' is not a number from 0 to " + std::to_string(max[i]));
        }
        values = v;
        return true;
    }

    bool fail(const std::string& key, const std::string& why)
    {
        // Overwrites any earlier message. It always returns false so that callers can write return
        // r.fail(...).
        error_ = "[" + name_ + "] " + key + ": " + why;
        return false;
    }

    // Every key of the group that was never asked for is an error.
    bool noOtherKeys()
    {
        // Must run after every lookup for the group. It reports the first key, in the group's own
        // iteration order, that no text call asked for.
        if (group_ == nullptr) return true;
        for (const auto& entry : *group_) {
            if (used_.count(entry.first) == 0) {
                error_ = "[" + name_ + "] unknown key '" + entry.first + "'";
                return false;
            }
        }
        return true;
    }

private:
    std::string name_;
    const Group* group_;
    std::string& error_;
    // Filled by text(); it holds every key asked for, present or not.
    std::set<std::string> used_;
};

// The pointer points into inf, so it is only valid while inf lives and is not changed.
const Group* findGroup(const ZEFRA::FileInf& inf, const std::string& name)
{
    const auto& groups = inf.get_groups();
    const auto it = groups.find(name);
    return it == groups.end() ? nullptr : &it->second;
}

bool readBitmap(GroupReader& r, const std::string& key, uint8_t* table, bool& given)
{
    std::string t;
    // given is set as soon as the key is present, before its numbers are checked.
    if (!r.text(key, t)) return true;
    given = true;
    for (const auto& part : splitList(t)) {
        uint64_t n = 0;
        // Each call may set bits only in the first half of the buffer it is given, up to
        // BITMAP_BYTES / 2 * 8 - 1. Bitmap2 is handed the second half, so its numbers count from 0
        // within that half.
        if (!parseUnsigned(part, BITMAP_BYTES / 2 * 8 - 1, n))
            return r.fail(key, "'" + part + "' is not an output number from 0 to 4095");
        // Bit n goes to byte n / 8, bit n % 8. Example: 10 sets bit 2 (mask 0x04) of byte 1. A
        // number repeated in the list has no further effect.
        table[n >> 3] = static_cast<uint8_t>(table[n >> 3] | (1u << (n & 7)));
    }
    return true;
}

// One map is shared by all four fault lists. A message may repeat within one list, but a message
// named in two different lists fails, so a later list cannot override an earlier one.
bool readFaults(GroupReader& r, const std::string& key, Fault fault, std::map<uint16_t, Fault>& faults)
{
    std::string t;
    if (!r.text(key, t)) return true;
    for (const auto& part : splitList(t)) {
        uint16_t id = 0;
        if (!messageFromText(part, id)) return r.fail(key, "'" + part + "' names no message");
        const auto it = faults.find(id);
        if (it != faults.end() && it->second != fault)
            return r.fail(key, "'" + part + "' already stands in another fault list");
        faults[id] = fault;
    }
    return true;
}

// The three support words, each checked to be what its inquiry stands for,
// so that the overview built from them never points the host at nothing.
bool readFormats(GroupReader& r, OutputConfig& out)
{
    using namespace VELANTO;
    // A nonzero PCM word needs a bit in 0xFF00 and none in 0xF0000 or 0xFFF00000. For example,
    // 0x0100 passes and 0x10100 fails.
    constexpr uint64_t PCM_AREA = 0xFF00;
    constexpr uint64_t DSD_AREA = 0xF0000;
    constexpr uint64_t DSD_FLAGS = 0xFFF00000;  // bit order, byte order, width
    // Any 64-bit value parses; the mask checks below do the limiting.
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    // The defaults are stored first because number() leaves the value alone when a key is absent.
    out.formatPCM = DEFAULT_FORMAT_PCM;
    out.formatDSDlsb = DEFAULT_FORMAT_DSD_LSB;
    out.formatDSDmsb = DEFAULT_FORMAT_DSD_MSB;
    if (!r.number("FormatPCM", MAX, out.formatPCM)) return false;
    if (!r.number("FormatDSDlsb", MAX, out.formatDSDlsb)) return false;
    if (!r.number("FormatDSDmsb", MAX, out.formatDSDmsb)) return false;
    const uint64_t pcm = out.formatPCM;
    if (pcm != 0 && ((pcm & PCM_AREA) == 0 || (pcm & (DSD_AREA | DSD_FLAGS)) != 0))
        return r.fail("FormatPCM", "needs a PCM sample type (bits 8-15) and no DSD bits (16-31)");
    const struct {
        const char* key;
        uint64_t word;
        uint64_t order;
    } dsd[] = {{"FormatDSDlsb", out.formatDSDlsb, DSD_LSB}, {"FormatDSDmsb", out.formatDSDmsb, DSD_MSB}};
    for (const auto& d : dsd) {
        if (d.word == 0) continue;
        if ((d.word & DSD_AREA) == 0 || (d.word & d.order) == 0 || (d.word & PCM_AREA) != 0)
            return r.fail(d.key, std::string("needs a DSD type (bits 16-19) and ") +
                                     (d.order == DSD_LSB ? "DSD_LSB" : "DSD_MSB") + ", and no PCM bits (8-15)");
    }
    return true;
}

bool readHandshake(GroupReader& r, OutputConfig& out)
{
    if (!readFormats(r, out)) return false;

    // The defaults are 100, 1000 and 4. Each entry is limited to 16 bits, so the narrowing below
    // loses nothing.
    std::array<uint64_t, 3> parameter{100, 1000, 4};
    if (!r.numbers<3>("Parameter", {0xFFFF, 0xFFFF, 0xFFFF}, parameter)) return false;
    for (size_t i = 0; i < 3; ++i) out.parameter[i] = static_cast<uint16_t>(parameter[i]);

    out.latency = 100;
    out.latencyMax = 2000;
    out.latencyHw = 10;
    if (!r.number16("Latency", out.latency)) return false;
    if (!r.number16("LatencyMax", out.latencyMax)) return false;
    if (!r.number16("LatencyHw", out.latencyHw)) return false;
    // The check runs after both keys are read, so it also compares a given value against the other
    // key's default. For example, Latency=3000 alone fails against the default LatencyMax of 2000.
    if (out.latency > out.latencyMax)
        return r.fail("Latency",
                      std::to_string(out.latency) + " is above LatencyMax " + std::to_string(out.latencyMax));

    std::array<uint64_t, 4> size{1500, 15000, 1500, 1500};
    // The order is minimum size, cycle bytes, requested size and maximum size. Only the last may
    // take 32 bits, and the four are not checked against each other.
    if (!r.numbers<4>("DataSize", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF}, size)) return false;
    out.dataSizeMin = static_cast<uint16_t>(size[0]);
    out.cycleBytes = static_cast<uint16_t>(size[1]);
    out.dataSizeReq = static_cast<uint16_t>(size[2]);
    out.dataSizeMax = static_cast<uint32_t>(size[3]);

    uint16_t mtu = 65535;
    // The default is 65535 and the minimum is 1, so 0 is refused.
    if (!r.number16("DataSizeMtu", mtu, 1)) return false;
    out.dataSizeMtu = mtu;
    return true;
}

bool readStream(GroupReader& r, OutputConfig& out)
{
    // When the key is absent or empty, the path stays as it was.
    r.text("Capture", out.capturePath);
    std::string form;
    if (r.text("Report", form)) {
        if (form == "level") {
            out.reportForm = 0;
        } else if (form == "error") {
            out.reportForm = 1;
        } else if (form == "ratio") {
            out.reportForm = 2;
        } else {
            return r.fail("Report", "'" + form + "' is not level, error or ratio");
        }
    }
    std::string ppm;
    if (r.text("ClockPpm", ppm)) {
        int64_t v = 0;
        // The range is checked before the narrowing, so int32_t always holds the result.
        if (!parseSigned(ppm, -100000, 100000, v)) return r.fail("ClockPpm", "'" + ppm + "' is not -100000 .. 100000");
        out.clockPpm = static_cast<int32_t>(v);
    }
    if (!r.number16("TargetLevel", out.targetLevel)) return false;
    if (!r.number16("ReorderWindow", out.reorderWindow, 2)) return false;
    const uint16_t w = out.reorderWindow;
    // The window must be at least 2, at most 64 and a power of two, which the test w & (w - 1) ==
    // 0 checks. For example, 16 & 15 = 0 passes, and 12 & 11 = 8 fails.
    if (w > 64 || (w & (w - 1)) != 0) return r.fail("ReorderWindow", "must be 2, 4, 8, 16, 32 or 64");
    uint64_t timeout = out.streamTimeoutMs;
    if (!r.number("StreamTimeout", STREAM_TIMEOUT_MAX_MS, timeout)) return false;
    out.streamTimeoutMs = static_cast<uint32_t>(timeout);
    if (!r.yesNo("InvertPhase", out.invertPhase)) return false;
    if (!r.number16("DataPort", out.dataPort)) return false;
    if (!r.number16("EtherType", out.etherType)) return false;
    // In Ethernet, a type field below 0x0600 is read as a frame length. A value of 0 is allowed.
    if (out.etherType != 0 && out.etherType < 0x0600)
        return r.fail("EtherType", "must be 0 or from 0x0600 (below is a frame length)");
    uint16_t sub = 0;
    if (!r.number16("SubType", sub)) return false;
    if (sub > 127) return r.fail("SubType", "at most 127 (bit 7 marks the short-frame extension)");
    out.subType = static_cast<uint8_t>(sub);
    std::string drops;
    if (r.text("DropData", drops)) {
        // The numbers are appended to whatever dropData already holds; repeats and the order are
        // kept.
        for (const auto& part : splitList(drops)) {
            uint64_t n = 0;
            if (!parseUnsigned(part, 0xFFFF, n)) return r.fail("DropData", "'" + part + "' is not a sequence number");
            out.dropData.push_back(static_cast<uint16_t>(n));
        }
    }
    if (!r.number16("DropRandom", out.dropRandom)) return false;
    if (out.dropRandom > 1000) return r.fail("DropRandom", "at most 1000 per mille");
    // The 32-bit fields go through a 64-bit temporary because number() works on uint64_t. Their
    // limit of 0xFFFFFFFF keeps the narrowing exact.
    uint64_t n = out.silentAfter;
    if (!r.number("SilentAfter", 0xFFFFFFFF, n)) return false;
    out.silentAfter = static_cast<uint32_t>(n);
    n = out.bogusResend;
    if (!r.number("BogusResend", 0xFFFFFFFF, n)) return false;
    out.bogusResend = static_cast<uint32_t>(n);
    return true;
}

bool readItems(GroupReader& r, OutputConfig& out)
{
    std::string t;
    // A given Items list replaces the caller's default list, and "none" leaves it empty. Without
    // the key, the default items stay and can still take values.
    if (r.text("Items", t)) {
        out.items.clear();
        if (t != "none") {
            for (const auto& part : splitList(t)) {
                ControlItemConfig item;
                uint64_t kind = 0;
                if (part == "volume") {
                    item.kind = CONTROL_KIND_VOLUME;
                } else if (part == "play") {
                    item.kind = CONTROL_KIND_PLAY;
                } else if (parseUnsigned(part, 0xFFFF, kind)) {
                    item.kind = static_cast<uint16_t>(kind);
                } else {
                    return r.fail("Items", "'" + part + "' is not volume, play, none or a kind number");
                }
                out.items.push_back(item);
            }
            // Item numbers travel in 15 bits (bit 15 marks a write).
            if (out.items.size() > 0x7FFF) return r.fail("Items", "too many items");
        }
    }
    // Values are keyed by position: Value1 is the first item. A ValueK beyond the item count is
    // never asked for, so noOtherKeys reports it as an unknown key.
    for (size_t k = 0; k < out.items.size(); ++k) {
        const std::string key = "Value" + std::to_string(k + 1);
        std::string v;
        if (!r.text(key, v)) continue;
        int64_t n = 0;
        // 48 bits, as a signed or an unsigned number.
        if (!parseSigned(v, -(int64_t{1} << 47), static_cast<int64_t>(CONTROL_VALUE_MASK), n))
            return r.fail(key, "'" + v + "' does not fit 48 bits");
        // A negative number is stored as two's complement cut to the mask. For example, -1 keeps
        // every bit of CONTROL_VALUE_MASK set.
        out.items[k].value = static_cast<uint64_t>(n) & CONTROL_VALUE_MASK;
    }
    return true;
}

constexpr uint16_t INFORMATION_PARTS_MAX = 64;
constexpr uint16_t ALTERNATES_MAX = 256;

// "<prefix><number>" with a number up to max; false for any other name.
bool numberedGroup(const std::string& name, const std::string& prefix, uint64_t max, uint64_t& n)
{
    // At least one character must follow the prefix, and that rest must parse as a number no
    // larger than max.
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           parseUnsigned(name.substr(prefix.size()), max, n);
}

bool readInformation(GroupReader& r, InformationConfig& item)
{
    // Element 0 is the Text key, and element p is the key Part<p>. Resizing to p + 1 fills any
    // skipped parts with empty entries.
    item.texts.assign(1, std::string());
    r.text("Text", *item.texts[0]);
    for (uint16_t p = 1; p <= INFORMATION_PARTS_MAX; ++p) {
        std::string text;
        if (!r.text("Part" + std::to_string(p), text)) continue;
        item.texts.resize(p + 1u);
        item.texts[p] = text;
    }
    // Parts defaults to the highest given part plus one. For example, Text and Part3 give 4. A
    // larger Parts pads the list with empty entries, and a smaller one fails.
    item.parts = static_cast<uint16_t>(item.texts.size());
    if (!r.number16("Parts", item.parts, 1)) return false;
    if (item.parts > INFORMATION_PARTS_MAX + 1)
        return r.fail("Parts", "at most " + std::to_string(INFORMATION_PARTS_MAX + 1));
    if (item.parts < item.texts.size())
        return r.fail("Parts", std::to_string(item.parts) + " leaves out a part that has a text");
    item.texts.resize(item.parts);
    return r.noOtherKeys();
}

bool readAlternate(GroupReader& r, uint16_t k, AlternateConfig& alternate)
{
    r.text("First", alternate.first);
    r.text("Second", alternate.second);
    if (!r.number16("Value", alternate.value)) return false;
    // Number defaults to the group's position k in the alternate list.
    alternate.number = k;
    if (!r.number16("Number", alternate.number)) return false;
    return r.noOtherKeys();
}

// A 16-bit setting number: signed types take -32768 .. 32767 (kept in two's
// complement), the others 0 .. 65535.
bool settingNumber(GroupReader& r, const std::string& key, bool isSigned, uint16_t& value)
{
    std::string t;
    if (!r.text(key, t)) return true;
    int64_t v = 0;
    // The range depends on isSigned. A signed value is stored as its 16-bit two's complement, so
    // -1 becomes 0xFFFF.
    const int64_t low = isSigned ? -32768 : 0;
    const int64_t high = isSigned ? 32767 : 65535;
    if (!parseSigned(t, low, high, v))
        return r.fail(key, "'" + t + "' is not a number from " + std::to_string(low) + " to " + std::to_string(high));
    value = static_cast<uint16_t>(v);
    return true;
}

bool readSetting(GroupReader& r, SettingConfig& setting)
{
    // A name found in the table gives its code. Any other text must be a number up to 0xFFFF, and
    // it is kept as given, even when the table does not hold it.
    static const std::pair<const char*, uint16_t> kTypes[] = {
        {"text", 4}, {"number", 1}, {"signed", 2}, {"switch", 3}, {"choice", 5}, {"choicetext", 6}, {"range", 7},
    };
    std::string type;
    if (r.text("Type", type)) {
        bool named = false;
        for (const auto& [name, code] : kTypes) {
            if (type == name) {
                setting.type = code;
                named = true;
            }
        }
        uint64_t code = 0;
        if (!named) {
            if (!parseUnsigned(type, 0xFFFF, code))
                return r.fail("Type", "'" + type + "' is neither a type name nor a type code");
            setting.type = static_cast<uint16_t>(code);
        }
    }
    r.text("Name", setting.name);
    // For type 3, Minimum and Maximum are never asked for, so giving either one is reported as an
    // unknown key.
    if (setting.type == 3) {
        setting.maximum = 1;
    } else {
        if (!settingNumber(r, "Minimum", setting.isSigned(), setting.minimum)) return false;
        if (!settingNumber(r, "Maximum", setting.isSigned(), setting.maximum)) return false;
    }
    // Value defaults to the minimum, which is read just before it.
    setting.value = setting.minimum;
    if (!settingNumber(r, "Value", setting.isSigned(), setting.value)) return false;
    if (setting.hasChoices()) {
        if (!setting.inRange(setting.maximum)) return r.fail("Maximum", "below Minimum");
        // The difference is computed in 32 bits, so it cannot wrap. For example, Minimum 2 and
        // Maximum 4 pass as long as 2 is below SETTING_CHOICES_MAX.
        if (uint32_t{setting.maximum} - setting.minimum >= SETTING_CHOICES_MAX)
            return r.fail("Maximum", "more than " + std::to_string(SETTING_CHOICES_MAX) + " values");
        // The choice keys are named by the stored value: Minimum 2 and Maximum 4 read Choice2,
        // Choice3 and Choice4. The 32-bit counter lets a Maximum of 65535 end the loop.
        for (uint32_t v = setting.minimum; v <= setting.maximum; ++v) {
            std::string name;
            if (r.text("Choice" + std::to_string(v), name)) setting.choices[static_cast<uint16_t>(v)] = name;
        }
    }
    if (setting.isRanged() && !setting.inRange(setting.value)) return r.fail("Value", "outside Minimum .. Maximum");
    // For settings with choices, Selected defaults to the offset of the value from the minimum, so
    // value 3 with minimum 2 gives 1. Otherwise it defaults to the value itself. It is read as
    // unsigned in either case.
    setting.selected = setting.hasChoices() ? static_cast<uint16_t>(setting.value - setting.minimum) : setting.value;
    if (!settingNumber(r, "Selected", false, setting.selected)) return false;
    r.text("ValueText", setting.valueText);
    return r.noOtherKeys();
}

bool readTransferArea(GroupReader& r, TransferAreaConfig& area)
{
    // Each of the three counts starts from the area's current value and must end up at least 1.
    // Slots and Sequences allow 65536, which is why they are stored in 32 bits.
    uint64_t v = area.slotSize;
    if (!r.number("SlotSize", TRANSFER_SLOT_MAX, v)) return false;
    if (v == 0) return r.fail("SlotSize", "must be at least 1");
    area.slotSize = static_cast<uint32_t>(v);
    v = area.slots;
    if (!r.number("Slots", 65536, v)) return false;
    if (v == 0) return r.fail("Slots", "must be at least 1");
    area.slots = static_cast<uint32_t>(v);
    v = area.sequences;
    if (!r.number("Sequences", 65536, v)) return false;
    if (v == 0) return r.fail("Sequences", "must be at least 1");
    area.sequences = static_cast<uint32_t>(v);
    // The capacity check is reported under Sequences, the last of the three keys.
    if (area.capacity() > TRANSFER_CAPACITY_MAX)
        return r.fail("Sequences", "more than " + std::to_string(TRANSFER_CAPACITY_MAX) + " bytes in all");
    r.text("File", area.file);
    if (!r.yesNo("Refuse", area.refuse)) return false;
    std::string lose;
    if (r.text("Lose", lose)) {
        for (const auto& part : splitList(lose)) {
            uint64_t slot = 0;
            if (!parseUnsigned(part, 0xFFFF, slot)) return r.fail("Lose", "'" + part + "' is not a slot number");
            area.lose.push_back(static_cast<uint16_t>(slot));
        }
    }
    return r.noOtherKeys();
}

bool readIcon(GroupReader& r, IconConfig& icon)
{
    // Both sides must be at least 1. They are checked against ICON_SIDE_MAX before the product,
    // which is computed in 32 bits.
    if (!r.number16("Width", icon.width, 1)) return false;
    if (!r.number16("Height", icon.height, 1)) return false;
    if (icon.width > ICON_SIDE_MAX) return r.fail("Width", "at most " + std::to_string(ICON_SIDE_MAX));
    if (icon.height > ICON_SIDE_MAX) return r.fail("Height", "at most " + std::to_string(ICON_SIDE_MAX));
    const uint32_t pixels = uint32_t{icon.width} * icon.height;
    if (pixels > ICON_PIXELS_MAX) return r.fail("Height", "more than " + std::to_string(ICON_PIXELS_MAX) + " pixels");
    uint16_t kind = 0;
    if (!r.number16("Kind", kind)) return false;
    if (kind > 2) return r.fail("Kind", "must be 0, 1 or 2");
    icon.kind = static_cast<uint8_t>(kind);
    uint64_t slice = 0;
    if (!r.number("Slice", 0xFFFFFFFF, slice)) return false;
    icon.slice = static_cast<uint32_t>(slice);
    uint64_t seed = 0;
    // Pattern is always read, so it counts as a known key, but its seed is used only when File is
    // absent.
    if (!r.number("Pattern", 0xFFFFFFFF, seed)) return false;
    // The size is taken after kind is stored; the bytes per pixel come from icon.bytesPerPixel().
    const uint32_t size = pixels * icon.bytesPerPixel();
    std::string file;
    if (r.text("File", file)) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return r.fail("File", "cannot read " + file);
        // One byte more than wanted tells a longer file from an exact one.
        icon.bytes.resize(size + 1u);
        in.read(reinterpret_cast<char*>(icon.bytes.data()), size + 1);
        const auto got = static_cast<uint64_t>(in.gcount());
        if (got != size) {
            const std::string held = got > size ? "more than " + std::to_string(size) : std::to_string(got);
            return r.fail("File", file + " holds " + held + " bytes, not Width x Height x " +
                                      std::to_string(icon.bytesPerPixel()) + " = " + std::to_string(size));
        }
        icon.bytes.resize(size);
    } else {
        icon.bytes = iconPattern(static_cast<uint32_t>(seed), size);
    }
    return r.noOtherKeys();
}

}  // namespace

// For signed settings, all three numbers are compared as int16_t. For example, minimum 0xFFF6
// (-10), maximum 10 and v = 0xFFFB (-5) is in range, which an unsigned comparison would refuse.
bool SettingConfig::inRange(uint16_t v) const
{
    if (isSigned()) {
        const auto x = static_cast<int16_t>(v);
        return x >= static_cast<int16_t>(minimum) && x <= static_cast<int16_t>(maximum);
    }
    return v >= minimum && v <= maximum;
}

std::vector<uint8_t> iconPattern(uint32_t seed, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    // Multiplicative hashing: the 32-bit product with 2654435761 wraps, and its top 8 bits become
    // the byte. The seed only shifts the index, so seed 1 at byte k gives the same byte as seed 0
    // at byte k + 1.
    for (uint32_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(((k + seed) * 2654435761u) >> 24);
    return bytes;
}

Fault TargetConfig::faultFor(uint16_t id) const
{
    // A message not named in any fault list gets Fault::None.
    const auto it = faults.find(id);
    return it == faults.end() ? Fault::None : it->second;
}

TargetConfig defaultTargetConfig()
{
    // The defaults come from running parse on an empty file, so they match what a file without any
    // keys gets. The error text is dropped.
    TargetConfig config;
    std::string error;
    ZEFRA::FileInf empty;
    TargetConfig::parse(empty, config, error);
    return config;
}

namespace {

// How many of each numbered group the [target] group announces.
struct GroupCounts {
    // Outputs starts at 1, so a file without the key still has [output1]. The other groups start
    // at 0 and so are read only when they are announced.
    uint16_t outputs = 1;
    uint16_t alternates = 0;
    uint16_t settings = 0;
    uint16_t sinkSettings = 0;
    uint16_t areas = 0;
};

bool readTargetGroup(const ZEFRA::FileInf& inf, TargetConfig& config, GroupCounts& counts, std::string& error)
{
    // A missing [target] gives a null group, and every field keeps its default.
    GroupReader t("target", findGroup(inf, "target"), error);
    t.text("Name", config.name);
    if (!t.number("ProductId", std::numeric_limits<uint64_t>::max(), config.productId)) return false;
    if (!t.number16("ProtocolVersion", config.protocolVersion)) return false;
    if (!t.number16("Outputs", counts.outputs, 1)) return false;
    if (counts.outputs > MAX_OUTPUTS) return t.fail("Outputs", "at most " + std::to_string(MAX_OUTPUTS) + " outputs");
    t.text("OutputText", config.outputText);

    std::string kinds;
    if (t.text("Kinds", kinds)) {
        for (const auto& part : splitList(kinds)) {
            if (part != "1" && part != "2" && part != "4") return t.fail("Kinds", "'" + part + "' is not 1, 2 or 4");
            // Each part is one of "1", "2" or "4", so its first digit is the bit value. For
            // example, "1,4" ORs in 5, and repeats change nothing.
            config.kinds = static_cast<uint16_t>(config.kinds | (part[0] - '0'));
        }
    }

    // Both keys write into one buffer. config.bitmap is replaced only when at least one of them is
    // given; otherwise it keeps its default.
    std::vector<uint8_t> bitmap(BITMAP_BYTES, 0);
    bool bitmapGiven = false;
    if (!readBitmap(t, "Bitmap", bitmap.data(), bitmapGiven)) return false;
    if (!readBitmap(t, "Bitmap2", bitmap.data() + BITMAP_BYTES / 2, bitmapGiven)) return false;
    if (bitmapGiven) config.bitmap = std::move(bitmap);

    if (!t.options("SynchroChannel", config.synchroChannel)) return false;

    std::string mtu;
    if (t.text("MeasMtu", mtu)) {
        uint64_t v = 0;
        // "nosupport" stores 0, which is why a number must be at least 1.
        if (mtu == "nosupport") {
            config.measMtu = 0;
        } else if (parseUnsigned(mtu, 0xFFFF, v) && v > 0) {
            config.measMtu = static_cast<uint32_t>(v);
        } else {
            return t.fail("MeasMtu", "'" + mtu + "' is neither nosupport nor a size from 1 to 65535");
        }
    }
    t.text("Interface", config.interfaceName);
    t.text("Record", config.recordPath);
    if (!readFaults(t, "Silent", Fault::Silent, config.faults)) return false;
    if (!readFaults(t, "Refuse", Fault::Refuse, config.faults)) return false;
    if (!readFaults(t, "Echo", Fault::Echo, config.faults)) return false;
    if (!readFaults(t, "Wrong", Fault::Wrong, config.faults)) return false;
    if (!t.number16("Alternates", counts.alternates)) return false;
    if (counts.alternates > ALTERNATES_MAX) return t.fail("Alternates", "at most " + std::to_string(ALTERNATES_MAX));
    t.text("FwVersion", config.fwVersion);
    t.text("FwURL", config.fwURL);
    if (!t.number16("Settings", counts.settings)) return false;
    if (counts.settings > SETTINGS_MAX) return t.fail("Settings", "at most " + std::to_string(SETTINGS_MAX));
    if (!t.number16("SinkSettings", counts.sinkSettings)) return false;
    if (counts.sinkSettings > SETTINGS_MAX) return t.fail("SinkSettings", "at most " + std::to_string(SETTINGS_MAX));
    if (!t.number16("TransferAreas", counts.areas)) return false;
    if (counts.areas > TRANSFER_AREAS_MAX) {
        return t.fail("TransferAreas", "at most " + std::to_string(TRANSFER_AREAS_MAX));
    }
    if (!t.number16("TransferLimit", config.transferLimit)) return false;
    return t.noOtherKeys();
}

// [outputN]; ports holds the ports taken so far, the output's own added.
bool readOutputGroup(const ZEFRA::FileInf& inf, uint16_t n, const TargetConfig& config, std::set<uint16_t>& ports,
                     OutputConfig& out, std::string& error)
{
    // Reads one output group; ports holds the ports taken so far, and this output's own ports are
    // added to it. The group may be absent, and then every default applies.
    const std::string name = "output" + std::to_string(n);
    GroupReader r(name, findGroup(inf, name), error);
    out.number = n;
    // The default port depends on n, and the shared set refuses a port already taken by an earlier
    // output's Port or DataPort.
    out.port = static_cast<uint16_t>(FIRST_DEFAULT_PORT + n);
    if (!r.number16("Port", out.port, 1)) return false;
    if (out.port == DISCOVERY_PORT) return r.fail("Port", "19642 is the discovery port");
    if (!ports.insert(out.port).second) return r.fail("Port", std::to_string(out.port) + " is already in use");
    out.name = "Output " + std::to_string(n);
    r.text("Name", out.name);
    if (!r.number16("Status", out.status)) return false;

    // The peer address defaults to ::1, and its port is set from PeerNumber, which defaults to the
    // output number.
    out.peer.address[15] = 1;  // ::1
    std::string peer;
    if (r.text("Peer", peer) && !out.peer.set_V6_str(peer)) return r.fail("Peer", "'" + peer + "' is no IPv6 address");
    uint16_t peerNumber = n;
    if (!r.number16("PeerNumber", peerNumber)) return false;
    out.peer.setPort(peerNumber);
    out.peer.if_index = 0;

    // Version and SynchroChannel start from the [target] values, so readTargetGroup must run
    // first.
    out.version = config.protocolVersion;
    if (!r.number16("Version", out.version)) return false;
    out.synchroChannel = config.synchroChannel;
    if (!r.options("SynchroChannel", out.synchroChannel)) return false;
    out.items = {ControlItemConfig{CONTROL_KIND_VOLUME, 0}, ControlItemConfig{CONTROL_KIND_PLAY, 0}};
    if (!readItems(r, out)) return false;
    if (!r.yesNo("Playing", out.playing)) return false;
    if (!readHandshake(r, out)) return false;
    if (!readStream(r, out)) return false;
    // A DataPort of 0 is not placed in the set, so several outputs may leave it at 0.
    if (out.dataPort != 0) {
        if (out.dataPort == DISCOVERY_PORT) return r.fail("DataPort", "19642 is the discovery port");
        if (!ports.insert(out.dataPort).second)
            return r.fail("DataPort", std::to_string(out.dataPort) + " is already in use");
    }
    // A host that is offered the raw framing takes it; without an
    // EtherType the target could only refuse the stream.
    if ((out.synchroChannel[0] & SYNCHRO_CHANNEL_RAW) != 0 && out.etherType == 0) {
        // The message names [outputN] when the output sets SynchroChannel itself, and [target]
        // when the value was inherited from there.
        const bool own = findGroup(inf, name) != nullptr && findGroup(inf, name)->count("SynchroChannel") != 0;
        error = "[" + (own ? name : std::string("target")) +
                "] SynchroChannel: option0 offers the raw Ethernet framing (0x4), but [" + name +
                "] has no EtherType; set EtherType (0x0600-0xFFFF) in [" + name +
                "], or take 0x4 out of SynchroChannel";
        return false;
    }
    return r.noOtherKeys();
}

// [alternateK], [settingK], [sinksettingK], [transferK], as many as
// announced.
bool readCountedGroups(const ZEFRA::FileInf& inf, const GroupCounts& counts, TargetConfig& config, std::string& error)
{
    // An announced group that is absent from the file still yields an entry, built from defaults
    // through a null group.
    for (uint16_t k = 1; k <= counts.alternates; ++k) {
        const std::string name = "alternate" + std::to_string(k);
        GroupReader r(name, findGroup(inf, name), error);
        AlternateConfig alternate;
        if (!readAlternate(r, k, alternate)) return false;
        config.alternates.push_back(std::move(alternate));
    }
    for (uint16_t k = 1; k <= counts.settings; ++k) {
        const std::string name = "setting" + std::to_string(k);
        GroupReader r(name, findGroup(inf, name), error);
        // The entry is added before it is read, so a failure leaves a partly filled entry in
        // config.
        config.settings.emplace_back();
        if (!readSetting(r, config.settings.back())) return false;
    }
    for (uint16_t k = 1; k <= counts.sinkSettings; ++k) {
        const std::string name = "sinksetting" + std::to_string(k);
        GroupReader r(name, findGroup(inf, name), error);
        config.sinkSettings.emplace_back();
        if (!readSetting(r, config.sinkSettings.back())) return false;
    }
    for (uint16_t k = 1; k <= counts.areas; ++k) {
        const std::string name = "transfer" + std::to_string(k);
        GroupReader r(name, findGroup(inf, name), error);
        config.transferAreas.emplace_back();
        if (!readTransferArea(r, config.transferAreas.back())) return false;
    }
    return true;
}

// Every other group: [infoN] and [iconN] are read here, any group that is
// neither these nor one already read is an error.
bool readOtherGroups(const ZEFRA::FileInf& inf, const GroupCounts& counts, TargetConfig& config, std::string& error)
{
    struct Numbered {
        const char* prefix;
        uint16_t count;
    };
    // Counted groups are skipped here because readCountedGroups has already read them. A name
    // counts only with its canonical number from 1 to the count, so with Settings=2 the name
    // [setting3] is not skipped and falls through to the unknown-group error.
    const Numbered numbered[] = {
        {"setting", counts.settings}, {"sinksetting", counts.sinkSettings}, {"transfer", counts.areas}};
    for (const auto& entry : inf.get_groups()) {
        const std::string& name = entry.first;
        if (name == "global" || name == "target") continue;
        uint64_t n = 0;
        bool counted = false;
        for (const auto& group : numbered) {
            const size_t length = std::string(group.prefix).size();
            // With a count of 0, the largest number allowed is 0, and n >= 1 then refuses it.
            counted = counted || (numberedGroup(name, group.prefix, group.count, n) && n >= 1 &&
                                  std::to_string(n) == name.substr(length));
        }
        if (counted) continue;
        // Unlike the counted groups, info and icon names are not checked for a canonical number.
        // Two names that parse to the same number are caught by the duplicate check.
        if (numberedGroup(name, "info", 0xFFFF, n)) {
            GroupReader r(name, &entry.second, error);
            InformationConfig item;
            if (!readInformation(r, item)) return false;
            if (!config.information.emplace(static_cast<uint16_t>(n), std::move(item)).second)
                return r.fail("Text", "item " + std::to_string(n) + " is given twice");
            continue;
        }
        if (numberedGroup(name, "icon", ICON_SELECTOR_MAX, n)) {
            GroupReader r(name, &entry.second, error);
            IconConfig icon;
            if (!readIcon(r, icon)) return false;
            if (!config.icons.emplace(static_cast<uint32_t>(n), std::move(icon)).second)
                return r.fail("Width", "icon " + std::to_string(n) + " is given twice");
            continue;
        }
        if (numberedGroup(name, "alternate", counts.alternates, n) && n >= 1 && std::to_string(n) == name.substr(9)) {
            continue;
        }
        const uint16_t count = counts.outputs;
        // The name must start with "output", followed by the canonical number of an output from 1
        // to Outputs. Any group that gets this far without matching ends the parse.
        const bool output = name.rfind("output", 0) == 0 && parseUnsigned(name.substr(6), count, n) && n >= 1 &&
                            std::to_string(n) == name.substr(6);
        if (!output) {
            error = "unknown group [" + name + "] (this target has " + std::to_string(count) + " output" +
                    (count == 1 ? "" : "s") + ")";
            return false;
        }
    }
    return true;
}

}  // namespace

bool TargetConfig::parse(const ZEFRA::FileInf& inf, TargetConfig& config, std::string& error)
{
    // The config and error are reset first, so a failed parse leaves a partly filled config
    // behind.
    config = TargetConfig();
    error.clear();

    const auto& groups = inf.get_groups();
    const auto global = groups.find("global");
    // A non-empty global group means keys stand before the first group header. The message names
    // the first such key.
    if (global != groups.end() && !global->second.empty()) {
        error = "key '" + global->second.begin()->first + "' stands outside the [target] and [outputN] groups";
        return false;
    }
    GroupCounts counts;
    if (!readTargetGroup(inf, config, counts, error)) return false;
    std::set<uint16_t> ports;
    // Outputs are read in order, so a port clash is blamed on the later output.
    for (uint16_t n = 1; n <= counts.outputs; ++n) {
        OutputConfig out;
        if (!readOutputGroup(inf, n, config, ports, out, error)) return false;
        config.outputs.push_back(std::move(out));
    }
    // The counted groups are read before the sweep.
    return readCountedGroups(inf, counts, config, error) && readOtherGroups(inf, counts, config, error);
}

bool servableOn(const TargetConfig& config, const std::string& interfaceName, std::string& error)
{
    // An empty interface name is treated like "lo", as serving on loopback. Any other name passes
    // without checks.
    if (!interfaceName.empty() && interfaceName != "lo") return true;
    // The first output that offers raw framing in option0 fails, and no other output is checked
    // after it.
    for (const OutputConfig& out : config.outputs) {
        if ((out.synchroChannel[0] & SYNCHRO_CHANNEL_RAW) == 0) continue;
        const std::string name = "output" + std::to_string(out.number);
        error = "[" + name + "] EtherType: the raw Ethernet framing (SynchroChannel 0x4) is offered, but the "
                "target serves on loopback, where raw frames cannot be served; serve on an interface "
                "(--interface NAME or the key Interface), or take 0x4 out of SynchroChannel";
        return false;
    }
    return true;
}

bool TargetConfig::load(const std::string& path, TargetConfig& config, std::string& error)
{
    ZEFRA::FileInf inf;
    // The path is put before any parse error, so the message reads "path: [group] key: reason".
    if (!inf.load(path, 0)) {
        error = "cannot read " + path;
        return false;
    }
    if (!parse(inf, config, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool TargetConfig::fromString(const std::string& text, TargetConfig& config, std::string& error)
{
    ZEFRA::FileInf inf;
    // Unlike load, errors here carry no path prefix.
    inf.set_string(text);
    return parse(inf, config, error);
}

}  // namespace TARGET
