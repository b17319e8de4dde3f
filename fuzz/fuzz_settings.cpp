// Settings text from arbitrary bytes. The bytes are a file body, split into
// lines as a file load does (with and without TAB permission) and parsed with
// the join characters 0, ' ' and ',' plus one chosen by the first byte.
// Checked:
//  - reading: get() through a plain group's selection is that group's value,
//    and get64() agrees with strtoll in the "C" locale;
//  - writing: the canonical text reads back as exactly the non-empty values
//    (a group left without any is only a header, which stores nothing), and
//    the text written from that reads back to itself; when every group kept a
//    value, the first text is already that fixed point.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/Buffer.h"
#include "base/FileInf.h"

namespace {

using Values = std::map<std::string, std::map<std::string, std::string>>;

Values non_empty_values(const ZEFRA::FileInf& f)
{
    Values v;
    for (const auto& [group, keys] : f.get_groups())
        for (const auto& [key, unit] : keys)
            if (!unit.value.empty()) v[group][key] = unit.value;
    return v;
}

std::string written(const ZEFRA::FileInf& f)
{
    std::string out;
    f.get_string(out);
    return out;
}

ZEFRA::FileInf reread(const std::string& text)
{
    // As a saved file would be read back: the file split, then join char 0.
    ZEFRA::Buffer b(ZEFRA::BufferCS_const(text.data(), text.size()));
    std::vector<std::string> lines;
    b.get_string_list(lines, true);
    ZEFRA::FileInf f;
    f.load(lines, 0);
    return f;
}

void check_reads(ZEFRA::FileInf& f)
{
    int groups_checked = 0;
    for (const auto& [group, keys] : f.get_groups()) {
        if (++groups_checked > 8) break;
        if (group.find('.') != std::string::npos) continue;  // dotted: read through another group
        f.set_current_group(group);
        int keys_checked = 0;
        for (const auto& [key, unit] : keys) {
            if (++keys_checked > 16) break;
            if (f.get(key) != unit.value) std::abort();
            // Values from a file split hold no NUL, so c_str() is the whole value.
            const long long expect = std::strtoll(unit.value.c_str(), nullptr, 10);
            if (f.get64(key) != static_cast<int64_t>(expect)) std::abort();
        }
        // A dotted name whose full group is absent reads from the base group.
        const std::string dotted = group + ".fuzz";
        if (f.get_groups().count(dotted) != 0) continue;
        f.set_current_group(dotted);
        if (!keys.empty() && f.get(keys.begin()->first) != keys.begin()->second.value) std::abort();
    }
}

void check_writing(const ZEFRA::FileInf& parsed)
{
    const std::string text1 = written(parsed);
    const ZEFRA::FileInf second = reread(text1);
    const Values expect = non_empty_values(parsed);
    if (non_empty_values(second) != expect) std::abort();
    // Every group read back holds a value, so writing is a fixed point here.
    if (second.get_groups().size() != expect.size()) std::abort();
    const std::string text2 = written(second);
    if (written(reread(text2)) != text2) std::abort();
    if (expect.size() == parsed.get_groups().size() && text2 != text1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ZEFRA::Buffer body(ZEFRA::BufferCS_const(data, size));
    std::vector<char> joins{'\0', ' ', ','};
    // A control byte as join char would put bytes into values that no file
    // can hold; the join char is the program's choice, not file content.
    if (size > 0 && (data[0] > ' ' || data[0] == '\t') && data[0] != ',') joins.push_back(static_cast<char>(data[0]));
    for (bool allow_tab : {false, true}) {
        std::vector<std::string> lines;
        body.get_string_list(lines, allow_tab);
        for (char join : joins) {
            ZEFRA::FileInf f;
            f.load(lines, join);
            check_reads(f);
            check_writing(f);
        }
    }
    return 0;
}
