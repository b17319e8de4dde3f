/*
 * Checks a settings file the way the daemon reads it, and reports every value the daemon would use
 * and every line it would ignore or refuse. Checker::run first stats the path. A missing,
 * non-regular, oversized or unreadable file, or one the loader rejects, stops the check, and the
 * built-in defaults are listed instead. Otherwise it scans the raw text to learn which line each
 * key came from, checks the keys against SETTING_KEYS, and runs the daemon's own readers on a copy
 * of the loaded file. It then compares each written value with the value spelt back. The issues
 * collect in a SettingsReport sorted by line, which printSettingsReport renders and
 * settingsWarnings turns into start-up warnings.
 */
#include "host/SettingsCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "base/FileInf.h"
#include "base/ThreadPriority.h"
#include "driver/BridgeDriver.h"
#include "host/BridgeSettings.h"
#include "stream/Sync.h"

namespace {

using Kind = SettingsIssue::Kind;
using Source = SettingsValue::Source;

// Values and keys quoted in a message are cut to this many characters.
constexpr size_t QUOTE_LIMIT = 40;
// Where the "(file, line N)" column starts in the report.
constexpr size_t SOURCE_COLUMN = 36;

std::string quoted(const std::string& text)
{
    // Short text is quoted as it is. Longer text keeps its first 40 characters, with "..." inside
    // the closing quote.
    if (text.size() <= QUOTE_LIMIT) return "'" + text + "'";
    return "'" + text.substr(0, QUOTE_LIMIT) + "...'";
}

std::string groupText(const std::string& group) { return "[" + group + "]"; }

std::string unreadable(int error)
{
    // error is the errno saved by the caller before any other call could change it.
    return std::string("cannot be read (") + std::strerror(error) + "): the daemon runs on the defaults.";
}

// This is an exact, case-sensitive comparison, so a header "[Global]" counts as a target's group.
bool isGlobal(const std::string& group) { return group == GLOBAL_GROUP; }

// The daemon's name for a group's profile: the global one is "".
std::string profileName(const std::string& group) { return isGlobal(group) ? std::string() : group; }

// Scans SETTING_KEYS linearly with an exact, case-sensitive comparison. It gives null for any name
// the table lacks, including the empty name.
const SettingKeyInfo* knownKey(const std::string& name)
{
    for (const SettingKeyInfo& key : SETTING_KEYS) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

// --- nearest names ------------------------------------------------------------

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// How far a misspelling may be from a name and still be taken for it: short
// names tolerate one edit, long ones up to three.
int closeEnough(const std::string& name) { return std::max(1, std::min(3, static_cast<int>(name.size()) / 3)); }

// The names nearest to word within closeEnough, best first; ties keep the
// candidates' order.
std::vector<std::string> nearest(const std::string& word, const std::vector<std::string>& candidates)
{
    // best stays -1 until a candidate falls within its limit. A strictly closer candidate clears
    // the list, and an equally close one joins it, so only the closest names survive.
    int best = -1;
    std::vector<std::string> found;
    for (const std::string& name : candidates) {
        const int distance = settingsKeyDistance(word, name);
        // The limit comes from the candidate's length, not the word's. For example, "Debug" (5
        // characters) gives 5/3 = 1 edit, and "CycleMinTime" (12) allows 3.
        if (distance > closeEnough(name)) continue;
        if (best < 0 || distance < best) {
            best = distance;
            found.clear();
        }
        if (distance == best) found.push_back(name);
    }
    return found;
}

// Joins the names with ", " and puts last between the final two, so {a, b, c} with "or" gives "a,
// b or c". A single name comes back alone, and an empty list gives "".
std::string alternatives(const std::vector<std::string>& names, const char* last)
{
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? std::string(" ") + last + " " : ", ";
        text += names[i];
    }
    return text;
}

// Callers pass only non-empty lists. Each name is quoted before joining, for example "did you mean
// 'Debug' or 'CpuSend'?".
std::string didYouMean(const std::vector<std::string>& names)
{
    std::vector<std::string> quotedNames;
    for (const std::string& name : names) quotedNames.push_back("'" + name + "'");
    return "did you mean " + alternatives(quotedNames, "or") + "?";
}

// --- the text as lines ---------------------------------------------------------

struct TextLine {
    // Counts from 1, the way an editor numbers lines.
    int number = 0;
    // Holds the line without its ending. The first line also lacks the three-byte prefix that
    // byteOrderMark skips.
    std::string text;
};

// At most one byte more than a settings file may hold, so a file that grew
// after it was measured is still seen as too large by the loader.
bool readWhole(const std::string& path, std::string& bytes)
{
    // At most MAX_FILE_BYTES + 1 bytes are read, then the buffer shrinks to what arrived. Hitting
    // end of file early sets failbit, not badbit, so only a real stream error returns false.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.resize(ZEFRA::FileInf::MAX_FILE_BYTES + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return !in.bad();
}

size_t byteOrderMark(const std::string& bytes)
{
    // Both scanners start after this prefix. A file of three bytes or fewer starts at byte 0.
    return bytes.size() > 2 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

// The lines as an editor numbers them: LF, CR and CR LF each end one line,
// and empty lines count (the loader drops them, so its count cannot serve).
std::vector<TextLine> physicalLines(const std::string& bytes)
{
    std::vector<TextLine> lines;
    TextLine line{1, std::string()};
    for (size_t i = byteOrderMark(bytes); i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n') {
            line.text.push_back(c);
            continue;
        }
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        lines.push_back(line);
        line = TextLine{line.number + 1, std::string()};
    }
    // A last line without an ending is kept only if it has text. An ending at the very end of the
    // file therefore adds no empty line.
    if (!line.text.empty()) lines.push_back(line);
    return lines;
}

// The first byte that makes the loader reject the file: its line, its
// column in characters (UTF-8 continuation bytes do not count) and how many
// such bytes the file holds.
struct ControlByte {
    int line = 0;
    int column = 0;
    unsigned char byte = 0;
    int count = 0;
};

ControlByte firstControlByte(const std::string& bytes)
{
    ControlByte found;
    int line = 1, column = 0;
    for (size_t i = byteOrderMark(bytes); i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Line endings are counted exactly as in physicalLines, so the two functions agree on line
        // numbers.
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            ++line;
            column = 0;
            continue;
        }
        // A byte of the form 10xxxxxx continues a UTF-8 character and adds no column. For example,
        // a two-byte "é" followed by a TAB puts the TAB in column 2.
        if ((c & 0xC0) != 0x80) ++column;
        // Only bytes below 0x20 other than CR and LF are counted, and TAB is one of them.
        if (c >= 0x20) continue;
        // The position is recorded only for the first such byte, while count keeps totalling all
        // of them for the message.
        if (found.count++ == 0) {
            found.line = line;
            found.column = column;
            found.byte = c;
        }
    }
    return found;
}

