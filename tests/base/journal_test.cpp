#include "base/Journal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// --- descriptors --------------------------------------------------------------

class Pipe {
public:
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_ = fds[0];
            write_ = fds[1];
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool ok() const { return read_ >= 0 && write_ >= 0; }
    int readEnd() const { return read_; }
    int writeEnd() const { return write_; }
    void closeRead()
    {
        if (read_ >= 0) ::close(read_);
        read_ = -1;
    }
    void closeWrite()
    {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }

    // Shrinks the pipe to one page and fills it: a reader that never reads.
    bool fill()
    {
        if (::fcntl(write_, F_SETPIPE_SZ, 4096) <= 0) return false;
        const int flags = ::fcntl(write_, F_GETFL);
        ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
        while (::write(write_, "f", 1) == 1) {
        }
        ::fcntl(write_, F_SETFL, flags);
        return true;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

// "DEVICE:INODE" of what fd is, as systemd writes it.
std::string streamId(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// --- the helper ------------------------------------------------------------------

TEST(JournalStreamIs, MatchesOnlyTheDeviceAndInodeOfTheDescriptor)
{
    Pipe journal;
    Pipe other;
    ASSERT_TRUE(journal.ok() && other.ok());
    const int fd = journal.writeEnd();
    const std::string id = streamId(fd);
    ASSERT_FALSE(id.empty());
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::string device = std::to_string(static_cast<unsigned long long>(st.st_dev));
    const std::string inode = std::to_string(static_cast<unsigned long long>(st.st_ino));

    struct Case {
        const char* name;
        std::optional<std::string> value;  // nullopt: no variable
        int fd;
        bool expected;
    };
    const Case cases[] = {
        {"the stream itself", id, fd, true},
        {"the other end of the same pipe", id, journal.readEnd(), true},  // one inode
        {"another stream", id, other.writeEnd(), false},
        {"no variable", std::nullopt, fd, false},
        {"empty", std::string(""), fd, false},
        {"device only", device, fd, false},
        {"no inode", device + ":", fd, false},
        {"no device", ":" + inode, fd, false},
        {"wrong inode", device + ":" + std::to_string(st.st_ino + 1), fd, false},
        {"wrong device", std::to_string(st.st_dev + 1) + ":" + inode, fd, false},
        {"trailing text", id + "x", fd, false},
        {"second colon", id + ":1", fd, false},
        {"leading blank", " " + id, fd, false},
        {"signed", "+" + id, fd, false},
        {"inode with blank", device + ": " + inode, fd, false},
        {"overflow", "99999999999999999999999:" + inode, fd, false},
        {"not numbers", std::string("x:y"), fd, false},
        {"no descriptor", id, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZEFRA::journalStreamIs(c.fd, c.value ? c.value->c_str() : nullptr), c.expected);

        // The same through the environment.
        if (c.value) {
            ASSERT_EQ(::setenv("JOURNAL_STREAM", c.value->c_str(), 1), 0);
        } else {
            ASSERT_EQ(::unsetenv("JOURNAL_STREAM"), 0);
        }
        EXPECT_EQ(ZEFRA::journalStreamIs(c.fd), c.expected);
    }
    ::unsetenv("JOURNAL_STREAM");

    // A descriptor closed since no longer is the stream, even where its
    // number is reused for something else.
    const int reused = journal.writeEnd();
    journal.closeWrite();
    journal.closeRead();
    EXPECT_FALSE(ZEFRA::journalStreamIs(reused, id.c_str()));
    const int again = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_FALSE(ZEFRA::journalStreamIs(again, id.c_str()));
    ::close(again);
}

// --- the probe as a child process ----------------------------------------------

// What a probe wrote on its standard output and error.
struct Output {
    std::string out;
    std::string err;
};

// Reads every given descriptor to its end, at the same time.
void readAll(const std::vector<std::pair<int, std::string*>>& sources)
{
    std::vector<pollfd> fds;
    for (const auto& s : sources) fds.push_back(pollfd{s.first, POLLIN, 0});
    size_t open = fds.size();
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), 60000) <= 0) return;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sources[i].second->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Starts the probe with JOURNAL_STREAM = journal (nullopt: not set), its
// standard output on out, its standard error on err and, when given,
// descriptor 3 on extra.
pid_t spawnProbe(const std::vector<std::string>& args, const std::optional<std::string>& journal, int out, int err,
                 int extra = -1)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0) env.emplace_back(*e);
    }
    if (journal) env.push_back("JOURNAL_STREAM=" + *journal);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    std::vector<std::string> argv{JOURNAL_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (extra >= 0) posix_spawn_file_actions_adddup2(&actions, extra, 3);
    pid_t pid = -1;
    if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child up to limit; kills it (by its pid) when it is still
// running then. The exit code, 128 + signal, or -1 when it had to be killed.
int waitChild(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(raw)) return WEXITSTATUS(raw);
            if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
            return -1;
        }
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The lines the probe logs with threshold t: "line I" at level 3 + I % 5;
// with the level in front when prefixed.
std::string expectedLines(int count, int threshold, bool prefixed)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        const int level = 3 + i % 5;
        if (level > threshold) continue;
        if (prefixed) text += "<" + std::to_string(level) + ">";
        text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

