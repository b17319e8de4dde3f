#pragma once
// The control block at the end of every node's shared mapping. The mapping
// is R ring bytes followed by this header (R + BRIDGE_HEADER_BYTES in all),
// shared between the daemon (D) and the driver or its user-space stand-in
// (K). Both sides run at once and neither trusts the other: every field is
// read and written as one aligned 32- or 64-bit access (bridgeLoad and
// bridgeStore), never through a lock, and a value read here is only a hint
// until the reader has bounded it by what it knows itself.

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t BRIDGE_HEADER_BYTES = 368;
// Number of write records kept (writeSizes[c mod 32]).
constexpr unsigned BRIDGE_WRITE_SIZES = 32;
constexpr size_t BRIDGE_NAME_BYTES = 64;

// hostStatus bits (D).
constexpr uint32_t HOST_STATUS_OPEN = 3;
constexpr uint32_t HOST_STATUS_CONNECTED = 1u << 2;
constexpr uint32_t HOST_STATUS_PLAYING = 1u << 3;
constexpr uint32_t HOST_STATUS_CONNECT_FAILED = 1u << 31;

// driverFlags bits (K).
constexpr uint32_t DRIVER_FLAG_MEMORY_OPEN = 1u << 1;
constexpr uint32_t DRIVER_FLAG_STREAM_OPEN = 1u << 2;
constexpr uint32_t DRIVER_FLAG_STREAM_RUNS = 1u << 3;

// volume: 0 = no volume control, else 1 (-60.00 dB) to 10,001 (0 dB).
constexpr uint32_t BRIDGE_VOLUME_NONE = 0;
constexpr uint32_t BRIDGE_VOLUME_MIN = 1;
constexpr uint32_t BRIDGE_VOLUME_MAX = 10001;

// failReason (D): why the daemon could not start the open stream. Written
// before the failure bit of hostStatus is set or the node is dropped, so an
// application that sees either finds the reason beside it (a dropped node's
// mapping stays readable to whoever still holds it). Kept through the
// daemon's retries of the same stream; 0 again once a new stream opens or
// a stream starts. An application treats an unknown value as BRIDGE_FAIL_OTHER;
// the kernel driver ignores the field.
constexpr uint32_t BRIDGE_FAIL_NONE = 0;
constexpr uint32_t BRIDGE_FAIL_PRIORITY = 1;   // the stream worker got no real-time priority
constexpr uint32_t BRIDGE_FAIL_CPU = 2;        // the stream worker could not be placed on its CPU
constexpr uint32_t BRIDGE_FAIL_REFUSED = 3;    // the target refused to start the stream
constexpr uint32_t BRIDGE_FAIL_BUSY = 4;       // refused while the output plays for another host
constexpr uint32_t BRIDGE_FAIL_NO_ANSWER = 5;  // the target did not answer
constexpr uint32_t BRIDGE_FAIL_FORMAT = 6;     // the target does not take the stream's format
constexpr uint32_t BRIDGE_FAIL_OTHER = 7;      // anything else (a socket, the daemon's own set-up)

// muteState (K, through the bridge only): a mixer's mute of a node with
// volume control. Muting sets the volume to BRIDGE_VOLUME_MIN and keeps the
// volume it had here, in the low 32 bits under MUTE_STATE_MARK, so that
// every mixer sees the switch and an unmute can restore the volume. The node
// is muted only while the mark is there and the volume is still the minimum:
// a volume the target took from elsewhere ends the mute. 0: not muted. The
// daemon and the kernel driver never write it.
constexpr uint64_t MUTE_STATE_MARK = uint64_t(0x4D555445) << 32;
constexpr uint64_t MUTE_STATE_MARK_MASK = uint64_t(0xFFFFFFFF) << 32;