// --- the check -----------------------------------------------------------------

// The daemon's values as its readers give them for one loaded file.
struct Reading {
    BridgeSettings settings;
    // These stay -1 until copied from the OccupiedCPU that the reading filled.
    int sendFirst = -1, sendCount = -1, otherFirst = -1, otherCount = -1;
    BridgeDriverConfig driver;
    // Set when the driver's reader returns false. Its error text is dropped.
    bool driverRefused = false;
    SettingsRefusal refusal = SettingsRefusal::None;
};

// Reads as the daemon does, on a copy: the readers move the selection. The
// daemon stops at a refused "singleMode"; to show the rest anyway, it is
// then read once more without that key.
Reading readAll(const ZEFRA::FileInf& loaded)
{
    Reading r;
    // Works on a copy so that loaded keeps its selection. The driver's keys are read from the
    // global group before the bridge settings.
    ZEFRA::FileInf inf(loaded);
    inf.set_current_group(GLOBAL_GROUP);
    std::string error;
    r.driverRefused = !readBridgeDriverConfig(inf, r.driver, error);

    OccupiedCPU cpu;
    r.refusal = readBridgeSettingsValues(inf, cpu, r.settings);
    // The first reading stopped at singleMode. A second reading, with that key emptied (an empty
    // value reads as missing) and with fresh settings, shows the values after it. r.refusal still
    // keeps the first reading's reason.
    if (r.refusal != SettingsRefusal::None) {
        ZEFRA::FileInf rest(loaded);
        rest.set_current_group(GLOBAL_GROUP);
        // set acts on the current group, which is why global is selected just before it.
        rest.set(SINGLE_MODE_KEY, "");
        rest.set_current_group(GLOBAL_GROUP);
        r.settings = BridgeSettings();
        readBridgeSettingsValues(rest, cpu, r.settings);
    }
    // cpu is shared by both readings, so after a refusal these ranges come from the second one.
    r.sendFirst = cpu.getCpuSend();
    r.sendCount = cpu.getRengSend();
    r.otherFirst = cpu.getCpuOther();
    r.otherCount = cpu.getRengOther();
    return r;
}

// The same without the given key in the given group: what the daemon
// would have without that line.
Reading readWithout(const ZEFRA::FileInf& loaded, const std::string& group, const std::string& key)
{
    // Emptying the value makes the key read as unset in that group. Comparing the two readings
    // then shows whether the line changed anything.
    ZEFRA::FileInf inf(loaded);
    inf.set_current_group(group);
    inf.set(key, "");
    return readAll(inf);
}

const char* enableWord(bool on) { return on ? SETTING_ENABLE : SETTING_DISABLE; }

