// Every program explains itself: --help on standard output with status 0,
// naming each of its commands and options; --version with the project's
// version and a revision; a wrong command line still an error. The manual
// pages pass groff's and man's checks, and each program's page names every
// command and option its --help names, so the two cannot drift apart.
//
// The whole test runs in a private network namespace: the daemon's own
// start is one of the cases, and nothing it could send may leave the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/BridgeSettings.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/support/Files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Far beyond what printing a text takes on a loaded machine; a program that
// is still running then has started something it should not have.
constexpr auto ANSWER_BOUND = std::chrono::seconds(60);

struct Ran {
    int status = -1;  // exit code; -1 when it did not run, was killed or ended by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs program (a path) with args, in cwd when given, and with extra
// "NAME=value" environment entries; kills it by its pid when it is still
// running at the bound.
Ran runBounded(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {}, const std::string& cwd = {})
{
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    Ran ran;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return ran;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return ran;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    const auto deadline = Clock::now() + ANSWER_BOUND;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&ran.out, &ran.err};
    int open = 2;
    while (open > 0 && pid > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ran.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int raw = 0;
    if (pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) && !ran.timedOut) ran.status = WEXITSTATUS(raw);
    return ran;
}

std::string escapeRegex(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// A word as a whole: not part of a longer name or option.
bool namesWord(const std::string& text, const std::string& word)
{
    const std::regex whole("(^|[^A-Za-z0-9_-])" + escapeRegex(word) + "($|[^A-Za-z0-9_-])");
    return std::regex_search(text, whole);
}

// The options a text names: words starting with one or two dashes and a
// letter, standing on their own ("--rate", "-f,", "[--parts|--hex]"), not
// inside a word ("user-space") or a number ("-60dB").
std::set<std::string> optionsIn(const std::string& text)
{
    static const std::regex option(R"((?:^|[\s,\[|(])(--?[A-Za-z][A-Za-z0-9-]*))");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1].str());
    }
    return found;
}

// The commands a usage text lists: in its "Commands:" section, the first
// word of each line indented by exactly two spaces, when it is a lower-case
// word ("  find, --find, -f [HOST_NAME]" is find; "  (none), SETTINGS" and
// the six-space descriptions are not).
std::set<std::string> commandsIn(const std::string& usage)
{
    static const std::regex command(R"(^  ([a-z][a-z-]*)(?:,|\s|$))");
    std::set<std::string> found;
    std::istringstream lines(usage);
    bool inSection = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Commands:") {
            inSection = true;
            continue;
        }
        if (!inSection) continue;
        if (line.empty()) break;
        std::smatch match;
        if (std::regex_search(line, match, command)) found.insert(match[1].str());
    }
    return found;
}

// A page as a reader sees it: plain text, no hyphenation, lines long enough
// that no option is split.
std::string renderedPage(const std::string& page)
{
    const Ran ran = runBounded("/usr/bin/env", {"groff", "-man", "-Tascii", "-P-cbou", "-rLL=250n", "-rHY=0", page},
                               {"LC_ALL=C"});
    return ran.status == 0 ? ran.out : std::string();
}

std::string builtPage(const std::string& name) { return std::string(VIZIRORA_MAN_BUILD_DIR) + "/" + name; }

// --- the programs ------------------------------------------------------------

struct Program {
    const char* name;
    const char* binary;
    const char* page;  // its manual page, as built
    std::vector<std::string> commands;
    std::vector<std::string> options;
    std::vector<std::vector<std::string>> wrong;  // command lines it refuses
};

void PrintTo(const Program& p, std::ostream* out) { *out << p.name; }

const std::vector<std::string> HOST_COMMANDS = {"find", "kill"};
const std::vector<std::string> HOST_OPTIONS = {"--find", "-f", "--check", "-h", "--help", "--version"};
// Without arguments the daemon runs: that is no wrong command line.
const std::vector<std::vector<std::string>> HOST_WRONG = {{"--no-such-option"}, {"find", "-x"}};

