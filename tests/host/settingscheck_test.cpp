/*
 * Tests the settings checker against real files: each case writes text into a private folder, runs
 * checkSettings on its path and compares the report's issues, listed values and key lines with
 * what is expected. The table-driven test checks each file's exit status and every issue's line,
 * kind, column, message words and suggestions. It also checks that printSettingsReport prints each
 * issue once, between a header naming the path and a closing verdict. Other tests cover where each
 * listed value comes from, agreement with ZEFRA::FileInf's stored keys, warnings at daemon start,
 * non-regular and oversized files, that checking starts no logging, the shipped example and
 * settingsKeyDistance.
 */
#include "host/SettingsCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/FileInf.h"
#include "base/SysLog.h"
#include "base/SysLogVelanto.h"
#include "host/BridgeSettings.h"

namespace {

using Kind = SettingsIssue::Kind;
using Source = SettingsValue::Source;

// A private folder with one settings file in it, removed afterwards.
class SettingsFolder {
public:
    // Makes a fresh directory per instance, so tests never see each other's files; the settings
    // file inside it is not created until write is called.
    SettingsFolder()
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char name[] = "/tmp/vizirora_check_XXXXXX";
        // A constructor cannot use gtest's ASSERT macros, so a folder that cannot be made stops
        // the whole run instead.
        if (::mkdtemp(name) == nullptr) std::abort();
        folder_ = name;
        path_ = folder_ + "/vizirora_setting.inf";
    }
    // Removes the settings path both as a file (unlink also removes a pipe) and as a directory,
    // because some tests replace it with a directory or a FIFO; whichever call does not fit just
    // fails. The folder can then be removed because it is empty.
    ~SettingsFolder()
    {
        ::unlink(path_.c_str());
        ::rmdir(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    // Copying is disabled because two copies would each remove the same folder on destruction.
    SettingsFolder(const SettingsFolder&) = delete;
    SettingsFolder& operator=(const SettingsFolder&) = delete;

    const std::string& path() const { return path_; }
    // Each call truncates and replaces the whole file. Binary mode writes CR, LF and any other
    // bytes exactly as given, which the line-ending and control-byte cases rely on.
    void write(const std::string& bytes) const
    {
        std::ofstream out(path_, std::ios::binary);
        out << bytes;
    }

private:
    std::string folder_;
    std::string path_;
};

// Writes the text and checks it in one step; the folder keeps the file until it is destroyed.
SettingsReport checkText(const SettingsFolder& folder, const std::string& text)
{
    folder.write(text);
    return checkSettings(folder.path());
}

// Returns the first value with this group and key, or nullptr when the report does not list the
// pair; callers that dereference the result directly rely on the pair being listed.
const SettingsValue* findValue(const SettingsReport& report, const std::string& group, const std::string& key)
{
    for (const SettingsValue& v : report.values) {
        if (v.group == group && v.key == key) return &v;
    }
    return nullptr;
}

// One listed value: where, what, from where.
struct ValueRow {
    const char* group;
    const char* key;
    const char* value;
    Source source;
    int line;
};

// ASSERT_NE only returns from this helper, so a missing value skips the remaining checks for this
// row while the calling test goes on with the next row. The trace names the row in any failure
// message.
void expectValue(const SettingsReport& report, const ValueRow& row)
{
    SCOPED_TRACE(std::string(row.group) + " " + row.key);
    const SettingsValue* v = findValue(report, row.group, row.key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value, row.value);
    EXPECT_EQ(v->source, row.source);
    EXPECT_EQ(v->line, row.line);
}

// Captures what printSettingsReport writes to a FILE stream. open_memstream grows its own buffer,
// and text and size are valid only after fclose has flushed the stream; the buffer is the caller's
// to free.
std::string printed(const SettingsReport& report)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    printSettingsReport(report, out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

// Splits text at each '\n' and drops anything after the last one, so a printed report must end
// with a newline or its verdict line is lost; empty text yields no lines at all.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// --- one file, its status and its messages -----------------------------------

struct Expected {
    int line;
    Kind kind;
    // Words are matched as substrings, so a case names only the parts of a message it cares about.
    std::vector<std::string> words;  // each must be in the message
    // Compared only when the kind is UnknownKey or this list is non-empty; for UnknownKey an empty
    // list therefore asserts that no suggestion is made.
    std::vector<std::string> suggestions = {};
    // 0 is compared too, so every case without a column asserts that the issue has none.
    int column = 0;
};

struct FileCase {
    const char* name;
    // The test writes no file at all for nullopt, while an empty string writes a file with zero
    // bytes; the Missing and Empty cases tell these apart.
    std::optional<std::string> text;  // nullopt: no file at all
    std::vector<Expected> issues;     // all of them, in report order
};

// Lets gtest print a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const FileCase FILE_CASES[] = {
    {"TypoKey", "Debug=enable\nBrigde=user\n",
     {{2, Kind::UnknownKey, {"unknown key 'Brigde' is ignored", "did you mean 'Bridge'?"}, {"Bridge"}}}},
    {"WrongCase", "bridge=user\n",
     {{1, Kind::UnknownKey, {"'bridge' is ignored", "case-sensitive", "write 'Bridge'"}, {"Bridge"}}}},
    {"NothingClose", "Volume=3\n", {{1, Kind::UnknownKey, {"unknown key 'Volume' is ignored."}, {}}}},
    {"TiedSuggestions", "periodMix=3\n",
     {{1, Kind::UnknownKey, {"did you mean 'periodMin' or 'periodMax'?"}, {"periodMin", "periodMax"}}}},
    {"NoKeyBeforeEquals", "=5\n", {{1, Kind::UnknownKey, {"no key before '='"}}}},
    {"Tab", "Debug=enable\n\nBridge=\tuser\n",
     {{3, Kind::FileIgnored, {"a TAB", "ignore the whole file", "defaults", "replace the TAB with spaces"}, {}, 8}}},
    {"TabAfterUtf8", "# caf\xC3\xA9\t\n",
     {{1, Kind::FileIgnored, {"a TAB"}, {}, 7}}},
    {"OtherControlBytes", "a=1\x01\nb=\x02\x7F\n",
     {{1, Kind::FileIgnored,
       {"control character 0x01", "(and 1 more control character after it)", "remove it"}, {}, 4}}},
    {"Missing", std::nullopt, {{0, Kind::FileMissing, {"not found: the daemon runs on the defaults"}}}},
    {"Empty", "", {}},
    {"Clean",
     "; every key, a comment of each kind, blank lines and spaces\n"
     "# hash\n"
     "// slashes\n"
     "\n"
     "[global]\n"
     "Debug=stdout\n"
     "Interface=eth0,,eth1\n"
     "singleMode=fe80::12%3,2\n"
     "  periodMin = 2  \n"
     "periodSizeMax=9600\n"
     "periodMax=64\n"
     "periodSizeMin=48\n"
     "syncBufferCount=16\n"
     "alsaUnderrun=enable\n"
     "unInitMemDet=disable\n"
     "disConnectDelay=enable\n"
     "CpuSend=2-5\n"
     "CpuOther=0-0\n"
     "Bridge=user\n"
     "BridgeSocket=/tmp/b.sock\n"
     "BridgeGroup=1000\n"
     "ThredMode=3\n"
     "InfoCycle=50000\n"
     "TargetProfileLimitTime=0\n"
     "FlexCycle=max\n"
     "CycleTime=2500\n"
     "CycleMinTime=0\n"
     "LatencyBuffer=3000\n"
     "KernelPacing=4\n"
     "KernelPacingTrust=enable\n"
     "   \n"
     "[ Amp:Line Out ]\n"
     "FlexCycle=random\n"
     "CycleMinTime=500\n"
     "KernelPacing=0\n",
     {}},
    {"GlobalKeyInTargetGroup", "[Amp:Out]\nCycleTime=2000\nperiodMax=8\nBridge=user\n",
     {{3, Kind::GlobalOnlyKey, {"'periodMax' in [Amp:Out] is ignored", "read only in [global]"}},
      {4, Kind::GlobalOnlyKey, {"'Bridge' in [Amp:Out] is ignored"}}}},
    {"UnknownKeyInTargetGroup", "[Amp:Out]\nCycleTyme=2000\nperiodMux=3\n",
     {{2, Kind::UnknownKey, {"'CycleTyme' in [Amp:Out] is ignored", "did you mean 'CycleTime'?"}, {"CycleTime"}},
      {3, Kind::UnknownKey, {"did you mean 'periodMax'?", "read only in [global]"}, {"periodMax"}}}},
    {"BadNumbers", "periodMax=abc\nperiodSizeMin=0\nsyncBufferCount=-4\nperiodMin=2147483648\n",
     {{1, Kind::IgnoredValue, {"'periodMax=abc' is ignored", "stays 32", "a whole number from 1 to 2147483647"}},
      {2, Kind::IgnoredValue, {"'periodSizeMin=0' is ignored", "stays 6"}},
      {3, Kind::IgnoredValue, {"'syncBufferCount=-4' is ignored", "stays 8"}},
      {4, Kind::IgnoredValue, {"'periodMin=2147483648' is ignored", "stays 4"}}}},
    {"NumberWithTail", "periodMax=12abc\nThredMode=-1\nInfoCycle=fast\n",
     {{1, Kind::IgnoredValue, {"'periodMax=12abc' is read as 12"}},
      {2, Kind::IgnoredValue, {"'ThredMode=-1' is read as 4294967295"}},
      {3, Kind::IgnoredValue, {"'InfoCycle=fast' is read as 0", "microseconds"}}}},
    {"SwitchAndWordValues", "alsaUnderrun=enabel\nDebug=Enable\nunInitMemDet=yes\n",
     {{1, Kind::IgnoredValue, {"'alsaUnderrun=enabel' is ignored", "stays disable", "enable or disable"}, {"enable"}},
      {2, Kind::IgnoredValue, {"'Debug=Enable' is ignored", "enable, stdout, debug or disable"}, {"enable"}},
      {3, Kind::IgnoredValue, {"'unInitMemDet=yes' is ignored"}, {}}}},
    {"CpuRanges", "CpuSend=3-0\nCpuOther=2x\n",
     {{1, Kind::IgnoredValue, {"'CpuSend=3-0' is ignored", "stays unset", "A <= B"}},
      {2, Kind::IgnoredValue, {"'CpuOther=2x' is read as 2"}}}},
    {"ZeroTimeInTargetGroup", "CycleTime=2500\nCycleMinTime=0\n[Amp:Out]\nLatencyBuffer=0\nCycleTime=0\n",
     {{5, Kind::IgnoredValue, {"'CycleTime=0' in [Amp:Out] is ignored", "0 counts as not given",
                               "[Amp:Out] takes CycleTime=2500 from [global]"}}}},
    {"KernelPacingOutOfRange", "KernelPacing=17\nKernelPacingTrust=Enable\n[Amp:Out]\nKernelPacing=x\n",
     {{1, Kind::IgnoredValue,
       {"'KernelPacing=17' is read as 16", "write a whole number of cycles from 0 (off) to 16."}},
      {2, Kind::IgnoredValue,
       {"'KernelPacingTrust=Enable' is ignored", "stays disable", "enable or disable"}, {"enable"}},
      {4, Kind::IgnoredValue,
       {"'KernelPacing=x' in [Amp:Out] is ignored", "[Amp:Out] takes KernelPacing=16 from [global]",
        "from 0 (off) to 16"}}}},
    {"KernelPacingNoNumber", "KernelPacing=x\n",
     {{1, Kind::IgnoredValue, {"'KernelPacing=x' is ignored", "stays 0", "from 0 (off) to 16"}}}},
    {"FlexCycleWordInTargetGroup", "FlexCycle=max\n[Amp:Out]\nFlexCycle=fix\n",
     {{3, Kind::IgnoredValue, {"'FlexCycle=fix' in [Amp:Out] is read as disable", "enable, max, random or disable"}}}},
    {"BridgeRefused", "Bridge=usr\n",
     {{1, Kind::RefusedValue, {"'Bridge=usr' is refused", "does not start", "auto, kernel or user",
                               "did you mean 'user'?"}, {"user"}}}},
    {"SingleModeWithoutAddress", "singleMode=nonsense\n",
     {{1, Kind::RefusedValue, {"'singleMode=nonsense' is refused", "does not start", "output number"}}}},
    {"SingleModeOutputZero", "singleMode=fe80::1%2,0\n",
     {{1, Kind::RefusedValue, {"'singleMode=fe80::1%2,0' is refused", "numbered from 1"}}}},
    {"IgnoredLines", "Debug=enable\nhello world\n[Amp:Out\nCycleTime=5\n[Bee:Out] x\n",
     {{2, Kind::IgnoredLine, {"'hello world' is ignored", "no '='"}},
      {3, Kind::IgnoredLine, {"'[Amp:Out' is ignored", "must end with ']'", "stay in [global]"}},
      {5, Kind::IgnoredLine, {"'[Bee:Out] x' is ignored"}}}},
    {"RepeatedKey", "periodMax=8\n[global]\nperiodMax=16\n[Amp:Out]\nCycleTime=1\nCycleTime=2\n",
     {{1, Kind::RepeatedKey, {"'periodMax' is set again on line 3"}},
      {5, Kind::RepeatedKey, {"'CycleTime' in [Amp:Out] is set again on line 6"}}}},
    {"GroupNoTargetCanHave", "[Kitchen]\nCycleTime=2000\n[Kitchen]\n",
     {{1, Kind::UnusedGroup, {"[Kitchen] is never used", "'Target Name:Output Name'"}}}},
    {"GlobalGroupMisspelt", "[Global]\nperiodMax=8\n",
     {{1, Kind::UnusedGroup, {"[Global] is never used", "Did you mean [global]?"}, {"global"}},
      {2, Kind::GlobalOnlyKey, {"'periodMax' in [Global] is ignored"}}}},
    // Editors count empty lines and take CR LF, LF and a lone CR each as one
    // line end; the loader drops empty lines, so its count would be off.
    {"LineNumbersAsEditorsCount", "\r\n\r\nDebug=enable\r\n\r\nBrigde=user\rsyncBuffer=2\n\nx\n",
     {{5, Kind::UnknownKey, {"'Brigde'"}, {"Bridge"}},
      {6, Kind::UnknownKey, {"'syncBuffer'"}, {}},
      {8, Kind::IgnoredLine, {"'x' is ignored"}}}},
    {"ByteOrderMarkIsNoText", "\xEF\xBB\xBF" "Debug=enable\nBrigde=1\n",
     {{2, Kind::UnknownKey, {"'Brigde'"}, {"Bridge"}}}},
};

class SettingsCheckFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(SettingsCheckFileTest, StatusAndMessages)
{
    // A missing file is the absence of any write, not an empty one.
    const FileCase& c = GetParam();
    SettingsFolder folder;
    if (c.text) folder.write(*c.text);
    const SettingsReport report = checkSettings(folder.path());

    // Status 0 means no issues and 1 means at least one, whatever the kinds are.
    EXPECT_EQ(report.status(), c.issues.empty() ? 0 : 1);
    // On a count mismatch the whole printed report goes into the failure message, and the
    // per-issue loop below is skipped.
    ASSERT_EQ(report.issues.size(), c.issues.size()) << printed(report);
    for (size_t i = 0; i < c.issues.size(); ++i) {
        const SettingsIssue& got = report.issues[i];
        const Expected& want = c.issues[i];
        // The trace shows the message actually produced with any mismatch in this iteration.
        SCOPED_TRACE(got.text);
        EXPECT_EQ(got.line, want.line);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.column, want.column);
        for (const std::string& word : want.words) EXPECT_NE(got.text.find(word), std::string::npos) << word;
        if (want.kind == Kind::UnknownKey || !want.suggestions.empty()) {
            EXPECT_EQ(got.suggestions, want.suggestions);
        }
    }

    // The printed report names every issue at its line and ends with the verdict.
    const std::vector<std::string> out = lines(printed(report));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "settings: " + folder.path());
    // For example, two expected issues give "2 problems" and none gives "clean"; the verdict is
    // the report's last line.
    const std::string verdict = c.issues.empty()         ? "clean"
                                : c.issues.size() == 1 ? "1 problem"
                                                        : std::to_string(c.issues.size()) + " problems";
    EXPECT_EQ(out.back(), verdict);
    for (const SettingsIssue& issue : report.issues) {
        const std::string expected = settingsIssueLine(issue);
        EXPECT_EQ(expected.rfind(issue.line > 0 ? "line " + std::to_string(issue.line) : "settings file ", 0), 0u);
        // Exactly one printed line must equal the formatted issue, so an issue printed twice or
        // reworded in the report fails here.
        EXPECT_EQ(std::count(out.begin(), out.end(), expected), 1) << expected;
    }
}

