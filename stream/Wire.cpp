/*
 * Fills in the 16-byte header: identifier, status and options, the magic with a header-only length
 * word, and masked status bits.
 */
#include "stream/Wire.h"

namespace VELANTO {

void MessageHeader::set(MessageID id, StatusID status, uint64_t option)
{
    put(HEADER_MESSAGE, id);
    put(HEADER_STATUS, status);
    setOption(option);
}

// The options go to bytes 8, 10, 12 and 14; the magic and length word are left as they are.
void MessageHeader::set(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3)
{
    put(HEADER_MESSAGE, id);
    put(HEADER_STATUS, status);
    put(HEADER_OPTION0, o0);
    put(HEADER_OPTION0 + 2, o1);
    put(HEADER_OPTION0 + 4, o2);
    put(HEADER_OPTION0 + 6, o3);
}

void MessageHeader::clear()
{
    put(HEADER_MAGIC, MESSAGE_MAGIC);
    put(HEADER_LENGTH, MESSAGE_HEADER_SIZE);
}

void MessageHeader::updateStatus(StatusID clearBits, StatusID setBits)
{
    // For example, clearing 0x0001 and setting 0x0020 turns 0x0041 into 0x0060.
    put(HEADER_STATUS, static_cast<uint16_t>((get(HEADER_STATUS) & ~clearBits) | setBits));
}

}  // namespace VELANTO
