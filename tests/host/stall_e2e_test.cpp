// A stream through the daemon that is stalled a few times while it plays:
// the whole daemon process is stopped (SIGSTOP) for some tens of
// milliseconds and let go on (SIGCONT), as on a machine that did not
// schedule it. The player keeps writing, the worker sends the cycles it
// missed in a burst, and the target, with a small buffer (10 ms), first
// runs short and then holds far more than it aims at.
//
// What must hold: every sample arrives bit for bit with no silence inside,
// the worker keeps the reports that answer what it asked before its burst
// away from its rate controller, once the controller listens again no
// report finds the target's buffer empty (a controller that took the burst
// for drift and cut the rate for a whole report cycle would empty it), and
// before the next stall, and at the end, the level is back near the aim.
// The target's level is read from its status reports as the daemon logs
// them ("info rcv e=", "info held after catch-up e="): the error against the
// aim with 14 fraction bits, -16384 for an empty buffer.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/CaptureCheck.h"
#include "tests/host/BridgeDaemon.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/support/Files.h"
#include "tests/support/Signal.h"

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_THREAD__)
// Under the thread checker the daemon, its player and the target run many
// times slower and a busy machine delays them further: whether the player
// writes in time, and where the target's level lies after a catch-up, is
// then a matter of timing (late turns of a loaded run hold reports and move
// the level by as much as the stalls do). The stalls, the catch-up and an
// orderly end are still run and checked; the sound and the level, in the
// other builds.
constexpr bool TIMING_FAITHFUL = false;
#else
constexpr bool TIMING_FAITHFUL = true;
#endif

using Bytes = std::vector<uint8_t>;

const char* const HELD = "info held after catch-up e=";
const char* const COUNTED = "info rcv e=";
// The error of a report from a target whose buffer is empty: its level 0
// against its aim, with 14 fraction bits.
constexpr long EMPTY = -16384;
constexpr long HALF_AIM = 8192;
// Reports that come in the time the stream takes to settle after a stall
// (about one per 16 cycles of the worker).
constexpr size_t SETTLING = 6;

// One status report as the daemon logged it, in arrival order.
struct Report {
    bool held;
    long e;
};

std::vector<Report> reports(const std::string& log)
{
    std::vector<Report> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        for (const char* what : {HELD, COUNTED}) {
            const size_t at = line.find(what);
            if (at == std::string::npos) continue;
            out.push_back({what == HELD, std::strtol(line.c_str() + at + std::char_traits<char>::length(what),
                                                     nullptr, 10)});
        }
    }
    return out;
}

// The reports the controller took after a hold had ended that found the
// target's buffer empty, as "index:e" for the failure message.
std::string drainedAfterHold(const std::vector<Report>& all)
{
    std::string out;
    bool afterHold = false;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].held) {
            afterHold = true;
            continue;
        }
        if (afterHold && all[i].e <= EMPTY) out += std::to_string(i) + ":" + std::to_string(all[i].e) + " ";
    }
    return out;
}

// Where the stream had had time to settle (before each stall and at the
// end), the last report the controller took, as "stall:e" for the failure
// message when it lay further than half the aim from it. The log is cut
// where the test stopped the daemon (marks: the log's length then), not
// at held reports: a stall whose catch-up no report answered holds
// nothing, and a late turn of a loaded machine holds one where no stall
// was. A stretch with fewer than SETTLING reports taken says nothing and
// fails as "stall:few".
std::string unsettled(const std::string& log, const std::vector<size_t>& marks)
{
    std::string out;
    size_t from = 0;
    for (size_t k = 0; k <= marks.size(); ++k) {
        const size_t to = k < marks.size() ? std::min(marks[k], log.size()) : log.size();
        std::vector<Report> counted;
        for (const Report& r : reports(log.substr(from, to - from))) {
            if (!r.held) counted.push_back(r);
        }
        from = to;
        const std::string where = k < marks.size() ? std::to_string(k) : "end";
        if (counted.size() < SETTLING) {
            out += where + ":few ";
        } else if (std::labs(counted.back().e) > HALF_AIM) {
            out += where + ":" + std::to_string(counted.back().e) + " ";
        }
    }
    return out;
}

std::string listReports(const std::vector<Report>& all)
{
    std::string out;
    for (const Report& r : all) out += (r.held ? "H" : "") + std::to_string(r.e) + " ";
    return out;
}

// Stalls of the daemon, in milliseconds, and the time it streams freely
// before each: enough for the controller to settle and for several reports.
const std::chrono::milliseconds STALLS[] = {40ms, 60ms, 30ms, 50ms};
constexpr auto BETWEEN_STALLS = 1200ms;
constexpr double SECONDS = 8.0;

class DaemonStalled : public ::testing::TestWithParam<lab::PlayedFormat> {
protected:
    void SetUp() override { ASSERT_TRUE(net.ok()) << net.error(); }

    lab::Lab net{lab::Options{2}};
};

TEST_P(DaemonStalled, CatchUpKeepsEverySampleAndTheTargetBufferFilled)
{
    const lab::PlayedFormat& c = GetParam();
    // TargetLevel 100: the target aims at 10 ms whatever latency it grants.
    lab::BridgeDaemon stream(net, "[target]\nName=Den\n[output1]\nPort=19701\nName=Line Out\nTargetLevel=100\n");
    ASSERT_TRUE(stream.start(VIZIRORA_HOST_BINARY));
    lab::DaemonProcess& daemon = stream.daemon;

    const Bytes audio = testsupport::signalWithout(c.bytes(SECONDS), 4711, {c.silence});
    const std::string file = stream.writePlayerInput(audio, c);

    lab::DaemonProcess player(net, 0);
    std::vector<std::string> args = stream.playArgs(file);
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(player.start(VIZIRORA_PLAY_BINARY, args));
    ASSERT_NE(daemon.waitOut(COUNTED, 10s), std::string::npos) << daemon.out();

    std::vector<size_t> marks;
    for (const auto stall : STALLS) {
        std::this_thread::sleep_for(BETWEEN_STALLS);
        marks.push_back(daemon.out().size());
        ASSERT_TRUE(daemon.signal(SIGSTOP));
        std::this_thread::sleep_for(stall);
        ASSERT_TRUE(daemon.signal(SIGCONT));
    }
    const int played = player.wait(60s);
    EXPECT_EQ(played, 0) << player.err();

    EXPECT_TRUE(stream.waitNodeIdle(20s));
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0);
    stream.target.stop();

    const std::string log = daemon.out();
    const std::vector<Report> all = reports(log);
    EXPECT_NE(log.find(HELD), std::string::npos) << listReports(all);
    if (!TIMING_FAITHFUL) return;

    const bench::CaptureFigures got = bench::examine(testsupport::readBytes(stream.capture), audio, c.silence);
    EXPECT_TRUE(got.exact) << got.soundBytes << " sound bytes for " << audio.size();
    EXPECT_EQ(got.inserted, 0u) << "silence inside the audio";
    EXPECT_EQ(drainedAfterHold(all), "") << listReports(all);
    EXPECT_EQ(unsettled(log, marks), "") << listReports(all);
}

INSTANTIATE_TEST_SUITE_P(Streams, DaemonStalled, ::testing::Values(lab::PCM_96K_24, lab::DSD64),
                         [](const ::testing::TestParamInfo<lab::PlayedFormat>& item) {
                             return std::string(item.param.name);
                         });

}  // namespace