// The name generator turns each case name into the test's suffix, so case names must be unique and
// valid as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Files, SettingsCheckFileTest, ::testing::ValuesIn(FILE_CASES),
                         [](const ::testing::TestParamInfo<FileCase>& item) { return std::string(item.param.name); });

// --- the values listed -------------------------------------------------------

TEST(SettingsCheck, CleanFileListsEveryKeyWithItsSource)
{
    SettingsFolder folder;
    const SettingsReport report = checkText(folder,
                                            "Debug=enable\n"           // 1
                                            "\n"                       // 2
                                            "periodMax=64\n"           // 3
                                            "Bridge=user\n"            // 4
                                            "CpuSend=2-5\n"            // 5
                                            "CycleTime=2500\n"         // 6
                                            "[Zed:Out]\n"              // 7
                                            "FlexCycle=random\n"       // 8
                                            "[Amp:Out]\n"              // 9
                                            "[Bee:Out]\n"              // 10
                                            "LatencyBuffer=\n");       // 11
    // An empty value and group headers with no keys raise no issue, since the report is expected
    // to be clean.
    ASSERT_TRUE(report.clean()) << printed(report);
    EXPECT_TRUE(report.fileRead);

    // Every key the daemon reads, once, in [global]; the profile keys once
    // per target group; groups in name order after [global]. A header
    // without keys makes no group, for the loader as for the daemon.
    std::vector<std::string> order;
    std::map<std::string, int> globalKeys;
    for (const SettingsValue& v : report.values) {
        // A group name is added only when it differs from the one before, so a group listed in two
        // separate runs would appear twice in order and fail the comparison below.
        if (order.empty() || order.back() != v.group) order.push_back(v.group);
        if (v.group == "global") ++globalKeys[v.key];
    }
    // [Zed:Out] comes first in the file but is listed after [Bee:Out] because groups are sorted by
    // name, and [Amp:Out] is missing because it holds no keys.
    EXPECT_EQ(order, (std::vector<std::string>{"global", "Bee:Out", "Zed:Out"}));
    // Together with the loop below, this proves that [global] lists each entry of SETTING_KEYS
    // exactly once and nothing else.
    ASSERT_EQ(globalKeys.size(), std::size(SETTING_KEYS));
    for (const SettingKeyInfo& key : SETTING_KEYS) EXPECT_EQ(globalKeys[key.name], 1) << key.name;

    const ValueRow rows[] = {
        {"global", "Debug", "enable", Source::File, 1},
        {"global", "periodMax", "64", Source::File, 3},
        {"global", "periodMin", "4", Source::Default, 0},
        {"global", "Bridge", "user", Source::File, 4},
        {"global", "CpuSend", "2-5", Source::File, 5},
        {"global", "CpuOther", "", Source::Default, 0},
        // A file that does not say "enable" turns it off, unlike no file.
        {"global", "alsaUnderrun", "disable", Source::Default, 0},
        {"global", "CycleTime", "2500", Source::File, 6},
        {"global", "FlexCycle", "disable", Source::Default, 0},
        {"Zed:Out", "FlexCycle", "random", Source::File, 8},
        {"Zed:Out", "CycleTime", "2500", Source::Global, 0},
        {"Zed:Out", "ThredMode", "1", Source::Global, 0},
        // An empty value reads as none.
        {"Bee:Out", "LatencyBuffer", "0", Source::Global, 0},
        {"Bee:Out", "FlexCycle", "disable", Source::Global, 0},
        {"global", "KernelPacing", "0", Source::Default, 0},
        {"global", "KernelPacingTrust", "disable", Source::Default, 0},
        {"Zed:Out", "KernelPacing", "0", Source::Global, 0},
    };
    // Each row is checked on its own; a missing value fails its row without stopping the others.
    for (const ValueRow& row : rows) expectValue(report, row);
    // Target groups list the profile keys only.
    EXPECT_EQ(findValue(report, "Zed:Out", "periodMax"), nullptr);

    const std::string text = printed(report);
    // The printed list puts the key and value in a padded field, so the source notes line up in
    // one column after them.
    EXPECT_NE(text.find("\n[global]\n  Debug=enable                      (file, line 1)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  periodMin=4                       (default)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n[Zed:Out]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  CycleTime=2500                    (from [global])\n"), std::string::npos) << text;
}

