// Music players as people run them, through the plugin into the real daemon
// and a software target in a private lab: MPD with a playlist whose tracks
// change format (its output keeps the PCM open, drives it non-blocking from
// its poll descriptors, drains it without blocking and reopens it for the
// next format), and players with other output styles. Every track must
// arrive bit-exact in its own format, in real time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/alsa/LabAlsaConfig.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Signal.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using testsupport::readBytes;

using testsupport::readText;

using testsupport::writeBytes;

// The number after " key=" in line; -1 when absent.
long long field(const std::string& line, const std::string& key)
{
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::strtoll(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// One stream as the target's .streams file tells it.
struct Stream {
    long long from = -1, to = -1;  // capture offsets
    long long rate = -1;           // bytes per second
};

std::vector<Stream> streams(const std::string& path)
{
    std::vector<Stream> out;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("start ", 0) == 0) {
            out.push_back(Stream{field(line, "offset"), -1, field(line, "rate")});
        } else if (line.rfind("end ", 0) == 0 && !out.empty()) {
            out.back().to = field(line, "offset");
        }
    }
    return out;
}

// A track: noise without a zero byte (the capture's silence), so that
// where each track lies in the capture is plain.
struct Track {
    unsigned rate;
    unsigned bits;  // 16 or 24
    double seconds;
    uint32_t seed;

    size_t bytesPerSecond() const { return size_t(rate) * 2 * (bits / 8); }
    Bytes samples() const
    {
        const size_t frames = static_cast<size_t>(rate * seconds);
        return testsupport::signalWithout(frames * 2 * (bits / 8), seed);
    }
};

// Where the runs of played lie in sound: each run is found from the end
// of the one before (the sound holds no repeats of a dozen bytes) and
// extended as far as both agree.
struct Span {
    size_t at = 0, bytes = 0;
};

std::vector<Span> runs(const Bytes& played, const Bytes& sound)
{
    std::vector<Span> out;
    size_t from = 0;
    while (from + 12 <= played.size()) {
        const auto found = std::search(sound.begin(), sound.end(), played.begin() + static_cast<std::ptrdiff_t>(from),
                                       played.begin() + static_cast<std::ptrdiff_t>(from + 12));
        if (found == sound.end()) break;
        Span r;
        r.at = static_cast<size_t>(found - sound.begin());
        while (from + r.bytes < played.size() && r.at + r.bytes < sound.size() &&
               played[from + r.bytes] == sound[r.at + r.bytes]) {
            ++r.bytes;
        }
        out.push_back(r);
        from += r.bytes;
    }
    return out;
}

class Players : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(target.start()) << target.errors();
        const std::string copy = daemon.copyProgram(VIZIRORA_HOST_BINARY);
        daemon.writeFile("vizirora_setting.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath +
                                                     "\nBridgeGroup=" + std::to_string(getegid()) + "\n");
        ASSERT_TRUE(daemon.start(copy, {}));
        ASSERT_NE(daemon.waitOut("add node:", 20s), std::string::npos) << daemon.out() << daemon.err();
        configPath = daemon.writeFile(
            "asound.conf", labAlsaConfig(VIZIRORA_ALSA_CONF, socketPath, VIZIRORA_PCM_MODULE, VIZIRORA_CTL_MODULE));
        // Nothing a player runs may read or write outside the lab's folder:
        // no user's home, no desktop's folders, no system sound settings.
        home = dir() + "/home";
        ::mkdir(home.c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                 "XDG_RUNTIME_DIR"}) {
            setenv(name, home.c_str(), 1);
        }
        unsetenv("XDG_CONFIG_DIRS");
        unsetenv("DISPLAY");
        setenv("ALSA_CONFIG_PATH", configPath.c_str(), 1);
    }

    const std::string& dir() const { return daemon.dir(); }

    // A program in the daemon's lab node, to its end.
    int run(const std::string& program, const std::vector<std::string>& args, std::string& output,
            std::chrono::milliseconds timeout = 60s)
    {
        lab::DaemonProcess process(net, 0);
        const int status = process.run(program, args, timeout);
        output = process.out() + process.err();
        return status;
    }

    // A FLAC file of the track's samples; flac is lossless, so what a
    // player decodes is these samples again.
    std::string flacFile(const Track& t, const std::string& name, const Bytes& samples)
    {
        const std::string raw = dir() + "/" + name + ".raw", path = dir() + "/" + name;
        writeBytes(raw, samples);
        std::string output;
        const int status = run("/usr/bin/flac", {"--silent", "--force", "--force-raw-format", "--endian=little",
                                                 "--sign=signed", "--channels=2", "--bps=" + std::to_string(t.bits),
                                                 "--sample-rate=" + std::to_string(t.rate), "-o", path, raw},
                               output);
        EXPECT_EQ(status, 0) << output;
        ::unlink(raw.c_str());
        return path;
    }

    // The capture of each stream the target saw, waiting for at least count
    // streams and the end of the last one for up to a few seconds: the
    // daemon still plays what it read ahead when the player has finished.
    std::vector<Stream> waitStreams(size_t count)
    {
        std::vector<Stream> got;
        for (int i = 0; i < 200; ++i) {
            got = streams(capture + ".streams");
            if (got.size() >= count && got.back().to >= 0) break;
            std::this_thread::sleep_for(50ms);
        }
        return got;
    }

    Bytes captured(const Stream& s)
    {
        const Bytes all = readBytes(capture);
        const size_t to = s.to < 0 ? all.size() : std::min(all.size(), static_cast<size_t>(s.to));
        const size_t from = std::min(to, static_cast<size_t>(std::max(0LL, s.from)));
        return Bytes(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
    }

    lab::Lab net{lab::Options{2}};
    lab::DaemonProcess daemon{net, 0};
    const std::string capture = daemon.dir() + "/capture";
    const std::string socketPath = daemon.dir() + "/bridge.sock";
    lab::TargetProcess target{net, 1,
                              "[target]\nName=Den\nOutputText=Shelf\n[output1]\nPort=19701\nName=Line Out\n"
                              "FormatDSDlsb=0\nTargetLevel=400\nCapture=" + capture + "\n"};
    std::string configPath;
    std::string home;
};