// Where JOURNAL_STREAM points for one run.
enum class Journal {
    NONE,       // not set
    STDOUT,     // the probe's standard output
    STDERR,     // the probe's standard error
    BOTH,       // standard output and error are one and the same stream
    OTHER,      // a stream the probe holds open as descriptor 3
    MALFORMED,  // a value that names nothing
};

struct OutputCase {
    const char* name;
    Journal journal;
    bool console;
    int threshold;
    std::string out;
    std::string err;
};

// Named in test names and messages instead of a byte dump.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class JournalOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(JournalOutputTest, LinesGoToTheJournalWithTheirLevelAndToTheConsoleOnce)
{
    const OutputCase& c = GetParam();
    Pipe out;
    Pipe err;
    Pipe other;
    ASSERT_TRUE(out.ok() && err.ok() && other.ok());
    const int errFd = c.journal == Journal::BOTH ? out.writeEnd() : err.writeEnd();

    std::optional<std::string> journal;
    switch (c.journal) {
        case Journal::NONE: break;
        case Journal::STDOUT:
        case Journal::BOTH: journal = streamId(out.writeEnd()); break;
        case Journal::STDERR: journal = streamId(err.writeEnd()); break;
        case Journal::OTHER: journal = streamId(other.writeEnd()); break;
        case Journal::MALFORMED: journal = streamId(out.writeEnd()) + "x"; break;
    }

    const pid_t pid = spawnProbe({c.console ? "1" : "0", std::to_string(c.threshold), "5"}, journal,
                                 out.writeEnd(), errFd, other.writeEnd());
    ASSERT_GT(pid, 0);
    out.closeWrite();
    err.closeWrite();
    other.closeWrite();
    Output run;
    std::string third;
    readAll({{out.readEnd(), &run.out}, {err.readEnd(), &run.err}, {other.readEnd(), &third}});
    EXPECT_EQ(waitChild(pid, std::chrono::seconds(60)), 0);

    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(third, "");  // the probe holds it, but it is no standard stream
}

const std::string ALL_PREFIXED = "<3>line 0\n<4>line 1\n<5>line 2\n<6>line 3\n<7>line 4\n";
const std::string ALL_PLAIN = "line 0\nline 1\nline 2\nline 3\nline 4\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalOutputTest,
    ::testing::Values(
        OutputCase{"journal_on_stdout", Journal::STDOUT, false, 7, ALL_PREFIXED, ""},
        OutputCase{"journal_on_stderr", Journal::STDERR, false, 7, "", ALL_PREFIXED},
        OutputCase{"journal_on_stderr_console_on_stdout", Journal::STDERR, true, 7, ALL_PLAIN, ALL_PREFIXED},
        OutputCase{"console_is_the_journal", Journal::STDOUT, true, 7, ALL_PREFIXED, ""},
        OutputCase{"stdout_and_stderr_one_journal_stream", Journal::BOTH, true, 7, ALL_PREFIXED, ""},
        OutputCase{"threshold_still_decides", Journal::STDOUT, false, 5, "<3>line 0\n<4>line 1\n<5>line 2\n", ""},
        OutputCase{"threshold_minus_one_logs_nothing", Journal::STDOUT, true, -1, "", ""},
        OutputCase{"journal_elsewhere", Journal::OTHER, false, 7, "", ""},
        OutputCase{"journal_elsewhere_console_on", Journal::OTHER, true, 7, ALL_PLAIN, ""},
        OutputCase{"malformed_value", Journal::MALFORMED, true, 7, ALL_PLAIN, ""},
        OutputCase{"no_journal", Journal::NONE, true, 7, ALL_PLAIN, ""},
        OutputCase{"no_journal_no_console", Journal::NONE, false, 7, "", ""}),
    [](const ::testing::TestParamInfo<OutputCase>& item) { return std::string(item.param.name); });

