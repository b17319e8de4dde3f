/*
 * Plays one stretch of a file into an open bridge node, and formats node information and volumes
 * as text. playAudio clears the report and hands everything to a one-shot Playback, which
 * configures the node, waits for the connection, copies the audio a period at a time with at most
 * one pause, appends silence and waits for the node to drain. Playback keeps references to the
 * caller's node, audio, options, report and error string, and checks the shared stop flag so that
 * a failure after a stop request becomes report.stopped instead of an error.
 */
#include "bridge/Player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Silence after the audio beyond one ring: the daemon's block buffer.
constexpr uint32_t TAIL_PERIODS = 8;

// Sleeps in steps of at most 50 ms so that a stop request ends the wait within about that long; a
// null stop sleeps the full time.
void sleepUnlessStopped(double seconds, const std::atomic<bool>* stop)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        if (stop != nullptr && stop->load()) return;
        const Clock::duration left = end - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

// One playAudio: the node, what it plays and how far it got. A failure
// after a stop request is the stop, not a failure.
class Playback {
public:
    Playback(BridgeNode& n, const PlayAudio& a, const PlayOptions& o, const std::atomic<bool>* s, PlayReport& r,
             std::string& e)
        : node(n), audio(a), options(o), stop(s), report(r), error(e)
    {
    }

    bool run()
    {
        // One connect timeout bounds both configuration and the wait for the daemon; period and
        // frame sizes are taken from the node only after both succeed.
        if (!node.configure(audio.format, options.periodFrames, options.periods, options.connectTimeoutMs, error)) {
            return false;
        }
        if (!node.waitConnected(options.connectTimeoutMs, error)) return false;
        period = node.periodBytes();
        frame = node.frameBytes();
        chunk.resize(period);
        if (!playFile()) return false;
        if (report.stopped) return true;
        // A tail or drain that fails counts as a failure only when no stop was asked; endedByStop
        // turns the other case into a successful, stopped play.
        if (!playTail()) return endedByStop();
        // Audio and tail that writeSome took whole never reached the point where put starts the
        // stream, so it is started here before draining.
        if (!started) node.start();
        if (!node.drain(options.stallTimeoutMs, stop, error)) return endedByStop();
        report.underruns = node.underruns();
        return true;
    }

private:
    bool stopped() const { return stop != nullptr && stop->load(); }

    // True when a stop request ended the play (report.stopped), false for
    // a real failure.
    bool endedByStop()
    {
        report.stopped = stopped();
        return report.stopped;
    }

    // Until the ring is full nothing is read, so the stream starts then.
    bool put(const uint8_t* data, size_t bytes)
    {
        // Before the start, data goes in only as far as writeSome takes it; whatever is left
        // starts the stream and is written with the stall timeout.
        if (!started) {
            const size_t took = node.writeSome(data, bytes);
            data += took;
            bytes -= took;
            if (bytes == 0) return true;
            node.start();
            started = true;
        }
        return node.write(data, bytes, options.stallTimeoutMs, stop, error);
    }

    // The audio, a period at a time; false on a failure or a stop.
    bool playFile()
    {
        const uint64_t bytesPerSecond = uint64_t(audio.format.rate) * frame;
        const bool pauseWanted = options.pauseAfter >= 0;
        // Pause point in bytes of audio: 1.5 s of 48,000 Hz stereo s16 (4-byte frames, 192,000
        // bytes/s) is 288,000 bytes.
        const uint64_t pauseAt = pauseWanted ? static_cast<uint64_t>(options.pauseAfter * double(bytesPerSecond)) : 0;
        uint64_t offset = audio.offset;
        // A trailing partial frame of the stretch is never played.
        uint64_t left = audio.bytes - audio.bytes % frame;
        while (left != 0) {
            if (stopped()) return endedByStop();
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, period));
            // Until the pause, a chunk is cut to end at the pause point, in whole frames but never
            // below one frame, so the pause lands at most a frame past it.
            if (pauseWanted && !report.paused && report.audioBytes < pauseAt) {
                want = static_cast<size_t>(std::min<uint64_t>(want, pauseAt - report.audioBytes));
                want = std::max<size_t>(want - want % frame, frame);
            }
            size_t got = audio.source->readAt(offset, chunk.data(), want);
            // A short read is cut to whole frames; offset moves only by what is kept, so the bytes
            // of a cut frame are read again next time.
            got -= got % frame;
            if (got == 0) break;  // the file ended early: play what there was
            if (audio.unsigned8) {
                // Flipping the top bit turns unsigned 8-bit samples into signed ones.
                for (size_t i = 0; i < got; ++i) chunk[i] ^= 0x80;
            }
            if (!put(chunk.data(), got)) return endedByStop();
            offset += got;
            left -= got;
            report.audioBytes += got;
            if (pauseWanted && !report.paused && report.audioBytes >= pauseAt) pauseOnce();
        }
        return true;
    }

    void pauseOnce()
    {
        // A pause needs a running stream; when the audio so far has not filled the ring, the
        // stream is started first.
        if (!started) {
            node.start();
            started = true;
        }
        node.pause();
        sleepUnlessStopped(options.pauseFor, stop);
        node.resume();
        report.paused = true;
    }

    bool playTail()
    {
        std::fill(chunk.begin(), chunk.end(), sampleFormatInfo(audio.format.sample).muteByte);
        // Example: a 15,360-byte buffer with 3,840-byte periods gives 15,360 + 8 × 3,840 = 46,080
        // bytes of the format's mute byte.
        uint64_t tail = uint64_t(node.bufferBytes()) + uint64_t(TAIL_PERIODS) * period;
        while (tail != 0) {
            const size_t bytes = static_cast<size_t>(std::min<uint64_t>(tail, period));
            if (!put(chunk.data(), bytes)) return false;
            tail -= bytes;
        }
        return true;
    }

    BridgeNode& node;
    const PlayAudio& audio;
    const PlayOptions& options;
    const std::atomic<bool>* stop;
    PlayReport& report;
    std::string& error;
    uint32_t period = 0;
    uint32_t frame = 0;
    std::vector<uint8_t> chunk;
    bool started = false;
};

}  // namespace