// Tracks alternating between 16 and 24 bits and four rates: MPD drains and
// reopens the PCM for each.
constexpr Track PLAYLIST[] = {
    {44100, 16, 2.5, 1},
    {96000, 24, 2.5, 2},
    {48000, 16, 2.5, 3},
    {192000, 24, 2.5, 4},
};

// MPD in the lab: its own folders, its own port on the node's loopback, its
// output through the plugin without resampling, conversion or mixer.
class Mpd : public Players {
protected:
    void SetUp() override
    {
        Players::SetUp();
        if (HasFatalFailure()) return;
        music = dir() + "/music";
        ::mkdir(music.c_str(), 0700);
        ::mkdir((dir() + "/playlists").c_str(), 0700);
    }

    // MPD's output buffer (buffer_time) in microseconds and its decoder's
    // buffer (audio_buffer_size) in KiB; 0 for its defaults.
    void startMpd(unsigned bufferTimeUs = 0, unsigned decoderBufferKiB = 0)
    {
        const std::string bufferTime =
            bufferTimeUs == 0 ? "" : " buffer_time \"" + std::to_string(bufferTimeUs) + "\"\n";
        const std::string decoderBuffer =
            decoderBufferKiB == 0 ? "" : "audio_buffer_size \"" + std::to_string(decoderBufferKiB) + "\"\n";
        daemon.writeFile("mpd.conf", "music_directory \"" + music + "\"\n" + "playlist_directory \"" + dir() +
                                         "/playlists\"\n" + "db_file \"" + dir() + "/mpd.db\"\n" + "state_file \"" +
                                         dir() + "/mpd.state\"\n" + "pid_file \"" + dir() + "/mpd.pid\"\n" +
                                         "log_file \"" + dir() + "/mpd.log\"\n"
                                         "bind_to_address \"127.0.0.1\"\nport \"6600\"\n"
                                         "auto_update \"no\"\nzeroconf_enabled \"no\"\nlog_level \"verbose\"\n" +
                                         decoderBuffer +
                                         "audio_output {\n type \"alsa\"\n name \"node\"\n"
                                         " device \"vizirora:\\\"Den:Line Out\\\"\"\n mixer_type \"none\"\n" +
                                         bufferTime + " auto_resample \"no\"\n auto_format \"no\"\n auto_channels \"no\"\n}\n");
        ASSERT_TRUE(mpd.start("/usr/bin/mpd", {"--no-daemon", dir() + "/mpd.conf"}));
        // Ready once it answers.
        std::string output;
        for (int i = 0; i < 100; ++i) {
            if (mpc({"status"}, output) == 0) return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "mpd does not answer: " << output << mpd.err();
    }

    int mpc(const std::vector<std::string>& args, std::string& output)
    {
        std::vector<std::string> all = {"-h", "127.0.0.1", "-p", "6600"};
        all.insert(all.end(), args.begin(), args.end());
        return run("/usr/bin/mpc", all, output, 20s);
    }

    // Polls `mpc status` until it reports no song playing or the time is
    // out; the slowest answer goes into slowest. The time from the call to
    // the stop, or a negative duration on timeout.
    Clock::duration playUntilStopped(std::chrono::seconds limit, Clock::duration& slowest)
    {
        const auto start = Clock::now();
        slowest = Clock::duration::zero();
        std::string output;
        bool seenPlaying = false;
        while (Clock::now() - start < limit) {
            const auto before = Clock::now();
            const int status = mpc({"status"}, output);
            slowest = std::max(slowest, Clock::now() - before);
            if (status != 0) return Clock::duration(-1);
            const bool playing = output.find("[playing]") != std::string::npos ||
                                 output.find("[paused]") != std::string::npos;
            if (playing) seenPlaying = true;
            if (seenPlaying && !playing) return Clock::now() - start;
            std::this_thread::sleep_for(100ms);
        }
        return Clock::duration(-1);
    }

    // Plays PLAYLIST from FLAC files: took is the time from play to the
    // end, slowest the slowest answer of mpc meanwhile.
    //
    // MPD's decoder buffer is kept smaller than any track (256 KiB, about
    // 1.5 s of the 44.1 kHz track and 0.17 s of the 192 kHz one; its default
    // is 4 MiB). MPD 0.23's player opens its output in the wrong format when
    // the next track was decoded whole before the song border: it then starts
    // decoding the track after it while it waits for the output to play out
    // the last one, and takes that track's format for the reopen, writing
    // the next track into a PCM of the other format. That is MPD's own, with
    // any output: its null output, with no plugin and no daemon, opened a
    // wrong format in three of four runs of this playlist, and none in eight
    // with the smaller buffer, which keeps the decoder busy on the next track
    // until the output is reopened. Music of minutes does not fit MPD's
    // default buffer either; tracks of seconds do.
    void playPlaylist(Clock::duration& took, Clock::duration& slowest, unsigned bufferTimeUs = 0)
    {
        for (size_t i = 0; i < std::size(PLAYLIST); ++i) {
            sounds.push_back(PLAYLIST[i].samples());
            flacFile(PLAYLIST[i], "music/" + std::to_string(i + 1) + ".flac", sounds.back());
        }
        startMpd(bufferTimeUs, 256);
        if (HasFatalFailure()) return;
        std::string output;
        ASSERT_EQ(mpc({"--wait", "update"}, output), 0) << output;
        for (size_t i = 0; i < std::size(PLAYLIST); ++i) {
            ASSERT_EQ(mpc({"add", std::to_string(i + 1) + ".flac"}, output), 0) << output;
        }
        ASSERT_EQ(mpc({"play"}, output), 0) << output;
        took = playUntilStopped(60s, slowest);
        ASSERT_GT(took.count(), 0) << "the playlist did not end within a minute\n" << readText(dir() + "/mpd.log");
    }

    ~Mpd() override
    {
        mpd.signal(SIGTERM);
        mpd.wait(5s);
    }

    lab::DaemonProcess mpd{net, 0};
    std::string music;
    std::vector<Bytes> sounds;
};

// The playlist plays in its own time and every track arrives bit-exact in
// its own format: MPD drains the PCM at each change of format and reopens
// it, while the daemon still ends the last stream.
TEST_F(Mpd, APlaylistOfChangingFormatsPlaysBitExactInRealTime)
{
    Clock::duration took, slowest;
    playPlaylist(took, slowest);
    if (HasFatalFailure()) return;
    double total = 0;
    for (const Track& t : PLAYLIST) total += t.seconds;
    // Its own duration and at most a second per track: a player that plays
    // silence because the output was late, or spins in a drain that never
    // ends, takes longer.
    EXPECT_LE(std::chrono::duration<double>(took).count(), total + 1.0 * std::size(PLAYLIST))
        << readText(dir() + "/mpd.log");

    const std::vector<Stream> got = waitStreams(std::size(PLAYLIST));
    ASSERT_EQ(got.size(), std::size(PLAYLIST)) << readText(capture + ".streams") << readText(dir() + "/mpd.log");
    for (size_t i = 0; i < std::size(PLAYLIST); ++i) {
        SCOPED_TRACE("track " + std::to_string(i + 1) + ": " + std::to_string(PLAYLIST[i].rate) + " Hz " +
                     std::to_string(PLAYLIST[i].bits) + "-bit");
        // Its own format: the stream's byte rate is the track's.
        EXPECT_EQ(got[i].rate, static_cast<long long>(PLAYLIST[i].bytesPerSecond()));
        EXPECT_TRUE(testsupport::audioBetweenSilence(captured(got[i]), sounds[i]));
    }
}

// MPD does not answer while it changes the output's format: it first lets
// the last track play out of the output's buffer (a drain, which takes as
// long as the buffer holds on any card), then reopens the PCM. The reopen
// must take no time of its own: the prepare returns at once and the stream
// starts while MPD goes on. A buffer of 0.2 s leaves room for the drain
// within the half second; with MPD's default of 0.5 s the drain alone takes that.
TEST_F(Mpd, MpcAnswersWithinHalfASecondWhileTheFormatChanges)
{
    Clock::duration took, slowest;
    playPlaylist(took, slowest, 200000);
    if (HasFatalFailure()) return;
    EXPECT_LE(std::chrono::duration<double>(slowest).count(), 0.5) << "the slowest answer of mpc";
}

// The bytes of audio a stream can hold between the player and the target,
// from the daemon's log of the first stream: the node's ring (the
// application's buffer and a spare period) and the daemon's read-ahead
// blocks of a period each, plus one period of the player's own queue.
// 0 when the log does not tell.
size_t bytesInFlight(const std::string& log)
{
    const size_t ringAt = log.find("Buffer count=");
    const size_t blocksAt = log.find("syncBuffer size = ");
    if (ringAt == std::string::npos || blocksAt == std::string::npos) return 0;
    const long long ring = field(log.substr(ringAt, log.find('\n', ringAt) - ringAt), "size");
    const long long frame = field(log.substr(ringAt, log.find('\n', ringAt) - ringAt), "frameSize");
    unsigned long long periodFrames = 0, blocks = 0;
    if (ring <= 0 || frame <= 0 ||
        std::sscanf(log.c_str() + blocksAt, "syncBuffer size = %llu * %llu", &periodFrames, &blocks) != 2) {
        return 0;
    }
    return static_cast<size_t>(ring) + static_cast<size_t>((blocks + 1) * periodFrames * frame);
}

// At the pause MPD drops the PCM (snd_pcm_drop) and closes it, as it does
// with any card, and resumes after what it had handed on: whatever was in
// flight and had not played is skipped there by its design, at most what
// the node's ring, the daemon's read-ahead and MPD's own queue hold. At the
// seek it drops what is in flight too, and goes on at the sought frame. The
// rest must play exactly once and in order, to the track's last frame (the
// daemon plays its read-ahead out after MPD has closed the PCM).
TEST_F(Mpd, PauseResumeAndSeekLoseOrRepeatNothingThatPlayed)
{
    const Track track{96000, 24, 6.0, 7};
    const Bytes sound = track.samples();
    flacFile(track, "music/one.flac", sound);
    startMpd();
    if (HasFatalFailure()) return;
    std::string output;
    ASSERT_EQ(mpc({"--wait", "update"}, output), 0) << output;
    ASSERT_EQ(mpc({"add", "one.flac"}, output), 0) << output;
    ASSERT_EQ(mpc({"play"}, output), 0) << output;
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(mpc({"pause"}, output), 0) << output;
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(mpc({"play"}, output), 0) << output;
    std::this_thread::sleep_for(500ms);
    // Forward to the fifth second: what lies between is skipped.
    ASSERT_EQ(mpc({"seek", "5"}, output), 0) << output;
    Clock::duration slowest;
    ASSERT_GT(playUntilStopped(30s, slowest).count(), 0) << readText(dir() + "/mpd.log");

    // One stream before the pause, one after it.
    const std::vector<Stream> got = waitStreams(2);
    ASSERT_EQ(got.size(), 2u) << readText(capture + ".streams");
    ASSERT_GE(got.back().to, 0) << "the last stream did not end";
    Bytes played;
    for (const Stream& s : got) {
        const Bytes part = captured(s);
        std::copy_if(part.begin(), part.end(), std::back_inserter(played), [](uint8_t b) { return b != 0x00; });
    }
    // What played, in order, as runs of the file: each run goes on where
    // the file does, so that a gap is something skipped and a run that
    // starts before the last one ended is something played twice.
    const std::vector<Span> spans = runs(played, sound);
    ASSERT_FALSE(spans.empty());
    std::string list;
    for (const Span& r : spans) list += " [" + std::to_string(r.at) + ", +" + std::to_string(r.bytes) + ")";
    SCOPED_TRACE("runs of the file:" + list + " of " + std::to_string(sound.size()) + " bytes");
    size_t covered = 0;
    for (const Span& r : spans) covered += r.bytes;
    EXPECT_EQ(covered, played.size()) << "played bytes that are nowhere in the file";
    EXPECT_EQ(spans.front().at, 0u);
    EXPECT_EQ(spans.back().at + spans.back().bytes, sound.size()) << "the end did not play";
    for (size_t i = 1; i < spans.size(); ++i) {
        EXPECT_GE(spans[i].at, spans[i - 1].at + spans[i - 1].bytes) << "played twice";
        EXPECT_EQ(spans[i].at % 6, 0u) << "a run that does not start on a frame";
    }
    // Two gaps: the pause's, no more than was in flight, and the seek's,
    // which ends exactly at the fifth second.
    ASSERT_EQ(spans.size(), 3u);
    const size_t inFlight = bytesInFlight(daemon.out());
    ASSERT_GT(inFlight, 0u) << "the daemon's log does not give its buffers\n" << daemon.out();
    EXPECT_LE(spans[1].at - (spans[0].at + spans[0].bytes), inFlight) << "skipped at the pause";
    EXPECT_EQ(spans[2].at, 5 * track.bytesPerSecond());
}

// Players that open the PCM their own way: each plays a 24-bit 96 kHz file
// bit-exact and about in real time.
TEST_F(Players, OtherPlayersPlayA24Bit96kHzFileBitExact)
{
    const Track track{96000, 24, 3.0, 11};
    const Bytes sound = track.samples();
    const std::string path = flacFile(track, "track.flac", sound);
    const std::string device = "vizirora:\"Den:Line Out\"";
    const struct {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        size_t skipFrames;  // the player's own loss at the start, not the plugin's
    } players[] = {
        // mpv drives the PCM non-blocking from its own thread, converts to
        // 32-bit samples, pads the end with silence and pauses before it
        // drops the PCM.
        {"mpv", "/usr/bin/mpv",
         {"--no-config", "--no-video", "--input-terminal=no", "--ao=alsa", "--audio-device=alsa/" + device, path},
         0},
        // sox writes 24-bit samples into the device as they are decoded.
        {"sox", "/usr/bin/sox", {"-q", path, "-t", "alsa", device}, 0},
        // GStreamer writes from its own ring-buffer thread; its pipeline
        // syntax takes the node by number (the lab's only node is 1). Its
        // decoder and sink hand on a FLAC file from the second frame, into
        // any ALSA device (ALSA's own file plugin shows the same).
        {"GStreamer", "/usr/bin/gst-launch-1.0",
         {"-q", "filesrc", "location=" + path, "!", "flacparse", "!", "flacdec", "!", "alsasink", "device=vizirora:1"},
         1},
    };
    size_t streamCount = 0;
    for (const auto& p : players) {
        SCOPED_TRACE(p.what);
        if (access(p.program.c_str(), X_OK) != 0) {
            ADD_FAILURE() << p.program << " is not installed (scripts/deps.sh installs it)";
            continue;
        }
        std::string output;
        const auto start = Clock::now();
        ASSERT_EQ(run(p.program, p.args, output, 30s), 0) << output;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Real time, with room for the player's start and the stream's.
        EXPECT_GE(seconds, track.seconds - 0.3);
        EXPECT_LE(seconds, track.seconds + 3.0);
        const std::vector<Stream> got = waitStreams(++streamCount);
        ASSERT_GE(got.size(), streamCount) << readText(capture + ".streams");
        const Stream& s = got[streamCount - 1];
        // 24 bits as three bytes, or in the top of 32-bit words (where a
        // player converts to its own 32-bit samples): either way the zero
        // bytes are silence to the comparison and the 24 bits must be the
        // file's.
        EXPECT_TRUE(s.rate == static_cast<long long>(track.bytesPerSecond()) ||
                    s.rate == static_cast<long long>(track.rate) * 8)
            << s.rate << " bytes per second";
        const Bytes expected(sound.begin() + static_cast<std::ptrdiff_t>(p.skipFrames * 6), sound.end());
        EXPECT_TRUE(testsupport::audioBetweenSilence(captured(s), expected)) << output;
    }
}

}  // namespace