const char* debugWord(DebugMode mode)
{
    switch (mode) {
    case DebugMode::Enable: return SETTING_ENABLE;
    case DebugMode::Stdout: return DEBUG_STDOUT;
    case DebugMode::Debug: return DEBUG_DEBUG;
    case DebugMode::Disable: break;
    }
    // Disable, and any value outside the enum, fall through to the off word.
    return SETTING_DISABLE;
}

const char* bridgeWord(BridgeDriverConfig::Kind kind)
{
    switch (kind) {
    case BridgeDriverConfig::Kind::Kernel: return BRIDGE_KERNEL;
    case BridgeDriverConfig::Kind::User: return BRIDGE_USER;
    case BridgeDriverConfig::Kind::Auto: break;
    }
    // Auto, and any value outside the enum, give the auto word.
    return BRIDGE_AUTO;
}

const char* flexWord(const AlsaProfile& p)
{
    // random wins over the other flags. Otherwise flexible off gives disable, and flexible on
    // gives max or enable.
    if (p.random) return FLEX_RANDOM;
    if (!p.flexible) return SETTING_DISABLE;
    return p.maximum ? FLEX_MAX : SETTING_ENABLE;
}

// A range the daemon can use, as "N" or "A-B"; "" when it cannot (unset, or
// a count below 1).
std::string cpuText(int first, int count)
{
    // For example, first 2 with count 3 gives "2-4", count 1 gives "2", and first -1 (unset) gives
    // "".
    if (first < 0 || count < 1) return std::string();
    if (count == 1) return std::to_string(first);
    return std::to_string(first) + "-" + std::to_string(first + count - 1);
}

// Times are spelt in microseconds, the unit expected() asks the file to use.
std::string micros(ZEFRA::Clock time) { return std::to_string(time / ZEFRA::CLOCK_MICROSECOND); }

// The value the daemon uses for a key of a group, spelt as the file would
// give it.
std::string effectiveValue(const Reading& r, const std::string& group, SettingKey id)
{
    const BridgeSettings& s = r.settings;
    // A group the reading gave no profile gets a default-constructed AlsaProfile, so every group
    // has values to show.
    const auto profile = s.profiles.find(profileName(group));
    const AlsaProfile p = profile != s.profiles.end() ? profile->second : AlsaProfile();
    switch (id) {
    case SettingKey::Debug: return debugWord(s.debug);
    case SettingKey::Interface: {
        std::string list;
        for (size_t i = 0; i < s.interfaces.size(); ++i) list += (i > 0 ? "," : "") + s.interfaces[i];
        return list;
    }
    case SettingKey::SingleMode:
        // A default-constructed address means unset and shows as empty.
        return s.singleTarget == ZEFRA::IPAddress() ? std::string() : s.singleTarget.get_full_str();
    case SettingKey::PeriodMin: return std::to_string(s.periodMin);
    case SettingKey::PeriodSizeMax: return std::to_string(s.periodSizeMax);
    case SettingKey::PeriodMax: return std::to_string(s.periodMax);
    case SettingKey::PeriodSizeMin: return std::to_string(s.periodSizeMin);
    case SettingKey::SyncBufferCount: return std::to_string(s.syncBufferCount);
    case SettingKey::AlsaUnderrun: return enableWord(s.alsaUnderrun);
    case SettingKey::UnInitMemDet: return enableWord(s.unInitMemDet);
    case SettingKey::DisConnectDelay: return enableWord(s.disConnectDelay);
    case SettingKey::CpuSend: return cpuText(r.sendFirst, r.sendCount);
    case SettingKey::CpuOther: return cpuText(r.otherFirst, r.otherCount);
    case SettingKey::Bridge: return bridgeWord(r.driver.kind);
    case SettingKey::BridgeSocket: return r.driver.socketPath;
    case SettingKey::BridgeGroup: return r.driver.group;
    case SettingKey::BridgeAlsaList: {
        const std::string path = bridgeAlsaListPath(r.driver);
        // With no list path the none word is shown, so an unset list still has a spelling the file
        // could use.
        return path.empty() ? BRIDGE_ALSA_LIST_NONE : path;
    }
    case SettingKey::ThredMode: return std::to_string(p.ThredMode);
    case SettingKey::InfoCycle: return micros(p.InfoCycle);
    case SettingKey::TargetProfileLimitTime: return micros(p.TargetProfileLimitTime);
    case SettingKey::FlexCycle: return flexWord(p);
    case SettingKey::CycleTime: return micros(p.CycleTime);
    case SettingKey::CycleMinTime: return micros(p.CycleMinTime);
    case SettingKey::LatencyBuffer: return micros(p.LatencyBuffer);
    case SettingKey::KernelPacing: return std::to_string(p.KernelPacing);
    case SettingKey::KernelPacingTrust: return enableWord(p.KernelPacingTrust);
    }
    // Reached only for an id outside the enum.
    return std::string();
}

