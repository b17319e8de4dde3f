#pragma once
// Byte storage of the whole system: an owned Buffer that can be shortened and
// grown back without reallocating, non-owning spans passed by value, and a
// non-owning list view. None of these synchronise; one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZEFRA {

// Read-only span; owns nothing.
struct BufferCS_const {
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    BufferCS_const() = default;
    BufferCS_const(const uint8_t* d, uint64_t n) : data(d), size(n) {}
    BufferCS_const(const char* d, uint64_t n) : data(reinterpret_cast<const uint8_t*>(d)), size(n) {}

    // Empty for an empty range; the zero-terminated text at first when the
    // range's last byte is 0; otherwise every byte of the range, zeros included.
    static std::string get_string(const uint8_t* first, const uint8_t* last);
    // The first min(size, n) bytes as "01 ab ff".
    std::string dump(uint64_t n) const;
    std::string dump() const { return dump(size); }
};

// Writable span; owns nothing.
struct BufferCS {
    uint8_t* data = nullptr;
    uint64_t size = 0;

    BufferCS() = default;
    BufferCS(uint8_t* d, uint64_t n) : data(d), size(n) {}
    operator BufferCS_const() const { return BufferCS_const(data, size); }
};

// Non-owning view of count consecutive T.
template <typename T>
struct Array {
    T* items = nullptr;
    uint64_t count = 0;

    Array() = default;
    Array(T* i, uint64_t n) : items(i), count(n) {}
    T& operator[](uint64_t i) const { return items[i]; }
    T* begin() const { return items; }
    T* end() const { return items + count; }
    bool empty() const { return count == 0; }
};

// Owned byte vector with a logical length. The valid size is the logical
// length when it is non-zero, else the vector size. Shrinking only sets the
// logical length, so a buffer grown once to its largest size keeps its storage
// while packets or blocks of varying size pass through it.
class Buffer {
public:
    using iterator = std::vector<uint8_t>::iterator;
    using const_iterator = std::vector<uint8_t>::const_iterator;

    Buffer() = default;
    explicit Buffer(uint64_t n) { resize(n); }
    Buffer(BufferCS_const src) { *this = src; }

    // n > vector size: the vector grows to n (new bytes 0), logical length 0.
    // n == vector size: logical length 0. 0 < n < vector size: logical length n,
    // storage untouched. n == 0: clear().
    void resize(uint64_t n);
    // Logical length 0, storage released.
    void clear();
    // The vector becomes exactly size() bytes, logical length 0; the
    // allocation is kept.
    void fit_to_size() { normalise(); }

    uint64_t size() const { return logical_ != 0 ? logical_ : items_.size(); }
    bool empty() const { return size() == 0; }
    // Bytes allocated and initialised (the vector size), valid or not.
    uint64_t storage_size() const { return items_.size(); }
    uint32_t logical_length() const { return logical_; }

    uint8_t* data() { return items_.data(); }
    const uint8_t* data() const { return items_.data(); }
    uint8_t& operator[](uint64_t i) { return items_[i]; }
    const uint8_t& operator[](uint64_t i) const { return items_[i]; }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.begin() + static_cast<std::ptrdiff_t>(size()); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.begin() + static_cast<std::ptrdiff_t>(size()); }

    operator BufferCS() { return BufferCS(items_.data(), size()); }
    operator BufferCS_const() const { return BufferCS_const(items_.data(), size()); }
    BufferCS span() { return *this; }
    BufferCS_const cspan() const { return *this; }

    void fill(uint8_t value);
    // The caller keeps offset + n within the storage.
    void fill(uint8_t value, uint64_t n, uint64_t offset);

    void swap(Buffer& other) noexcept;
    // This takes other's bytes; other receives this buffer's previous vector
    // whole (logical length 0).
    void move(Buffer& other) noexcept;

    // Insert and erase first cut the vector to the valid size. Positions are
    // kept as offsets from the start, so iterators taken before stay usable.
    iterator erase(iterator first, iterator last);
    iterator insert(iterator pos, const uint8_t* first, const uint8_t* last);
    iterator insert(iterator pos, const_iterator first, const_iterator last);

    Buffer& operator=(BufferCS_const src);
    Buffer& operator+=(BufferCS_const src);

    // Splits the valid bytes into text lines: a leading UTF-8 byte-order mark
    // is skipped, CR and LF end lines, empty lines vanish, TAB is kept only
    // with allow_tab. Any other control byte is dropped and makes the result
    // false (the split still completes).
    bool get_string_list(std::vector<std::string>& lines, bool allow_tab) const;

private:
    void normalise();

    std::vector<uint8_t> items_;
    uint32_t logical_ = 0;
};

}  // namespace ZEFRA
