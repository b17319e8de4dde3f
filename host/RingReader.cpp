#include "host/RingReader.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"

namespace {

// Bytes an application leaves in uninitialised or muted memory.
bool fillerByte(uint8_t b) { return b == 0x00 || b == 0x5A || b == 0x69 || b == 0x96 || b == 0xA5 || b == 0xFF; }

// A run of at least 30 consecutive filler bytes.
bool hasFillerRun(const uint8_t* p, uint64_t n)
{
    constexpr unsigned RUN = 30;
    unsigned run = 0;
    for (uint64_t i = 0; i < n; ++i) {
        run = fillerByte(p[i]) ? run + 1 : 0;
        if (run >= RUN) return true;
    }
    return false;
}

}  // namespace

void RingReader::attach(const uint8_t* ring, BridgeHeader* header)
{
    ring_ = ring;
    header_ = header;
}

void RingReader::detach()
{
    ring_ = nullptr;
    header_ = nullptr;
}

void RingReader::reset()
{
    caughtUp_ = false;
    readBytes_ = 0;
    lastWriteCount_ = 0;
    lastWriteBytes_ = 0;
    queuePosition_ = 0;
    muteHold_ = 0;
    startMute_ = true;
    queue_.clear();
    held_.clear();
}

void RingReader::start(const Geometry& geometry, bool replay, uint64_t offset)
{
    geometry_ = geometry;
    replay_ = replay;
    offset_ = offset;
}

bool RingReader::streamRuns() const
{
    return header_ != nullptr && geometry_.bufferBytes != 0 &&
           (bridgeLoad(header_->driverFlags) & DRIVER_FLAG_STREAM_RUNS) != 0;
}

RingReader::Outcome RingReader::read(VELANTO::Stream& block)
{
    if (!streamRuns()) {
        caughtUp_ = false;
        // The slot keeps its storage; an empty header is skipped.
        block.reset();
        VZLOG(7, "Buffer Skip");
        return Outcome::Skipped;
    }
    const uint64_t b = geometry_.bufferBytes;
    const uint64_t period = std::min(b - offset_, b / geometry_.periods);
    return replay_ ? readReplay(block, period) : readPlain(block, period);
}

void RingReader::advance(uint64_t n)
{
    offset_ += n;
    if (offset_ >= geometry_.bufferBytes) offset_ = 0;
    bridgeStore(header_->readPos, static_cast<uint32_t>(offset_));
}

RingReader::Outcome RingReader::readPlain(VELANTO::Stream& block, uint64_t period)
{
    // One period, but never more than the application wrote and this side
    // has not read yet. writeBytes counts what was written; what lies
    // beyond it in the ring is the previous lap, which must never be played
    // again (it would be, in a burst of several blocks after a pause, or
    // whenever the writer's position is passed without being met exactly).
    // More than a ring cannot be held: a larger figure is bounded. A writer
    // that dropped unread bytes takes writeBytes back; should that cross a
    // read in flight, the difference goes below zero: nothing is held.
    const int32_t ahead = static_cast<int32_t>(bridgeLoad(header_->writeBytes) - readBytes_);
    const uint64_t unread = ahead > 0 ? std::min<uint64_t>(static_cast<uint64_t>(ahead), geometry_.bufferBytes) : 0;
    uint64_t take = std::min(period, unread);
    take -= take % geometry_.frameBytes;
    if (take == 0) {
        // Caught up with the writer: nothing is queued, and the read
        // position (the driver's clock) stays until there is audio again.
        // The session still holds the blocks read ahead of playback and
        // plays silence of its own only once they have all gone out. A
        // period of silence queued here would land inside the sound
        // whenever the application writes its next period after this
        // read-ahead but in time for playback.
        if (!caughtUp_) {
            caughtUp_ = true;
            VZLOG_LIMITED(caughtUpLog, 4,
                          "Buffer underrun " << unread << " " << period << " " << bridgeLoad(header_->writePos) << " "
                                             << bridgeLoad(header_->readPos));
        }
        // Empty, but still on its storage: the session passes over such a
        // block quietly (one without storage reads as a fault), and the
        // slot keeps its allocation.
        block.resize_noremap(static_cast<unsigned long>(period));
        block.size = 0;
        return Outcome::CaughtUp;
    }
    caughtUp_ = false;
    block.resize_noremap(static_cast<unsigned long>(take));
    std::memcpy(block.data, ring_ + offset_, take);
    readBytes_ += static_cast<uint32_t>(take);
    advance(take);
    return Outcome::Moved;
}

