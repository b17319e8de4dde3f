#include "stream/Stream.h"

#include <utility>

namespace VELANTO {

namespace {

// Bytes of frames frames of f, as a 32-bit product. A negative count would
// wrap to a block of about 4 GiB; it is taken as no frames instead.
unsigned long blockBytes(FormatConfigure f, int frames)
{
    if (frames <= 0) return 0;
    return static_cast<uint32_t>(f.getWid() * f.getChannel() * static_cast<uint32_t>(frames));
}

}  // namespace

Stream::Stream(Stream&& other) noexcept { swap(other); }

Stream& Stream::operator=(Stream&& other) noexcept
{
    swap(other);
    return *this;
}

void Stream::swap(Stream& other) noexcept
{
    std::swap(data, other.data);
    std::swap(size, other.size);
    storage_.swap(other.storage_);
}

void Stream::move(ZEFRA::Buffer& b) noexcept
{
    storage_.swap(b);
    attach();
}

void Stream::attach()
{
    data = storage_.storage_size() != 0 ? storage_.data() : nullptr;
    size = storage_.size();
}

void Stream::reset()
{
    data = nullptr;
    size = 0;
}

void Stream::clear()
{
    storage_.clear();
    attach();
}

void Stream::fill(unsigned char v) { storage_.fill(v); }

void Stream::resize(unsigned long n)
{
    storage_.resize(n);
    storage_.fit_to_size();
    attach();
}

void Stream::resize(unsigned long n, unsigned char v)
{
    resize(n);
    storage_.fill(v);
}

bool Stream::resize_noremap(unsigned long n)
{
    const bool remapped = n == 0 ? storage_.storage_size() != 0 : n > storage_.storage_size();
    storage_.resize(n);
    // Also when nothing moved: after reset() the header is empty and must
    // point at the storage again before it claims n bytes.
    attach();
    return remapped;
}

bool Stream::resize_noremap(unsigned long n, unsigned char v)
{
    const bool remapped = resize_noremap(n);
    storage_.fill(v);
    return remapped;
}

bool Stream::resize()
{
    if (storage_.logical_length() == 0) return false;
    storage_.fit_to_size();
    data = storage_.data();
    return true;
}

void Stream::fs_resize(FormatConfigure f, int frames, bool mute)
{
    const unsigned long n = blockBytes(f, frames);
    if (mute) resize(n, f.getMuteByte());
    else resize(n);
}

bool Stream::fs_resize_noremap(FormatConfigure f, int frames, bool mute)
{
    const unsigned long n = blockBytes(f, frames);
    return mute ? resize_noremap(n, f.getMuteByte()) : resize_noremap(n);
}

unsigned long Stream::frames(FormatConfigure f) const
{
    if (!f.isValid() || size == 0) return 0;
    return size / (f.getWid() * f.getChannel());
}

}  // namespace VELANTO
