#include "base/FileBuffer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace ZEFRA {

bool FileBuffer::load(const std::string& path, uint64_t size, uint64_t offset)
{
    // A directory opens as a stream, and its end position can be a huge
    // placeholder that would be taken for the length to allocate.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) return false;
    const uint64_t length = static_cast<uint64_t>(end);
    if (length == 0) {
        clear();
        return true;
    }
    uint64_t from = 0;
    uint64_t count = length;
    if (size != 0) {
        // offset + size may wrap for hostile arguments; compare without adding.
        if (offset > length || size > length - offset) return false;
        from = offset;
        count = size;
    }
    // Read into a fresh vector so a failed read leaves this buffer as it was.
    Buffer fresh(count);
    in.seekg(static_cast<std::streamoff>(from), std::ios::beg);
    in.read(reinterpret_cast<char*>(fresh.data()), static_cast<std::streamsize>(count));
    if (static_cast<uint64_t>(in.gcount()) != count) return false;
    swap(fresh);
    return true;
}

bool FileBuffer::save(const std::string& path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    if (!empty()) out.write(reinterpret_cast<const char*>(data()), static_cast<std::streamsize>(size()));
    return true;
}

void FileBuffer::write(const uint8_t* bytes, uint64_t n)
{
    if (n == 0) return;
    *this += BufferCS_const(bytes, n);
}

bool FileBuffer::remove(const std::string& path)
{
    // Files only: an empty directory of the same name stays.
    return ::unlink(path.c_str()) == 0;
}

}  // namespace ZEFRA
