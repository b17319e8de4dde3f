/*
 * Holds byte buffers: a read-only view with helpers for text and hex output, and an owning buffer
 * whose vector storage can be longer than its logical length. A shrinking resize only records the
 * new length in logical_, and normalise later cuts the storage down to it. Calls that edit the
 * content normalise first, so they act on the logical bytes.
 */
#include "base/Buffer.h"

#include <algorithm>
#include <cstring>

namespace ZEFRA {

std::string BufferCS_const::get_string(const uint8_t* first, const uint8_t* last)
{
    // An empty range gives an empty string; when the last byte is not zero, the whole range is
    // kept, embedded zeros included.
    if (first == last) return std::string();
    if (last[-1] != 0) return std::string(reinterpret_cast<const char*>(first), static_cast<size_t>(last - first));
    // The last byte is a zero, so strlen cannot leave the range.
    return std::string(reinterpret_cast<const char*>(first));
}

std::string BufferCS_const::dump(uint64_t n) const
{
    static const char hex[] = "0123456789abcdef";
    // At most n bytes, as lowercase hex pairs joined by spaces: the bytes 0x0a and 0xff give "0a
    // ff".
    const uint64_t count = std::min(size, n);
    std::string out;
    if (count == 0 || data == nullptr) return out;
    out.reserve(count * 3);
    for (uint64_t i = 0; i < count; ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(hex[data[i] >> 4]);
        out.push_back(hex[data[i] & 0x0F]);
    }
    return out;
}

void Buffer::resize(uint64_t n)
{
    if (n == 0) {
        clear();
    } else if (n > items_.size()) {
        items_.resize(n, 0);
        logical_ = 0;
    } else if (n == items_.size()) {
        logical_ = 0;
    } else {
        logical_ = static_cast<uint32_t>(n);
    }
}

void Buffer::clear()
{
    logical_ = 0;
    // Swapping with an empty vector gives the storage back, which shrinking with clear alone would
    // keep.
    std::vector<uint8_t>().swap(items_);
}

void Buffer::fill(uint8_t value)
{
    if (!items_.empty()) std::memset(items_.data(), value, size());
}

void Buffer::fill(uint8_t value, uint64_t n, uint64_t offset)
{
    if (n != 0) std::memset(items_.data() + offset, value, n);
}

void Buffer::swap(Buffer& other) noexcept
{
    items_.swap(other.items_);
    std::swap(logical_, other.logical_);
}

void Buffer::move(Buffer& other) noexcept
{
    items_.swap(other.items_);
    // The other buffer is left holding this buffer's former storage, with its logical length
    // reset.
    logical_ = other.logical_;
    other.logical_ = 0;
}

void Buffer::normalise()
{
    if (logical_ != 0) {
        items_.resize(logical_);
        logical_ = 0;
    }
}

Buffer::iterator Buffer::erase(iterator first, iterator last)
{
    // Positions become offsets first, so they can be rebuilt on the vector once normalise has
    // trimmed it.
    const auto f = first - items_.begin();
    const auto l = last - items_.begin();
    normalise();
    return items_.erase(items_.begin() + f, items_.begin() + l);
}

Buffer::iterator Buffer::insert(iterator pos, const uint8_t* first, const uint8_t* last)
{
    const auto p = pos - items_.begin();
    normalise();
    return items_.insert(items_.begin() + p, first, last);
}

Buffer::iterator Buffer::insert(iterator pos, const_iterator first, const_iterator last)
{
    // Copy first: the source may be this buffer's own storage, which the
    // insertion may move.
    std::vector<uint8_t> bytes(first, last);
    return insert(pos, bytes.data(), bytes.data() + bytes.size());
}

Buffer& Buffer::operator=(BufferCS_const src)
{
    const uint8_t* base = items_.data();
    if (src.size != 0 && src.data >= base && src.data < base + items_.size()) {
        // A part of itself: copy out before the storage is rewritten.
        std::vector<uint8_t> copy(src.data, src.data + src.size);
        items_.swap(copy);
    } else {
        items_.assign(src.data, src.data + src.size);
    }
    logical_ = 0;
    return *this;
}

Buffer& Buffer::operator+=(BufferCS_const src)
{
    // Trimmed first so that the appended bytes follow the logical end, not stale bytes after it.
    normalise();
    if (src.size == 0) return *this;
    const uint8_t* s = src.data;
    const uint8_t* base = items_.data();
    if (s >= base && s < base + items_.size()) {
        // Appending a part of itself: growing may move the source.
        std::vector<uint8_t> copy(s, s + src.size);
        items_.insert(items_.end(), copy.begin(), copy.end());
    } else {
        items_.insert(items_.end(), s, s + src.size);
    }
    return *this;
}

bool Buffer::get_string_list(std::vector<std::string>& lines, bool allow_tab) const
{
    lines.clear();
    const uint8_t* p = items_.data();
    const uint64_t n = size();
    uint64_t i = 0;
    // A leading UTF-8 byte order mark is skipped.
    if (n > 2 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) i = 3;
    bool ok = true;
    std::string line;
    for (; i < n; ++i) {
        const uint8_t b = p[i];
        // CR and LF both end a line, and empty lines are dropped, so "a\r\n\r\nb" gives two lines.
        if (b == 0x0D || b == 0x0A) {
            if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
            }
        } else if (b >= 0x20 || (b == 0x09 && allow_tab)) {
            line.push_back(static_cast<char>(b));
        } else {
            // Other control bytes are dropped and make the result false, but reading goes on.
            ok = false;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return ok;
}

}  // namespace ZEFRA
