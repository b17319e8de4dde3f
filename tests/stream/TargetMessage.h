#pragma once
// Control messages built byte by byte as a target sends them, for the tests
// of the session and its worker: the code under test does not build its own
// answers.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "stream/Send.h"

namespace targetmessage {

using Bytes = std::vector<uint8_t>;

// The four option words as one 64-bit option.
inline uint64_t options(uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3)
{
    return uint64_t{o0} | (uint64_t{o1} << 16) | (uint64_t{o2} << 32) | (uint64_t{o3} << 48);
}

inline Bytes message(uint16_t id, uint16_t status, uint64_t option, const Bytes& payload = {})
{
    using namespace VELANTO;
    Bytes b(messageTotal(static_cast<uint32_t>(payload.size())), 0);
    store16(&b[HEADER_MAGIC], MESSAGE_MAGIC);
    store16(&b[HEADER_LENGTH], lengthWord(static_cast<uint16_t>(payload.size())));
    store16(&b[HEADER_MESSAGE], id);
    store16(&b[HEADER_STATUS], status);
    for (int i = 0; i < 8; ++i) b[HEADER_OPTION0 + i] = static_cast<uint8_t>(option >> (8 * i));
    std::copy(payload.begin(), payload.end(), b.begin() + MESSAGE_HEADER_SIZE);
    return b;
}

}  // namespace targetmessage
