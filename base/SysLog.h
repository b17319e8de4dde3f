#pragma once
// The logging facility of the whole system. A log statement builds one
// SysLogOut per message (only when the process-wide threshold lets its level
// through), and the end of the statement emits it: one syslog line sent as a
// UDP datagram to the local receiver and/or handed to a callback, normally the
// standard-output printer.
//
// Threads: any thread builds and emits messages without taking a lock; each
// message owns its buffer and the sender's socket is only used for sending.
// The printer (SysLogSendStdC) owns one thread of its own, which shares the
// slot ring with the logging threads: the ring is filled under the printer's
// mutex and the two indexes are atomic, so the printing thread tests for an
// empty ring without the lock and wakes on the condition. The set-up
// functions (initialize, reinitialize, OpenPort, finalize, setFacility) are
// called by the main thread while no other thread logs.
//
// When systemd runs the process with standard output or standard error on
// the journal (base/Journal.h), every line also goes there as "<level>" and
// the message text, through the same printer, so a logging thread (a
// real-time one included) never waits for the journal either. The printer
// and its thread therefore exist with console output or with the journal.
//
// In the silent build (VIZIRORA_NOLOG) only these declarations remain: log
// statements name the builder inside an unevaluated operand, and nothing here
// is defined.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Buffer.h"
#include "base/Clock.h"
#include "base/IPAddress.h"
#include "base/TextEscape.h"
#include "base/UDPV6.h"

namespace ZEFRA {
namespace SysLog {

// Syslog severities.
enum SysLogLevel : int32_t {
    LEVEL_EMERGENCY = 0,
    LEVEL_ALERT = 1,
    LEVEL_CRITICAL = 2,
    LEVEL_ERROR = 3,
    LEVEL_WARNING = 4,
    LEVEL_NOTICE = 5,
    LEVEL_INFORMATIONAL = 6,
    LEVEL_DEBUG = 7,
};

// Syslog facility number; the host logs as 16 (local use 0).
using SysLogFacility = int32_t;

// Priority code: facility * 8 + level.
using SysLogFacilityLevel = uint8_t;

// Receives every emitted line: from its '<' on, zero-terminated, length
// characters long.
using SysLogCallback = void (*)(const char* line, uint64_t length);

// "<000>MMM DD hh mm ss localhost" and one space: the message text starts
// right after it.
constexpr uint64_t SYSLOG_HEADER_LENGTH = 31;
constexpr uint64_t SYSLOG_TEXT_SIZE = 2048;

// Marks a time value for the log: written as 16 uppercase hex digits instead
// of a decimal count (Clock is a plain integer, so it needs the wrapper).
struct SysLogClock {
    Clock value;
};

// One message under construction. Every put appends at the end of text and
// never writes past character 2047; what does not fit is cut or dropped as
// each put says. Destroying the message emits it through the current sender.
class SysLogOut {
public:
    SysLogFacilityLevel code;
    char text[SYSLOG_TEXT_SIZE];
    uint64_t length;

    explicit SysLogOut(SysLogFacilityLevel c);
    ~SysLogOut();
    SysLogOut(const SysLogOut&) = delete;
    SysLogOut& operator=(const SysLogOut&) = delete;

    // Up to the terminating zero, cut at the end of the buffer; null adds nothing.
    void putStr(const char* s);
    // All bytes only when length + size + 1 <= 2047, else nothing.
    void putString(const std::string& s);
    void putBuffer(BufferCS_const b);
    // Decimal; cut at the end of the buffer.
    void putSInt32(int32_t v);
    void putUInt32(uint32_t v);
    void putSInt64(int64_t v);
    void putUInt64(uint64_t v);
    // Six digits after the point ("1.500000"); cut at the end of the buffer.
    void putFloat(float v);
    void putDouble(double v);
    // The full text form ('fe80::1%2,5000'), under the rule of putString.
    void putIPaddress(const IPAddress& a);
    // 16 uppercase hex digits, only when length + 17 <= 2047.
    void putClock(Clock c);
    // Text from outside, escaped (base/TextEscape.h), cut at the end of the
    // buffer between characters.
    void putOutside(std::string_view s);

private:
    void putBytes(const char* s, uint64_t n);
    void putFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// What a log statement builds: level << text << value ... The node owns the
// message (out is null when the threshold suppressed it) and emits it when it
// is destroyed at the end of the statement.
class SysLogNode {
public:
    SysLogOut* out;
    bool owns;