bool playAudio(BridgeNode& node, const PlayAudio& audio, const PlayOptions& options, const std::atomic<bool>* stop,
               PlayReport& report, std::string& error)
{
    // Cleared first, so the report covers only this call, even when run fails early.
    report = PlayReport();
    return Playback(node, audio, options, stop, report, error).run();
}

std::string describeNode(const BridgeNodeInfo& info)
{
    std::string text = "node " + std::to_string(info.node) + ": target \"" + info.targetName + "\" output \"" +
                       info.outputName + "\"\n";
    text += "  formats:  " + describeFormatMask(info.formatMask) + "\n";
    text += "  rates:    " + describeRateMask(info.rateMask) + " (DSD: words/s = bit rate / 32)\n";
    text += "  channels: " + describeChannelMask(info.channelMask) + "\n";
    text += "  periods:  " + std::to_string(info.periodMin) + ".." + std::to_string(info.periodMax) + " of " +
            std::to_string(info.periodSizeMin) + ".." + std::to_string(info.periodSizeMax) + " bytes, ring " +
            std::to_string(info.ringBytes) + " bytes\n";
    text += "  hostStatus: " + describeHostStatus(info.hostStatus) + "\n";
    if (info.failReason != BRIDGE_FAIL_NONE) text += "  failed:   " + describeFailReason(info.failReason) + "\n";
    text += "  volume:   " + describeVolume(info.volume) + "\n";
    return text;
}

bool parseVolume(const std::string& text, uint32_t& volume)
{
    std::string value = text;
    while (!value.empty() && value.back() == ' ') value.pop_back();
    // The suffix counts only after at least one more character; "dB" alone falls through to the
    // digit check, which refuses it.
    const bool decibel = value.size() > 2 && (value.compare(value.size() - 2, 2, "dB") == 0 ||
                                              value.compare(value.size() - 2, 2, "db") == 0);
    if (decibel) {
        value.resize(value.size() - 2);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        if (value.empty()) return false;
        char* end = nullptr;
        const double db = std::strtod(value.c_str(), &end);
        // The whole remainder must parse: "-20.5 dB" becomes -2050 hundredths after rounding.
        if (end == nullptr || *end != '\0' || !std::isfinite(db) || db < -60.0 || db > 0.0) return false;
        volume = volumeFromDb100(static_cast<int32_t>(std::lround(db * 100.0)));
        return true;
    }
    // At most five digits keeps strtoul far from overflow; the driver's limits are then applied.
    if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long units = std::strtoul(value.c_str(), nullptr, 10);
    if (units < BRIDGE_VOLUME_MIN || units > BRIDGE_VOLUME_MAX) return false;
    volume = static_cast<uint32_t>(units);
    return true;
}

std::string describeVolume(uint32_t volume)
{
    if (volume == BRIDGE_VOLUME_NONE) return "0 (no volume control)";
    const int32_t db100 = volumeToDb100(volume);
    char text[48];
    // The sign is printed apart because integer division drops it between 0 and -1 dB: -50
    // hundredths shows as -0.50, not 0.50.
    std::snprintf(text, sizeof(text), "%u (%s%d.%02d dB)", volume, db100 < 0 ? "-" : "", std::abs(db100) / 100,
                  std::abs(db100) % 100);
    return text;
}
