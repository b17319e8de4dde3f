/*
 * Tests the bridge settings reader: each test feeds a settings text to readBridgeSettings, then
 * checks the parsed BridgeSettings, OccupiedCPU and AlsaProfile values and every line the reader
 * logs. A global test environment opens a UDP syslog receiver on the IPv6 loopback. readText
 * writes the text to a temporary file, resets the logger, runs the reader while capturing standard
 * error and standard output, then logs an end mark and collects datagrams up to it. The receiver
 * and the logger's statics are shared by all tests, so resetLogging must run before and after each
 * reading. The last test checks that readBridgeSettingsValues gives the same values without
 * touching logging.
 */
#include "host/BridgeSettings.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/SysLog.h"
#include "base/SysLogVelanto.h"
#include "tests/lab/PrivateNetworkEnvironment.h"

namespace {

using VELANTO::SysLogVelanto;
using ZEFRA::CLOCK_MICROSECOND;
using Lines = std::vector<std::string>;

// Port the receiver binds; the tests only see log lines if the logger's datagrams are addressed
// here, which the test without a settings file relies on.
constexpr uint16_t SYSLOG_PORT = 19640;
// Logged at level 3 after each reading so the receiver knows where that reading's lines stop; it
// is never part of Reading::log.
constexpr const char* END_MARK = "end of reading";

// The syslog receiver on '::1' inside this process's private namespace: the
// reader starts logging itself, so the datagrams are the only place where
// every line it logs shows, in order.
class Receiver {
public:
    // On any socket or bind failure fd_ ends as -1, which ok() reports; nothing throws.
    Receiver()
    {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        sa.sin6_port = htons(SYSLOG_PORT);
        // Binding fails if the port is taken or the loopback address is missing, so the descriptor
        // is released rather than kept half set up.
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Receiver()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Waits up to timeout_ms for one datagram and returns it whole; a timeout, a poll error or a
    // recv error all give nullopt, so callers cannot tell them apart.
    std::optional<std::string> take(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        // A datagram longer than this buffer is cut to its first 4096 bytes, since recv on a
        // datagram socket drops the rest.
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }
    // Discards everything already queued, using a zero timeout so it returns as soon as the socket
    // is empty.
    void drain()
    {
        while (take(0)) {
        }
    }

private:
    int fd_ = -1;
};

// Created by LogReceiver::SetUp and deleted by its TearDown; every test dereferences it without
// checking, so it must not run outside that environment.
Receiver* receiver = nullptr;

// Registered after the private network's environment (its header comes
// first), so the receiver opens inside the private namespace.
class LogReceiver : public ::testing::Environment {
public:
    // Aborts the whole run when the socket cannot be bound, since no test that reads the log can
    // pass without it.
    void SetUp() override
    {
        receiver = new Receiver();
        if (!receiver->ok()) std::abort();
    }
    void TearDown() override { delete receiver; }
};
// Registering at static initialisation time puts this environment in gtest's set-up order; the
// variable itself is never read.
[[maybe_unused]] ::testing::Environment* const log_receiver = ::testing::AddGlobalTestEnvironment(new LogReceiver);

// Brings the logger back to its silent state: finalize drops the syslog sender, the console sender
// is released, and a threshold of -1 lets no line through, as the test without a settings file
// shows.
void resetLogging()
{
    ZEFRA::SysLog::finalize();
    ZEFRA::SysLog::SysLogSendStd.reset();
    SysLogVelanto::velanto_log = -1;
}

// level is the syslog severity taken from the datagram's priority; text is everything after the
// host name.
struct LogLine {
    int level;
    std::string text;
};

// Receives until the end mark; the lines before it with their levels.
std::vector<LogLine> receiveUntilMark()
{
    std::vector<LogLine> lines;
    // Each wait is up to 10 seconds, so a missing end mark costs that long before the loop gives
    // up.
    while (auto datagram = receiver->take(10000)) {
        const size_t close = datagram->find('>');
        const size_t text = datagram->find(" localhost ");
        // A datagram must start with '<', hold the closing '>' of its priority and contain "
        // localhost "; otherwise the loop stops, which also records the missing end mark below.
        if (datagram->front() != '<' || close == std::string::npos || text == std::string::npos) {
            ADD_FAILURE() << "not a syslog line: " << *datagram;
            break;
        }
        // atoi reads the digits after '<' and stops at '>'. The priority is facility times 8 plus
        // severity, and the facility is 16, so "<131>" gives level 131 - 128 = 3.
        const int code = std::atoi(datagram->c_str() + 1);
        // Adding 11 skips " localhost " itself, leaving only the message text.
        LogLine line{code - 16 * 8, datagram->substr(text + 11)};
        if (line.text == END_MARK) return lines;
        lines.push_back(line);
    }
    ADD_FAILURE() << "the end mark never arrived";
    return lines;
}

// One reading of a settings text, as the daemon's start does it.
struct Reading {
    bool ok = false;
    BridgeSettings settings;
    std::unique_ptr<OccupiedCPU> cpu = std::make_unique<OccupiedCPU>();
    std::vector<LogLine> log;
    std::string err;  // what went to standard error
    std::string path;

    Lines texts() const
    {
        Lines out;
        for (const LogLine& line : log) out.push_back(line.text);
        return out;
    }
    // The logged lines from the first one starting with prefix, n of them.
    Lines from(const std::string& prefix, size_t n) const
    {
        const Lines all = texts();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].rfind(prefix, 0) == 0) return Lines(all.begin() + i, all.begin() + std::min(all.size(), i + n));
        }
        return {};
    }
    // The global profile is stored under the empty name; at throws when no group of that name was
    // read.
    const AlsaProfile& profile(const std::string& name) const { return settings.profiles.at(name); }
};