const std::vector<Program>& programs()
{
    static const std::vector<Program> list = {
        {"vizirora-host", VIZIRORA_HOST_BINARY, "vizirora-host.8", HOST_COMMANDS, HOST_OPTIONS, HOST_WRONG},
        {"vizirora-host-nolog", VIZIRORA_HOST_NOLOG_BINARY, "vizirora-host.8", HOST_COMMANDS, HOST_OPTIONS,
         HOST_WRONG},
        {"vizirora-play",
         VIZIRORA_PLAY_BINARY,
         "vizirora-play.1",
         {"list", "status", "volume", "play"},
         {"--socket", "--format", "--rate", "--channels", "--period-frames", "--periods", "--pause-after",
          "--pause-for", "--timeout", "-h", "--help", "--version"},
         {{}, {"--socket", "/nonexistent/bridge.sock", "dance"}}},
        {"vizirora-capture",
         VIZIRORA_CAPTURE_BINARY,
         "vizirora-capture.1",
         {"signal", "compare"},
         {"--rate", "--bits", "--channels", "--seconds", "-h", "--help", "--version"},
         {{}, {"compare", "only-one-file"}}},
        {"vizirora-target",
         VIZIRORA_TARGET_BINARY,
         "vizirora-target.1",
         {},
         {"--interface", "--record", "-h", "--help", "--version"},
         {{}, {"settings.inf", "--no-such-option"}}},
        {"vizirora-ctl",
         VIZIRORA_CTL_BINARY,
         "vizirora-ctl.1",
         {"list", "ping", "identity", "output", "info", "alternates", "icon", "settings", "set", "finale", "transfer",
          "firmware", "reboot"},
         {"-i", "--interface", "--host-name", "--loopback", "--progress", "-v", "--verbose", "-h", "--help",
          "--version", "--parts", "--hex", "--width", "--sink", "--variant", "--text", "--window"},
         {{}, {"--no-such-option", "list"}}},
    };
    return list;
}

std::string programName(const testing::TestParamInfo<Program>& item)
{
    std::string name = item.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class ProgramText : public testing::TestWithParam<Program> {};

TEST_P(ProgramText, HelpGoesToStandardOutputAndNamesEveryCommandAndOption)
{
    const Program& p = GetParam();
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const Ran ran = runBounded(p.binary, {flag});
        ASSERT_FALSE(ran.timedOut) << p.name << " " << flag << " did not return";
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(ran.out.rfind(std::string("usage: ") + p.name + " ", 0), 0u) << ran.out;
        const std::set<std::string> commands = commandsIn(ran.out);
        const std::set<std::string> options = optionsIn(ran.out);
        for (const std::string& c : p.commands) EXPECT_EQ(commands.count(c), 1u) << "command " << c << " in\n" << ran.out;
        for (const std::string& o : p.options) EXPECT_EQ(options.count(o), 1u) << "option " << o << " in\n" << ran.out;
        // Nothing the table does not know reads as a command.
        EXPECT_EQ(commands, std::set<std::string>(p.commands.begin(), p.commands.end()));
    }
}

TEST_P(ProgramText, VersionNamesTheProjectVersionAndRevision)
{
    const Program& p = GetParam();
    const Ran ran = runBounded(p.binary, {"--version"});
    ASSERT_FALSE(ran.timedOut);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    const std::regex line(escapeRegex(std::string(p.name) + " " + VIZIRORA_PROJECT_VERSION) +
                          R"( \(revision [^ ()]+\)\n)");
    EXPECT_TRUE(std::regex_match(ran.out, line)) << ran.out;
}

TEST_P(ProgramText, WrongCommandLineStaysAnErrorOnStandardError)
{
    const Program& p = GetParam();
    for (const std::vector<std::string>& args : p.wrong) {
        const Ran ran = runBounded(p.binary, args);
        ASSERT_FALSE(ran.timedOut);
        EXPECT_NE(ran.status, 0) << ran.out;
        EXPECT_NE(ran.status, -1);
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err, "");
        // The message goes with the program's name, so a user knows who spoke.
        EXPECT_NE(ran.err.find(p.name), std::string::npos) << ran.err;
    }
}

TEST_P(ProgramText, PageNamesWhatHelpNames)
{
    const Program& p = GetParam();
    const Ran help = runBounded(p.binary, {"--help"});
    ASSERT_EQ(help.status, 0);
    const std::string page = renderedPage(builtPage(p.page));
    ASSERT_NE(page, "") << p.page << " does not render";
    EXPECT_TRUE(namesWord(page, p.name));
    for (const std::string& c : commandsIn(help.out)) EXPECT_TRUE(namesWord(page, c)) << p.page << " lacks command " << c;
    for (const std::string& o : optionsIn(help.out)) EXPECT_TRUE(namesWord(page, o)) << p.page << " lacks option " << o;
}

INSTANTIATE_TEST_SUITE_P(Every, ProgramText, testing::ValuesIn(programs()), programName);

// --- the daemon answers without starting ------------------------------------

// A copy of the daemon with a settings file beside it, which it reads when
// given no path: the user-space bridge on a socket in the copy's folder and
// the log on standard output. Started, the daemon makes that socket and
// prints its settings; asked for its help it must do neither.
class DaemonCopy : public testing::TestWithParam<Program> {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/vizirora_programs_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder_ = name;
        binary_ = folder_ / fs::path(GetParam().binary).filename();
        std::error_code error;
        fs::copy_file(GetParam().binary, binary_, error);
        ASSERT_FALSE(error) << error.message();
        socket_ = folder_ / "bridge.sock";
        std::ofstream settings(folder_ / "vizirora_setting.inf");
        settings << "Debug=stdout\nBridge=user\nBridgeSocket=" << socket_.string() << "\nBridgeGroup=0\n";
        ASSERT_TRUE(settings.good());
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

