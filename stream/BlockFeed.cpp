/*
 * Copies bytes from the session's current block into the caller's buffer, fetching more blocks
 * while the session plays, and pads the rest with silence. offset_ keeps the read point in block_,
 * so one block can span several calls. drain_ leaves Streaming here once the source ends.
 */
#include "stream/BlockFeed.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "stream/Sync.h"

namespace VELANTO {

BlockFeed::Fill BlockFeed::fill(uint8_t* dst, uint32_t n)
{
    while (n > 0) {
        if (offset_ < block_.size) {
            const uint64_t c = std::min<uint64_t>(block_.size - offset_, n);
            session_.memcpySync(dst, block_.data + offset_, c);
            offset_ += c;
            dst += c;
            n -= static_cast<uint32_t>(c);
            continue;
        }
        // Once the source has ended, no more blocks are asked for and only silence follows.
        if (drain_ != Drain::Streaming) break;
        if (!session_.isPlay()) {
            if (session_.getState() == Sync::STATE_DISCONNECTING) {
                VZLOG(6, "buffer disconnect");
                drain_ = Drain::SourceEnded;
            }
            break;
        }
        _velanto_stream next{};
        if (!session_.getNewStream(next)) {
            if (session_.getState() != Sync::STATE_DISCONNECTING) {
                VZLOG(4, "buffer timeout");
                // Returns without padding: the bytes after those already copied stay as they were.
                return Fill::Timeout;
            }
            VZLOG(6, "buffer Final");
            drain_ = Drain::SourceEnded;
            break;
        }
        if (next.data == nullptr) {
            VZLOG_LIMITED(faultLog_, 3, "buffer falt");
            continue;
        }
        block_ = next;
        offset_ = 0;
    }
    if (n > 0) std::memset(dst, silence_, n);
    return Fill::Ok;
}

}  // namespace VELANTO
