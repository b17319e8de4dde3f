/*
 * Tests for the syslog sender and its printer: log statements and put operations are driven
 * through VZLOG or directly, and the results are checked as datagrams received on '::1', as lines
 * handed to a capture callback, and as text the printer writes into temporary files, pipes or
 * redirected standard output. The sender, the printer SysLogSendStd, the threshold
 * SysLogVelanto::velanto_log and JOURNAL_STREAM are process-wide, so SysLogTest clears them before
 * and after every test. Receiver, PrinterFile and StdoutCapture stand in for the network, the
 * console and the journal. The printer runs on its own thread, so its output is polled with
 * waitUntil instead of being read at once.
 */
#include "base/SysLog.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/SysLogVelanto.h"
#include "tests/lab/PrivateNetworkEnvironment.h"

namespace {

using namespace ZEFRA::SysLog;
using VELANTO::SysLogVelanto;

// Port the Receiver binds and the sender targets; one test also binds the next port to show that
// nothing goes there.
constexpr uint16_t SYSLOG_PORT = 19640;

// --- what the callback saw ---------------------------------------------------

std::mutex captured_lock;
// Lines the capture callback received, in arrival order, guarded by captured_lock.
std::vector<std::string> captured;

// Callback given to initialize: it copies exactly length bytes, so the line need not be
// zero-terminated.
void capture(const char* line, uint64_t length)
{
    std::lock_guard<std::mutex> lock(captured_lock);
    captured.emplace_back(line, length);
}

// Swapping with an empty vector hands back everything captured so far and empties the store, so
// each call sees only the lines since the previous one; reset uses this to discard leftovers.
std::vector<std::string> takeCaptured()
{
    std::lock_guard<std::mutex> lock(captured_lock);
    std::vector<std::string> out;
    out.swap(captured);
    return out;
}

// --- a syslog receiver on '::1' ----------------------------------------------

class Receiver {
public:
    // On a failed bind the socket is closed and fd_ set to -1, and a failed socket() leaves fd_
    // negative, so ok() is false in both cases.
    explicit Receiver(uint16_t port)
    {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        sa.sin6_port = htons(port);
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

    // Returns one datagram per call; a timeout, a poll error or a failed recv all give nullopt,
    // which the tests read as nothing sent.
    std::optional<std::string> take(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        // Lines never pass character 2047 (see PutsNeverPassCharacter2047), so a datagram fits
        // whole.
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }

private:
    int fd_ = -1;
};

// --- files the printer writes into -------------------------------------------

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as empty, which the wait loops treat as no lines yet.
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// getline drops each '\n', and a trailing newline yields no empty last element.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Counts newlines only, so a line the printer has not finished writing is not counted yet.
size_t countLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The printer runs at idle priority on a busy machine: waits are long.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    // The steady clock keeps the limit unaffected by changes to the wall clock.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A printer writing into an append-only temporary file (so its stdio writes
// and the notices written straight to the descriptor land in the order they
// happen). The sender's callback is the printer. The printer is stopped before
// the file closes. With journal, the file is the console and the journal
// stream at once.
class PrinterFile {
public:
    // initialize builds a sender whose callback is the printer; its printer is then replaced by
    // one writing into this file, with the same descriptor as the journal when journal is true.
    explicit PrinterFile(bool journal = false)
    {
        char name[] = "/tmp/syslog_test_XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        ::fcntl(fd, F_SETFL, O_APPEND);
        file_ = ::fdopen(fd, "a");
        // If initialize fails, SysLogSendStd is left as it was.
        if (initialize(16, SysLogSendStdC::send)) {
            // Destroying the printer initialize made before creating the new one means two
            // printers never exist at once.
            SysLogSendStd.reset();
            SysLogSendStd.reset(new SysLogSendStdC(file_, journal ? fd : -1));
        }
    }
    // The printer goes first because destroying it prints what is still queued; the FILE must
    // still be open then.
    ~PrinterFile()
    {
        SysLogSendStd.reset();
        std::fclose(file_);
        ::unlink(path_.c_str());
    }
    FILE* file() const { return file_; }
    std::string text() const { return readFile(path_); }
    // True once at least n complete lines are in the file, waiting up to waitUntil's default 60
    // seconds.
    bool waitLines(size_t n) const
    {
        return waitUntil([&] { return countLines(text()) >= n; });
    }

private:
    std::string path_;
    FILE* file_ = nullptr;
};

// Standard output redirected into a file for a while.
class StdoutCapture {
public:
    // stdout is flushed first so text buffered before the capture still goes to the real output;
    // fd 1 is then pointed at a temporary file and the extra descriptor closed, since fd 1 holds
    // it.
    StdoutCapture()
    {
        std::fflush(stdout);
        saved_ = ::dup(1);
        char name[] = "/tmp/syslog_stdout_XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture()
    {
        restore();
        ::unlink(path_.c_str());
    }
    // Setting saved_ to -1 makes a second call, such as the destructor's after an early restore,
    // do nothing; the flush puts buffered text into the file before fd 1 switches back.
    void restore()
    {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    // The file stays until destruction, so its text can still be read after restore.
    std::string text() const { return readFile(path_); }

private:
    int saved_ = -1;
    std::string path_;
};

// 'Mmm DD hh:mm:ss' of a wall-clock second, written independently of the
// code under test (the process never changes its locale).
std::string stamp(time_t t)
{
    // localtime_r with strftime gives the expected stamp in the same time zone the code under test
    // uses, for example "Mar 05 14:07:09".
    tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%b %d %H:%M:%S", &local);
    return buf;
}

// fe80::1 on interface 2, port 5000; the tests expect it written as "fe80::1%2,5000".
ZEFRA::IPAddress linkLocal()
{
    ZEFRA::IPAddress a;
    a.address[0] = 0xfe;
    a.address[1] = 0x80;
    a.address[15] = 1;
    a.if_index = 2;
    a.setPort(5000);
    return a;
}

// The header "<000>MMM DD hh mm ss localhost " is 31 characters, so this is the text from
// character 31 up to length.
std::string messageText(const SysLogOut& o) { return std::string(o.text + SYSLOG_HEADER_LENGTH, o.length - SYSLOG_HEADER_LENGTH); }

// "DEVICE:INODE" of what fd is, as systemd writes it into JOURNAL_STREAM.
std::string streamId(int fd)
{
    // Empty when fstat fails, which would never match a real stream.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Every test starts and ends without sender, printer or threshold, and
// without a journal unless it makes one.
class SysLogTest : public ::testing::Test {
protected:
    // JOURNAL_STREAM is cleared before reset so no initialize in the test finds a journal
    // inherited from the environment the tests run in.
    void SetUp() override
    {
        ::unsetenv("JOURNAL_STREAM");
        reset();
    }
    void TearDown() override
    {
        reset();
        ::unsetenv("JOURNAL_STREAM");
    }

    // finalize drops the sender, resetting SysLogSendStd ends the printer, and threshold -1
    // suppresses every statement (ThresholdDecides checks this), so no test sees another's lines.
    static void reset()
    {
        finalize();
        SysLogSendStd.reset();
        SysLogVelanto::velanto_log = -1;
        takeCaptured();
    }
};

// --- the syslog line ----------------------------------------------------------

TEST_F(SysLogTest, DatagramAndCallbackCarryThePriorityTimeAndText)
{
    struct Case {
        SysLogFacility facility;
        int level;
        const char* priority;
    };
    // Priority is facility * 8 + level: 16 * 8 + 3 = 131, 1 * 8 + 6 = 14, 0 and 31 * 8 + 7 = 255,
    // covering one, two and three digits.
    const Case cases[] = {
        {16, 3, "<131>"},  // the host's errors
        {1, 6, "<14>"},    // two digits: the line starts one character later
        {0, 0, "<0>"},
        {31, 7, "<255>"},
    };
    Receiver receiver(SYSLOG_PORT);
    ASSERT_TRUE(receiver.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        // Each case starts from nothing, so the previous case's sender and facility are gone.
        reset();
        ASSERT_TRUE(initialize(c.facility, capture));
        ASSERT_TRUE(OpenPort(SYSLOG_PORT));
        // Threshold 7 lets every level through.
        SysLogVelanto::velanto_log = 7;

        // The statement may straddle a second, so the stamp must match the second before or the
        // one after.
        const time_t before = time(nullptr);
        VZLOG(c.level, "delete node:" << 3);
        const time_t after = time(nullptr);

        const auto datagram = receiver.take(5000);
        ASSERT_TRUE(datagram.has_value());
        // The regex allows second 60 for a leap second; the host is always "localhost".
        const std::regex form(std::string("^") + c.priority +
                              "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                              "(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9] "
                              "localhost delete node:3$");
        EXPECT_TRUE(std::regex_match(*datagram, form)) << *datagram;
        // The stamp starts right after the priority, whatever its width, and is 15 characters.
        const std::string time_stamp = datagram->substr(std::strlen(c.priority), 15);
        EXPECT_TRUE(time_stamp == stamp(before) || time_stamp == stamp(after)) << time_stamp;

        // The callback receives exactly the datagram's bytes, once per statement.
        EXPECT_EQ(takeCaptured(), std::vector<std::string>{*datagram});
    }
}

TEST_F(SysLogTest, TimeStampIsMonthTwoDigitDayAndTwentyFourHourTime)
{
    struct Case {
        int year, month, day, hour, minute, second;
        const char* stamp;
    };
    // Cases cover leading zeros in day and time, midnight, the last second of a year and a leap
    // day.
    const Case cases[] = {
        {2024, 3, 5, 14, 7, 9, "Mar 05 14:07:09"},
        {2023, 1, 1, 0, 0, 0, "Jan 01 00:00:00"},
        {2023, 12, 31, 23, 59, 59, "Dec 31 23:59:59"},
        {2024, 2, 29, 12, 30, 1, "Feb 29 12:30:01"},
        {2025, 9, 9, 9, 9, 9, "Sep 09 09:09:09"},
    };
    for (const Case& c : cases) {
        tm local{};
        local.tm_year = c.year - 1900;
        local.tm_mon = c.month - 1;
        local.tm_mday = c.day;
        local.tm_hour = c.hour;
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        // -1 lets mktime decide daylight saving, so the local time given comes back unchanged.
        local.tm_isdst = -1;
        const time_t when = mktime(&local);
        // The header still reads "<000>" although the code is 134: putTimeStamp fills only the
        // time field.
        SysLogOut out(134);
        SysLogSendC::putTimeStamp(out.text, when);
        EXPECT_EQ(std::string(out.text, SYSLOG_HEADER_LENGTH), std::string("<000>") + c.stamp + " localhost ");
    }
}

// --- the threshold ------------------------------------------------------------

TEST_F(SysLogTest, ThresholdDecidesWhichStatementsBuildAndEmit)
{
    ASSERT_TRUE(initialize(16, capture));
    // From -1 (nothing emitted) to 7 (everything).
    for (int threshold : {-1, 0, 5, 7}) {
        SCOPED_TRACE(threshold);
        SysLogVelanto::velanto_log = threshold;
        int evaluated = 0;
        // Counts how often the value is computed, which only happens in statements that are built.
        auto value = [&evaluated] { return ++evaluated; };
        for (int level = 0; level <= 7; ++level) VZLOG(level, "level " << level << " value " << value());

        std::vector<std::string> expected;
        for (int level = 0; level <= threshold; ++level) {
            // Levels 0 to threshold are built in order, so level L sees value L + 1; with
            // threshold 5 there are six lines and six evaluations.
            expected.push_back("level " + std::to_string(level) + " value " + std::to_string(level + 1));
        }
        std::vector<std::string> texts;
        // "localhost " is 10 characters, so this keeps only the message text.
        for (const std::string& line : takeCaptured()) texts.push_back(line.substr(line.find("localhost ") + 10));
        EXPECT_EQ(texts, expected);
        // A suppressed statement evaluates none of its values.
        EXPECT_EQ(evaluated, threshold + 1);
    }
}

TEST_F(SysLogTest, BuilderTakesTheLevelModuloEight)
{
    ASSERT_TRUE(initialize(16, capture));
    SysLogVelanto::velanto_log = 5;
    {
        // 13 % 8 is 5, within threshold 5, so a node is built with code 16 * 8 + 5 = 133 and owns
        // its output.
        SysLogNode node = SysLogLevel(13) << "thirteen";
        ASSERT_NE(node.out, nullptr);
        EXPECT_TRUE(node.owns);
        EXPECT_EQ(node.out->code, 16 * 8 + 5);
    }
    {
        // 14 % 8 is 6, above the threshold, so the node is empty and has no output.
        SysLogNode node = SysLogLevel(14) << "fourteen";
        EXPECT_EQ(node.out, nullptr);
        EXPECT_FALSE(node.owns);
        node << 1 << "more";  // an empty node ignores values
    }
    // Once both nodes are out of scope, only the first one's line has reached the callback.
    const auto lines = takeCaptured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 5), "<133>");
}

// --- put operations -----------------------------------------------------------

TEST_F(SysLogTest, PutOperationsWriteTheirFormats)
{
    struct Case {
        const char* name;
        std::function<void(SysLogOut&)> put;
        std::string expected;
    };
    // An embedded zero shows putBuffer copies bytes by count, not up to a terminator.
    const uint8_t raw[] = {'a', 0, 'b'};
    const Case cases[] = {
        {"SInt32 min", [](SysLogOut& o) { o.putSInt32(INT32_MIN); }, "-2147483648"},
        {"UInt32 max", [](SysLogOut& o) { o.putUInt32(UINT32_MAX); }, "4294967295"},
        {"SInt64 min", [](SysLogOut& o) { o.putSInt64(INT64_MIN); }, "-9223372036854775808"},
        {"UInt64 max", [](SysLogOut& o) { o.putUInt64(UINT64_MAX); }, "18446744073709551615"},
        {"float", [](SysLogOut& o) { o.putFloat(1.5f); }, "1.500000"},
        {"double", [](SysLogOut& o) { o.putDouble(-1234.5678); }, "-1234.567800"},
        {"double rounds to six places", [](SysLogOut& o) { o.putDouble(1e-7); }, "0.000000"},
        {"clock one second", [](SysLogOut& o) { o.putClock(ZEFRA::CLOCK_SECOND); }, "000000E8D4A51000"},
        {"clock zero", [](SysLogOut& o) { o.putClock(0); }, "0000000000000000"},
        {"clock max", [](SysLogOut& o) { o.putClock(UINT64_MAX); }, "FFFFFFFFFFFFFFFF"},
        {"address", [](SysLogOut& o) { o.putIPaddress(linkLocal()); }, "fe80::1%2,5000"},
        {"raw bytes keep zeros", [&raw](SysLogOut& o) { o.putBuffer(ZEFRA::BufferCS_const(raw, 3)); },
         std::string("a\0b", 3)},
        {"raw bytes then a number",
         [&raw](SysLogOut& o) {
             o.putBuffer(ZEFRA::BufferCS_const(raw, 3));
             o.putSInt32(7);
         },
         std::string("a\0b7", 4)},
        {"string", [](SysLogOut& o) { o.putString("abc"); }, "abc"},
        {"null text", [](SysLogOut& o) { o.putStr(nullptr); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SysLogOut out(131);
        // A fresh SysLogOut holds only the placeholder header, so messageText sees just what the
        // put added.
        EXPECT_EQ(std::string(out.text, SYSLOG_HEADER_LENGTH), "<000>MMM DD hh mm ss localhost ");
        c.put(out);
        EXPECT_EQ(messageText(out), c.expected);
        // Every put keeps the text zero-terminated at text[length].
        EXPECT_EQ(out.text[out.length], 0);
    }
}

TEST_F(SysLogTest, LogStatementPicksThePutForEachValueType)
{
    ASSERT_TRUE(initialize(16, capture));
    SysLogVelanto::velanto_log = 7;
    struct Case {
        std::function<void()> log;
        std::string expected;
    };
    // Each value type picks its put: int8_t prints as a number, not a character; bool prints as 1;
    // a BufferCS_const takes only its given length.
    const Case cases[] = {
        {[] { VZLOG(6, "u16 " << uint16_t{65535}); }, "u16 65535"},
        {[] { VZLOG(6, "i8 " << int8_t{-3}); }, "i8 -3"},
        {[] { VZLOG(6, "bool " << true); }, "bool 1"},
        {[] { VZLOG(6, "size " << size_t{18446744073709551615u}); }, "size 18446744073709551615"},
        {[] { VZLOG(6, "ll " << -5LL); }, "ll -5"},
        {[] { VZLOG(6, "ull " << 5ULL); }, "ull 5"},
        {[] { VZLOG(6, "float " << 0.25f); }, "float 0.250000"},
        {[] { VZLOG(6, "string " << std::string("s")); }, "string s"},
        {[] { VZLOG(6, "clock " << SysLogClock{ZEFRA::CLOCK_SECOND}); }, "clock 000000E8D4A51000"},
        {[] { VZLOG(6, "address " << linkLocal()); }, "address fe80::1%2,5000"},
        {[] { VZLOG(6, "cut " << ZEFRA::BufferCS_const("xyz", 2)); }, "cut xy"},
    };
    for (const Case& c : cases) {
        c.log();
        const auto lines = takeCaptured();
        ASSERT_EQ(lines.size(), 1u) << c.expected;
        EXPECT_EQ(lines[0].substr(lines[0].find("localhost ") + 10), c.expected);
    }
}

// The text holds at most 2047 characters plus its terminator. putString at 2031 with 15 characters
// needs 2031 + 15 + 1 = 2047 and ends at 2046; with 16 it needs 2048 and nothing is written. The
// address is 14 characters, so 2032 fits and 2033 does not.
TEST_F(SysLogTest, PutsNeverPassCharacter2047)
{
    struct Case {
        const char* name;
        uint64_t start;  // length before the put
        std::function<void(SysLogOut&)> put;
        uint64_t length;  // length after it
    };
    const std::string sixteen(16, 's');
    const std::string fifteen(15, 'f');
    const Case cases[] = {
        // putString needs length + size + 1 <= 2047.
        {"string fits", 2031, [&](SysLogOut& o) { o.putString(fifteen); }, 2046},
        {"string one too long", 2031, [&](SysLogOut& o) { o.putString(sixteen); }, 2031},
        {"buffer one too long", 2031, [&](SysLogOut& o) { o.putBuffer({sixteen.data(), 16}); }, 2031},
        {"address fits", 2032, [](SysLogOut& o) { o.putIPaddress(linkLocal()); }, 2046},
        {"address one too long", 2033, [](SysLogOut& o) { o.putIPaddress(linkLocal()); }, 2033},
        // putStr of the same text takes what fits, up to character 2047.
        {"str fills to the end", 2031, [&](SysLogOut& o) { o.putStr(sixteen.c_str()); }, 2047},
        {"str cut", 2040, [&](SysLogOut& o) { o.putStr(sixteen.c_str()); }, 2047},
        {"str on a full text", 2047, [&](SysLogOut& o) { o.putStr(sixteen.c_str()); }, 2047},
        // putClock needs length + 17 <= 2047.
        {"clock fits", 2030, [](SysLogOut& o) { o.putClock(1); }, 2046},
        {"clock one too long", 2031, [](SysLogOut& o) { o.putClock(1); }, 2031},
        // Numbers are cut at the end.
        {"number cut", 2044, [](SysLogOut& o) { o.putSInt32(123456); }, 2047},
        {"double cut", 2045, [](SysLogOut& o) { o.putDouble(1.5); }, 2047},
        {"number on a full text", 2047, [](SysLogOut& o) { o.putUInt64(99); }, 2047},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SysLogOut out(131);
        // 2000 dots for start 2031, since the header already takes 31 characters.
        out.putStr(std::string(c.start - SYSLOG_HEADER_LENGTH, '.').c_str());
        ASSERT_EQ(out.length, c.start);
        c.put(out);
        EXPECT_EQ(out.length, c.length);
        // strlen matching length shows nothing is left unterminated or partly written past length.
        EXPECT_EQ(std::strlen(out.text), c.length);
    }

    // A single putStr far too long stops at character 2047, with the terminator at 2047.
    SysLogOut out(131);
    out.putStr(std::string(5000, 'x').c_str());
    EXPECT_EQ(out.length, 2047u);
    EXPECT_EQ(out.text[2047], 0);
}

// --- set-up -------------------------------------------------------------------

TEST_F(SysLogTest, ChangeLevelOnAnOpenSenderOnlyMovesTheThreshold)
{
    // The second receiver shows that changeLevel's port is not used while a socket is already
    // open.
    Receiver first(SYSLOG_PORT);
    Receiver second(SYSLOG_PORT + 1);
    ASSERT_TRUE(first.ok() && second.ok());
    // The socket is open but the threshold stays -1 until changeLevel.
    ASSERT_TRUE(SysLogVelanto::initialize(16, SYSLOG_PORT, false));
    ASSERT_TRUE(SyslogSend->socket.is_open());
    EXPECT_EQ(SysLogVelanto::velanto_log.load(), -1);

    // On an open sender changeLevel succeeds, sets threshold 7 and keeps the first destination.
    EXPECT_TRUE(SysLogVelanto::changeLevel(LEVEL_DEBUG, SYSLOG_PORT + 1));
    EXPECT_EQ(SysLogVelanto::velanto_log.load(), 7);
    EXPECT_EQ(SyslogSend->destination.getPort(), SYSLOG_PORT);
    VZLOG(7, "still here");

    const auto datagram = first.take(5000);
    ASSERT_TRUE(datagram.has_value());
    // 16 * 8 + 7 = 135.
    EXPECT_EQ(datagram->substr(0, 5), "<135>");
    EXPECT_EQ(datagram->substr(datagram->size() - 10), "still here");
    // Only a short wait, since nothing is expected on the second port.
    EXPECT_FALSE(second.take(200).has_value());
}

TEST_F(SysLogTest, OpenPortFailsWithoutSenderAndWhenLoopbackIsMissing)
{
    // SetUp left no sender, so both calls fail.
    EXPECT_FALSE(OpenPort(SYSLOG_PORT));
    EXPECT_FALSE(SysLogVelanto::changeLevel(LEVEL_NOTICE, SYSLOG_PORT));
    // LEVEL_NOTICE is 5: the threshold moves even though the port could not open.
    EXPECT_EQ(SysLogVelanto::velanto_log.load(), 5);  // the threshold is set all the same

    // A namespace whose loopback is down has no '::1' to bind to.
    bool initialized = true;
    bool still_open = true;
    // unshare applies to the calling thread only, so the rest of the process keeps its network;
    // the new namespace's loopback is down.
    std::thread isolated([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        initialized = initialize(16, true, SYSLOG_PORT);
        still_open = SyslogSend->socket.is_open();
    });
    isolated.join();
    EXPECT_FALSE(initialized);
    EXPECT_FALSE(still_open);

    // The failed set-up leaves printing on and lets a later call succeed.
    EXPECT_EQ(getStdErr(), SysLogSendStdC::send);
    // The capture callback replaces the printer, so the line can be checked without reading the
    // console.
    SyslogSend->callback = capture;
    VZLOG(5, "printed only");
    EXPECT_EQ(takeCaptured().size(), 1u);

    Receiver receiver(SYSLOG_PORT);
    ASSERT_TRUE(receiver.ok());
    // The sender from the failed set-up opens the port in the main thread's namespace.
    EXPECT_TRUE(OpenPort(SYSLOG_PORT));
    VZLOG(5, "sent");
    const auto datagram = receiver.take(5000);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->substr(datagram->size() - 4), "sent");
}

TEST_F(SysLogTest, SenderInitializeOpensThePortUnlessAnotherCallbackTakesTheLines)
{
    struct Case {
        SysLogCallback callback;
        uint16_t port;
        bool open;
    };
    // The socket opens when there is no callback or the printer is the callback, and only with a
    // non-zero port; the printer is created only for SysLogSendStdC::send.
    const Case cases[] = {
        {nullptr, SYSLOG_PORT, true},
        {SysLogSendStdC::send, SYSLOG_PORT, true},
        {capture, SYSLOG_PORT, false},
        {nullptr, 0, false},
    };
    for (const Case& c : cases) {
        // A local sender, so the global one is untouched; SysLogSendStd, which it may create, is
        // global and reset after each case.
        SysLogSendC sender(0, nullptr);
        EXPECT_TRUE(sender.initialize(16, c.callback, c.port));
        EXPECT_EQ(sender.facility, 16);
        EXPECT_EQ(sender.callback, c.callback);
        EXPECT_EQ(sender.socket.is_open(), c.open) << c.port;
        if (c.open) {
            EXPECT_EQ(sender.destination.getPort(), c.port);
        }
        EXPECT_EQ(SysLogSendStd != nullptr, c.callback == SysLogSendStdC::send);
        SysLogSendStd.reset();
    }
}

TEST_F(SysLogTest, FacilityAndCallbackQueriesFollowTheSender)
{
    // Without a sender the queries give 0 and null, and setFacility does nothing.
    EXPECT_EQ(getFacility(), 0);
    setFacility(3);
    EXPECT_EQ(getFacility(), 0);
    EXPECT_EQ(getStdErr(), nullptr);
    EXPECT_EQ(getOwn(), nullptr);

    ASSERT_TRUE(initialize(16, true, 0));
    EXPECT_EQ(getStdErr(), SysLogSendStdC::send);
    SysLogSendStdC* const first_printer = SysLogSendStd.get();
    ASSERT_NE(first_printer, nullptr);
    // A second initialize replaces the printer; only its existence is checked.
    ASSERT_TRUE(initialize(16, true, 0));
    EXPECT_NE(SysLogSendStd.get(), nullptr);  // a new printer, the old one joined

    ASSERT_TRUE(initialize(16, capture));
    setFacility(3);
    EXPECT_EQ(getFacility(), 3);
    SysLogVelanto::velanto_log = 4;
    VZLOG(4, "x");
    const auto lines = takeCaptured();
    ASSERT_EQ(lines.size(), 1u);
    // Facility 3, level 4: 3 * 8 + 4 = 28.
    EXPECT_EQ(lines[0].substr(0, 4), "<28>");
}

// initialize releases the sender it made before; a sender made elsewhere and
// made current through reinitialize is never freed here.
TEST_F(SysLogTest, InitializeAndFinalizeReleaseOnlyTheirOwnSender)
{
    ASSERT_TRUE(initialize(16, false, SYSLOG_PORT));
    const int descriptor = SyslogSend->socket.getDescriptor();
    ASSERT_GE(descriptor, 0);
    // Replacing the sender closed the old socket: fcntl on its descriptor fails with EBADF.
    ASSERT_TRUE(initialize(16, false, 0));
    errno = 0;
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // A stack sender with facility 5 and the capture callback; reinitialize makes it current
    // without handing it over.
    SysLogSendC foreign(5, capture);
    reinitialize(&foreign);
    EXPECT_EQ(getOwn(), &foreign);
    EXPECT_EQ(getFacility(), 5);
    SysLogVelanto::velanto_log = 7;
    VZLOG(2, "shared");
    EXPECT_EQ(takeCaptured().size(), 1u);

    // initialize replaces the foreign sender without freeing it, so it can be made current again.
    ASSERT_TRUE(initialize(16, false, 0));  // replaces foreign without freeing it
    EXPECT_NE(getOwn(), &foreign);
    reinitialize(&foreign);
    // finalize leaves no sender current, so the next statement reaches nobody, and it does not
    // free the foreign one.
    finalize();
    EXPECT_EQ(getOwn(), nullptr);
    VZLOG(2, "after finalize");
    EXPECT_TRUE(takeCaptured().empty());
    EXPECT_EQ(foreign.facility, 5);  // still alive: ASan would object otherwise
}

TEST_F(SysLogTest, FinalizeEndsNetworkLogging)
{
    Receiver receiver(SYSLOG_PORT);
    ASSERT_TRUE(receiver.ok());
    ASSERT_TRUE(initialize(16, false, SYSLOG_PORT));
    SysLogVelanto::velanto_log = 7;
    VZLOG(6, "before");
    // The first datagram proves the port was open; after finalize nothing arrives within 200 ms.
    ASSERT_TRUE(receiver.take(5000).has_value());
    finalize();
    VZLOG(6, "after");
    EXPECT_FALSE(receiver.take(200).has_value());
}

// --- the printer --------------------------------------------------------------

TEST_F(SysLogTest, StandardOutputShowsExactlyTheMessageText)
{
    StdoutCapture out;
    // Port 0 opens no socket; true turns console printing on.
    ASSERT_TRUE(SysLogVelanto::initialize(1, 0, true));
    SysLogVelanto::velanto_log = 7;
    VZLOG(6, "");  // an empty text is not printed
    VZLOG(6, "hello " << 5);
    VZLOG(3, "second");
    // The printer writes on its own thread, so its output is polled.
    const bool printed = waitUntil([&] { return countLines(out.text()) >= 2; });
    // Restored before the asserts so test output goes to the real standard output.
    out.restore();
    ASSERT_TRUE(printed) << out.text();
    // Only the message text appears, without priority or header, and the empty statement prints no
    // line.
    EXPECT_EQ(out.text(), "hello 5\nsecond\n");
}

TEST_F(SysLogTest, LongTextsAreShortenedToASlot)
{
    struct Case {
        const char* name;
        std::string text;
        std::string printed;
    };
    // A slot holds 1499 bytes and a cut never splits a UTF-8 character: 1498 'x' plus a two-byte
    // character would be 1500, so the whole character goes; 1497 plus a two-byte character is 1499
    // and fits, leaving only the 'y' cut. Bytes that are not UTF-8 are cut at 1499.
    const std::string x1497(1497, 'x'), x1498(1498, 'x'), x1499(1499, 'x');
    const Case cases[] = {
        {"fits", x1499, x1499},
        {"one over", x1499 + "y", x1499},
        {"far over", std::string(2016, 'z'), std::string(1499, 'z')},
        {"two-byte character cut", x1498 + "\xc3\xa9", x1498},
        {"three-byte character cut", x1497 + "\xe2\x82\xac", x1497},
        {"character ends at the cut", x1497 + "\xc3\xa9" + "y", x1497 + "\xc3\xa9"},
        {"not UTF-8: plain cut", std::string(1600, '\x80'), std::string(1499, '\x80')},
    };
    PrinterFile output;
    size_t lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // _send goes straight to the printer, with no sender or header involved.
        SysLogSendStd->_send(c.text.data(), c.text.size());
        // Lines accumulate across cases, so the count grows by one each time.
        ASSERT_TRUE(output.waitLines(++lines));
        EXPECT_EQ(splitLines(output.text()).back(), c.printed);
    }
}

TEST_F(SysLogTest, FullRingWaitsThenDropsTheMessage)
{
    // On a console that is the journal stream the notices carry the warning
    // level, like every line there.
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "console is the journal" : "console");
        const std::string prefix = journal ? "<4>" : "";
        PrinterFile output(journal);
        SysLogSendStdC& printer = *SysLogSendStd;

