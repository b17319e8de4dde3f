/*
 * Advances the running CRC state by one table lookup per input byte.
 */
#include "base/CRC16.h"

namespace ZEFRA {

void CRC16::update(BufferCS_const data)
{
    uint16_t state = state_;
    for (uint64_t i = 0; i < data.size; ++i)
        state = static_cast<uint16_t>((state >> 8) ^ table[static_cast<uint8_t>(state ^ data.data[i])]);
    state_ = state;
}

}  // namespace ZEFRA