    explicit SysLogNode(SysLogOut* o);
    ~SysLogNode();
    SysLogNode(const SysLogNode&) = delete;
    SysLogNode& operator=(const SysLogNode&) = delete;

    SysLogNode& operator<<(const char* v);
    SysLogNode& operator<<(const std::string& v);
    SysLogNode& operator<<(BufferCS_const v);
    SysLogNode& operator<<(int32_t v);
    SysLogNode& operator<<(uint32_t v);
    SysLogNode& operator<<(long v);
    SysLogNode& operator<<(unsigned long v);
    SysLogNode& operator<<(long long v);
    SysLogNode& operator<<(unsigned long long v);
    SysLogNode& operator<<(float v);
    SysLogNode& operator<<(double v);
    SysLogNode& operator<<(const IPAddress& v);
    SysLogNode& operator<<(SysLogClock v);
    SysLogNode& operator<<(OutsideText v);
    // Any other pointer would silently print as a truth value.
    SysLogNode& operator<<(const void* v) = delete;
};

// Starts a message of this level (taken modulo 8) with text when
// VELANTO::SysLogVelanto::velanto_log lets the level through; otherwise the
// node is empty and every later << does nothing.
SysLogNode operator<<(SysLogLevel level, const char* text);

class SysLogSendStdC;

// The sender: one per process, reached through SyslogSend.
class SysLogSendC {
public:
    UDPV6 socket;                  // open once a port is opened
    SysLogFacility facility;
    SysLogCallback callback;       // SysLogSendStdC::send for standard output
    IPAddress destination;         // '::1' and the receiver's port, if_index 0
    // The standard descriptor that is the journal stream, or -1: the lines
    // then also go to the printer, which writes them there.
    int journal = -1;

    SysLogSendC(SysLogFacility f, SysLogCallback c);
    ~SysLogSendC();
    SysLogSendC(const SysLogSendC&) = delete;
    SysLogSendC& operator=(const SysLogSendC&) = delete;

    // Sets facility and callback; unless callback is some other function,
    // looks whether standard error or output is the journal stream. A new
    // printer replaces the current one when callback is SysLogSendStdC::send
    // or the journal is there. Then, when callback is none or the printer and
    // port is not 0, opens the port. True, or the port result.
    bool initialize(SysLogFacility f, SysLogCallback c, uint16_t port);
    // Opens the socket (IPv6 UDP, non-blocking, bound to '::1' on any free
    // port) and aims it at '::1' port. Nothing changes when the socket is
    // already open. False when opening, binding or the mode change fails; the
    // socket is then closed again, so messages are only printed and a later
    // call may try again.
    bool OpenPort(uint16_t port);
    // Fills priority and time stamp into line (laid out as the header
    // template, length characters) and sends and/or hands on the line (to
    // the callback, else to the printer when the journal is on).
    void Message(SysLogFacilityLevel code, char* line, uint64_t length);
    // Writes the local time of when as 'Mmm DD hh:mm:ss' over positions 5 to
    // 19 of a line laid out as the header template.
    static void putTimeStamp(char* line, time_t when);
};

extern SysLogSendC* SyslogSend;

// The standard-output printer: prints each queued message text with a line
// feed and a flush from a thread of its own at idle priority, so a logging
// thread never waits for the output itself. It also writes the journal
// lines: "<level>", the text and a line feed, straight to the journal's
// descriptor; when the console is that same stream, each line goes out once,
// with its level. Owns that thread; shares the slot ring with every logging
// thread (see the top of this file).
//
// The thread never blocks on an output for good: it waits for room in steps,
// so the destruction can always end it, and a stalled output only holds up
// the queue behind it.
class SysLogSendStdC {
public:
    static constexpr uint64_t SLOT_COUNT = 120;
    static constexpr uint64_t SLOT_SIZE = 1500;  // with the terminating zero
    // How long the destruction waits, in all, for outputs that take nothing
    // before it drops what is still queued.
    static constexpr std::chrono::milliseconds EXIT_WAIT{300};

