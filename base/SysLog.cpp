#include "base/SysLog.h"

// The silent build keeps none of this: no builder, sender or printer, and
// none of their texts.
#ifndef VIZIRORA_NOLOG

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <new>
#include <system_error>

#include "base/Journal.h"
#include "base/SysLogVelanto.h"
#include "base/ThreadPriority.h"

namespace ZEFRA {
namespace SysLog {

namespace {

constexpr char HEADER_TEMPLATE[] = "<000>MMM DD hh mm ss localhost ";
static_assert(sizeof(HEADER_TEMPLATE) - 1 == SYSLOG_HEADER_LENGTH);

// Characters a message may hold; the last byte of text is kept for the
// terminating zero.
constexpr uint64_t MAX_LENGTH = SYSLOG_TEXT_SIZE - 1;

constexpr char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The sender created by initialize here. reinitialize may make another
// module's sender current; that one belongs to its module and is never freed
// here.
SysLogSendC* own_sender = nullptr;

void twoDigits(char* at, int value)
{
    at[0] = static_cast<char>('0' + (value / 10) % 10);
    at[1] = static_cast<char>('0' + value % 10);
}

// The printer is replaced only after the old one has printed its queue and
// its thread has ended, so two printers never write at the same time.
void replacePrinter(bool console, int journal)
{
    SysLogSendStd.reset();
    SysLogSendStd.reset(new (std::nothrow) SysLogSendStdC(console ? stdout : nullptr, journal));
}

// While the printer's output takes nothing, its thread looks this often
// whether it is being stopped.
constexpr int POLL_STEP_MS = 20;

// "<level>" in front of a journal line; the length written, 0 for a line
// without level.
uint64_t levelPrefix(char* at, int level)
{
    if (level < 0 || level > 7) return 0;
    at[0] = '<';
    at[1] = static_cast<char>('0' + level);
    at[2] = '>';
    return 3;
}

bool sameStream(int a, int b)
{
    if (a == b) return true;
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

SysLogSendC* SyslogSend = nullptr;
std::unique_ptr<SysLogSendStdC> SysLogSendStd;

// ---------------------------------------------------------------------------
// SysLogOut

SysLogOut::SysLogOut(SysLogFacilityLevel c) : code(c), length(SYSLOG_HEADER_LENGTH)
{
    std::memcpy(text, HEADER_TEMPLATE, sizeof(HEADER_TEMPLATE));
}

SysLogOut::~SysLogOut()
{
    SysLogSendC* sender = SyslogSend;
    if (sender != nullptr) sender->Message(code, text, length);
}

void SysLogOut::putBytes(const char* s, uint64_t n)
{
    std::memcpy(text + length, s, n);
    length += n;
    text[length] = 0;
}

void SysLogOut::putStr(const char* s)
{
    if (s == nullptr) return;
    putBytes(s, strnlen(s, MAX_LENGTH - length));
}

void SysLogOut::putString(const std::string& s)
{
    putBuffer(BufferCS_const(s.data(), s.size()));
}

void SysLogOut::putBuffer(BufferCS_const b)
{
    if (b.size == 0 || b.data == nullptr) return;
    if (b.size > MAX_LENGTH || length + b.size + 1 > MAX_LENGTH) return;
    putBytes(reinterpret_cast<const char*>(b.data), b.size);
}

void SysLogOut::putFormatted(const char* format, ...)
{
    const uint64_t room = SYSLOG_TEXT_SIZE - length;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text + length, room, format, args);
    va_end(args);
    if (n < 0) {
        text[length] = 0;
        return;
    }
    // What vsnprintf kept of its output. Counted rather than measured with
    // strlen, so raw bytes appended earlier (zeros included) stay counted.
    length += static_cast<uint64_t>(n) < room ? static_cast<uint64_t>(n) : room - 1;
}

void SysLogOut::putSInt32(int32_t v) { putFormatted("%d", v); }
void SysLogOut::putUInt32(uint32_t v) { putFormatted("%u", v); }
void SysLogOut::putSInt64(int64_t v) { putFormatted("%lld", static_cast<long long>(v)); }
void SysLogOut::putUInt64(uint64_t v) { putFormatted("%llu", static_cast<unsigned long long>(v)); }
void SysLogOut::putFloat(float v) { putFormatted("%lf", static_cast<double>(v)); }
void SysLogOut::putDouble(double v) { putFormatted("%lf", v); }

void SysLogOut::putIPaddress(const IPAddress& a)
{
    std::string s;
    a.get_full_str(s);
    putString(s);
}

void SysLogOut::putOutside(std::string_view s)
{
    if (length + 1 >= SYSLOG_TEXT_SIZE) return;
    length += escapeControlsInto(s, text + length, SYSLOG_TEXT_SIZE - 1 - length);
    text[length] = 0;
}

void SysLogOut::putClock(Clock c)
{
    if (length + 17 > MAX_LENGTH) return;
    putFormatted("%016llX", static_cast<unsigned long long>(c));
}

// ---------------------------------------------------------------------------
// SysLogNode

SysLogNode::SysLogNode(SysLogOut* o) : out(o), owns(o != nullptr) {}

SysLogNode::~SysLogNode()
{
    if (owns) delete out;
}

SysLogNode& SysLogNode::operator<<(const char* v)
{
    if (out != nullptr) out->putStr(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(const std::string& v)
{
    if (out != nullptr) out->putString(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(BufferCS_const v)
{
    if (out != nullptr) out->putBuffer(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(int32_t v)
{
    if (out != nullptr) out->putSInt32(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(uint32_t v)
{
    if (out != nullptr) out->putUInt32(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(long v)
{
    if (out != nullptr) out->putSInt64(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(unsigned long v)
{
    if (out != nullptr) out->putUInt64(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(long long v)
{
    if (out != nullptr) out->putSInt64(static_cast<int64_t>(v));
    return *this;
}

SysLogNode& SysLogNode::operator<<(unsigned long long v)
{
    if (out != nullptr) out->putUInt64(static_cast<uint64_t>(v));
    return *this;
}

SysLogNode& SysLogNode::operator<<(float v)
{
    if (out != nullptr) out->putFloat(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(double v)
{
    if (out != nullptr) out->putDouble(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(const IPAddress& v)
{
    if (out != nullptr) out->putIPaddress(v);
    return *this;
}

SysLogNode& SysLogNode::operator<<(OutsideText v)
{
    if (out != nullptr) out->putOutside(v.text);
    return *this;
}

SysLogNode& SysLogNode::operator<<(SysLogClock v)
{
    if (out != nullptr) out->putClock(v.value);
    return *this;
}

SysLogNode operator<<(SysLogLevel level, const char* text)
{
    const int32_t l = static_cast<int32_t>(level) & 7;
    if (VELANTO::SysLogVelanto::velanto_log.load(std::memory_order_relaxed) < l) return SysLogNode(nullptr);
    // Unsigned, so an out-of-range facility only wraps within the code byte.
    const uint32_t facility = static_cast<uint32_t>(getFacility());
    const auto code = static_cast<SysLogFacilityLevel>(facility * 8u + static_cast<uint32_t>(l));
    SysLogOut* out = new (std::nothrow) SysLogOut(code);
    if (out != nullptr) out->putStr(text);
    return SysLogNode(out);
}

// ---------------------------------------------------------------------------
// SysLogSendC

SysLogSendC::SysLogSendC(SysLogFacility f, SysLogCallback c) : facility(f), callback(c) {}

SysLogSendC::~SysLogSendC() { socket.close(); }

bool SysLogSendC::initialize(SysLogFacility f, SysLogCallback c, uint16_t port)
{
    facility = f;
    callback = c;
    // A callback of the caller's own takes the lines instead of the outputs
    // here, the journal included. The journal is looked for here, once per
    // set-up, not per line.
    const bool console = c == SysLogSendStdC::send;
    journal = c == nullptr || console ? journalDescriptor() : -1;
    if (console || journal >= 0) replacePrinter(console, journal);
    if (c != nullptr && c != SysLogSendStdC::send) return true;
    return port != 0 ? OpenPort(port) : true;
}

bool SysLogSendC::OpenPort(uint16_t port)
{
    if (socket.is_open()) return true;
    IPAddress local;
    local.address[15] = 1;  // '::1', any free port
    if (!socket.open(Socket::UDP_V6) || !socket.setBlocking(false) || !socket.bindV6(local, 0)) {
        socket.close();
        return false;
    }
    destination = IPAddress();
    destination.address[15] = 1;
    destination.setPort(port);
    destination.if_index = 0;
    return true;
}

void SysLogSendC::Message(SysLogFacilityLevel code, char* line, uint64_t length)
{
    if (length < SYSLOG_HEADER_LENGTH) return;
    if (length > MAX_LENGTH) length = MAX_LENGTH;

    // Priority right-aligned against the '>' at position 4.
    uint64_t start;
    line[4] = '>';
    if (code >= 100) {
        line[1] = static_cast<char>('0' + code / 100);
        twoDigits(line + 2, code);
        start = 0;
    } else if (code >= 10) {
        twoDigits(line + 2, code);
        start = 1;
    } else {
        line[3] = static_cast<char>('0' + code);
        start = 2;
    }
    line[start] = '<';

    putTimeStamp(line, time(nullptr));

    // A datagram that cannot go out is dropped: logging must not block.
    if (socket.is_open()) socket.sendToV6(BufferCS_const(line + start, length - start), destination, false);
    const SysLogCallback c = callback;
    if (c != nullptr) {
        c(line + start, length - start);  // the printer does the journal too
    } else if (journal >= 0) {
        SysLogSendStdC::send(line + start, length - start);
    }
}

void SysLogSendC::putTimeStamp(char* line, time_t when)
{
    tm local{};
    if (localtime_r(&when, &local) == nullptr) return;
    std::memcpy(line + 5, MONTHS[local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0], 3);
    line[8] = ' ';
    twoDigits(line + 9, local.tm_mday);  // a leading zero, not a space
    line[11] = ' ';
    twoDigits(line + 12, local.tm_hour);
    line[14] = ':';
    twoDigits(line + 15, local.tm_min);
    line[17] = ':';
    twoDigits(line + 18, local.tm_sec);
    line[20] = ' ';
}

// ---------------------------------------------------------------------------
// SysLogSendStdC

SysLogSendStdC::SysLogSendStdC(FILE* out, int journal)
    : out_(out), out_descriptor_(out != nullptr ? fileno(out) : -1), journal_(journal)
{
    console_is_journal_ = journal_ >= 0 && out_descriptor_ >= 0 && sameStream(out_descriptor_, journal_);
    for (auto& slot : slots_) slot[0] = 0;
    for (auto& level : levels_) level = -1;
    try {
        thread_ = std::thread(&SysLogSendStdC::print_th, this);
    } catch (const std::system_error&) {
        // Without a thread the ring fills once and every later message is
        // dropped with the timeout notice; logging itself goes on.
    }
}

SysLogSendStdC::~SysLogSendStdC()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        give_up_ = std::chrono::steady_clock::now() + EXIT_WAIT;
        stop_.store(true);
    }
    condition_.notify_all();
    if (thread_.joinable()) thread_.join();

    // The rest is printed here, by the thread that ends the printer: the
    // printing thread runs in the idle class and may get no processor time
    // at all while the machine is busy. Only what is queued now: a thread
    // still logging at exit cannot keep the process alive.
    if (gave_up_) return;
    const uint64_t end = write_index_.load(std::memory_order_acquire);
    while ((read_index_.load(std::memory_order_relaxed) + 1) % SLOT_COUNT != end) {
        const uint64_t next = (read_index_.load(std::memory_order_relaxed) + 1) % SLOT_COUNT;
        const Printed printed = printSlot(next, false);
        read_index_.store(next, std::memory_order_release);
        if (printed == Printed::GAVE_UP) return;
    }
}

bool SysLogSendStdC::empty() const
{
    return (read_index_.load(std::memory_order_acquire) + 1) % SLOT_COUNT ==
           write_index_.load(std::memory_order_acquire);
}

void SysLogSendStdC::send(const char* line, uint64_t length)
{
    SysLogSendStdC* printer = SysLogSendStd.get();
    if (printer == nullptr || line == nullptr) return;
    // The line is '<' priority '>' and 26 characters of time stamp,
    // 'localhost' and space before the text.
    uint64_t close = 1;
    uint32_t code = 0;
    bool digits = length > 1 && line[0] == '<';
    while (close < length && close < 4 && line[close] != '>') {
        if (line[close] < '0' || line[close] > '9') digits = false;
        code = code * 10 + static_cast<uint32_t>(line[close] - '0');
        ++close;
    }
    digits = digits && close > 1 && close < length && line[close] == '>';
    const uint64_t header = close + 1 + (SYSLOG_HEADER_LENGTH - 5);
    if (length <= header) return;
    printer->_send(line + header, length - header, digits ? static_cast<int>(code % 8) : -1);
}

void SysLogSendStdC::notice(const char* text, uint64_t size)
{
    // Written past the printer, which may be the one stuck; only to an
    // output that takes it at once, so a stalled console or journal cannot
    // stop the logging thread (often a real-time one) that reports the full
    // ring.
    char line[64];
    if (size + 5 > sizeof(line)) return;
    auto put = [](int fd, const char* data, uint64_t n) {
        if (fd < 0) return;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
        ssize_t written;
        do {
            written = ::write(fd, data, n);
        } while (written < 0 && errno == EINTR);
    };
    if (journal_ >= 0) {
        const uint64_t prefix = levelPrefix(line, LEVEL_WARNING);
        std::memcpy(line + prefix, text, size);
        line[prefix + size] = '\n';
        put(console_is_journal_ ? out_descriptor_ : journal_, line, prefix + size + 1);
    }
    if (!console_is_journal_) {
        std::memcpy(line, text, size);
        line[size] = '\n';
        put(out_descriptor_, line, size + 1);
    }
}

void SysLogSendStdC::_send(const char* text, uint64_t size, int level)
{
    std::unique_lock<std::mutex> lock(mutex_);
    int attempt = 0;
    while (write_index_.load(std::memory_order_acquire) == read_index_.load(std::memory_order_acquire)) {
        lock.unlock();
        if (attempt == 10 || stop_.load()) {
            static constexpr char TIMEOUT[] = "timeout debug out";
            notice(TIMEOUT, sizeof(TIMEOUT) - 1);
            return;
        }
        condition_.notify_all();
        if (attempt == 0) {
            static constexpr char WAIT[] = "wait debug out";
            notice(WAIT, sizeof(WAIT) - 1);
        } else {
            timespec rest{0, 1000000};
            while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
            }
        }
        ++attempt;
        lock.lock();
    }

    // A text longer than a slot keeps its first 1499 bytes, less the start
    // of a UTF-8 character that would be cut in two (at most three bytes),
    // so the printed line stays valid text.
    uint64_t n = strnlen(text, size < SLOT_SIZE ? size : SLOT_SIZE);
    if (n > SLOT_SIZE - 1) {
        n = SLOT_SIZE - 1;
        for (int back = 0; back < 3 && n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80; ++back) --n;
        if ((static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) n = SLOT_SIZE - 1;  // not UTF-8: plain cut
    }
    const uint64_t w = write_index_.load(std::memory_order_relaxed);
    std::memcpy(slots_[w], text, n);
    slots_[w][n] = 0;
    levels_[w] = static_cast<int8_t>(level >= 0 && level <= 7 ? level : -1);
    write_index_.store((w + 1) % SLOT_COUNT, std::memory_order_release);
}

SysLogSendStdC::Printed SysLogSendStdC::waitWritable(int fd, bool may_leave, bool started)
{
    if (fd < 0) return Printed::DONE;  // no descriptor to wait on (a stream in memory)
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, POLL_STEP_MS);
        // Room, or an error or hang-up that the write itself reports.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return Printed::DONE;
        if (!stop_.load()) continue;
        if (may_leave && !started) return Printed::LEFT;
        if (std::chrono::steady_clock::now() >= give_up_) return Printed::GAVE_UP;
    }
}

SysLogSendStdC::Printed SysLogSendStdC::printSlot(uint64_t slot, bool may_leave)
{
    const char* text = slots_[slot];
    const uint64_t size = std::strlen(text);
    char line[SLOT_SIZE + 4];
    bool started = false;

    // The journal's own descriptor, unless the console is the journal: the
    // line then goes there once, through the console, with its level.
    if (journal_ >= 0 && !console_is_journal_) {
        const uint64_t prefix = levelPrefix(line, levels_[slot]);
        std::memcpy(line + prefix, text, size);
        line[prefix + size] = '\n';
        uint64_t done = 0;
        const uint64_t total = prefix + size + 1;
        while (done < total) {
            const Printed waited = waitWritable(journal_, may_leave, started);
            if (waited != Printed::DONE) return waited;
            const ssize_t n = ::write(journal_, line + done, total - done);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;  // a broken stream: the line is lost there
            done += static_cast<uint64_t>(n);
            started = true;
        }
    }

    if (out_ != nullptr) {
        const Printed waited = waitWritable(out_descriptor_, may_leave, started);
        if (waited != Printed::DONE) return waited;
        if (console_is_journal_) {
            char prefix[4] = {};
            if (levelPrefix(prefix, levels_[slot]) != 0) std::fputs(prefix, out_);
        }
        std::fputs(text, out_);
        std::fputc('\n', out_);
        if (std::fflush(out_) != 0) std::clearerr(out_);
    }
    return Printed::DONE;
}

void SysLogSendStdC::print_th()
{
    ThreadPriority::setPriority(ThreadPriority::getSelfThreadID(), ThreadPriority::IDLE);
    while (!stop_.load()) {
        if (empty()) {
            std::unique_lock<std::mutex> lock(mutex_);
            condition_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_.load() || !empty(); });
            continue;
        }
        const uint64_t next = (read_index_.load(std::memory_order_relaxed) + 1) % SLOT_COUNT;
        const Printed printed = printSlot(next, true);
        if (printed == Printed::LEFT) return;  // for the destruction to print
        read_index_.store(next, std::memory_order_release);
        if (printed == Printed::GAVE_UP) {
            gave_up_ = true;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Set-up

bool initialize(SysLogFacility facility, SysLogCallback callback)
{
    // The sender made by the previous initialize is released here (socket
    // closed), so re-initialising never leaks a sender or a descriptor.
    // A sender current through reinitialize belongs to its own module and is
    // left alone.
    if (SyslogSend == own_sender) SyslogSend = nullptr;
    delete own_sender;
    own_sender = nullptr;

    auto* sender = new (std::nothrow) SysLogSendC(facility, nullptr);
    if (sender == nullptr) return false;
    sender->initialize(facility, callback, 0);
    own_sender = sender;
    SyslogSend = sender;
    return true;
}

bool initialize(SysLogFacility facility, bool to_stdout, uint16_t port)
{
    if (!initialize(facility, to_stdout ? SysLogSendStdC::send : nullptr)) return false;
    return port != 0 ? OpenPort(port) : true;
}

bool OpenPort(uint16_t port)
{
    SysLogSendC* sender = SyslogSend;
    return sender != nullptr && sender->OpenPort(port);
}

void reinitialize(void* sender) { SyslogSend = static_cast<SysLogSendC*>(sender); }

void* getOwn() { return SyslogSend; }

void finalize()
{
    SyslogSend = nullptr;
    delete own_sender;
    own_sender = nullptr;
}

SysLogFacility getFacility()
{
    const SysLogSendC* sender = SyslogSend;
    return sender != nullptr ? sender->facility : 0;
}

void setFacility(SysLogFacility facility)
{
    if (SyslogSend != nullptr) SyslogSend->facility = facility;
}

SysLogCallback getStdErr()
{
    const SysLogSendC* sender = SyslogSend;
    return sender != nullptr ? sender->callback : nullptr;
}

}  // namespace SysLog
}  // namespace ZEFRA

#endif  // VIZIRORA_NOLOG