TEST(SettingsCheck, WithoutAFileEveryValueIsTheDaemonsDefault)
{
    SettingsFolder folder;
    struct Case {
        const char* name;
        std::optional<std::string> text;
    };
    // The TAB case writes a real file that is nevertheless ignored as a whole, so it must list the
    // same defaults as no file at all.
    const Case cases[] = {{"missing", std::nullopt}, {"tab", "periodMax=64\n\tBridge=user\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(folder.path().c_str());
        // On the first pass no file has been written yet; on the second, the file is written after
        // the unlink above.
        if (c.text) folder.write(*c.text);
        const SettingsReport report = checkSettings(folder.path());
        EXPECT_FALSE(report.fileRead);
        // One value per known key, all in [global]: an ignored or missing file makes no target
        // groups.
        ASSERT_EQ(report.values.size(), std::size(SETTING_KEYS));
        for (const SettingsValue& v : report.values) EXPECT_EQ(v.source, Source::Default) << v.key;
        // 32 is the default even though the TAB file says periodMax=64, because none of that file
        // is read.
        EXPECT_EQ(findValue(report, "global", "periodMax")->value, "32");
        // Without a file nothing reads the switch, and it stays on.
        EXPECT_EQ(findValue(report, "global", "alsaUnderrun")->value, "enable");
        // The Debug note explains what the default means, namely that nothing is logged.
        EXPECT_NE(findValue(report, "global", "Debug")->note.find("nothing is logged"), std::string::npos);
    }
}

TEST(SettingsCheck, IgnoredValueFallsBackAndNamesItsLine)
{
    SettingsFolder folder;
    const SettingsReport report =
        checkText(folder, "CycleTime=2500\nperiodMax=abc\nperiodMin=12abc\n[Amp:Out]\nCycleTime=0\n");
    // An ignored value keeps the source it would have without that line, yet still names the line;
    // the value read from a number with a tail counts as coming from the file.
    const ValueRow rows[] = {
        {"global", "periodMax", "32", Source::Default, 2},
        {"global", "periodMin", "12", Source::File, 3},
        {"Amp:Out", "CycleTime", "2500", Source::Global, 5},
    };
    for (const ValueRow& row : rows) expectValue(report, row);
    const std::string text = printed(report);
    // The printed source note names both the default and the ignored line.
    EXPECT_NE(text.find("  periodMax=32                      (default; line 2 is ignored)\n"), std::string::npos)
        << text;
}

TEST(SettingsCheck, RefusedSingleModeStillShowsTheRest)
{
    SettingsFolder folder;
    const SettingsReport report = checkText(folder, "periodMin=2\nsingleMode=fe80::1%2,0\nperiodMax=64\nCpuSend=3\n");
    // A refused value makes the status 1 while the list of values is still filled in.
    EXPECT_EQ(report.status(), 1);
    const SettingsValue* single = findValue(report, "global", "singleMode");
    ASSERT_NE(single, nullptr);
    // The refused value is listed as written, not replaced by a default.
    EXPECT_EQ(single->value, "fe80::1%2,0");
    EXPECT_NE(single->note.find("does not start"), std::string::npos);
    // The daemon stops reading there; the list shows what the lines after
    // it say all the same.
    EXPECT_EQ(findValue(report, "global", "periodMax")->value, "64");
    EXPECT_EQ(findValue(report, "global", "CpuSend")->value, "3");
    EXPECT_EQ(findValue(report, "global", "periodMin")->value, "2");
}

// --- the loader's view -------------------------------------------------------

// The key lines the checker finds are the ones the loader stores, in the
// same order (a Unit's order is its key line's ordinal), so every line
// number it gives belongs to the value the daemon reads.
TEST(SettingsCheck, KeyLinesAreTheLoadersKeys)
{
    // Edge cases for the comparison: padding around keys and values, a second '=' in a value, an
    // empty key or value, comment markers, malformed and nested brackets, repeated groups and
    // keys, a byte order mark, CR line ends and a last line without a newline.
    const char* const texts[] = {
        "a=1\n[x]\nb=2\n",
        "  key  =  some value  \nk=a=b\n=v\nkey=   \nempty=\n",
        "  # note\n; note\n// note\n/x=1\nkey=v # note\n",
        "[ group ]   \nk=1\n[group\nk=2\nno equals\n",
        "[a]b]\nk=1\n[]\nk=2\n[global]\nk=3\n[ [x] ]\nk=4\n",
        "[t.m]\nk=1\n[t]\nk=2\n[t.m]\nk=3\n",
        "[=]\n==\n[  ]\n  =  \n",
        "\xEF\xBB\xBF[x]\r\ny=1\r\r\n\nz=2",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // A new folder per text, so each text is both checked and loaded from a fresh file.
        SettingsFolder folder;
        const SettingsReport report = checkText(folder, text);
        ZEFRA::FileInf inf;
        ASSERT_TRUE(inf.load(folder.path(), 0));
        // The loader counts key lines, and the checker must find exactly as many, including lines
        // whose group and key repeat an earlier one.
        ASSERT_EQ(report.keyLines.size(), static_cast<size_t>(inf.get_line_count()));
        size_t stored = 0;
        for (const auto& group : inf.get_groups()) {
            for (const auto& key : group.second) {
                ++stored;
                // order is 1-based, hence the minus one below; at() turns a wrong order into a
                // test failure, not an out-of-range read.
                ASSERT_GE(key.second.order, 1);
                // The loader keeps one entry per group and key, and its order picks which of the
                // checker's lines it came from; the checks below compare that line's group, key
                // and value.
                const SettingsKeyLine& line = report.keyLines.at(static_cast<size_t>(key.second.order - 1));
                EXPECT_EQ(line.group, group.first);
                EXPECT_EQ(line.key, key.first);
                EXPECT_EQ(line.value, key.second.value);
            }
        }
        // The loader's map holds each group and key pair once, so the checker's lines must name
        // exactly as many distinct pairs as the loader stored.
        std::set<std::pair<std::string, std::string>> distinct;
        for (const SettingsKeyLine& line : report.keyLines) distinct.insert({line.group, line.key});
        EXPECT_EQ(distinct.size(), stored);
    }
}

// --- the daemon's start ------------------------------------------------------

TEST(SettingsCheck, StartWarningsLeaveOutWhatIsNoWarning)
{
    SettingsFolder folder;
    // Covers an unknown key, a line without '=', a bad number, a refused Bridge and a header used
    // by no target.
    folder.write("Brigde=user\nhello\nperiodMax=abc\nBridge=usr\n[Amp]\n");
    const std::vector<SettingsWarning> warnings = settingsStartWarnings(folder.path());
    // Every start warning begins with the file path and the line, so a daemon log names the place
    // without the report around it.
    const std::string place = "settings file " + folder.path() + ", line ";
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0].text.rfind(place + "1: unknown key 'Brigde'", 0), 0u) << warnings[0].text;
    EXPECT_EQ(warnings[1].text.rfind(place + "2: 'hello' is ignored", 0), 0u) << warnings[1].text;
    EXPECT_EQ(warnings[2].text.rfind(place + "3: 'periodMax=abc' is ignored", 0), 0u) << warnings[2].text;
    // The refused Bridge is the daemon's own error as it stops.
    EXPECT_EQ(warnings[3].text.rfind(place + "5: group [Amp] is never used", 0), 0u) << warnings[3].text;
    // None of these warnings means the daemon ignores the whole file.
    for (const SettingsWarning& w : warnings) EXPECT_FALSE(w.wholeFile);

    folder.write("Bridge=user\n\tperiodMax=64\n");
    const std::vector<SettingsWarning> ignored = settingsStartWarnings(folder.path());
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_TRUE(ignored[0].wholeFile);
    EXPECT_EQ(ignored[0].text.rfind(place + "2, column 1: a TAB", 0), 0u) << ignored[0].text;

    // Running on the defaults without a file is what a missing file means.
    ::unlink(folder.path().c_str());
    // A missing file gives no start warning, while the checker still gives status 1 for it.
    EXPECT_TRUE(settingsStartWarnings(folder.path()).empty());
    EXPECT_EQ(checkSettings(folder.path()).status(), 1);
}

