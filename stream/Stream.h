#pragma once
// One block of audio bytes in the session's format.
//
// _velanto_stream is the bare pointer-and-size record the worker receives for
// each cycle; Stream adds the storage that owns the bytes. Blocks pass between
// the reader, the block ring and the worker by move and swap only, so audio
// never gets copied on the way. No synchronisation: whoever holds a block is
// its only user.

#include <cstdint>

#include "base/Buffer.h"
#include "stream/Format.h"

namespace VELANTO {

// Owns nothing. data is null when the block is empty.
struct _velanto_stream {
    unsigned char* data = nullptr;
    uint64_t size = 0;
};

// After every sizing operation data is the start of the storage (null when
// there is none) and size is the block length in bytes. Move-only; moving
// swaps, so a moved-from block holds what the target held before.
class Stream : public _velanto_stream {
public:
    Stream() = default;
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() = default;

    void swap(Stream& other) noexcept;
    void move(Stream& other) noexcept { swap(other); }
    // Takes b's storage and gives b this block's; the header then describes
    // the valid bytes of the new storage.
    void move(ZEFRA::Buffer& b) noexcept;

    // Empties the header only; the storage stays allocated.
    void reset();
    // Releases the storage.
    void clear();
    // Sets every valid byte of the storage to v.
    void fill(unsigned char v);

    // Exactly n bytes: bytes kept, new bytes 0, logical length 0. n = 0 clears.
    void resize(unsigned long n);
    void resize(unsigned long n, unsigned char v);
    // For a block reused every cycle with a varying length: shrinking only
    // sets the logical length and keeps the allocation; growing past the
    // allocation reallocates. Returns true when the storage was (re)allocated
    // or released, i.e. when pointers taken before are no longer valid.
    bool resize_noremap(unsigned long n);
    bool resize_noremap(unsigned long n, unsigned char v);
    // Cuts the storage to the logical length. False, nothing done, when the
    // logical length is 0.
    bool resize();

    // frames of f, zero-filled or filled with f's mute byte. A negative frame
    // count makes an empty block.
    void fs_resize(FormatConfigure f, int frames, bool mute);
    bool fs_resize_noremap(FormatConfigure f, int frames, bool mute);
    // Whole frames of f in the block; 0 for an invalid format or an empty block.
    unsigned long frames(FormatConfigure f) const;

    const ZEFRA::Buffer& storage() const { return storage_; }

private:
    // Points the header at the storage's valid bytes.
    void attach();

    ZEFRA::Buffer storage_;
};

}  // namespace VELANTO
