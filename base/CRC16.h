#pragma once
// 16-bit check value sent with the finishing message of a data transfer:
// reflected CRC-16, polynomial 0x8005, initial value 0xFFFF, result
// complemented. "123456789" gives 0xB4C8.

#include <cstdint>

#include "base/Buffer.h"

namespace ZEFRA {

class CRC16 {
public:
    // Entry i is the byte value i shifted out least-significant bit first
    // through the reversed polynomial 0xA001. Built at compile time.
    class Table {
    public:
        constexpr Table();
        constexpr uint16_t operator[](uint8_t i) const { return entries_[i]; }

    private:
        uint16_t entries_[256];
    };
    static const Table table;

    CRC16() { clear(); }
    void clear() { state_ = 0xFFFF; }
    // Calls chain: update("ab") then update("c") equals update("abc").
    void update(BufferCS_const data);
    uint16_t get() const { return static_cast<uint16_t>(~state_); }

private:
    uint16_t state_;
};

constexpr CRC16::Table::Table() : entries_{}
{
    for (unsigned i = 0; i < 256; ++i) {
        unsigned value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1u) ? (value >> 1) ^ 0xA001u : value >> 1;
        entries_[i] = static_cast<uint16_t>(value);
    }
}

inline constexpr CRC16::Table CRC16::table{};

}  // namespace ZEFRA
