// The daemon as an unprivileged service runs it: user nobody, group nogroup,
// holding only the capabilities it is given (ambient, as a service manager
// hands them on), inside a private lab with a software target, serving its
// user-space bridge on a socket in a folder of its own; vizirora-play as the
// application. With CAP_SYS_NICE the stream arrives bit for bit; without it
// (and without a real-time allowance) the player says why the stream could
// not start and the daemon says what to grant.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Signal.h"
#include "tests/support/WavFile.h"

#ifndef VIZIRORA_HOST_BINARY
#error "VIZIRORA_HOST_BINARY must name the vizirora-host program"
#endif
#ifndef VIZIRORA_HOST_NOLOG_BINARY
#error "VIZIRORA_HOST_NOLOG_BINARY must name the vizirora-host-nolog program"
#endif
#ifndef VIZIRORA_PLAY_BINARY
#error "VIZIRORA_PLAY_BINARY must name the vizirora-play program"
#endif

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool TIMING_FAITHFUL = false;
#else
constexpr bool TIMING_FAITHFUL = true;
#endif

namespace {

using Bytes = std::vector<uint8_t>;

const std::string HOST = VIZIRORA_HOST_BINARY;
const std::string HOST_NOLOG = VIZIRORA_HOST_NOLOG_BINARY;
const std::string SETPRIV = "/usr/bin/setpriv";
const std::string PRLIMIT = "/usr/bin/prlimit";

// What a service without real-time rights needs, as the daemon says it: the
// default worker mode asks for the critical priority, 99.
const std::string PRIORITY_FIX =
    "the stream worker cannot get real-time priority: give the service CAP_SYS_NICE "
    "(AmbientCapabilities=CAP_SYS_NICE) or a LimitRTPRIO of at least 99";
// The daemon's log datagrams: facility 16, severity 3 (error).
const std::string ERROR_PRIORITY = "<131>";
constexpr uint16_t LOG_PORT = 19640;

// The target's settings, with more lines for its [target] and [output1]
// groups.
std::string targetSettings(const std::string& target = "", const std::string& output = "")
{
    return "[target]\nName=Den\nOutputText=Shelf\n" + target + "[output1]\nPort=19701\nName=Line Out\n" + output;
}

// A signal with no PCM silence (0x00) in it, so that where it starts in a
// capture is plain.
Bytes signal(size_t bytes) { return testsupport::signalWithout(bytes, 2024); }

using testsupport::readBytes;
using testsupport::writeBytes;

using testsupport::audioBetweenSilence;

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The daemon's log datagrams to the local host inside a lab node, gathered
// from before the daemon starts until the object goes.
class LogTap {
public:
    explicit LogTap(const lab::Lab& net, size_t node)
    {
        net.run(node, [this] {
            fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(LOG_PORT);
            if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
        if (fd_ >= 0) reader_ = std::thread([this] { read(); });
    }
    ~LogTap()
    {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The datagrams that hold text.
    std::vector<std::string> holding(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> found;
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    void read()
    {
        std::vector<char> buffer(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got <= 0) continue;
            std::lock_guard<std::mutex> guard(lock_);
            lines_.emplace_back(buffer.data(), static_cast<size_t>(got));
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// The daemon in node 0 as nobody, the target in node 1, the player in
// node 0 as the test's own user.
class Unprivileged : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net.ok()) << net.error();
        const passwd* user = ::getpwnam("nobody");
        const group* users = ::getgrnam("nogroup");
        ASSERT_NE(user, nullptr) << "no user nobody";
        ASSERT_NE(users, nullptr) << "no group nogroup";
        uid = user->pw_uid;
        gid = users->gr_gid;
        ASSERT_EQ(::access(SETPRIV.c_str(), X_OK), 0) << SETPRIV;
        ASSERT_EQ(::access(PRLIMIT.c_str(), X_OK), 0) << PRLIMIT;
    }

    // Starts program as nobody:nogroup holding exactly caps (ambient, e.g.
    // "+sys_nice,+net_raw"), with no allowance for real-time priority. Its
    // folder is opened to it; the bridge socket goes into a folder of its
    // own, which only it may write.
    ::testing::AssertionResult startDaemon(lab::DaemonProcess& daemon, const std::string& program,
                                           const std::string& caps)
    {
        const std::string socketDir = daemon.dir() + "/run";
        socketPath = socketDir + "/bridge.sock";
        const std::string copy = daemon.copyProgram(program);
        const std::string settings =
            daemon.writeFile("vizirora_setting.inf", "Debug=stdout\nBridge=user\nBridgeSocket=" + socketPath +
                                                         "\nBridgeGroup=" + std::to_string(gid) + "\n");
        if (copy.empty()) return ::testing::AssertionFailure() << "cannot copy " << program;
        if (::chmod(daemon.dir().c_str(), 0755) != 0 || ::chmod(settings.c_str(), 0644) != 0 ||
            ::mkdir(socketDir.c_str(), 0750) != 0 || ::chown(socketDir.c_str(), uid, gid) != 0) {
            return ::testing::AssertionFailure() << "cannot open " << daemon.dir() << " to nobody";
        }
        // prlimit and setpriv execute the daemon in their own place: the
        // PID stays the daemon's.
        const std::vector<std::string> args = {
            "--rtprio=0:0",      "--",
            SETPRIV,             "--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(gid), "--clear-groups",
            "--inh-caps=" + caps, "--ambient-caps=" + caps,
            "--",                copy};
        if (!daemon.start(PRLIMIT, args)) return ::testing::AssertionFailure() << "cannot start " << program;
        return ::testing::AssertionSuccess();
    }

    // Waits until the daemon's bridge lists the target's node; its number.
    int waitNode(lab::DaemonProcess& daemon)
    {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until && daemon.running()) {
            BridgeClient client;
            std::string error;
            std::vector<BridgeNodeInfo> nodes;
            if (client.connect(socketPath, error) && client.list(nodes, error) && !nodes.empty()) {
                return nodes.front().node;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    // Plays a second of 24-bit stereo at 96 kHz into node; the player's run.
    struct PlayerRun {
        int status = -1;
        std::string err;
    };
    PlayerRun play(lab::DaemonProcess& daemon, int node, const Bytes& audio)
    {
        const std::string wav = daemon.writeFile("audio.wav", "");
        writeBytes(wav, testsupport::wavFile(audio, 96000, 2, 24));
        lab::DaemonProcess player(net, 0);
        // Rings of 16 periods of 50 ms: the player is an ordinary process
        // on a shared machine and must not run dry before the daemon reads.
        PlayerRun run;
        run.status = player.run(VIZIRORA_PLAY_BINARY, {"--socket", socketPath, "play", std::to_string(node), wav,
                                                       "--period-frames", "4800", "--periods", "16"},
                                60s);
        run.err = player.err();
        return run;
    }

    // The "Uid:" line of a process: real, effective, saved, file-system.
    static std::string uids(pid_t pid)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) == 0) return line;
        }
        return "";
    }

    lab::Lab net{lab::Options{2}};
    uid_t uid = 0;
    gid_t gid = 0;
    std::string socketPath;
};

TEST_F(Unprivileged, StreamsBitExactWithTheCapabilitiesItIsGiven)
{
    lab::DaemonProcess daemon(net, 0);
    const std::string capture = daemon.dir() + "/pcm.capture";
    lab::TargetProcess target(net, 1, targetSettings("", "Capture=" + capture + "\n"));
    ASSERT_TRUE(target.start()) << target.errors();
    ASSERT_TRUE(startDaemon(daemon, HOST, "+sys_nice,+net_raw"));
    const int node = waitNode(daemon);
    ASSERT_GE(node, 0) << daemon.out() << daemon.err();
    const std::string id = std::to_string(uid);
    EXPECT_EQ(uids(daemon.pid()), "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id);

    const Bytes audio = signal(96000 * 6);
    const PlayerRun run = play(daemon, node, audio);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(count(daemon.out(), "real-time priority"), 0u) << daemon.out();

    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
    EXPECT_EQ(daemon.err(), "");
    target.stop();
    if (!TIMING_FAITHFUL) {
        // Under the thread checker a starved target gives up packets it can
        // no longer wait for: what arrives is then a matter of timing.
        return;
    }
    EXPECT_TRUE(audioBetweenSilence(readBytes(capture), audio));
}

TEST_F(Unprivileged, WithoutRealTimeRightsThePlayerSaysWhyAndTheDaemonWhatToGrant)
{
    lab::TargetProcess target(net, 1, targetSettings());
    ASSERT_TRUE(target.start()) << target.errors();
    // Both programs fail alike; only the one with logging says more.
    for (const std::string& program : {HOST, HOST_NOLOG}) {
        SCOPED_TRACE(program);
        LogTap log(net, 0);
        ASSERT_TRUE(log.ok());
        lab::DaemonProcess daemon(net, 0);
        ASSERT_TRUE(startDaemon(daemon, program, "+net_raw"));
        const int node = waitNode(daemon);
        ASSERT_GE(node, 0) << daemon.out() << daemon.err();

        const PlayerRun run = play(daemon, node, signal(96000 * 6));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "vizirora-play: node " + std::to_string(node) +
                               ": the daemon could not start the stream: real-time priority was refused (the "
                               "daemon needs CAP_SYS_NICE or LimitRTPRIO)\n");

        EXPECT_TRUE(daemon.running()) << "a stream that cannot start does not stop the daemon";
        ASSERT_TRUE(daemon.signal(SIGINT));
        EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
        EXPECT_EQ(daemon.err(), "");
        if (program == HOST) {
            // One failed start, one line: on the console and as an error.
            EXPECT_EQ(count(daemon.out(), PRIORITY_FIX + "\n"), 1u) << daemon.out();
            const std::vector<std::string> sent = log.holding(PRIORITY_FIX);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].rfind(ERROR_PRIORITY, 0), 0u) << sent[0];
        } else {
            EXPECT_EQ(daemon.out(), "");
            EXPECT_TRUE(log.holding("").empty());
        }
    }
}

TEST_F(Unprivileged, ATargetThatRefusesTheStreamIsNamedByThePlayer)
{
    lab::TargetProcess target(net, 1, targetSettings("Refuse=CONNECT,CONNECTMS\n"));
    ASSERT_TRUE(target.start()) << target.errors();
    lab::DaemonProcess daemon(net, 0);
    ASSERT_TRUE(startDaemon(daemon, HOST, "+sys_nice,+net_raw"));
    const int node = waitNode(daemon);
    ASSERT_GE(node, 0) << daemon.out() << daemon.err();

    const PlayerRun run = play(daemon, node, signal(96000 * 6));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vizirora-play: node " + std::to_string(node) + ": the target refused the stream\n");
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
}

}  // namespace