// Whether the written text says exactly what the daemon makes of it: the
// reader's value spelt back gives the text again. Free text is always
// exact; a CPU range may be written "A-A" for "A".
bool exact(const Reading& r, SettingKey id, const std::string& written, const std::string& effective)
{
    // Free text comes back as written (only trimmed of spaces), so it is always taken as read.
    switch (id) {
    case SettingKey::Interface:
    case SettingKey::BridgeSocket:
    case SettingKey::BridgeGroup:
    case SettingKey::BridgeAlsaList: return true;
    // No spelling comparison is made: singleMode counts as exact whenever the reading did not
    // refuse it.
    case SettingKey::SingleMode: return r.refusal == SettingsRefusal::None;
    // Even a spelling that matches is not exact if the driver's reader refused its settings.
    case SettingKey::Bridge: return !r.driverRefused && written == effective;
    case SettingKey::CpuSend:
    case SettingKey::CpuOther: {
        // An empty effective range means the daemon cannot use what was written, so the line
        // cannot be exact.
        if (effective.empty()) return false;
        const int first = id == SettingKey::CpuSend ? r.sendFirst : r.otherFirst;
        // For example, written "3-3" with effective "3" (first 3) is exact.
        return written == effective || written == std::to_string(first) + "-" + std::to_string(first);
    }
    default: return written == effective;
    }
}

// The words a key takes, for suggestions; none for numbers and text.
std::vector<std::string> valueWords(SettingKey id)
{
    // These lists also give the order in which expected() names the words.
    switch (id) {
    case SettingKey::Debug: return {SETTING_ENABLE, DEBUG_STDOUT, DEBUG_DEBUG, SETTING_DISABLE};
    case SettingKey::AlsaUnderrun:
    case SettingKey::UnInitMemDet:
    case SettingKey::DisConnectDelay:
    case SettingKey::KernelPacingTrust: return {SETTING_ENABLE, SETTING_DISABLE};
    case SettingKey::FlexCycle: return {SETTING_ENABLE, FLEX_MAX, FLEX_RANDOM, SETTING_DISABLE};
    case SettingKey::Bridge: return {BRIDGE_AUTO, BRIDGE_KERNEL, BRIDGE_USER};
    default: return {};
    }
}

// What to write instead, for the message.
std::string expected(SettingKey id)
{
    // Keys that take words list them: FlexCycle gives "enable, max, random or disable". Numbers
    // and text fall to the switch below.
    const std::vector<std::string> words = valueWords(id);
    if (!words.empty()) return alternatives(words, "or");
    switch (id) {
    case SettingKey::PeriodMin:
    case SettingKey::PeriodSizeMax:
    case SettingKey::PeriodMax:
    case SettingKey::PeriodSizeMin:
    case SettingKey::SyncBufferCount: return "a whole number from 1 to 2147483647";
    case SettingKey::CpuSend:
    case SettingKey::CpuOther:
        return "a CPU number N or a range A-B with A <= B, each below " +
               std::to_string(ZEFRA::ThreadPriority::MASK_BITS);
    case SettingKey::ThredMode: return "a whole number from 0 to 4294967295";
    case SettingKey::InfoCycle:
    case SettingKey::TargetProfileLimitTime: return "a whole number of microseconds";
    case SettingKey::CycleTime:
    case SettingKey::CycleMinTime:
    case SettingKey::LatencyBuffer: return "a whole number of microseconds above 0";
    case SettingKey::KernelPacing:
        return "a whole number of cycles from 0 (off) to " + std::to_string(VELANTO::Sync::KERNEL_PACING_MAX);
    default: return "another value";
    }
}

class Checker {
public:
    explicit Checker(SettingsReport& report) : report_(report) {}

