#pragma once
// One line of the target's record file: what arrived and what the target did
// with it. The file is tab-separated text, a header line first, then one line
// per received datagram, written as it arrives (flushed), so that a test may
// read it while the target runs:
//
//   time_us port source message name status option0 option1 option2 option3
//   payload bytes action
//
// time_us: microseconds since the target started serving (steady clock);
// port: the local port it arrived on; source: the sender's full address text
// ("fe80::1:1%2,40000"); message, status, options: the header fields as
// decimal numbers (0 where the datagram is too short to hold them); name:
// the message's name or "-"; payload: the payload length from the length word;
// bytes: the datagram's size; action: one of the ACTION_ texts below. A
// stream ended for its host's silence gets a line of its own (ACTION_TIMEOUT).

#include <cstdint>
#include <string>

namespace TARGET {

// Answered normally.
constexpr const char* ACTION_ANSWERED = "answered";
// Answered without STATUS_OK: a Refuse fault, or a request for something the
// target does not have (an output or item number beyond its own).
constexpr const char* ACTION_REFUSED = "refused";
// Answered with its own MessageID: an Echo fault, a request the target does
// not know, or one that does not belong on the port it came to.
constexpr const char* ACTION_ECHOED = "echoed";
// Left unanswered by a Silent fault.
constexpr const char* ACTION_SILENT = "silent";
// Answered with a wrong field (Wrong fault).
constexpr const char* ACTION_WRONG = "wrong";
// An MTU probe larger than MeasMtu, dropped as by a narrower path.
constexpr const char* ACTION_DROPPED = "dropped";
// Valid, but nothing to answer: an answer, a message that takes none, or a
// request from port 19642 (another target; answering could start an endless
// exchange between two targets).
constexpr const char* ACTION_IGNORED = "ignored";
// Stream data taken into the stream (in order or held for reordering).
constexpr const char* ACTION_CAPTURED = "captured";
// Stream data taken and answered with a SYNCHRO_INFO (a status report, a
// resend request, or both).
constexpr const char* ACTION_REPORTED = "reported";
// Not a valid message.
constexpr const char* ACTION_INVALID = "invalid";
// The answer could not be sent.
constexpr const char* ACTION_SENDFAIL = "sendfail";
// Not a datagram: the stream of the output whose stream port is `port` was
// ended because its host (`source`) sent nothing for the output's
// StreamTimeout; the header fields are 0.
constexpr const char* ACTION_TIMEOUT = "timeout";
// Not a datagram either: the stream of that output was ended because a new
// stream request from its host's address (another port) came after the
// stream had heard nothing for a while; `source` is the old stream's host.
constexpr const char* ACTION_TAKEOVER = "takeover";
// A start request from a running stream's host address on another port,
// held until that stream is heard again or has been silent long enough; the
// same datagram gets a second line when it is decided (answered or
// refused).
constexpr const char* ACTION_HELD = "held";

struct TargetRecord {
    uint64_t timeUs = 0;
    uint16_t port = 0;
    std::string source;
    uint16_t message = 0;
    std::string name;
    uint16_t status = 0;
    uint16_t option[4] = {0, 0, 0, 0};
    uint32_t payload = 0;
    uint32_t bytes = 0;
    std::string action;

    static const char* header();
    // The line without its newline.
    std::string toLine() const;
    // False for the header line and for anything that is not a record line.
    static bool fromLine(const std::string& line, TargetRecord& record);
};

}  // namespace TARGET