        // The printing thread stalls on the output until the lock is released.
        flockfile(output.file());
        // The test expects 119 messages to be held without waiting, so the next finds the ring
        // full.
        for (int i = 0; i < 119; ++i) {
            const std::string text = "m" + std::to_string(i);
            printer._send(text.data(), text.size(), LEVEL_WARNING);
        }
        const auto start = std::chrono::steady_clock::now();
        printer._send("lost", 4, LEVEL_WARNING);
        const auto waited = std::chrono::steady_clock::now() - start;
        funlockfile(output.file());

        // The full ring makes the caller wait before dropping "lost".
        EXPECT_GE(waited, std::chrono::milliseconds(9));  // nine 1 ms sleeps at least
        // Two notices plus 119 messages; "lost" never appears.
        ASSERT_TRUE(output.waitLines(121)) << output.text();
        // The notices come first: they go straight to the descriptor while the queued lines wait
        // behind the stdio lock.
        std::vector<std::string> expected{prefix + "wait debug out", prefix + "timeout debug out"};
        for (int i = 0; i < 119; ++i) expected.push_back(prefix + "m" + std::to_string(i));
        EXPECT_EQ(splitLines(output.text()), expected);

        // The ring works again once drained.
        printer._send("again", 5, LEVEL_WARNING);
        ASSERT_TRUE(output.waitLines(122));
        EXPECT_EQ(splitLines(output.text()).back(), prefix + "again");
    }
}

// With the output itself stalled (a full pipe nobody reads, a console on
// hold), the printer blocks; a logging thread meeting the full ring must still
// come back, without its notices, instead of blocking on the output too.
TEST_F(SysLogTest, StalledOutputNeverBlocksTheLoggingThread)
{
    // Shrinking the pipe to 4096 bytes and filling it without blocking leaves it full; switching
    // back to blocking makes the printer's writes block.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t filler = 0;
    while (::write(fds[1], "f", 1) == 1) ++filler;
    ::fcntl(fds[1], F_SETFL, 0);
    FILE* const stalled = ::fdopen(fds[1], "w");
    ASSERT_NE(stalled, nullptr);
    SysLogSendStd.reset(new SysLogSendStdC(stalled));

    std::atomic<bool> returned{false};
    // 120 messages, one more than the ring holds, so the logger meets a full ring while the
    // printer is stuck.
    std::thread logger([&] {
        for (int i = 0; i < 120; ++i) {
            const std::string text = "m" + std::to_string(i);
            SysLogSendStd->_send(text.data(), text.size());
        }
        returned = true;
    });
    // Recorded before draining, so it shows the logger returned while the output was still
    // stalled.
    const bool came_back = waitUntil([&] { return returned.load(); }, std::chrono::seconds(30));

    // Drain the pipe so the printer (and a logger that did block) can end.
    std::string drained;
    // The reader runs until end of file, which comes only when fclose closes the write end.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) drained.append(buf, static_cast<size_t>(n));
    });
    logger.join();
    // The reader is already draining, so the printer can finish when it is destroyed.
    SysLogSendStd.reset();
    std::fclose(stalled);
    reader.join();
    ::close(fds[0]);

    EXPECT_TRUE(came_back);
    ASSERT_GE(drained.size(), filler);
    const std::string printed = drained.substr(filler);
    // No notices: they would have had to go into the stalled output.
    EXPECT_EQ(printed.find("debug out"), std::string::npos) << printed;
    // The printer may have been stopped before it printed anything.
    EXPECT_TRUE(printed.empty() || printed.substr(0, 3) == "m0\n") << printed;
}

