/*
 * Keeps the application's side of a node's shared ring: whole frames are copied in with
 * wrap-around, each write is published in the header, and the daemon's readPos is matched against
 * the bytes still pending. attach sets the mapping, begin sets the geometry and zeroes the
 * counters, advance turns readPos movement into read bytes, and write, fill and writeUnpacked24
 * all end in publish. The writer's own positions and counters are what it goes by; of the header
 * it reads only readPos and the latest write record.
 */
#include "bridge/RingWriter.h"

#include <algorithm>
#include <cstring>

void RingWriter::attach(uint8_t* ringBase, BridgeHeader* header)
{
    base = ringBase;
    head = header;
    begin(0, 0, 0);
}

void RingWriter::begin(uint32_t ringBytes, uint32_t frameBytes, uint32_t capacityBytes)
{
    // A ring is kept only when it holds two frames; ring 4,096, frame 4 and capacity 8,192 give
    // min(8,192, 4,092) = 4,092, already whole frames.
    ring = frameBytes == 0 || ringBytes < 2 * uint64_t(frameBytes) ? 0 : ringBytes;
    frame = ring == 0 ? 0 : frameBytes;
    capacity = ring == 0 ? 0 : std::min(capacityBytes, ring - frame) / frame * frame;
    writeAt = lastRead = pending = writes = written = 0;
}

uint32_t RingWriter::readerFrame() const
{
    const uint32_t at = bridgeLoad(head->readPos);
    return at < ring ? at - at % frame : 0;
}

RingWriter::Progress RingWriter::advance()
{
    Progress progress;
    if (ring == 0) return progress;
    const uint32_t at = bridgeLoad(head->readPos);
    if (at >= ring) return progress;
    // Distance forward with wrap: lastRead 4,000, readPos 96, ring 4,096 gives 96 + 4,096 - 4,000
    // = 192 bytes.
    uint32_t moved = at >= lastRead ? at - lastRead : at + ring - lastRead;
    // The daemon reads whole periods; a position inside a frame would only
    // come from a daemon gone wrong, and counts once the frame is through.
    moved -= moved % frame;
    if (moved == 0) return progress;
    if (moved > pending) {
        // The daemon played ring bytes nobody wrote: what was pending counts
        // as read, and writing carries on where the daemon reads.
        progress.readBytes = pending;
        progress.overrun = true;
        pending = 0;
        lastRead = at - at % frame;
        writeAt = lastRead;
        return progress;
    }
    progress.readBytes = moved;
    pending -= moved;
    lastRead = (lastRead + moved) % ring;
    return progress;
}

void RingWriter::followReader()
{
    if (ring == 0) return;
    lastRead = readerFrame();
    writeAt = lastRead;
    pending = 0;
}

void RingWriter::dropPending()
{
    if (ring == 0) return;
    // written must shrink while pending still holds the count; followReader then zeroes pending.
    written -= pending;
    followReader();
    bridgeStore(head->writeBytes, written);
    bridgeStore(head->writePos, writeAt);
}

uint32_t RingWriter::fit(size_t bytes) const
{
    if (ring == 0) return 0;
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(bytes, roomBytes()));
    return take - take % frame;
}

uint32_t RingWriter::write(const uint8_t* data, size_t bytes)
{
    const uint32_t size = fit(bytes);
    if (size == 0) return 0;
    // The copy splits at the ring's end; the second part is empty when the write does not wrap.
    const uint32_t first = std::min(size, ring - writeAt);
    std::memcpy(base + writeAt, data, first);
    std::memcpy(base, data + first, size - first);
    publish(size);
    return size;
}

uint32_t RingWriter::fill(uint8_t value, size_t bytes)
{
    const uint32_t size = fit(bytes);
    if (size == 0) return 0;
    const uint32_t first = std::min(size, ring - writeAt);
    std::memset(base + writeAt, value, first);
    std::memset(base, value, size - first);
    publish(size);
    return size;
}

uint32_t RingWriter::writeUnpacked24(const uint8_t* words, size_t bytes)
{
    // Whole samples only: a frame of three-byte samples is a multiple of 3.
    const uint32_t size = fit(bytes);
    if (size == 0) return 0;
    // Sample by sample: the ring's end may fall inside a sample.
    uint32_t at = writeAt;
    for (uint32_t sample = 0; sample < size / 3; ++sample, words += 4) {
        for (int b = 0; b < 3; ++b) {
            base[at] = words[b];
            at = at + 1 == ring ? 0 : at + 1;
        }
    }
    publish(size);
    return size;
}

void RingWriter::publish(uint32_t size)
{
    // Records cycle through BRIDGE_WRITE_SIZES slots by write count; writeCount is stored last,
    // after the record, the byte total and the position.
    bridgeStore(head->writeSizes[writes % BRIDGE_WRITE_SIZES], size);
    written += size;
    bridgeStore(head->writeBytes, written);
    writeAt = static_cast<uint32_t>((uint64_t(writeAt) + size) % ring);
    bridgeStore(head->writePos, writeAt);
    ++writes;
    bridgeStore(head->writeCount, writes);
    pending += size;
}

uint32_t RingWriter::takeBack(uint32_t bytes)
{
    if (ring == 0) return 0;
    uint32_t size = std::min(bytes, pending);
    size -= size % frame;
    if (size == 0) return 0;
    // Moves back with wrap; size is held to pending, so nothing the daemon has already read is
    // taken back.
    writeAt = (writeAt + ring - size) % ring;
    pending -= size;
    written -= size;
    if (writes != 0) {
        uint32_t& last = head->writeSizes[(writes - 1) % BRIDGE_WRITE_SIZES];
        // The latest record shrinks by the bytes taken back, clamped at zero when it holds fewer.
        bridgeStore(last, bridgeLoad(last) - std::min(bridgeLoad(last), size));
    }
    bridgeStore(head->writeBytes, written);
    bridgeStore(head->writePos, writeAt);
    return size;
}