    void run()
    {
        struct stat st {};
        // stat decides first, so nothing is opened for a missing path, a directory or a special
        // file.
        if (::stat(report_.path.c_str(), &st) != 0) {
            const int error = errno;
            // ENOENT and ENOTDIR both mean no file at that path. Any other errno reads as an
            // unreadable file.
            if (error == ENOENT || error == ENOTDIR) {
                fileIssue(Kind::FileMissing, "not found: the daemon runs on the defaults.");
            } else {
                fileIssue(Kind::FileUnreadable, unreadable(error));
            }
            // Every early stop still lists the defaults, so every report carries values.
            return listDefaults();
        }
        if (S_ISDIR(st.st_mode)) {
            fileIssue(Kind::NotAFile, "is a directory, not a file: the daemon runs on the defaults.");
            return listDefaults();
        }
        // Not read: opening a pipe would wait for a writer.
        if (!S_ISREG(st.st_mode)) {
            fileIssue(Kind::NotAFile, "is not a regular file: give the daemon a regular file.");
            return listDefaults();
        }
        // The size is checked before reading. readWhole still caps its read in case the file grows
        // meanwhile.
        if (static_cast<uint64_t>(st.st_size) > ZEFRA::FileInf::MAX_FILE_BYTES) {
            fileIssue(Kind::FileTooLarge, "is " + std::to_string(st.st_size) + " bytes, more than a settings file can be (" +
                                              std::to_string(ZEFRA::FileInf::MAX_FILE_BYTES) +
                                              "): the daemon runs on the defaults.");
            return listDefaults();
        }
        std::string bytes;
        if (!readWhole(report_.path, bytes)) {
            fileIssue(Kind::FileUnreadable, unreadable(errno));
            return listDefaults();
        }

        ZEFRA::FileInf inf;
        // The daemon's own loader decides. If it refuses, rejected looks in the raw bytes for the
        // control byte behind the refusal.
        if (!inf.load(report_.path, 0)) {
            rejected(bytes);
            return listDefaults();
        }
        // From here on the listed values come from the file, not the defaults.
        report_.fileRead = true;
        // Order matters: scanLines fills keyLines and headers_, which checkKeys and then
        // listValues (through givenLine) read.
        scanLines(physicalLines(bytes));
        checkKeys();
        listValues(inf, readAll(inf));
        std::stable_sort(report_.issues.begin(), report_.issues.end(),
                         [](const SettingsIssue& a, const SettingsIssue& b) { return a.line < b.line; });
    }

private:
    struct Header {
        int line = 0;
        std::string name;
    };

    SettingsIssue& issue(Kind kind, int line, const std::string& group, const std::string& text)
    {
        // Column 0 and an empty key mean none, and suggestions start empty.
        SettingsIssue found{kind, line, 0, group, std::string(), {}, text};
        report_.issues.push_back(found);
        // Returns the stored copy so callers can add a key, column or suggestions. The reference
        // is valid only until the next push_back.
        return report_.issues.back();
    }

    void fileIssue(Kind kind, const std::string& text) { issue(kind, 0, std::string(), text); }

    void rejected(const std::string& bytes)
    {
        const ControlByte c = firstControlByte(bytes);
        if (c.count == 0) {
            // Changed between the two reads, or unreadable the second time.
            fileIssue(Kind::FileUnreadable, "could not be read: the daemon runs on the defaults.");
            return;
        }
        const bool tab = c.byte == '\t';
        char name[8];
        // "0x", two hex digits and the terminator fit in 8 bytes, so byte 7 becomes "0x07".
        std::snprintf(name, sizeof(name), "0x%02X", c.byte);
        std::string text = tab ? "a TAB" : std::string("control character ") + name;
        // count includes the first byte, so count 3 gives "(and 2 more control characters after
        // it)".
        if (c.count == 2) text += " (and 1 more control character after it)";
        if (c.count > 2) text += " (and " + std::to_string(c.count - 1) + " more control characters after it)";
        text += " makes the daemon ignore the whole file and run on the defaults; ";
        text += tab ? "replace the TAB with spaces." : "remove it.";
        SettingsIssue& found = issue(Kind::FileIgnored, c.line, std::string(), text);
        // The column is set on the stored issue after it was pushed.
        found.column = c.column;
    }

    // Follows the loader's reading of each line (base/FileInf.h) to learn
    // what it cannot tell: which line each key came from, and which lines
    // it passed over.
    void scanLines(const std::vector<TextLine>& lines)
    {
        std::string group;  // "" until a header names one: the global group
        for (const TextLine& line : lines) {
            std::string text = line.text;
            // Empty lines give nothing, as in the loader, which drops them.
            if (text.empty()) continue;
            // Leading spaces go before the comment and header checks, so an indented "#" is still
            // a comment.
            ZEFRA::FileInf::delete_space_front(text);
            // current is the group in force for this line. A header switches the group only for
            // the lines after it.
            const std::string current = group.empty() ? GLOBAL_GROUP : group;
            // Comments start with ";", "#" or "//", and only as the first non-space text of a
            // line.
            if (text[0] == ';' || text[0] == '#' || text.compare(0, 2, "//") == 0) continue;
            if (text[0] == '[') {
                ZEFRA::FileInf::delete_space_back(text);
                // A header needs "]" as its last non-space character. The name inside is trimmed
                // too, so "[ A:B ]" selects "A:B".
                if (text.size() >= 2 && text.back() == ']') {
                    std::string name = text.substr(1, text.size() - 2);
                    ZEFRA::FileInf::delete_space_front(name);
                    ZEFRA::FileInf::delete_space_back(name);
                    group = name;
                    // A header with nothing but spaces between the brackets names the global
                    // group.
                    headers_.push_back(Header{line.number, group.empty() ? GLOBAL_GROUP : group});
                } else {
                    issue(Kind::IgnoredLine, line.number, current,
                          quoted(text) + " is ignored: a group line must end with ']', so the lines below stay in " +
                              groupText(current) + ".");
                }
                continue;
            }
            // The first "=" splits key from value, so a value may itself contain "=".
            const size_t equals = text.find('=');
            if (equals == std::string::npos) {
                // A line of spaces alone says nothing, and is no mistake.
                if (text.find_first_not_of(' ') == std::string::npos) continue;
                issue(Kind::IgnoredLine, line.number, current,
                      quoted(text) + " is ignored: it has no '='; write key=value, or start a comment with '#'.");
                continue;
            }
            std::string key = text.substr(0, equals);
            std::string value = text.substr(equals + 1);
            // The key loses its trailing spaces (its leading ones went with the line's). The value
            // is trimmed on both sides, and an empty value is still recorded.
            ZEFRA::FileInf::delete_space_back(key);
            ZEFRA::FileInf::delete_space_front(value);
            ZEFRA::FileInf::delete_space_back(value);
            // keyLines keeps every key line in file order, repeats included. Later checks take the
            // last one per group and key.
            report_.keyLines.push_back(SettingsKeyLine{line.number, current, key, value});
        }
    }