// --- the end of the process ---------------------------------------------------------

struct ExitCase {
    const char* name;
    bool console;
    bool journal;  // standard output is the journal
    bool stall;    // the console cannot print before the last line is queued
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class PrinterAtExitTest : public ::testing::TestWithParam<ExitCase> {};

// The probe returns from main right after its last log statement: the lines
// still queued are printed before the process ends, in order.
TEST_P(PrinterAtExitTest, LinesQueuedBeforeReturnFromMainAreAllPrinted)
{
    const ExitCase& c = GetParam();
    constexpr int COUNT = 110;  // fits the ring (119), so none is dropped
    Pipe out;
    Pipe err;
    ASSERT_TRUE(out.ok() && err.ok());
    std::optional<std::string> journal;
    if (c.journal) journal = streamId(out.writeEnd());
    std::vector<std::string> args{c.console ? "1" : "0", "7", std::to_string(COUNT)};
    if (c.stall) args.push_back("stall");

    const pid_t pid = spawnProbe(args, journal, out.writeEnd(), err.writeEnd());
    ASSERT_GT(pid, 0);
    out.closeWrite();
    err.closeWrite();
    Output run;
    readAll({{out.readEnd(), &run.out}, {err.readEnd(), &run.err}});
    EXPECT_EQ(waitChild(pid, std::chrono::seconds(60)), 0);
    EXPECT_EQ(run.out, expectedLines(COUNT, 7, c.journal));
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PrinterAtExitTest,
                         ::testing::Values(ExitCase{"console", true, false, false},
                                           ExitCase{"console_stalled_until_the_last_line", true, false, true},
                                           ExitCase{"journal", false, true, false},
                                           ExitCase{"console_is_the_journal_stalled", true, true, true}),
                         [](const ::testing::TestParamInfo<ExitCase>& item) { return std::string(item.param.name); });

class BlockedOutputAtExitTest : public ::testing::TestWithParam<ExitCase> {};

// Nobody reads the probe's full standard output: the process still ends,
// after giving up on its queued lines, well before a generous bound.
TEST_P(BlockedOutputAtExitTest, ProcessEndsPromptlyAnyway)
{
    const ExitCase& c = GetParam();
    Pipe out;
    Pipe err;
    ASSERT_TRUE(out.ok() && err.ok());
    ASSERT_TRUE(out.fill());
    std::optional<std::string> journal;
    if (c.journal) journal = streamId(out.writeEnd());

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawnProbe({c.console ? "1" : "0", "7", "50"}, journal, out.writeEnd(), err.writeEnd());
    ASSERT_GT(pid, 0);
    err.closeWrite();
    const int status = waitChild(pid, std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0) << "-1: still running after 30 s, killed";
    EXPECT_LT(took, std::chrono::seconds(5));

    // Nothing got past the filler, and nothing else went astray.
    out.closeWrite();
    std::string printed;
    std::string errors;
    readAll({{out.readEnd(), &printed}, {err.readEnd(), &errors}});
    EXPECT_EQ(printed, std::string(printed.size(), 'f'));
    EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedOutputAtExitTest,
                         ::testing::Values(ExitCase{"console", true, false, false},
                                           ExitCase{"journal", false, true, false},
                                           ExitCase{"console_is_the_journal", true, true, false}),
                         [](const ::testing::TestParamInfo<ExitCase>& item) { return std::string(item.param.name); });

}  // namespace