RingReader::Outcome RingReader::readReplay(VELANTO::Stream& block, uint64_t period)
{
    replayWrites();
    const uint64_t remaining = queue_.size() > queuePosition_ ? queue_.size() - queuePosition_ : 0;
    if (remaining > 0) {
        const uint64_t n = std::min(period, remaining);
        block.resize_noremap(static_cast<unsigned long>(n));
        std::memcpy(block.data, queue_.data() + queuePosition_, n);
        queuePosition_ += n;
    } else if (startMute_) {
        block.resize_noremap(static_cast<unsigned long>(period), geometry_.muteByte);
    } else {
        block.reset();
    }
    advance(period);
    return Outcome::Moved;
}

void RingReader::replayWrites()
{
    const uint32_t c = bridgeLoad(header_->writeCount);
    if (c == lastWriteCount_) return;
    const uint32_t n = c - lastWriteCount_;
    const uint32_t t = bridgeLoad(header_->writeBytes);
    const uint32_t delta = t - lastWriteBytes_;
    lastWriteCount_ = c;
    lastWriteBytes_ = t;

    uint64_t position = offset_;
    if (n < BRIDGE_WRITE_SIZES) {
        for (uint32_t k = n; k > 0; --k) {
            const uint32_t index = c - k;
            const uint32_t size = bridgeLoad(header_->writeSizes[index % BRIDGE_WRITE_SIZES]);
            if (size != 0) replayRecord(size, index, position);
        }
    } else if (delta != 0) {
        // More records than the header keeps: what they wrote together.
        replayRecord(delta, c - 1, position);
    }
}

void RingReader::copyOut(uint64_t position, uint64_t s, ZEFRA::Buffer& chunk) const
{
    const uint64_t first = std::min(s, geometry_.bufferBytes - position);
    std::memcpy(chunk.data(), ring_ + position, first);
    if (first < s) std::memcpy(chunk.data() + first, ring_, s - first);
}

void RingReader::replayRecord(uint32_t size, [[maybe_unused]] uint32_t index, uint64_t& position)
{
    VZLOG(7, "Alsa Write Size " << size << " " << index);
    // More than the stream's ring cannot have been kept by it: the driver's
    // figure is bounded before it sizes anything.
    const uint64_t s = std::min<uint64_t>(size, geometry_.bufferBytes);
    ZEFRA::Buffer chunk(s);
    copyOut(position, s, chunk);
    position = (position + s) % geometry_.bufferBytes;

    const bool filler = hasFillerRun(chunk.data(), s);
    const bool repeat = held_.size() == s && std::memcmp(held_.data(), chunk.data(), s) == 0;
    muteHeld(filler, repeat);
    if (filler || repeat) {
        VZLOG(6, "uninitialized or mute detect " << (filler ? "zero " : "") << (repeat ? "same " : "") << s << " "
                                                  << index);
    }
    if (startMute_ && !held_.empty()) startMute_ = false;
    queueHeld();
    held_.swap(chunk);
}

void RingReader::muteHeld(bool filler, bool repeat)
{
    // A repeat mutes the held copy and the two records that follow; filler
    // mutes the two that follow, and the held one only within a hold.
    if (repeat) {
        held_.fill(geometry_.muteByte);
        muteHold_ = 2;
    } else if (filler) {
        if (muteHold_ > 0) held_.fill(geometry_.muteByte);
        muteHold_ = 2;
    } else if (muteHold_ > 0) {
        held_.fill(geometry_.muteByte);
        --muteHold_;
    }
}

void RingReader::queueHeld()
{
    if (queuePosition_ >= queue_.size()) {
        queue_.swap(held_);
    } else {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queuePosition_));
        queue_ += held_.cspan();
    }
    queuePosition_ = 0;
}