TEST_F(SysLogTest, ManyThreadsLogThroughOnePrinterAndSocket)
{
    constexpr int THREADS = 4;
    constexpr int MESSAGES = 60;
    Receiver receiver(SYSLOG_PORT);
    ASSERT_TRUE(receiver.ok());
    // PrinterFile calls initialize, which creates the sender; OpenPort must come after it to open
    // that sender's socket.
    PrinterFile output;
    ASSERT_TRUE(OpenPort(SYSLOG_PORT));
    // Threshold 6 lets the level 6 statements through; 16 * 8 + 6 = 134, as the datagram pattern
    // below expects.
    SysLogVelanto::velanto_log = 6;

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < MESSAGES; ++i) VZLOG(6, "t" << t << " " << i);
        });
    }
    for (auto& th : threads) th.join();

    // A starved printer may drop messages, each with its notice; every message
    // is either printed whole or accounted for.
    auto accounted = [&] {
        int n = 0;
        for (const std::string& line : splitLines(output.text())) {
            if (line != "wait debug out") ++n;
        }
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return accounted() >= THREADS * MESSAGES; })) << output.text();
    int next[THREADS] = {};
    const std::regex form("t([0-9]) ([0-9]+)");
    for (const std::string& line : splitLines(output.text())) {
        if (line == "wait debug out" || line == "timeout debug out") continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const int t = std::stoi(m[1]);
        const int i = std::stoi(m[2]);
        ASSERT_LT(t, THREADS);
        // Greater or equal, not equal, because dropped messages leave gaps.
        EXPECT_GE(i, next[t]) << line;  // each thread's messages keep their order
        next[t] = i + 1;
    }
    EXPECT_EQ(accounted(), THREADS * MESSAGES);

    // The same messages went out as datagrams at the same time.
    const std::regex sent("<134>[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} localhost t[0-9] [0-9]+");
    while (const auto datagram = receiver.take(1000)) EXPECT_TRUE(std::regex_match(*datagram, sent)) << *datagram;
}