    // out is the console (the process uses standard output, tests their own
    // file; null: none); journal the descriptor of the journal stream, -1
    // for none.
    explicit SysLogSendStdC(FILE* out = stdout, int journal = -1);
    // Prints what is still queued, then ends the thread. An output that
    // takes nothing for EXIT_WAIT from the start of the destruction makes
    // it give up and drop the rest, so a process ends promptly even with
    // its output blocked. The process-wide printer is destroyed at exit, so
    // the last lines of a process get out.
    ~SysLogSendStdC();
    SysLogSendStdC(const SysLogSendStdC&) = delete;
    SysLogSendStdC& operator=(const SysLogSendStdC&) = delete;

    // The sender's callback: queues the message text of line (without
    // header) with its level (the priority code modulo 8) on the current
    // printer when the text is not empty.
    static void send(const char* line, uint64_t length);
    // Queues size bytes of text (shortened to fit a slot) with its level
    // (0..7; anything else: none, the journal line then has no "<level>").
    // With the ring full it writes 'wait debug out', waits up to about 9 ms
    // for the printer and then drops the message with 'timeout debug out'.
    // Both notices go straight to the outputs, and only when they take them
    // without waiting.
    void _send(const char* text, uint64_t size, int level = -1);

private:
    enum class Printed { DONE, LEFT, GAVE_UP };

    void print_th();
    bool empty() const;
    // Prints one slot to every output. LEFT: the printer is stopping and the
    // thread (may_leave) had written nothing of it yet; GAVE_UP: stopping,
    // and an output took nothing until the give-up time.
    Printed printSlot(uint64_t slot, bool may_leave);
    Printed waitWritable(int fd, bool may_leave, bool started);
    // A notice straight to the outputs, bypassing the printer.
    void notice(const char* text, uint64_t size);

    FILE* out_;
    int out_descriptor_;
    int journal_;
    bool console_is_journal_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Written before stop_ is set; read only once it is.
    std::chrono::steady_clock::time_point give_up_;
    // Set by the thread when it gave up; read after the join.
    bool gave_up_ = false;
    char slots_[SLOT_COUNT][SLOT_SIZE];
    int8_t levels_[SLOT_COUNT];
    std::atomic<uint64_t> write_index_{0};
    std::atomic<uint64_t> read_index_{SLOT_COUNT - 1};
    std::mutex mutex_;
    std::condition_variable condition_;
};

extern std::unique_ptr<SysLogSendStdC> SysLogSendStd;

// Makes a new sender current (socket closed, destination zero); a new
// printer when callback is SysLogSendStdC::send or the journal is there
// (see SysLogSendC::initialize). True.
bool initialize(SysLogFacility facility, SysLogCallback callback);
// As above with the printer when to_stdout; then OpenPort(port) unless port
// is 0. The port result, else true.
bool initialize(SysLogFacility facility, bool to_stdout, uint16_t port);
// OpenPort of the current sender; false without one.
bool OpenPort(uint16_t port);
// Makes a sender created elsewhere current (a module sharing its caller's
// logger); such a sender is never freed here.
void reinitialize(void* sender);
void* getOwn();
// Ends logging: closes and frees the sender this module created and leaves
// no sender current.
void finalize();
// The sender's facility, 0 without a sender.
SysLogFacility getFacility();
void setFacility(SysLogFacility facility);
// The sender's callback, null without one.
SysLogCallback getStdErr();

}  // namespace SysLog
}  // namespace ZEFRA
