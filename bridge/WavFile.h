#pragma once
// WAV files for the player: the RIFF/WAVE chunk walk and the "fmt " chunk
// (integer PCM 8/16/24/32/64-bit, float 32/64-bit, plain or extensible).
// The file is untrusted: every chunk size is bounded by the bytes really
// there, a data chunk that claims more than the file holds ends with the
// file, and the data is cut to whole frames.

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/PlayFormat.h"

// Bytes of a file read at an offset.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Up to bytes at offset; fewer only at the end (or on a read error).
    virtual size_t readAt(uint64_t offset, uint8_t* buffer, size_t bytes) = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* memory, size_t length) : data(memory), bytes(length) {}
    uint64_t size() const override { return bytes; }
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t wanted) override;

private:
    const uint8_t* data;
    size_t bytes;
};

class FileSource : public ByteSource {
public:
    FileSource() = default;
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    bool open(const std::string& path, std::string& error);
    uint64_t size() const override { return length; }
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t bytes) override;

private:
    int fd = -1;
    uint64_t length = 0;
};

struct WavInfo {
    StreamFormat format;
    bool unsigned8 = false;  // 8-bit WAV samples are unsigned; the node's are signed
    uint16_t validBits = 0;  // of the extensible format; else the sample bits
    uint64_t dataOffset = 0;
    uint64_t dataBytes = 0;  // whole frames only
};

// False with a message when the bytes are no WAV file the player can send.
bool parseWav(ByteSource& source, WavInfo& info, std::string& error);