struct BridgeHeader {
    uint64_t muteState;        // 0x00 K: see MUTE_STATE_MARK
    uint64_t rateMask;         // 0x08 D: bit 0 8 kHz; 2i+1 44.1 kHz x 2^i; 2i+2 48 kHz x 2^i
    uint64_t formatMask;       // 0x10 D
    uint64_t channelMask;      // 0x18 D: bit k = k + 1 channels
    char targetName[BRIDGE_NAME_BYTES];  // 0x20 D: NUL-terminated
    char outputName[BRIDGE_NAME_BYTES];  // 0x60 D
    uint64_t formatSel;        // 0xA0 K: one formatMask bit
    uint64_t rateSel;          // 0xA8 K: one rateMask bit
    uint64_t channelSel;       // 0xB0 K: one channelMask bit
    uint32_t hostStatus;       // 0xB8 D
    uint32_t driverFlags;      // 0xBC K
    uint32_t periodSizeMin;    // 0xC0 D: bytes
    uint32_t periodSizeMax;    // 0xC4 D: bytes
    uint32_t periodMin;        // 0xC8 D
    uint32_t periodMax;        // 0xCC D
    uint32_t readPos;          // 0xD0 D: read offset in the ring
    uint32_t bufferBytes;      // 0xD4 K: ring bytes the open stream uses
    uint32_t periodCount;      // 0xD8 K
    uint32_t writePos;         // 0xDC K: offset after the last byte written
    uint32_t writeCount;       // 0xE0 K: application writes (wraps)
    uint32_t writeBytes;       // 0xE4 K: bytes written in total (wraps)
    uint32_t writeSizes[BRIDGE_WRITE_SIZES];  // 0xE8 K: size of write c at c mod 32
    uint32_t volume;           // 0x168 K, D
    uint32_t failReason;       // 0x16C D: BRIDGE_FAIL_*
};

static_assert(offsetof(BridgeHeader, muteState) == 0x00);
static_assert(offsetof(BridgeHeader, rateMask) == 0x08);
static_assert(offsetof(BridgeHeader, formatMask) == 0x10);
static_assert(offsetof(BridgeHeader, channelMask) == 0x18);
static_assert(offsetof(BridgeHeader, targetName) == 0x20);
static_assert(offsetof(BridgeHeader, outputName) == 0x60);
static_assert(offsetof(BridgeHeader, formatSel) == 0xA0);
static_assert(offsetof(BridgeHeader, rateSel) == 0xA8);
static_assert(offsetof(BridgeHeader, channelSel) == 0xB0);
static_assert(offsetof(BridgeHeader, hostStatus) == 0xB8);
static_assert(offsetof(BridgeHeader, driverFlags) == 0xBC);
static_assert(offsetof(BridgeHeader, periodSizeMin) == 0xC0);
static_assert(offsetof(BridgeHeader, periodSizeMax) == 0xC4);
static_assert(offsetof(BridgeHeader, periodMin) == 0xC8);
static_assert(offsetof(BridgeHeader, periodMax) == 0xCC);
static_assert(offsetof(BridgeHeader, readPos) == 0xD0);
static_assert(offsetof(BridgeHeader, bufferBytes) == 0xD4);
static_assert(offsetof(BridgeHeader, periodCount) == 0xD8);
static_assert(offsetof(BridgeHeader, writePos) == 0xDC);
static_assert(offsetof(BridgeHeader, writeCount) == 0xE0);
static_assert(offsetof(BridgeHeader, writeBytes) == 0xE4);
static_assert(offsetof(BridgeHeader, writeSizes) == 0xE8);
static_assert(offsetof(BridgeHeader, volume) == 0x168);
static_assert(offsetof(BridgeHeader, failReason) == 0x16C);
static_assert(sizeof(BridgeHeader) == BRIDGE_HEADER_BYTES);
static_assert(alignof(BridgeHeader) == 8);

// The header sits at byte R of the mapping, so its 64-bit fields are aligned
// only when R is a multiple of 8; a side that cannot guarantee that must not
// touch the fields as aligned words.
constexpr bool bridgeRingAligned(uint64_t ringBytes) { return ringBytes % alignof(BridgeHeader) == 0; }

// One aligned access of a shared field. Acquire/release order the ring bytes
// against the positions: the writer stores the bytes before it publishes
// writePos / writeCount, the reader loads the position before the bytes.
template <class T>
inline T bridgeLoad(const T& field)
{
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <class T>
inline void bridgeStore(T& field, T value)
{
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