    // Unknown, misplaced and repeated keys, and groups no target can use.
    void checkKeys()
    {
        std::vector<std::string> names;
        for (const SettingKeyInfo& key : SETTING_KEYS) names.push_back(key.name);

        // Later lines overwrite earlier ones, so each (group, key) maps to its last line.
        std::map<std::pair<std::string, std::string>, int> last;  // (group, key) → its last line
        for (const SettingsKeyLine& k : report_.keyLines) last[{k.group, k.key}] = k.line;

        for (const SettingsKeyLine& k : report_.keyLines) {
            const SettingKeyInfo* known = knownKey(k.key);
            const bool global = isGlobal(k.group);
            const std::string where = global ? std::string() : " in " + groupText(k.group);
            // An empty key is reported before any lookup, so it never gets suggestions.
            if (k.key.empty()) {
                issue(Kind::UnknownKey, k.line, k.group, "a line with no key before '=' is ignored.");
            } else if (known == nullptr) {
                unknownKey(k, names, where);
            } else if (!global && !known->profile) {
                SettingsIssue& found =
                    issue(Kind::GlobalOnlyKey, k.line, k.group,
                          quoted(k.key) + where + " is ignored: it is read only in [global]; move it there.");
                found.key = k.key;
            } else if (last[{k.group, k.key}] != k.line) {
                SettingsIssue& found = issue(Kind::RepeatedKey, k.line, k.group,
                                             quoted(k.key) + where + " is set again on line " +
                                                 std::to_string(last[{k.group, k.key}]) +
                                                 ", which wins; this line is ignored.");
                found.key = k.key;
            }
        }

        // The daemon picks a target's profile by "Target Name:Output Name".
        std::set<std::string> reported;
        for (const Header& header : headers_) {
            // A header with ":" may name a target and is not checked further. A group header that
            // appears more than once is reported once, at its first line.
            if (isGlobal(header.name) || header.name.find(':') != std::string::npos) continue;
            if (!reported.insert(header.name).second) continue;
            SettingsIssue& found =
                issue(Kind::UnusedGroup, header.line, header.name,
                      "group " + groupText(header.name) +
                          " is never used: a target's group is named 'Target Name:Output Name'.");
            // Group names are case-sensitive too: '[Global]' is a target's.
            if (settingsKeyDistance(header.name, GLOBAL_GROUP) <= 1) {
                found.text += " Did you mean [global]?";
                found.suggestions = {GLOBAL_GROUP};
            }
        }
    }

    void unknownKey(const SettingsKeyLine& k, const std::vector<std::string>& names, const std::string& where)
    {
        // Suggestions come from every known key, global-only keys included.
        const std::vector<std::string> near = nearest(k.key, names);
        std::string text = "unknown key " + quoted(k.key) + where + " is ignored";
        // Advice about case and placement needs a single nearest name. With several, only the list
        // is offered.
        const SettingKeyInfo* only = near.size() == 1 ? knownKey(near.front()) : nullptr;
        // elsewhere: the one suggestion is read only from [global], but this line sits in a
        // target's group.
        const bool elsewhere = only != nullptr && !only->profile && !isGlobal(k.group);
        // Distance 0 with different text means only the case differs, for example "debug" for
        // "Debug".
        if (only != nullptr && settingsKeyDistance(k.key, near.front()) == 0) {
            text += ": keys are case-sensitive; write '" + near.front() + "'";
            text += elsewhere ? " in [global]." : ".";
        } else if (!near.empty()) {
            text += "; " + didYouMean(near);
            if (elsewhere) text += " (it is read only in [global])";
        } else {
            text += ".";
        }
        SettingsIssue& found = issue(Kind::UnknownKey, k.line, k.group, text);
        found.key = k.key;
        found.suggestions = near;
    }