    fs::path folder_;
    fs::path binary_;
    fs::path socket_;
};

TEST_P(DaemonCopy, StartsWhenRunWithoutArguments)
{
    // What the other cases rely on: this copy, run, does make its socket.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(binary_.c_str(), binary_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const auto deadline = Clock::now() + ANSWER_BOUND;
    bool made = false;
    int raw = 0;
    bool ended = false;
    while (!made && !ended && Clock::now() < deadline) {
        made = fs::exists(socket_);
        ended = ::waitpid(pid, &raw, WNOHANG) == pid;
        if (!made && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        ::kill(pid, SIGTERM);
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    }
    EXPECT_TRUE(made) << "the daemon never made " << socket_;
    EXPECT_FALSE(ended) << "the daemon ended by itself";
    // Stopped as soon as its socket appeared, maybe still starting: a clean
    // stop all the same, which takes the socket away.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "status " << raw;
    EXPECT_FALSE(fs::exists(socket_)) << "the stopped daemon left " << socket_;
}

struct DaemonCall {
    std::vector<std::string> args;
    int status;
    const char* out;  // starts the standard output
    const char* err;  // in standard error, after the program's name
};

TEST_P(DaemonCopy, AnswersTheCommandLineWithoutStarting)
{
    const std::string name = GetParam().name;
    const std::vector<DaemonCall> calls = {
        {{"--help"}, 0, "usage: ", ""},
        {{"-h"}, 0, "usage: ", ""},
        {{"--version"}, 0, "", ""},
        // Wherever it stands, and before the path or word it would follow.
        {{"find", "--help"}, 0, "usage: ", ""},
        {{"kill", "--version"}, 0, "", ""},
        {{"--bogus"}, 2, "", ": unknown option --bogus"},
        {{"-x"}, 2, "", ": unknown option -x"},
        {{"-"}, 2, "", ": unknown option -"},
        // A path or host name never starts with a dash.
        {{"settings.inf", "--bogus"}, 2, "", ": unknown option --bogus"},
        {{"kill", "-f"}, 2, "", ": option -f does not go there"},
        {{"find", "--check"}, 2, "", ": option --check does not go there"},
        {{"settings.inf", "name", "-f"}, 2, "", ": option -f does not go there"},
    };
    for (const DaemonCall& call : calls) {
        std::string line;
        for (const std::string& a : call.args) line += " " + a;
        SCOPED_TRACE(name + line);
        const auto started = Clock::now();
        const Ran ran = runBounded(binary_.string(), call.args);
        ASSERT_FALSE(ran.timedOut) << "still running after "
                                   << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
                                   << " s";
        EXPECT_EQ(ran.status, call.status) << ran.err;
        EXPECT_EQ(ran.out.rfind(call.out, 0), 0u) << ran.out;
        if (call.status == 0) {
            EXPECT_EQ(ran.err, "");
        } else {
            EXPECT_EQ(ran.out, "");
            EXPECT_NE(ran.err.find(name + call.err + "\n"), std::string::npos) << ran.err;
            EXPECT_NE(ran.err.find(name + " --help"), std::string::npos) << "no hint to --help: " << ran.err;
        }
        // The daemon's start-up lines (its settings, logged to standard
        // output) and its socket are what a start leaves behind.
        EXPECT_EQ(ran.out.find("debug : "), std::string::npos) << ran.out;
        EXPECT_EQ(ran.out.find("Setting: "), std::string::npos) << ran.out;
        EXPECT_FALSE(fs::exists(socket_)) << "started: made " << socket_;
    }
}

TEST_P(DaemonCopy, CheckStillReadsTheSettings)
{
    const Ran ran = runBounded(binary_.string(), {"--check"});
    ASSERT_FALSE(ran.timedOut);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find((folder_ / "vizirora_setting.inf").string()), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find(socket_.string()), std::string::npos) << ran.out;
    EXPECT_FALSE(fs::exists(socket_));
}

INSTANTIATE_TEST_SUITE_P(Both, DaemonCopy, testing::Values(programs()[0], programs()[1]), programName);

// --- the manual pages --------------------------------------------------------

struct PageLint {
    std::string name;  // e.g. "vizirora-ctl.1"
};

void PrintTo(const PageLint& p, std::ostream* out) { *out << p.name; }

std::vector<PageLint> sourcePages()
{
    std::vector<PageLint> pages;
    for (const auto& entry : fs::directory_iterator(VIZIRORA_MAN_SOURCE_DIR)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, std::regex(R"(.+\.[1-8])"))) pages.push_back({name});
    }
    std::sort(pages.begin(), pages.end(), [](const PageLint& a, const PageLint& b) { return a.name < b.name; });
    return pages;
}

