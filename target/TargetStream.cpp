/*
 * Plays one output's stream. data() takes numbered packets, keeps early ones in window slots
 * backed by a reused buffer pool, and commits them in sequence order to an optional capture file
 * and to a simulated playback buffer. That buffer drains at the format's byte rate, scaled by
 * clockPpm. start() must come before data(); end() keeps whatever waits behind a gap, writes its
 * event and closes the capture. Events are kept as lastEvent_ and appended to a ".streams" file
 * beside the capture, and report() turns the buffer level into one of three status forms.
 */
#include "target/TargetStream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "stream/ConnectionBuffer.h"
#include "stream/Format.h"

namespace TARGET {

namespace {

// A stream without a latency still needs something to fill up to before it
// plays: 10 ms.
constexpr uint16_t DEFAULT_TARGET_LEVEL = 100;
// Levels and latencies are in these units, so bytes = byte rate * units / 10000.
constexpr uint64_t UNITS_PER_SECOND = 10000;  // 100 us units
// The error report is a 15-bit signed value, so it is clamped to this range.
constexpr int32_t ERROR_MIN = -16384;
constexpr int32_t ERROR_MAX = 16383;
constexpr uint16_t RATIO_MAX = 0x7FFF;  // bit 15 would read as the error form
constexpr uint16_t LEVEL_UNIT_MAX = 16383;

// The names used by the start event line; any unknown framing shows as "full".
const char* framingName(int framing)
{
    switch (framing) {
    case VELANTO::FRAMING_TRAILER: return "trailer";
    case VELANTO::FRAMING_PREFIX: return "prefix";
    case VELANTO::FRAMING_ETHER: return "ether";
    default: return "full";
    }
}

}  // namespace

TargetStream::TargetStream(StreamSettings settings) : settings_(std::move(settings)) {}

TargetStream::~TargetStream()
{
    if (capture_ != nullptr) std::fclose(capture_);
}

uint32_t TargetStream::windowFor(int framing)
{
    return framing == VELANTO::FRAMING_FULL ? FULL_REORDER_WINDOW : COMPACT_REORDER_WINDOW;
}

// PCM multiplies width, channels and speed; DSD1 multiplies speed by channels and divides by 8.
// Any other format gives 0, which start() refuses.
uint64_t TargetStream::byteRate(uint64_t word)
{
    const VELANTO::FormatConfigure f(word);
    if (!f.isValid()) return 0;
    const uint64_t speed = f.getSpeed();
    if (f.isPCM()) return uint64_t{f.getWid()} * f.getChannel() * speed;
    if (f.isDSD1()) return speed * f.getChannel() / 8;
    return 0;
}

bool TargetStream::start(const ZEFRA::IPAddress& host, uint64_t format, uint16_t latency, int framing,
                         ZEFRA::Clock now, std::string& error)
{
    // This is checked before end(), so a format with no byte rate leaves a running stream
    // untouched. A capture file that cannot be opened is refused only after the old stream has
    // ended.
    const uint64_t rate = byteRate(format);
    if (rate == 0) {
        error = "format has no byte rate";
        return false;
    }
    end("restart", now);
    if (!settings_.capturePath.empty()) {
        // The file is opened in append mode and then sought to its end, so ftell() gives the
        // current file size for captureBase_ rather than an unspecified start position.
        capture_ = std::fopen(settings_.capturePath.c_str(), "ab");
        if (capture_ == nullptr) {
            error = "cannot write " + settings_.capturePath + ": " + std::strerror(errno);
            return false;
        }
        std::fseek(capture_, 0, SEEK_END);
    }
    active_ = true;
    host_ = host;
    framing_ = framing;
    next_ = 0;
    window_ = windowFor(framing);
    // Every buffer of the pool is free again; they keep their storage.
    slots_.assign(window_, Slot{});
    free_.clear();
    for (uint32_t i = 0; i < pool_.size(); ++i) free_.push_back(i);
    heldCount_ = 0;
    gapOpen_ = false;
    sinceRequest_ = 0;
    longestRepair_ = 0;
    repeats_ = 0;

    rate_ = static_cast<double>(rate) * (1.0 + settings_.clockPpm * 1e-6);
    // The configured level wins, then the latency, then 10 ms. For example, a rate of 384000 with
    // a target of 100 gives 384000*100/10000 = 3840 bytes. The floor of 1 keeps the fill threshold
    // above zero.
    const uint16_t target = settings_.targetLevel != 0 ? settings_.targetLevel
                            : latency != 0              ? latency
                                                        : DEFAULT_TARGET_LEVEL;
    targetBytes_ = std::max<uint64_t>(1, rate * target / UNITS_PER_SECOND);
    level_ = 0;
    playing_ = false;
    last_ = now;
    underruns_ = 0;
    bytesIn_ = 0;
    packetsIn_ = 0;
    gaps_ = 0;
    captureBase_ = captureOffset();

    char line[200];
    std::snprintf(line, sizeof(line), "start offset=%llu host=%s format=0x%llx framing=%s rate=%llu target=%llu",
                  static_cast<unsigned long long>(captureBase_), host.get_full_str().c_str(),
                  static_cast<unsigned long long>(format), framingName(framing),
                  static_cast<unsigned long long>(rate), static_cast<unsigned long long>(targetBytes_));
    event(line);
    return true;
}

void TargetStream::end(const char* reason, ZEFRA::Clock now)
{
    if (!active_) return;
    // What waits behind a gap was received: keep it, and record the gap.
    if (heldCount_ != 0) skipTo(static_cast<uint16_t>(newest_ + 1), now);
    advance(now);
    char line[160];
    std::snprintf(line, sizeof(line), "end offset=%llu packets=%llu bytes=%llu reason=%s",
                  static_cast<unsigned long long>(captureOffset()), static_cast<unsigned long long>(packetsIn_),
                  static_cast<unsigned long long>(bytesIn_), reason);
    event(line);
    if (capture_ != nullptr) std::fclose(capture_);
    capture_ = nullptr;
    active_ = false;
}

// Widens a 7-bit tag to the sequence nearest next_, in the range -64..+63. For example, with
// next_=200, tag 70 gives d=126 and so 198, while tag 75 gives d=3 and so 203.
uint16_t TargetStream::expandTag(uint8_t low7) const
{
    const auto d = static_cast<uint16_t>((low7 - next_) & 0x7F);
    return d < 64 ? static_cast<uint16_t>(next_ + d) : static_cast<uint16_t>(next_ - (128 - d));
}

TargetStream::Outcome TargetStream::data(uint16_t sequence, const uint8_t* payload, uint32_t n, ZEFRA::Clock now)
{
    Outcome out;
    if (!active_) return out;
    // The distance ahead of next_ is taken modulo 2^16, so values of 0x8000 and above lie behind
    // next_. Such packets were already played or given up.
    auto d = static_cast<uint16_t>(sequence - next_);
    if (d >= 0x8000) {
        out.duplicate = true;
        return out;
    }
    // For example, with a window of 64, next_=10 and a sequence of 100, the stream skips to 37.
    // After that d=63, which fits the window.
    if (d >= window_) {
        // So far ahead that the host can no longer resend the oldest
        // missing ones: they are given up.
        skipTo(static_cast<uint16_t>(sequence - (window_ - 1)), now);
        flushHeld(now);
        out.gaveUp = true;
        d = static_cast<uint16_t>(sequence - next_);
    }
    const uint16_t before = next_;
    if (d == 0) {
        commit(payload, n, now);
        ++next_;
        flushHeld(now);
    } else if (isHeld(sequence)) {
        out.duplicate = true;
    } else {
        hold(sequence, payload, n);
    }
    if (gapOpen_ && next_ != before) {
        // The hole asked for was filled: how long that took sets the
        // patience for the next one.
        longestRepair_ = std::max(longestRepair_, sinceRequest_);
    }

    if (heldCount_ == 0) {
        gapOpen_ = false;
        return out;
    }
    // Something waits behind a hole at next_. A hole inside what was asked
    // for already is on its way: asking again at once would only bring
    // duplicates.
    const bool covered = gapOpen_ && !out.gaveUp &&
                         static_cast<uint16_t>(next_ - gapFirst_) <= static_cast<uint16_t>(askedEnd_ - gapFirst_);
    if (!covered) {
        sinceRequest_ = 0;
        ask(out);
        return out;
    }
    // The resend (or the request) was lost on the way when it has not come
    // within twice the longest repair so far: ask again, while the host
    // still holds the packets.
    const uint32_t patience =
        std::min(window_ / 2, std::max(MIN_RESEND_PATIENCE, 2 * longestRepair_));
    if (++sinceRequest_ >= patience) {
        sinceRequest_ = 0;
        ++repeats_;
        ask(out);
    }
    return out;
}

// Asks for newest_ - next_ packets starting at the hole. For example, next_=5 and newest_=9 asks
// for 4 packets, 5 to 8; newest_ itself is already held.
void TargetStream::ask(Outcome& out)
{
    gapOpen_ = true;
    gapFirst_ = next_;
    askedEnd_ = newest_;
    out.resend = true;
    out.first = next_;
    out.missing = static_cast<uint16_t>(newest_ - next_);
}

// The pool grows only when no free buffer is left, so buffers are reused across gaps. newest_
// moves only when this sequence lies further ahead of next_ than the current newest_.
void TargetStream::hold(uint16_t sequence, const uint8_t* payload, uint32_t n)
{
    Slot& slot = slotOf(sequence);
    if (free_.empty()) {
        free_.push_back(static_cast<uint32_t>(pool_.size()));
        pool_.emplace_back();
    }
    slot.buffer = free_.back();
    free_.pop_back();
    pool_[slot.buffer].assign(payload, payload + n);
    slot.held = true;
    slot.sequence = sequence;
    if (heldCount_ == 0 || static_cast<uint16_t>(sequence - next_) > static_cast<uint16_t>(newest_ - next_))
        newest_ = sequence;
    ++heldCount_;
}

// The buffer's index goes back to free_ with its storage intact, ready for the next held packet.
void TargetStream::release(Slot& slot, ZEFRA::Clock now)
{
    const std::vector<uint8_t>& bytes = pool_[slot.buffer];
    commit(bytes.data(), static_cast<uint32_t>(bytes.size()), now);
    free_.push_back(slot.buffer);
    slot.held = false;
    --heldCount_;
}

void TargetStream::flushHeld(ZEFRA::Clock now)
{
    while (heldCount_ > 0 && isHeld(next_)) {
        release(slotOf(next_), now);
        ++next_;
    }
}

// Each run of consecutive missing numbers becomes one "gap" event and adds one to gaps_. Held
// packets met along the way are committed. The open request is dropped because the hole it covered
// is gone.
void TargetStream::skipTo(uint16_t to, ZEFRA::Clock now)
{
    uint16_t runFirst = 0;
    uint32_t runCount = 0;
    auto closeRun = [&] {
        if (runCount == 0) return;
        char line[120];
        std::snprintf(line, sizeof(line), "gap first=%u count=%u offset=%llu", runFirst, runCount,
                      static_cast<unsigned long long>(captureOffset()));
        event(line);
        ++gaps_;
        runCount = 0;
    };
    while (next_ != to) {
        if (isHeld(next_)) {
            closeRun();
            release(slotOf(next_), now);
        } else {
            if (runCount == 0) runFirst = next_;
            ++runCount;
        }
        ++next_;
    }
    closeRun();
    gapOpen_ = false;
}

void TargetStream::commit(const uint8_t* payload, uint32_t n, ZEFRA::Clock now)
{
    // The drain up to now is applied first, so the new bytes are added to an up-to-date level.
    advance(now);
    if (capture_ != nullptr && n > 0) std::fwrite(payload, 1, n, capture_);
    level_ += n;
    bytesIn_ += n;
    ++packetsIn_;
    // Playback starts once the buffer reaches its target, as a player that
    // pre-fills before it opens its output.
    if (!playing_ && level_ >= static_cast<double>(targetBytes_)) playing_ = true;
}

// The level drains only once playback has started, and it never stops playing afterwards. An
// underrun is counted only when a positive level reaches zero, so a buffer that stays empty counts
// once.
void TargetStream::advance(ZEFRA::Clock now)
{
    const int64_t dt = ZEFRA::clockDiff(now, last_);
    if (dt > 0) {
        if (playing_) {
            const bool had = level_ > 0;
            level_ -= rate_ * static_cast<double>(dt) / static_cast<double>(ZEFRA::CLOCK_SECOND);
            if (level_ <= 0) {
                level_ = 0;
                if (had) ++underruns_;
            }
        }
        last_ = now;
    }
}

double TargetStream::level(ZEFRA::Clock now)
{
    advance(now);
    return level_;
}

void TargetStream::report(ZEFRA::Clock now, uint16_t& o0, uint16_t& o1, uint16_t& o2)
{
    const double level = this->level(now);
    const auto target = static_cast<double>(targetBytes_);
    o0 = o1 = o2 = 0;
    switch (settings_.form) {
    // For example, targetBytes_=40000 needs shift 2, giving 10000 units. A level of 20000 then
    // reports o1=5000 and o2=10000.
    case ReportForm::Level: {
        // The target's own unit: bytes scaled down until the target level
        // fits 14 bits, so that twice the target still fits the option.
        int shift = 0;
        while ((targetBytes_ >> shift) > LEVEL_UNIT_MAX) ++shift;
        o1 = static_cast<uint16_t>(std::min(65535.0, std::floor(std::ldexp(level, -shift))));
        o2 = static_cast<uint16_t>(std::max<uint64_t>(1, targetBytes_ >> shift));
        break;
    }
    case ReportForm::Error: {
        // For example, a level at half the target gives -8192. Its low 15 bits are 0x6000, and
        // with bit 15 set o0 is 0xE000.
        const double e = std::floor((level - target) * 16384.0 / target);
        const auto v = static_cast<int32_t>(std::clamp(e, double{ERROR_MIN}, double{ERROR_MAX}));
        o0 = static_cast<uint16_t>(0x8000 | (static_cast<uint32_t>(v) & 0x7FFF));
        break;
    }
    case ReportForm::Ratio: {
        // 0 would read as the level form.
        const double r = std::floor(level * 8192.0 / target);
        o0 = static_cast<uint16_t>(std::clamp(r, 1.0, double{RATIO_MAX}));
        break;
    }
    }
}

void TargetStream::event(const std::string& line)
{
    lastEvent_ = line;
    if (settings_.capturePath.empty()) return;
    // The capture is flushed first, so offsets in the side file match the bytes already on disk.
    // The side file is opened and closed for every event.
    if (capture_ != nullptr) std::fflush(capture_);
    FILE* side = std::fopen((settings_.capturePath + ".streams").c_str(), "a");
    if (side == nullptr) return;
    std::fprintf(side, "%s\n", line.c_str());
    std::fclose(side);
}

uint64_t TargetStream::captureOffset() const
{
    // Without a capture file, offsets are counted from captureBase_ by the bytes received. A
    // failing ftell() reads as 0.
    if (capture_ == nullptr) return captureBase_ + bytesIn_;
    std::fflush(capture_);
    const long at = std::ftell(capture_);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

}  // namespace TARGET
