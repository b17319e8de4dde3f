// Text lines from arbitrary bytes: no line may hold CR, LF or (without TAB
// permission) a control byte, and a clean input must split successfully.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZEFRA::Buffer b(ZEFRA::BufferCS_const(data, size));
    for (bool allow_tab : {false, true}) {
        std::vector<std::string> lines;
        const bool ok = b.get_string_list(lines, allow_tab);
        bool clean = true;
        for (size_t i = (size > 2 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) ? 3 : 0; i < size; ++i) {
            const uint8_t c = data[i];
            if (c < 0x20 && c != 0x0D && c != 0x0A && !(c == 0x09 && allow_tab)) clean = false;
        }
        if (ok != clean) std::abort();
        for (const auto& l : lines) {
            if (l.empty()) std::abort();
            for (unsigned char c : l)
                if (c < 0x20 && !(c == 0x09 && allow_tab)) std::abort();
        }
    }
    return 0;
}