std::string pageName(const testing::TestParamInfo<PageLint>& item)
{
    std::string name;
    for (const char c : item.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// The built pages laid out as an installed manual (man1, man5, ...), so
// that a .so link resolves as it will on the machine.
class ManualPage : public testing::TestWithParam<PageLint> {
protected:
    static void SetUpTestSuite()
    {
        char name[] = "/tmp/vizirora_man_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        for (const PageLint& page : sourcePages()) {
            const fs::path built = builtPage(page.name);
            if (!fs::exists(built)) continue;
            const fs::path section = root_ / ("man" + std::string(1, page.name.back()));
            fs::create_directories(section);
            fs::copy_file(built, section / page.name);
        }
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string relative() const { return "man" + std::string(1, GetParam().name.back()) + "/" + GetParam().name; }
    std::string text() const { return testsupport::readText(builtPage(GetParam().name)); }

    static fs::path root_;
};

fs::path ManualPage::root_;

TEST_P(ManualPage, IsBuiltForInstalling)
{
    const std::string text = this->text();
    ASSERT_NE(text, "") << "man/CMakeLists.txt does not build " << GetParam().name;
    EXPECT_EQ(text.find("@PROJECT_VERSION@"), std::string::npos);
}

TEST_P(ManualPage, GroffAndManFindNothingToWarnAbout)
{
    ASSERT_TRUE(fs::exists(root_ / relative()));
    // -ww: every warning; the page is read from the installed layout so that
    // a .so link is followed.
    const Ran groff = runBounded("/usr/bin/env", {"groff", "-man", "-ww", "-z", relative()}, {"LC_ALL=C"},
                                 root_.string());
    EXPECT_EQ(groff.status, 0) << groff.err;
    EXPECT_EQ(groff.err, "");
    const Ran man = runBounded("/usr/bin/env", {"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", relative()},
                               {"LC_ALL=C.UTF-8", "MANWIDTH=80"}, root_.string());
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
}

TEST_P(ManualPage, HasOneWhatisLineAndNoHyphenForAMinus)
{
    const std::string text = this->text();
    if (text.rfind(".so ", 0) == 0) {
        // A link page: one line naming a page that exists.
        const std::string target = text.substr(4, text.find('\n') - 4);
        EXPECT_EQ(text, ".so " + target + "\n");
        EXPECT_TRUE(fs::exists(root_ / target)) << target;
        return;
    }
    const std::string name = GetParam().name;
    const std::string section(1, name.back());
    const std::string title = name.substr(0, name.size() - 2);
    std::string upper = title;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(text.rfind(".TH " + upper + " " + section + " ", 0), 0u) << text.substr(0, text.find('\n'));

    // NAME: "name[, name] \- what", as whatis and apropos read it.
    const Ran lexgrog = runBounded("/usr/bin/env", {"lexgrog", builtPage(name)}, {"LC_ALL=C"});
    EXPECT_EQ(lexgrog.status, 0) << lexgrog.out << lexgrog.err;
    EXPECT_NE(lexgrog.out.find(": \"" + title + " - "), std::string::npos) << lexgrog.out;

    // A dash that starts a word is an option or a negative number: a minus,
    // which troff writes as \-. A plain - there would print as a hyphen that
    // cannot be copied into a command line.
    const std::regex hyphen(R"((^|[\s(\[|"'])-[-A-Za-z0-9])");
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.rfind(".\\\"", 0) == 0 || line.rfind(".TH ", 0) == 0) continue;
        EXPECT_FALSE(std::regex_search(line, hyphen)) << name << ":" << number << ": " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Every, ManualPage, testing::ValuesIn(sourcePages()), pageName);

TEST(ManualPages, OneForEveryProgramTheSettingsAndTheAlsaDevices)
{
    std::set<std::string> names;
    for (const PageLint& page : sourcePages()) names.insert(page.name);
    for (const Program& p : programs()) {
        EXPECT_EQ(names.count(p.page), 1u) << p.page;
        // vizirora-host-nolog has its own name to be looked up by.
        EXPECT_EQ(names.count(std::string(p.name) + "." + std::string(1, p.page[std::strlen(p.page) - 1])), 1u)
            << p.name;
    }
    EXPECT_EQ(names.count("vizirora_setting.inf.5"), 1u);
    EXPECT_EQ(names.count("vizirora-alsa.7"), 1u);
}

TEST(ManualPages, SettingsPageNamesEveryKeyTheDaemonReads)
{
    const std::string page = renderedPage(builtPage("vizirora_setting.inf.5"));
    ASSERT_NE(page, "");
    for (const SettingKeyInfo& key : SETTING_KEYS) EXPECT_TRUE(namesWord(page, key.name)) << key.name;
}

}  // namespace
