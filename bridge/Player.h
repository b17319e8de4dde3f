#pragma once
// What vizirora-play does with an open node, kept here so that it can be
// tested without the command line: play a stretch of a file into a node,
// describe a node, read a volume argument.
//
// Playing: the stream is configured and opened, the player waits for the
// daemon to connect the target, fills the ring, starts the stream and keeps
// writing one period at a time as the daemon reads. The end of the audio is
// followed by silence (one ring plus 8 periods), so that the daemon's own
// block buffer (8 blocks by default) plays the last audio out before the
// stream stops; then the player waits until everything written was read.
// A pause (--pause-after / --pause-for) clears the run bit once, after the
// given seconds of audio have been handed to the node, and sets it again
// after the given wall-clock seconds.

#include <atomic>
#include <cstdint>
#include <string>

#include "bridge/BridgeClient.h"
#include "bridge/PlayFormat.h"
#include "bridge/WavFile.h"

struct PlayOptions {
    uint32_t periodFrames = 0;  // 0: about 20 ms
    uint32_t periods = 0;       // 0: 4
    double pauseAfter = -1;     // seconds of audio; negative: no pause
    double pauseFor = 0;        // seconds
    int connectTimeoutMs = 10000;
    int stallTimeoutMs = 5000;
};

struct PlayAudio {
    ByteSource* source = nullptr;
    uint64_t offset = 0;
    uint64_t bytes = 0;      // whole frames
    StreamFormat format;
    bool unsigned8 = false;  // flip 8-bit samples to signed on the way
};

struct PlayReport {
    uint64_t audioBytes = 0;  // of the file, handed to the node
    uint64_t underruns = 0;
    bool paused = false;
    bool stopped = false;  // *stop ended it early
};

// node must be open to play. False with a message on any failure; a stop
// request is no failure (report.stopped). The node stays open.
bool playAudio(BridgeNode& node, const PlayAudio& audio, const PlayOptions& options, const std::atomic<bool>* stop,
               PlayReport& report, std::string& error);

// Several lines: names, ring, formats, rates, channels, period limits,
// hostStatus, why the last stream could not start (when the daemon said),
// volume.
std::string describeNode(const BridgeNodeInfo& info);

// "5000" (driver units, 1 .. 10,001) or "-20dB", "-20.5 dB" (-60 .. 0).
bool parseVolume(const std::string& text, uint32_t& volume);
// "5001 (-30.00 dB)", or "0 (no volume control)".
std::string describeVolume(uint32_t volume);