// Every call uses a new temporary file, which is removed before returning, so readings do not see
// each other's files.
Reading readText(const std::string& text)
{
    Reading r;
    // mkstemp replaces the six X characters in place, so the array must be writable and not a
    // string literal.
    char name[] = "/tmp/vizirora_settings_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    r.path = name;
    {
        // The stream is closed at the end of this block, so the text is on disk before FileInf
        // loads it.
        std::ofstream out(r.path, std::ios::binary);
        out << text;
    }
    ZEFRA::FileInf inf;
    EXPECT_TRUE(inf.load(r.path, 0));

    // Logging is reset and the socket emptied before reading, so lines left from earlier code
    // cannot appear in this reading's log.
    resetLogging();
    receiver->drain();
    char* err_text = nullptr;
    size_t err_size = 0;
    // Standard error goes to a memory buffer; fclose flushes it and sets err_text and err_size, so
    // the buffer may only be read after that call.
    FILE* err = ::open_memstream(&err_text, &err_size);
    // "stdout" and "debug" start the console printer.
    ::testing::internal::CaptureStdout();
    // r.ok is false when the reader refuses the text, for example a bad singleMode; the log is
    // still collected for the lines written before the refusal.
    r.ok = readBridgeSettings(inf, r.path, *r.cpu, r.settings, err);
    std::fclose(err);
    r.err.assign(err_text, err_size);
    std::free(err_text);

    // Level 3 passes every threshold a reading sets (at least 5), so the mark arrives even when
    // Debug is off or the reading was refused.
    VZLOG(3, END_MARK);
    r.log = receiveUntilMark();
    // Capture is only ended after this reset, so no console line from the logger is printed
    // outside the captured stream.
    resetLogging();  // stops the printer before standard output is given back
    ::testing::internal::GetCapturedStdout();
    ::unlink(r.path.c_str());
    return r;
}

// The lines of one profile's dump; pacing is the kernel pacing line's text,
// which only a profile with kernel pacing on has.
Lines dumpLines(uint32_t mode, uint64_t info, uint64_t limit, const char* flex, uint64_t cycle, uint64_t min,
                uint64_t latency, const char* pacing = nullptr)
{
    Lines lines{
        "Setting: syncWorkerMode            : " + std::to_string(mode),
        "Setting: syncInfoCycle             : " + std::to_string(info),
        "Setting: InfTargetProfileLimitTime : " + std::to_string(limit),
        std::string("Setting: InfFlexCycle              : ") + flex,
        "Setting: InfCycleTime              : " + std::to_string(cycle),
        "Setting: InfCycleMinTime           : " + std::to_string(min),
        "Setting: InfLatencyBuffer          : " + std::to_string(latency),
    };
    if (pacing != nullptr) lines.push_back(std::string("Setting: KernelPacing ") + pacing);
    return lines;
}