    // The winning line of each known key in its group, when its group reads
    // it.
    const SettingsKeyLine* givenLine(const std::string& group, const SettingKeyInfo& key) const
    {
        // A global-only key in a target's group has no line the daemon reads.
        if (!isGlobal(group) && !key.profile) return nullptr;
        const SettingsKeyLine* found = nullptr;
        for (const SettingsKeyLine& k : report_.keyLines) {
            // The last match wins, just as the last line of a repeated key wins in checkKeys.
            if (k.group == group && k.key == key.name) found = &k;
        }
        return found;
    }

    void listValues(const ZEFRA::FileInf& inf, const Reading& r)
    {
        // The global group comes first even when the file has no such header. Empty and global
        // names are skipped below so it is not listed twice.
        std::vector<std::string> groups{GLOBAL_GROUP};
        for (const auto& entry : inf.get_groups()) {
            if (!entry.first.empty() && !isGlobal(entry.first)) groups.push_back(entry.first);
        }
        for (const std::string& group : groups) {
            for (const SettingKeyInfo& key : SETTING_KEYS) {
                // Target groups list only profile keys. The daemon reads their other keys from
                // [global] alone.
                if (!isGlobal(group) && !key.profile) continue;
                listValue(inf, r, group, key);
            }
        }
    }

    void listValue(const ZEFRA::FileInf& inf, const Reading& r, const std::string& group, const SettingKeyInfo& key)
    {
        SettingsValue v;
        v.group = group;
        v.key = key.name;
        v.value = effectiveValue(r, group, key.id);
        // Until a line proves otherwise, a global value is the built-in default and a target's
        // value comes from [global].
        const Source fallback = isGlobal(group) ? Source::Default : Source::Global;
        v.source = fallback;
        const SettingsKeyLine* given = givenLine(group, key);
        // An empty value reads as a missing one.
        if (given == nullptr || given->value.empty()) {
            report_.values.push_back(v);
            return;
        }
        v.line = given->line;
        const std::string& written = given->value;
        const std::string where = isGlobal(group) ? std::string() : " in " + groupText(group);
        // The written value is cut to 40 characters for the message, as quoted() does.
        const std::string shown = written.size() > QUOTE_LIMIT ? written.substr(0, QUOTE_LIMIT) + "..." : written;
        const std::string setting = key.name + std::string("=") + shown;

        // A refused value is shown as written, because the daemon would not start with it at all.
        if ((key.id == SettingKey::SingleMode && r.refusal != SettingsRefusal::None) ||
            (key.id == SettingKey::Bridge && r.driverRefused)) {
            v.value = written;
            v.source = Source::File;
            v.note = "refused: the daemon does not start";
            refused(r, key, *given, setting);
        } else if (exact(r, key.id, written, v.value)) {
            v.source = Source::File;
        } else {
            // Partly read ("12abc" as 12) or not at all: the reading without
            // the line tells which.
            const bool used = effectiveValue(readWithout(inf, group, key.name), group, key.id) != v.value;
            if (used) v.source = Source::File;
            std::string text = "'" + setting + "'" + where;
            if (used) {
                text += " is read as " + (v.value.empty() ? std::string("unset") : v.value);
            } else {
                text += " is ignored";
                // A written 0 reads the same as a missing value, so it gets its own hint.
                if (written == "0") text += " (0 counts as not given)";
                const std::string value = key.name + std::string("=") + v.value;
                if (isGlobal(group)) {
                    text += v.value.empty() ? ", so " + std::string(key.name) + " stays unset"
                                            : ", so " + std::string(key.name) + " stays " + v.value;
                } else {
                    text += ", so " + groupText(group) + " takes " + value + " from [global]";
                }
            }
            text += "; write " + expected(key.id);
            // Suggestions come only for keys that take words; numbers and free text get none.
            const std::vector<std::string> near = nearest(written, valueWords(key.id));
            text += near.empty() ? "." : " (" + didYouMean(near) + ")";
            SettingsIssue& found = issue(Kind::IgnoredValue, given->line, group, text);
            found.key = key.name;
            found.suggestions = near;
        }
        report_.values.push_back(v);
    }

    void refused(const Reading& r, const SettingKeyInfo& key, const SettingsKeyLine& given, const std::string& setting)
    {
        std::string text = "'" + setting + "' is refused, so the daemon does not start; ";
        std::vector<std::string> near;
        // Bridge is refused by the driver's reader. Any other refused key here is singleMode, told
        // apart by the reason readAll kept.
        if (key.id == SettingKey::Bridge) {
            near = nearest(given.value, valueWords(key.id));
            text += "write " + expected(key.id) + (near.empty() ? "." : " (" + didYouMean(near) + ").");
        } else if (r.refusal == SettingsRefusal::SingleModeOutput) {
            text += "outputs are numbered from 1 (for example fe80::1234%2,1).";
        } else {
            text += "write the target's address, optionally '%' and the interface index, then ',' and the output "
                    "number (for example fe80::1234%2,1).";
        }
        SettingsIssue& found = issue(Kind::RefusedValue, given.line, given.group, text);
        found.key = key.name;
        found.suggestions = near;
    }