TEST(SettingsCheck, NoRegularFileIsReadAsSettings)
{
    SettingsFolder folder;
    struct Case {
        const char* name;
        // A function pointer holds the lambdas below because they capture nothing; each returns
        // whether it made the path.
        bool (*make)(const std::string&);
        const char* words;
    };
    const Case cases[] = {
        {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, "is a directory"},
        // Opening a pipe for reading would wait for a writer forever.
        {"pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(folder.path().c_str());
        ::rmdir(folder.path().c_str());
        // The path is replaced by a directory or a pipe before each check, after the removals
        // above clear the previous one.
        ASSERT_TRUE(c.make(folder.path()));
        const SettingsReport report = checkSettings(folder.path());
        // Neither kind is read, and a single NotAFile issue explains why, with words naming the
        // kind.
        EXPECT_FALSE(report.fileRead);
        ASSERT_EQ(report.issues.size(), 1u);
        EXPECT_EQ(report.issues[0].kind, Kind::NotAFile);
        EXPECT_NE(report.issues[0].text.find(c.words), std::string::npos);
        // settingsWarnings turns the report into the same warnings that the start-up path gives,
        // here one that covers the whole file.
        const std::vector<SettingsWarning> warnings = settingsWarnings(report);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].wholeFile);
    }
}