// Concatenates the parts in order, so an expected log can be assembled from fixed lines and
// several dumpLines results.
Lines joined(std::initializer_list<Lines> parts)
{
    Lines out;
    for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class SettingsTest : public ::testing::Test {
protected:
    // Resets logging after every test, so a failed assertion mid-test does not leave the logger
    // running for the next one.
    void TearDown() override { resetLogging(); }
};

// --- logging set-up ----------------------------------------------------------

TEST_F(SettingsTest, DebugChoosesLevelConsoleAndFirstLines)
{
    struct Case {
        const char* line;
        int level;    // the most detailed level that shows
        Lines first;  // the lines before "Setting: singleMode"
    };
    // "Enable" and an empty value both count as disable, so the value is matched case-sensitively.
    // Only "debug" adds its own line and level 7; with disable, "Load Setting" is not shown, so 5
    // is the highest level seen.
    const Case cases[] = {
        {"Debug=enable", 6, {"debug : enable", "Load Setting : PATH"}},
        {"Debug=stdout", 6, {"debug : stdout", "Load Setting : PATH"}},
        {"Debug=debug", 7, {"debug : stdout", "debug : debug", "Load Setting : PATH"}},
        {"Debug=disable", 5, {"debug : disable"}},
        {"Debug=Enable", 5, {"debug : disable"}},
        {"Debug=", 5, {"debug : disable"}},
        {"", 5, {"debug : disable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Reading r = readText(std::string(c.line) + "\n");
        ASSERT_TRUE(r.ok);
        Lines expected;
        // PATH is a marker for the temporary file's name, which is only known once the reading has
        // run.
        for (const std::string& line : c.first) expected.push_back(line == "Load Setting : PATH" ? "Load Setting : " + r.path : line);
        expected.push_back("Setting: singleMode  : ::%0,0");
        const Lines texts = r.texts();
        // Compares only as many lines as expected, capped at the log's length, so a shorter log
        // fails the comparison instead of reading past its end.
        EXPECT_EQ(Lines(texts.begin(), texts.begin() + std::min(texts.size(), expected.size())), expected);
        int highest = 0;
        for (const LogLine& line : r.log) highest = std::max(highest, line.level);
        EXPECT_EQ(highest, c.level);
    }
}

TEST_F(SettingsTest, DebugSetsThresholdAndConsoleOfTheLogger)
{
    struct Case {
        const char* value;
        int level;
        bool console;
    };
    // Any value other than the three words, such as "off", gives threshold 5 and no console
    // output.
    const Case cases[] = {{"enable", 6, false}, {"stdout", 6, true}, {"debug", 7, true}, {"off", 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case starts from a silent logger, since the reader installs a new sender and
        // threshold every time.
        resetLogging();
        ZEFRA::FileInf inf;
        inf.set("Debug", c.value);
        inf.set_current_group("global");
        BridgeSettings settings;
        OccupiedCPU cpu;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(readBridgeSettings(inf, "p", cpu, settings));
        EXPECT_EQ(SysLogVelanto::velanto_log.load(), c.level);
        ASSERT_NE(ZEFRA::SysLog::SyslogSend, nullptr);
        // Facility 16 is what the priority arithmetic in receiveUntilMark subtracts, so a change
        // here also breaks every level check.
        EXPECT_EQ(ZEFRA::SysLog::SyslogSend->facility, 16);
        // Console output is on exactly when getStdErr is the console sender's send function, which
        // is the case for stdout and debug.
        EXPECT_EQ(ZEFRA::SysLog::getStdErr() == &ZEFRA::SysLog::SysLogSendStdC::send, c.console);
        resetLogging();  // stops the printer before standard output is given back
        ::testing::internal::GetCapturedStdout();
        // Empties the datagrams this reading sent, so they do not accumulate in the socket across
        // cases.
        receiver->drain();
    }
}

TEST_F(SettingsTest, WithoutSettingsFileLoggingIsReadyButSilent)
{
    resetLogging();
    receiver->drain();
    // Sets logging up without reading any file: the sender exists, but the threshold stays -1 and
    // there is no console output.
    initializeLogWithoutSettings();
    EXPECT_EQ(SysLogVelanto::velanto_log.load(), -1);
    ASSERT_NE(ZEFRA::SysLog::SyslogSend, nullptr);
    EXPECT_EQ(ZEFRA::SysLog::SyslogSend->facility, 16);
    EXPECT_EQ(ZEFRA::SysLog::getStdErr(), nullptr);
    VZLOG(3, "never sent");
    // Waits 200 ms and expects nothing, proving a threshold of -1 blocks even level 3.
    EXPECT_FALSE(receiver->take(200).has_value());
    // The sender is aimed at the syslog port: raising the level is enough.
    SysLogVelanto::velanto_log = 3;
    VZLOG(3, "now sent");
    const auto datagram = receiver->take(10000);
    ASSERT_TRUE(datagram.has_value());
    // 16 times 8 plus level 3 gives priority 131; the last 8 characters are "now sent".
    EXPECT_EQ(datagram->substr(0, 5), "<131>");
    EXPECT_EQ(datagram->substr(datagram->size() - 8), "now sent");
}

// --- the whole log -----------------------------------------------------------

TEST_F(SettingsTest, DefaultsAreLoggedLineByLine)
{
    const Reading r = readText("Debug=enable\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.err, "");
    // Every setting is logged even when the file gives none. A profile dump without kernel pacing
    // ends at InfLatencyBuffer, and the global profile is named "globale" in the dump.
    const Lines expected = joined({
        {"debug : enable", "Load Setting : " + r.path, "Setting: singleMode  : ::%0,0",
         "Setting: periodSizeMin  : 6", "Setting: periodSizeMax  : 38400", "Setting: periodMin      : 4",
         "Setting: periodMax      : 32", "Setting: syncBufferCount: 8",
         // A file that says nothing about it turns the underrun report off.
         "Setting: alsaUnderrun   : disable", "Setting: unInitMemDet   : disable",
         "Setting: disConnectDelay   : disable", "Setting: InfCpuSend      : -1", "Setting: InfRengSend     : -1",
         "Setting: InfCpuOther     : -1", "Setting: InfRengOther    : -1", "Setting: Target Name : globale"},
        dumpLines(1, 100000, 0, "Fix", 1000, 0, 0),
    });
    EXPECT_EQ(r.texts(), expected);
    std::vector<int> levels;
    for (const LogLine& line : r.log) levels.push_back(line.level);
    // Every line is at level 5 except the "Load Setting" line at index 1, which is at 6.
    std::vector<int> expected_levels(expected.size(), 5);
    expected_levels[1] = 6;
    EXPECT_EQ(levels, expected_levels);

    // A default-constructed BridgeSettings gives the values the reader keeps when the file is
    // silent.
    const BridgeSettings defaults;
    EXPECT_TRUE(r.settings.interfaces.empty());
    EXPECT_EQ(r.settings.singleTarget, ZEFRA::IPAddress());
    EXPECT_EQ(r.settings.periodMax, defaults.periodMax);
    EXPECT_EQ(r.settings.syncBufferCount, 8u);
    // Only the global profile exists when the file has no group.
    EXPECT_EQ(r.settings.profiles.size(), 1u);
    // A send range that was never set hands out -1.
    EXPECT_EQ(r.cpu->commitCpuSend(), -1);
}

TEST_F(SettingsTest, EveryKeyGivenIsReadAndLoggedInOrder)
{
    // Groups appear in the file as Zed before Amp, so the log can show that profiles are dumped in
    // name order. KernelPacing=0 in Zed and KernelPacingTrust=disable in Amp each override the
    // global value for one target only.
    const Reading r = readText(
        "Debug=debug\n"
        "Interface=eth0,lab1\n"
        "singleMode=fe80::12%3,2\n"
        "periodMax=64\n"
        "periodMin=2\n"
        "periodSizeMax=9600\n"
        "periodSizeMin=48\n"
        "syncBufferCount=16\n"
        "alsaUnderrun=enable\n"
        "unInitMemDet=enable\n"
        "disConnectDelay=enable\n"
        "CpuSend=2-5\n"
        "CpuOther=1\n"
        "ThredMode=3\n"
        "InfoCycle=50000\n"
        "TargetProfileLimitTime=2000\n"
        "FlexCycle=max\n"
        "CycleTime=2500\n"
        "CycleMinTime=500\n"
        "LatencyBuffer=3000\n"
        "KernelPacing=4\n"
        "KernelPacingTrust=enable\n"
        "[Zed:Out 2]\n"
        "CycleTime=4000\n"
        "KernelPacing=0\n"
        "[Amp:Line]\n"
        "FlexCycle=random\n"
        "KernelPacingTrust=disable\n");
    ASSERT_TRUE(r.ok);
    const BridgeSettings& s = r.settings;
    EXPECT_EQ(s.interfaces, (Lines{"eth0", "lab1"}));
    EXPECT_EQ(s.singleTarget.get_full_str(), "fe80::12%3,2");
    EXPECT_EQ(s.periodMax, 64u);
    EXPECT_EQ(s.periodMin, 2u);
    EXPECT_EQ(s.periodSizeMax, 9600u);
    EXPECT_EQ(s.periodSizeMin, 48u);
    EXPECT_EQ(s.syncBufferCount, 16u);
    EXPECT_TRUE(s.alsaUnderrun);
    EXPECT_TRUE(s.unInitMemDet);
    EXPECT_TRUE(s.disConnectDelay);
    // CpuSend=2-5 is stored as first CPU 2 and a count of 4 (5 - 2 + 1); a single number gives a
    // count of 1.
    EXPECT_EQ(r.cpu->getCpuSend(), 2);
    EXPECT_EQ(r.cpu->getRengSend(), 4);
    EXPECT_EQ(r.cpu->getCpuOther(), 1);
    EXPECT_EQ(r.cpu->getRengOther(), 1);
    // Reading the settings hands out no CPU, so every count is still zero.
    EXPECT_EQ(r.cpu->userCounts(), (std::vector<int>{0, 0, 0, 0}));

    const Lines expected = joined({
        {"debug : stdout", "debug : debug", "Load Setting : " + r.path, "Setting: singleMode  : fe80::12%3,2",
         "Setting: periodSizeMin  : 48", "Setting: periodSizeMax  : 9600", "Setting: periodMin      : 2",
         "Setting: periodMax      : 64", "Setting: syncBufferCount: 16", "Setting: alsaUnderrun   : enable",
         "Setting: unInitMemDet   : enable", "Setting: disConnectDelay   : enable", "Setting: InfCpuSend      : 2",
         "Setting: InfRengSend     : 4", "Setting: InfCpuOther     : 1", "Setting: InfRengOther    : 1",
         // Groups in name order, whatever their order in the file.
         "Load Setting : Amp:Line", "Load Setting : Zed:Out 2", "Setting: Target Name : globale"},
        dumpLines(3, 50000, 2000, "VarMax", 2500, 500, 3000, "4 trust"),
        {"Setting: Target Name : Amp:Line"},
        dumpLines(3, 50000, 2000, "random", 2500, 500, 3000, "4"),
        // 0 in the target's group turns off what the global group turns on.
        {"Setting: Target Name : Zed:Out 2"},
        dumpLines(3, 50000, 2000, "VarMax", 4000, 500, 3000),
    });
    EXPECT_EQ(r.texts(), expected);
    std::vector<int> levels;
    for (const LogLine& line : r.log) levels.push_back(line.level);
    // Indexes: 1 is "debug : debug" at 7, 2 and 16, 17 are the "Load Setting" lines at 6, and 18
    // is the first "Target Name" line at 5.
    ASSERT_EQ(levels.size(), expected.size());
    EXPECT_EQ(levels[1], 7);
    EXPECT_EQ(levels[2], 6);
    EXPECT_EQ(levels[16], 6);
    EXPECT_EQ(levels[17], 6);
    EXPECT_EQ(levels[18], 5);
}

// --- global values -----------------------------------------------------------

TEST_F(SettingsTest, NumbersAreKeptOnlyWhenPositive32BitValues)
{
    struct Case {
        const char* text;
        bool kept;
        uint32_t value;
    };
    // Values are kept only between 1 and 2147483647; anything else leaves the field at its
    // default, including values too large for 32 bits.
    const Case cases[] = {
        {"7", true, 7},
        {"12abc", true, 12},            // read up to the first non-digit
        {"+9", true, 9},
        {"2147483647", true, 2147483647u},
        {"0", false, 0},
        {"-5", false, 0},
        {"abc", false, 0},
        {"2147483648", false, 0},       // beyond a signed 32-bit value
        {"4294967297", false, 0},       // not cut down to 1
        {"99999999999999999999", false, 0},
    };
    struct Key {
        const char* name;
        uint64_t (*field)(const BridgeSettings&);
        uint64_t fallback;
    };
    // Each key is paired with an accessor and its default, so one file can give all five keys the
    // same text and each result is checked on its own.
    const Key keys[] = {
        {"periodMax", [](const BridgeSettings& s) -> uint64_t { return s.periodMax; }, 32},
        {"periodMin", [](const BridgeSettings& s) -> uint64_t { return s.periodMin; }, 4},
        {"periodSizeMax", [](const BridgeSettings& s) -> uint64_t { return s.periodSizeMax; }, 38400},
        {"periodSizeMin", [](const BridgeSettings& s) -> uint64_t { return s.periodSizeMin; }, 6},
        {"syncBufferCount", [](const BridgeSettings& s) -> uint64_t { return s.syncBufferCount; }, 8},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const Key& key : keys) text += std::string(key.name) + "=" + c.text + "\n";
        const Reading r = readText(text);
        ASSERT_TRUE(r.ok);
        for (const Key& key : keys) {
            SCOPED_TRACE(std::string(key.name) + "=" + c.text);
            EXPECT_EQ(key.field(r.settings), c.kept ? c.value : key.fallback);
        }
    }
}

TEST_F(SettingsTest, SwitchesAreOnOnlyForEnable)
{
    struct Case {
        const char* text;  // nullptr: the key is absent
        bool on;
    };
    // Only the exact lowercase word "enable" turns a switch on; when the key is absent, reading
    // the file sets it off.
    const Case cases[] = {{"enable", true}, {"disable", false}, {"Enable", false}, {"1", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        std::string text = "Debug=enable\n";
        if (c.text) {
            for (const char* key : {"alsaUnderrun", "unInitMemDet", "disConnectDelay", "KernelPacingTrust"}) {
                text += std::string(key) + "=" + c.text + "\n";
            }
        }
        const Reading r = readText(text);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.settings.alsaUnderrun, c.on);
        EXPECT_EQ(r.settings.unInitMemDet, c.on);
        EXPECT_EQ(r.settings.disConnectDelay, c.on);
        // KernelPacingTrust is a profile value, so it is checked on the global profile, under the
        // empty name.
        EXPECT_EQ(r.profile("").KernelPacingTrust, c.on);
        const std::string word = c.on ? "enable" : "disable";
        EXPECT_EQ(r.from("Setting: alsaUnderrun", 3),
                  (Lines{"Setting: alsaUnderrun   : " + word, "Setting: unInitMemDet   : " + word,
                         "Setting: disConnectDelay   : " + word}));
    }
    // Without any file the underrun report stays on.
    EXPECT_TRUE(BridgeSettings().alsaUnderrun);
}

TEST_F(SettingsTest, InterfaceListKeepsEmptyPieces)
{
    struct Case {
        const char* line;
        Lines names;
    };
    // The value is split at every comma and empty pieces are kept, so "," gives two empty names.
    // Spaces stay inside a name, and an empty value gives no names at all.
    const Case cases[] = {
        {"Interface=eth0,,eth1", {"eth0", "", "eth1"}},
        {"Interface=eth0", {"eth0"}},
        {"Interface=eth0,", {"eth0", ""}},
        {"Interface=,", {"", ""}},
        {"Interface=lab 1,x", {"lab 1", "x"}},
        {"Interface=", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Reading r = readText(std::string(c.line) + "\n");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.settings.interfaces, c.names);
    }
}

TEST_F(SettingsTest, SingleModeRefusalsEndTheReadingWithTheirText)
{
    struct Case {
        const char* value;
        const char* err;  // nullptr: accepted
        const char* target;
    };
    // A missing zone prints as %0, and square brackets around the address are dropped. error1
    // covers text that does not parse as an address with an output; error2 covers a missing comma,
    // an output of 0, or an output with no digits, read as 0.
    const Case cases[] = {
        {"fe80::1%2,3", nullptr, "fe80::1%2,3"},
        {"fe80::1,1", nullptr, "fe80::1%0,1"},
        {"[fe80::abcd]%4,7", nullptr, "fe80::abcd%4,7"},
        {"nonsense", "singleMode error1 : nonsense\n", nullptr},
        {"fe80::1,", "singleMode error1 : fe80::1,\n", nullptr},
        {"fe80::1,-1", "singleMode error1 : fe80::1,-1\n", nullptr},
        {"fe80::1,x", "singleMode error2 : fe80::1,x\n", nullptr},  // no digits: output 0
        {"fe80::1%2", "singleMode error2 : fe80::1%2\n", nullptr},
        {"fe80::1%2,0", "singleMode error2 : fe80::1%2,0\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // CpuSend comes before singleMode in the file, yet a refusal leaves it unset, which shows
        // singleMode is read before the CPU ranges.
        const Reading r = readText(std::string("Debug=enable\nCpuSend=3\nsingleMode=") + c.value + "\n");
        if (c.err == nullptr) {
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.settings.singleTarget.get_full_str(), c.target);
            EXPECT_EQ(r.from("Setting: singleMode", 1), Lines{std::string("Setting: singleMode  : ") + c.target});
            EXPECT_EQ(r.cpu->getCpuSend(), 3);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.settings.singleTarget, ZEFRA::IPAddress());
            // Nothing after the refusal was read or logged.
            EXPECT_EQ(r.texts(), (Lines{"debug : enable", "Load Setting : " + r.path}));
            // The refusal stops the reading before the CPU ranges, so the send range stays unset.
            EXPECT_EQ(r.cpu->getCpuSend(), -1);
        }
    }
}

TEST_F(SettingsTest, CpuRangesFromNumberOrFirstAndLast)
{
    struct Case {
        const char* value;
        int first, count;
        std::vector<int> commits;  // CpuSend only: successive sessions' CPUs
    };
    // The expected commits show each session advancing two CPUs and wrapping back to the first
    // once past the last: 2-5 gives 2, 4, then 2. The count is last minus first plus 1, so 3-0
    // gives -2 and 2-x reads x as 0, giving -1. With no valid first CPU, or one above 1023, both
    // values stay -1.
    const Case cases[] = {
        {"3", 3, 1, {3, 3}},
        {"0", 0, 1, {0, 0}},
        {"2-5", 2, 4, {2, 4, 2}},
        {"0-0", 0, 1, {0, 0}},
        {"0-3", 0, 4, {0, 2, 0}},
        {"2-5-7", 2, 4, {2, 4}},   // split at the first '-'
        {"3x", 3, 1, {3}},
        {"3-0", 3, -2, {-1}},      // a last CPU before the first: nothing to hand out
        {"2-x", 2, -1, {-1}},
        {"-1", -1, -1, {-1}},      // no first CPU: the range stays unset
        {"x-4", -1, -1, {-1}},
        {"abc", -1, -1, {-1}},
        {"00", -1, -1, {-1}},
        {"-0", -1, -1, {-1}},
        {"1023", 1023, 1, {1023}},
        {"1024", -1, -1, {-1}},    // beyond any CPU a thread can be pinned to
        {"1-99999999999", 1, -1, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Both keys get the same text, so one case checks that the send range and the other range
        // are parsed alike.
        const Reading r = readText(std::string("Debug=enable\nCpuSend=") + c.value + "\nCpuOther=" + c.value + "\n");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.cpu->getCpuSend(), c.first);
        EXPECT_EQ(r.cpu->getRengSend(), c.count);
        EXPECT_EQ(r.cpu->getCpuOther(), c.first);
        EXPECT_EQ(r.cpu->getRengOther(), c.count);
        std::vector<int> got;
        // Calls commitCpuSend once per expected value; each call hands out the next CPU.
        for (size_t i = 0; i < c.commits.size(); ++i) got.push_back(r.cpu->commitCpuSend());
        EXPECT_EQ(got, c.commits);
        const std::string first = std::to_string(c.first), count = std::to_string(c.count);
        EXPECT_EQ(r.from("Setting: InfCpuSend", 4),
                  (Lines{"Setting: InfCpuSend      : " + first, "Setting: InfRengSend     : " + count,
                         "Setting: InfCpuOther     : " + first, "Setting: InfRengOther    : " + count}));
    }
}

// --- profiles ----------------------------------------------------------------

TEST_F(SettingsTest, TargetProfileInheritsTheGlobalProfileAsRead)
{
    // The target group changes only CycleTime, so every other value must come from the global
    // group. Times are stored in picoseconds, which is why each microsecond value from the file is
    // multiplied by CLOCK_MICROSECOND.
    const Reading r = readText(
        "[global]\n"
        "ThredMode=3\n"
        "InfoCycle=50000\n"
        "TargetProfileLimitTime=2000\n"
        "FlexCycle=enable\n"
        "CycleTime=2500\n"
        "CycleMinTime=500\n"
        "LatencyBuffer=3000\n"
        "KernelPacing=4\n"
        "KernelPacingTrust=enable\n"
        "[Amp:Out]\n"
        "CycleTime=4000\n");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.settings.profiles.size(), 2u);
    const AlsaProfile& global = r.profile("");
    const AlsaProfile& target = r.profile("Amp:Out");
    EXPECT_EQ(target.CycleTime, 4000 * CLOCK_MICROSECOND);
    EXPECT_EQ(global.CycleTime, 2500 * CLOCK_MICROSECOND);
    for (const AlsaProfile* p : {&global, &target}) {
        EXPECT_EQ(p->ThredMode, 3u);
        EXPECT_EQ(p->InfoCycle, 50000 * CLOCK_MICROSECOND);
        EXPECT_EQ(p->TargetProfileLimitTime, 2000 * CLOCK_MICROSECOND);
        EXPECT_TRUE(p->flexible);
        EXPECT_FALSE(p->random);
        EXPECT_FALSE(p->maximum);
        EXPECT_EQ(p->CycleMinTime, 500 * CLOCK_MICROSECOND);
        EXPECT_EQ(p->LatencyBuffer, 3000 * CLOCK_MICROSECOND);
        EXPECT_EQ(p->KernelPacing, 4u);
        EXPECT_TRUE(p->KernelPacingTrust);
    }
}

TEST_F(SettingsTest, GlobalGroupIsNeverATargetProfile)
{
    // '[]' continues the global group; a group before it still inherits what
    // the global group says after it, since the global profile is read first.
    const Reading r = readText(
        "ThredMode=2\n"
        "[Zed]\n"
        "ThredMode=9\n"
        "[Amp]\n"
        "InfoCycle=7\n"
        "[]\n"
        "ThredMode=4\n"
        "[global]\n"
        "CycleTime=3000\n");
    // Profiles are listed in name order, with the global profile, named by the empty string,
    // first.
    ASSERT_TRUE(r.ok);
    std::vector<std::string> names;
    for (const auto& entry : r.settings.profiles) names.push_back(entry.first);
    EXPECT_EQ(names, (Lines{"", "Amp", "Zed"}));
    EXPECT_EQ(r.profile("").ThredMode, 4u);  // the last occurrence wins
    EXPECT_EQ(r.profile("").CycleTime, 3000 * CLOCK_MICROSECOND);
    // Amp gives no ThredMode of its own and inherits the global group's final value, 4, even
    // though Amp comes before "[]" in the file.
    EXPECT_EQ(r.profile("Amp").ThredMode, 4u);
    EXPECT_EQ(r.profile("Amp").InfoCycle, 7 * CLOCK_MICROSECOND);
    EXPECT_EQ(r.profile("Amp").CycleTime, 3000 * CLOCK_MICROSECOND);
    EXPECT_EQ(r.profile("Zed").ThredMode, 9u);
}

TEST_F(SettingsTest, FlexCycleChoosesTheCycleKind)
{
    struct Case {
        const char* value;
        bool flexible, random, maximum;
        const char* name;
    };
    // Values are case-sensitive: "Max" and "fix" both fall back to Fix. random and max both also
    // set flexible.
    const Case cases[] = {
        {"enable", true, false, false, "Var"},   {"random", true, true, false, "random"},
        {"max", true, false, true, "VarMax"},    {"Max", false, false, false, "Fix"},
        {"disable", false, false, false, "Fix"}, {"fix", false, false, false, "Fix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // In the group it overrides what the global profile says.
        const Reading r = readText(std::string("Debug=enable\nFlexCycle=max\n[T:1]\nFlexCycle=") + c.value + "\n");
        ASSERT_TRUE(r.ok);
        const AlsaProfile& p = r.profile("T:1");
        EXPECT_EQ(p.flexible, c.flexible);
        EXPECT_EQ(p.random, c.random);
        EXPECT_EQ(p.maximum, c.maximum);
        // The fifth line of a target's dump is its InfFlexCycle line.
        EXPECT_EQ(r.from("Setting: Target Name : T:1", 5).back(), std::string("Setting: InfFlexCycle              : ") + c.name);
    }
}

TEST_F(SettingsTest, RandomCycleOnlyWhereItsGroupAsksForIt)
{
    const Reading r = readText(
        "Debug=enable\n"
        "[Amp:Out]\n"
        "FlexCycle=random\n"
        "[Bee:Out]\n"
        "CycleTime=2000\n");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.profile("Amp:Out").random);
    EXPECT_TRUE(r.profile("Amp:Out").flexible);
    for (const char* name : {"", "Bee:Out"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(r.profile(name).random);
        EXPECT_FALSE(r.profile(name).flexible);
        EXPECT_FALSE(r.profile(name).maximum);
    }
    // Starts at the global profile's InfFlexCycle line and takes the rest of the log. No dump has
    // a pacing line, since KernelPacing stays 0.
    EXPECT_EQ(r.from("Setting: InfFlexCycle", 100),
              (Lines{"Setting: InfFlexCycle              : Fix", "Setting: InfCycleTime              : 1000",
                     "Setting: InfCycleMinTime           : 0", "Setting: InfLatencyBuffer          : 0",
                     "Setting: Target Name : Amp:Out", "Setting: syncWorkerMode            : 1",
                     "Setting: syncInfoCycle             : 100000", "Setting: InfTargetProfileLimitTime : 0",
                     "Setting: InfFlexCycle              : random", "Setting: InfCycleTime              : 1000",
                     "Setting: InfCycleMinTime           : 0", "Setting: InfLatencyBuffer          : 0",
                     "Setting: Target Name : Bee:Out", "Setting: syncWorkerMode            : 1",
                     "Setting: syncInfoCycle             : 100000", "Setting: InfTargetProfileLimitTime : 0",
                     "Setting: InfFlexCycle              : Fix", "Setting: InfCycleTime              : 2000",
                     "Setting: InfCycleMinTime           : 0", "Setting: InfLatencyBuffer          : 0"}));
}

TEST_F(SettingsTest, ProfileNumbersThatDoNotParse)
{
    // The global profile gives a value for every key; the target group's
    // text decides whether it is replaced.
    const std::string global =
        "ThredMode=3\nInfoCycle=50000\nTargetProfileLimitTime=2000\n"
        "CycleTime=2500\nCycleMinTime=500\nLatencyBuffer=3000\nKernelPacing=4\n";
    // The largest microsecond count whose picosecond value fits in 64 bits; larger times are
    // capped at this value times CLOCK_MICROSECOND.
    constexpr uint64_t MAX_US = UINT64_MAX / CLOCK_MICROSECOND;
    struct Case {
        const char* key;
        const char* text;
        uint64_t expected;  // counts as they are, times in ps
    };
    // ThredMode, InfoCycle and TargetProfileLimitTime store whatever was parsed, so no digits
    // gives 0, and -1 wraps to the largest 32-bit value for ThredMode. CycleTime, CycleMinTime and
    // LatencyBuffer keep the inherited value unless the number is positive. KernelPacing treats 0
    // as off and caps at 16.
    const Case cases[] = {
        // Stored as parsed: no digits is 0.
        {"ThredMode", "abc", 0},
        {"ThredMode", "7x", 7},
        {"ThredMode", "-1", 0xFFFFFFFFu},
        {"ThredMode", "0", 0},
        {"InfoCycle", "abc", 0},
        {"InfoCycle", "250", 250 * CLOCK_MICROSECOND},
        {"InfoCycle", "0", 0},
        {"TargetProfileLimitTime", "x", 0},
        {"TargetProfileLimitTime", "10", 10 * CLOCK_MICROSECOND},
        // No time is negative.
        {"InfoCycle", "-3", 0},
        {"TargetProfileLimitTime", "99999999999999999999", MAX_US * CLOCK_MICROSECOND},
        // 0 and text without digits keep the inherited value.
        {"CycleTime", "0", 2500 * CLOCK_MICROSECOND},
        {"CycleTime", "abc", 2500 * CLOCK_MICROSECOND},
        {"CycleTime", "-5", 2500 * CLOCK_MICROSECOND},
        {"CycleTime", "750", 750 * CLOCK_MICROSECOND},
        {"CycleMinTime", "zero", 500 * CLOCK_MICROSECOND},
        {"CycleMinTime", "1", 1 * CLOCK_MICROSECOND},
        {"LatencyBuffer", "0", 3000 * CLOCK_MICROSECOND},
        {"LatencyBuffer", "18446744073709", 18446744073709ULL * CLOCK_MICROSECOND},
        {"LatencyBuffer", "18446744073710", MAX_US * CLOCK_MICROSECOND},
        // 0 is off, not "not given"; more than the session takes is its most.
        {"KernelPacing", "0", 0},
        {"KernelPacing", "16", 16},
        {"KernelPacing", "17", 16},
        {"KernelPacing", "99999999999999999999", 16},
        {"KernelPacing", "+2", 2},
        {"KernelPacing", "7x", 7},
        {"KernelPacing", "x", 4},
        {"KernelPacing", "-1", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        const Reading r = readText(global + "[T]\n" + c.key + "=" + c.text + "\n");
        ASSERT_TRUE(r.ok);
        const AlsaProfile& p = r.profile("T");
        const std::string key = c.key;
        // Picks the field named by the case; any key not listed falls through to LatencyBuffer.
        const uint64_t got = key == "ThredMode"                ? p.ThredMode
                             : key == "InfoCycle"              ? p.InfoCycle
                             : key == "TargetProfileLimitTime" ? p.TargetProfileLimitTime
                             : key == "CycleTime"              ? p.CycleTime
                             : key == "CycleMinTime"           ? p.CycleMinTime
                             : key == "KernelPacing"           ? p.KernelPacing
                                                               : p.LatencyBuffer;
        EXPECT_EQ(got, c.expected);
    }
}

// --- reading without logging --------------------------------------------------

// Every value a reading gives, as one text.
std::string summary(const BridgeSettings& s, const OccupiedCPU& cpu)
{
    std::string text = std::to_string(static_cast<int>(s.debug)) + " [";
    for (const std::string& name : s.interfaces) text += name + ",";
    text += "] " + s.singleTarget.get_full_str();
    // Booleans and 32-bit fields are widened to 64 bits, so one loop can print them all as decimal
    // numbers.
    for (uint64_t n : {uint64_t{s.periodMax}, uint64_t{s.periodMin}, uint64_t{s.periodSizeMax},
                       uint64_t{s.periodSizeMin}, s.syncBufferCount, uint64_t{s.alsaUnderrun},
                       uint64_t{s.unInitMemDet}, uint64_t{s.disConnectDelay}}) {
        text += " " + std::to_string(n);
    }
    for (int n : {cpu.getCpuSend(), cpu.getRengSend(), cpu.getCpuOther(), cpu.getRengOther()}) {
        text += " " + std::to_string(n);
    }
    for (const auto& entry : s.profiles) {
        const AlsaProfile& p = entry.second;
        text += " | " + entry.first;
        for (uint64_t n : {p.TargetProfileLimitTime, uint64_t{p.flexible}, uint64_t{p.random}, uint64_t{p.maximum},
                           p.CycleTime, p.CycleMinTime, p.LatencyBuffer, uint64_t{p.ThredMode}, p.InfoCycle,
                           uint64_t{p.KernelPacing}, uint64_t{p.KernelPacingTrust}}) {
            text += " " + std::to_string(n);
        }
    }
    return text;
}

// The settings checker reads through readBridgeSettingsValues: it gives what
// the daemon's own reading gives, refusal included, and leaves logging alone.
TEST_F(SettingsTest, ValuesReadWithoutLoggingAreTheDaemonsValues)
{
    struct Case {
        const char* text;
        DebugMode debug;
    };
    // Covers a full file, a refusal from a zero singleMode output, a refusal from unparseable
    // singleMode, a mis-cased Debug value that reads as Disable, and an empty text.
    const Case cases[] = {
        {"Debug=stdout\nInterface=eth0,,x\nperiodMax=64\nsyncBufferCount=3\nalsaUnderrun=enable\nCpuSend=2-5\n"
         "CpuOther=1\nFlexCycle=max\nKernelPacing=3\n[T:1]\nCycleTime=4000\n[U:2]\nThredMode=7\n"
         "KernelPacingTrust=enable\n",
         DebugMode::Stdout},
        {"Debug=debug\nCpuSend=3\nsingleMode=fe80::1%2,0\nperiodMax=64\n", DebugMode::Debug},
        {"Debug=enable\nsingleMode=nonsense\n", DebugMode::Enable},
        {"Debug=Enable\nsingleMode=fe80::12%3,2\nCpuOther=0-0\n[global]\nInfoCycle=7\n", DebugMode::Disable},
        {"", DebugMode::Disable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Reading daemon = readText(c.text);

        // The daemon-style reading above turned logging on; this reset lets the checks below show
        // that readBridgeSettingsValues turns nothing on.
        resetLogging();
        ZEFRA::FileInf inf;
        inf.set_string(c.text);
        BridgeSettings settings;
        OccupiedCPU cpu;
        const SettingsRefusal refusal = readBridgeSettingsValues(inf, cpu, settings);
        EXPECT_EQ(SysLogVelanto::velanto_log.load(), -1);
        EXPECT_EQ(ZEFRA::SysLog::SyslogSend, nullptr);

        // A refusal other than None must match the daemon's failed reading, and the values read up
        // to that point must match too.
        EXPECT_EQ(refusal == SettingsRefusal::None, daemon.ok);
        EXPECT_EQ(settings.debug, c.debug);
        EXPECT_EQ(summary(settings, cpu), summary(daemon.settings, *daemon.cpu));
    }
}

TEST(AlsaProfile, DefaultsAndCycleKindNames)
{
    const AlsaProfile p;
    EXPECT_EQ(p.TargetProfileLimitTime, 0u);
    EXPECT_FALSE(p.flexible);
    EXPECT_FALSE(p.random);
    EXPECT_FALSE(p.maximum);
    // 1000 microseconds and 100000 microseconds in picoseconds, which the dumps print as 1000 and
    // 100000.
    EXPECT_EQ(p.CycleTime, 1000000000u);
    EXPECT_EQ(p.CycleMinTime, 0u);
    EXPECT_EQ(p.LatencyBuffer, 0u);
    EXPECT_EQ(p.ThredMode, 1u);
    EXPECT_EQ(p.InfoCycle, 100000000000u);
    EXPECT_EQ(p.KernelPacing, 0u);
    EXPECT_FALSE(p.KernelPacingTrust);

    struct Case {
        bool flexible, random, maximum;
        const char* name;
    };
    // random wins over everything; maximum counts only with flexible.
    const Case cases[] = {
        {false, false, false, "Fix"}, {true, false, false, "Var"},    {true, false, true, "VarMax"},
        {false, false, true, "Fix"},  {true, true, false, "random"}, {false, true, true, "random"},
    };
    for (const Case& c : cases) {
        AlsaProfile q;
        q.flexible = c.flexible;
        q.random = c.random;
        q.maximum = c.maximum;
        // random gives "random" whatever the other flags say; maximum gives "VarMax" only when
        // flexible is set, so maximum alone still gives "Fix".
        EXPECT_STREQ(q.flexName(), c.name);
    }
}

}  // namespace