    // Without a file the daemon does not read anything: the built-in values.
    void listDefaults()
    {
        // A fresh Reading holds the built-in values, with the CPU ranges at -1 so that they show
        // empty.
        Reading r;
        // Without a file, every key is listed under global only, since no target groups exist.
        for (const SettingKeyInfo& key : SETTING_KEYS) {
            SettingsValue v;
            v.group = GLOBAL_GROUP;
            v.key = key.name;
            v.value = effectiveValue(r, GLOBAL_GROUP, key.id);
            if (key.id == SettingKey::Debug) {
                v.value.clear();
                v.note = "nothing is logged without a settings file";
            }
            report_.values.push_back(v);
        }
    }

    SettingsReport& report_;
    std::vector<Header> headers_;
};

std::string sourceText(const SettingsValue& v)
{
    std::string text;
    switch (v.source) {
    case Source::File: text = "file, line " + std::to_string(v.line); break;
    case Source::Default: text = "default"; break;
    case Source::Global: text = "from [global]"; break;
    }
    if (v.source != Source::File && v.line > 0) text += "; line " + std::to_string(v.line) + " is ignored";
    // A note follows ", " after a file source and "; " otherwise.
    if (!v.note.empty()) text += (v.source == Source::File ? ", " : "; ") + v.note;
    return "(" + text + ")";
}

}  // namespace

int settingsKeyDistance(const std::string& a, const std::string& b)
{
    // Optimal string alignment: Levenshtein plus adjacent transpositions.
    const size_t n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
    // column 0 count pure insertions and deletions.
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            // Letters compare case-insensitively (ASCII only), so "Debug" and "debug" are 0 apart.
            const int cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapping two adjacent characters costs 1: "Dbeug" is 1 from "Debug", not 2.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

SettingsReport checkSettings(const std::string& path)
{
    SettingsReport report;
    report.path = path;
    // The Checker holds a reference to report, so it is built and run inside this call while
    // report lives.
    Checker(report).run();
    return report;
}

std::string settingsIssueLine(const SettingsIssue& issue, const std::string& path)
{
    std::string place;
    if (issue.line > 0) {
        place = "line " + std::to_string(issue.line);
        if (issue.column > 0) place += ", column " + std::to_string(issue.column);
    }
    if (path.empty()) return place.empty() ? "settings file " + issue.text : place + ": " + issue.text;
    return "settings file " + path + (place.empty() ? " " : ", " + place + ": ") + issue.text;
}

void printSettingsReport(const SettingsReport& report, FILE* out)
{
    std::string text = "settings: " + report.path + "\n";
    std::string group;
    for (const SettingsValue& v : report.values) {
        // Values arrive grouped, so a group heading is printed each time the group changes.
        if (v.group != group) {
            group = v.group;
            text += groupText(group) + "\n";
        }
        std::string line = "  " + v.key + "=" + v.value;
        // Pads to column 36 before the source, and a longer line gets a single space. For example,
        // "  Debug=disable" (15 characters) gets 21 spaces.
        line.append(line.size() < SOURCE_COLUMN ? SOURCE_COLUMN - line.size() : 1, ' ');
        text += line + sourceText(v) + "\n";
    }
    for (const SettingsIssue& issue : report.issues) text += settingsIssueLine(issue) + "\n";
    const size_t problems = report.issues.size();
    if (problems == 0) {
        text += "clean\n";
    } else {
        text += std::to_string(problems) + (problems == 1 ? " problem" : " problems") + "\n";
    }
    // The whole report goes out in one fputs and is flushed at once.
    std::fputs(text.c_str(), out);
    std::fflush(out);
}

int checkSettingsFile(const std::string& path, FILE* out)
{
    const SettingsReport report = checkSettings(path);
    printSettingsReport(report, out);
    return report.status();
}

std::vector<SettingsWarning> settingsWarnings(const SettingsReport& report)
{
    std::vector<SettingsWarning> warnings;
    for (const SettingsIssue& issue : report.issues) {
        // A missing file and a refused value produce no warning here.
        if (issue.kind == Kind::FileMissing || issue.kind == Kind::RefusedValue) continue;
        // wholeFile marks issues about the file itself rather than a single line of it.
        const bool wholeFile =
            issue.kind == Kind::FileIgnored || issue.kind == Kind::FileUnreadable || issue.kind == Kind::NotAFile ||
            issue.kind == Kind::FileTooLarge;
        warnings.push_back(SettingsWarning{settingsIssueLine(issue, report.path), wholeFile});
    }
    return warnings;
}

std::vector<SettingsWarning> settingsStartWarnings(const std::string& path)
{
    // Runs the whole check on path and keeps only what settingsWarnings passes on.
    return settingsWarnings(checkSettings(path));
}