// A sparse file of 4 GiB costs nothing on disk: it must not cost 4 GiB of
// memory and the time to read it either.
TEST(SettingsCheck, OversizedFileIsRefusedUnread)
{
    SettingsFolder folder;
    folder.write("Debug=debug\n");
    // truncate extends the 12-byte file to 4 << 30 = 4294967296 bytes without writing data, so the
    // file is sparse.
    ASSERT_EQ(::truncate(folder.path().c_str(), 4LL << 30), 0);
    const SettingsReport report = checkSettings(folder.path());
    EXPECT_FALSE(report.fileRead);
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].kind, Kind::FileTooLarge);
    // The message gives the exact size in bytes.
    EXPECT_NE(report.issues[0].text.find("4294967296 bytes"), std::string::npos) << report.issues[0].text;
    EXPECT_NE(report.issues[0].text.find("runs on the defaults"), std::string::npos) << report.issues[0].text;
    const std::vector<SettingsWarning> warnings = settingsWarnings(report);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].wholeFile);
}

TEST(SettingsCheck, CheckingStartsNoLogging)
{
    SettingsFolder folder;
    folder.write("Debug=debug\nBrigde=user\n");
    // A precondition: nothing earlier in this process may have opened the VELANTO log, or the
    // check after the call would prove nothing.
    ASSERT_EQ(VELANTO::SysLogVelanto::velanto_log.load(), -1);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    // The misspelt key makes the result 1. Its output goes to a memory stream that is discarded,
    // since only the side effects on logging are checked.
    EXPECT_EQ(checkSettingsFile(folder.path(), out), 1);
    // The stream must be closed before its buffer is freed.
    std::fclose(out);
    std::free(text);
    // The VELANTO log flag, the ZEFRA::SysLog send hook and its stderr stream must all be as they
    // were before the call.
    EXPECT_EQ(VELANTO::SysLogVelanto::velanto_log.load(), -1);
    EXPECT_EQ(ZEFRA::SysLog::SyslogSend, nullptr);
    EXPECT_EQ(ZEFRA::SysLog::getStdErr(), nullptr);
}