// --- the journal --------------------------------------------------------------

// Each line goes to every output once: the console gets the bare text, the
// journal "<level>" and the text; a console that is the journal stream gets
// the journal's form only. The level comes from the priority code of the
// syslog line, whatever the facility.
TEST_F(SysLogTest, PrinterWritesEachLineOnceToEachOfItsOutputs)
{
    enum class Outputs { CONSOLE, JOURNAL, BOTH, CONSOLE_IS_JOURNAL };
    struct Case {
        const char* name;
        Outputs outputs;
        std::string console;
        std::string journal;
    };
    // On the console only the text; the journal gets "<level>" from the priority code, and a line
    // sent without a level gets no prefix.
    const std::string plain = "error\ndebug\nfacility one\nno level\n";
    const std::string levelled = "<3>error\n<7>debug\n<6>facility one\nno level\n";
    const Case cases[] = {
        {"console", Outputs::CONSOLE, plain, ""},
        {"journal", Outputs::JOURNAL, "", levelled},
        {"console and journal", Outputs::BOTH, plain, levelled},
        {"console is the journal", Outputs::CONSOLE_IS_JOURNAL, levelled, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char name[] = "/tmp/syslog_journal_XXXXXX";
        const int journal_fd = ::mkstemp(name);
        ASSERT_GE(journal_fd, 0);
        const std::string journal_path = name;
        {
            PrinterFile console;
            int journal = -1;
            FILE* out = console.file();
            // Only the journal arrangement passes no FILE; when the console is the journal, the
            // console's descriptor is given as the journal.
            if (c.outputs != Outputs::CONSOLE) journal = journal_fd;
            if (c.outputs == Outputs::JOURNAL) out = nullptr;
            if (c.outputs == Outputs::CONSOLE_IS_JOURNAL) journal = ::fileno(console.file());
            SysLogSendStd.reset(new SysLogSendStdC(out, journal));

            SysLogVelanto::velanto_log = 7;
            VZLOG(3, "error");
            VZLOG(7, "debug");
            // Facility 1 makes priority 14, but the journal level is still 6.
            setFacility(1);
            VZLOG(6, "facility one");
            SysLogSendStd->_send("no level", 8);
            // Destroying the printer prints everything queued, so the files are complete
            // afterwards.
            SysLogSendStd.reset();  // prints everything before it ends
            EXPECT_EQ(console.text(), c.console);
        }
        // The journal file is read only after the printer is gone.
        EXPECT_EQ(readFile(journal_path), c.journal);
        ::close(journal_fd);
        ::unlink(journal_path.c_str());
    }
}

// The set-up finds the journal on a standard stream named by JOURNAL_STREAM,
// unless a callback of the caller's own takes the lines; with the journal
// found, lines go there even without console output.
TEST_F(SysLogTest, InitializeFindsTheJournalUnlessACallbackTakesTheLines)
{
    struct Case {
        const char* name;
        bool set;  // JOURNAL_STREAM names standard output
        SysLogCallback callback;
        int journal;
        std::string printed;
        size_t captured;
    };
    // With JOURNAL_STREAM naming standard output, initialize takes fd 1 as the journal unless the
    // caller's own callback takes the lines; when the console is also fd 1, only the journal form
    // is printed.
    const Case cases[] = {
        {"syslog only", true, nullptr, 1, "<6>to the journal\n", 0},
        {"console", true, SysLogSendStdC::send, 1, "<6>to the journal\n", 0},
        {"own callback", true, capture, -1, "", 1},
        {"no variable", false, nullptr, -1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // StdoutCapture comes first, so streamId(1) names its temporary file.
        StdoutCapture out;
        if (c.set) {
            ASSERT_EQ(::setenv("JOURNAL_STREAM", streamId(1).c_str(), 1), 0);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
        ASSERT_TRUE(initialize(16, c.callback));
        EXPECT_EQ(SyslogSend->journal, c.journal);
        // A printer exists when a journal was found or console printing was asked for.
        EXPECT_EQ(SysLogSendStd != nullptr, c.journal >= 0 || c.callback == SysLogSendStdC::send);

        SysLogVelanto::velanto_log = 6;
        VZLOG(6, "to the journal");
        SysLogSendStd.reset();  // prints what is queued
        out.restore();
        // With the journal found, the line reaches it even without console output.
        EXPECT_EQ(out.text(), c.printed);
        EXPECT_EQ(takeCaptured().size(), c.captured);
    }
}

// Destroying the printer prints what is still queued first: here every line
// is still waiting when the destruction starts, the printing thread being
// held on the output's lock until then.
TEST_F(SysLogTest, DestructionPrintsWhatIsStillQueued)
{
    PrinterFile output;
    // With the lock held, all 100 lines stay queued, fewer than the 119 the ring holds, so none is
    // dropped.
    flockfile(output.file());
    for (int i = 0; i < 100; ++i) {
        const std::string text = "q" + std::to_string(i);
        SysLogSendStd->_send(text.data(), text.size());
    }
    funlockfile(output.file());
    SysLogSendStd.reset();

    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) expected.push_back("q" + std::to_string(i));
    EXPECT_EQ(splitLines(output.text()), expected);
}

// An output that takes nothing makes the destruction give up after a bounded
// wait: it does wait (the output might come back), but it does end.
TEST_F(SysLogTest, DestructionGivesUpOnAnOutputThatTakesNothing)
{
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal" : "console");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        while (::write(fds[1], "f", 1) == 1) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        FILE* const stalled = ::fdopen(fds[1], "w");
        ASSERT_NE(stalled, nullptr);
        // For the journal case there is no FILE: the pipe's write end is the journal descriptor.
        SysLogSendStd.reset(journal ? new SysLogSendStdC(nullptr, fds[1]) : new SysLogSendStdC(stalled));
        // Ten lines that can never be written, leaving the printer something to wait on at
        // destruction.
        for (int i = 0; i < 10; ++i) SysLogSendStd->_send("never", 5, LEVEL_ERROR);

        const auto start = std::chrono::steady_clock::now();
        SysLogSendStd.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        // The destruction waits at least EXIT_WAIT and ends well within 5 seconds.
        EXPECT_GE(took, SysLogSendStdC::EXIT_WAIT);
        EXPECT_LT(took, std::chrono::seconds(5));

        // Nothing half-written is left behind in the pipe either.
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string drained;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) drained.append(buf, static_cast<size_t>(n));
        // Only the filler is in the pipe: no part of a line was written.
        EXPECT_EQ(drained, std::string(drained.size(), 'f'));
        std::fclose(stalled);
        ::close(fds[0]);
    }
}

}  // namespace
