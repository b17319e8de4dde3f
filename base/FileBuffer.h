#pragma once
// A Buffer read from or written to a file as a whole.

#include <string>

#include "base/Buffer.h"

namespace ZEFRA {

class FileBuffer : public Buffer {
public:
    using Buffer::operator=;

    bool load(const std::string& path) { return load(path, 0, 0); }
    // size 0 reads the whole file (offset ignored). Otherwise exactly size
    // bytes from offset; false, buffer untouched, when a non-empty file is
    // shorter than offset + size. An empty file always loads as empty. A path
    // that cannot be opened for reading, or names a directory, gives false.
    bool load(const std::string& path, uint64_t size, uint64_t offset);
    // Creates or truncates path and writes the valid bytes. Write errors are
    // not reported, only a failed open.
    bool save(const std::string& path) const;
    // Appends n bytes after the valid bytes.
    void write(const uint8_t* data, uint64_t n);
    // Deletes the file (not a directory); true when it was deleted.
    static bool remove(const std::string& path);
};

}  // namespace ZEFRA