TEST(SettingsCheck, ShippedExampleIsClean)
{
    // VIZIRORA_SOURCE_DIR comes from the build as a string literal, so it joins the relative path
    // at compile time.
    const SettingsReport report = checkSettings(VIZIRORA_SOURCE_DIR "/dist/vizirora_setting.inf.example");
    EXPECT_TRUE(report.fileRead);
    EXPECT_TRUE(report.clean()) << printed(report);
}

TEST(SettingsCheck, KeyDistanceCountsASwapAsOneEditAndIgnoresCase)
{
    struct Case {
        const char* a;
        const char* b;
        int distance;
    };
    // Cases cover a swap, case-only differences, one insertion, one substitution, the classic
    // three-edit pair and an empty string.
    const Case cases[] = {
        {"Brigde", "Bridge", 1}, {"bridge", "Bridge", 0}, {"BRIDGE", "bridge", 0}, {"ab", "ba", 1},
        {"Bridg", "Bridge", 1},  {"Bxidge", "Bridge", 1}, {"kitten", "sitting", 3}, {"", "abc", 3},
        // Each character is edited once at most: not 2 as through "ac".
        {"ca", "abc", 3},
    };
    for (const Case& c : cases) {
        // Each pair is checked in both orders, so the distance must be symmetric.
        EXPECT_EQ(settingsKeyDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
        EXPECT_EQ(settingsKeyDistance(c.b, c.a), c.distance) << c.b << " " << c.a;
    }
}

}  // namespace
