/*
 * Writes and reads one tab-separated line of the record file. toLine and fromLine use the same 13
 * columns in the order that header() names them. fromLine accepts a line only if every field
 * parses, so the header line and other stray text are rejected.
 */
#include "target/TargetRecord.h"

#include <vector>

#include "target/TextNumber.h"

namespace TARGET {

namespace {

constexpr size_t kFields = 13;

// Parses through parseUnsigned with a ceiling of 0xFFFF, so "70000" fails instead of being cut
// down to 16 bits.
bool field16(const std::string& text, uint16_t& value)
{
    uint64_t v = 0;
    if (!parseUnsigned(text, 0xFFFF, v)) return false;
    value = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

const char* TargetRecord::header()
{
    return "time_us\tport\tsource\tmessage\tname\tstatus\toption0\toption1\toption2\toption3\tpayload\tbytes\taction";
}

std::string TargetRecord::toLine() const
{
    // An empty name is written as "-" so the column is never empty; fromLine turns "-" back into
    // an empty name.
    std::string line = std::to_string(timeUs) + '\t' + std::to_string(port) + '\t' + source + '\t' +
                       std::to_string(message) + '\t' + (name.empty() ? "-" : name) + '\t' + std::to_string(status);
    for (uint16_t o : option) line += '\t' + std::to_string(o);
    line += '\t' + std::to_string(payload) + '\t' + std::to_string(bytes) + '\t' + action;
    return line;
}

bool TargetRecord::fromLine(const std::string& line, TargetRecord& record)
{
    std::vector<std::string> f;
    size_t start = 0;
    // Each tab ends a field and the last field runs to the end of the line. A trailing tab
    // therefore gives a fourteenth, empty field, and the count check rejects the line.
    while (true) {
        const size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    if (f.size() != kFields) return false;
    TargetRecord r;
    uint64_t v = 0;
    if (!parseUnsigned(f[0], UINT64_MAX, r.timeUs)) return false;
    if (!field16(f[1], r.port)) return false;
    r.source = f[2];
    if (!field16(f[3], r.message)) return false;
    r.name = f[4] == "-" ? std::string() : f[4];
    if (!field16(f[5], r.status)) return false;
    for (int i = 0; i < 4; ++i) {
        if (!field16(f[6 + static_cast<size_t>(i)], r.option[i])) return false;
    }
    if (!parseUnsigned(f[10], UINT32_MAX, v)) return false;
    r.payload = static_cast<uint32_t>(v);
    if (!parseUnsigned(f[11], UINT32_MAX, v)) return false;
    r.bytes = static_cast<uint32_t>(v);
    r.action = f[12];
    if (r.action.empty()) return false;
    // The caller's record is assigned only after every field has passed, so a rejected line leaves
    // it unchanged.
    record = r;
    return true;
}

}  // namespace TARGET
