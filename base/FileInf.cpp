#include "base/FileInf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "base/FileBuffer.h"

namespace ZEFRA {

namespace {

const char* const kGlobal = "global";

bool only_spaces(const std::string& s)
{
    return s.find_first_not_of(' ') == std::string::npos;
}

void trim(std::string& s)
{
    FileInf::delete_space_front(s);
    FileInf::delete_space_back(s);
}

// White space as strtol sees it in the "C" locale, fixed here so that no
// locale setting can change how a settings number reads.
bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends a continuation line to a value so that the two parts are
// separated by exactly one join_char; ' ' joins with nothing in between.
void join(std::string& value, std::string line, char join_char)
{
    trim(line);
    if (join_char == ' ') {
        value += line;
    } else if (value.empty()) {
        value = line;
    } else {
        const bool value_ends = value.back() == join_char;
        const bool line_starts = line.front() == join_char;
        if (value_ends && line_starts) {
            value.append(line, 1, std::string::npos);
        } else if (value_ends || line_starts) {
            value += line;
        } else {
            value += join_char;
            value += line;
        }
    }
    // A stored value is always in trimmed form. A continuation line made only
    // of spaces (or a value made only of spaces) would otherwise leave spaces
    // at an end of the value that the next read of the written file drops.
    trim(value);
}

}  // namespace

FileInf::FileInf() = default;

FileInf::FileInf(const std::string& name) : current_group(name) {}

FileInf::FileInf(const FileInf& other)
{
    copy_data(other);
    set_current_group(other.current_group);
}

FileInf& FileInf::operator=(const FileInf& other)
{
    if (&other == this) return *this;
    // Map assignment may reuse this map's nodes for other content, so the
    // selection is dropped first and resolved again against the new data.
    null_selection();
    groups = other.groups;
    line_count = other.line_count;
    set_current_group(current_group);
    set_current_group(other.current_group);
    return *this;
}

void FileInf::copy_data(const FileInf& other)
{
    if (&other != this) {
        null_selection();
        groups = other.groups;
        line_count = other.line_count;
    }
    null_selection();
    set_current_group(current_group);
}

void FileInf::clear_data()
{
    null_selection();
    groups.clear();
    line_count = 0;
}

void FileInf::null_selection()
{
    base_group = nullptr;
    full_group = nullptr;
}

void FileInf::set_current_group(const std::string& name)
{
    // name may be current_group itself; work on a copy.
    std::string effective = name.empty() ? std::string(kGlobal) : name;
    current_group = effective;
    const auto lookup = [this](const std::string& group) -> const Group* {
        const auto it = groups.find(group);
        return it == groups.end() ? nullptr : &it->second;
    };
    const std::string::size_type dot = effective.find('.');
    if (dot == std::string::npos) {
        base_group = lookup(effective);
        full_group = nullptr;
    } else {
        base_group = lookup(effective.substr(0, dot));
        full_group = lookup(effective);
    }
}

const std::string* FileInf::find(const std::string& key) const
{
    // The dotted group, when present, replaces its base group as a whole.
    const Group* group = full_group != nullptr ? full_group : base_group;
    if (group == nullptr) return nullptr;
    const auto it = group->find(key);
    return it == group->end() ? nullptr : &it->second.value;
}

std::string FileInf::get(const std::string& key) const
{
    const std::string* value = find(key);
    return value != nullptr ? *value : std::string();
}

int64_t FileInf::get64(const std::string& key) const
{
    const std::string* value = find(key);
    if (value == nullptr) return 0;
    const std::string& s = *value;
    std::string::size_type i = 0;
    while (i < s.size() && is_c_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // The magnitude is gathered unsigned: the negative limit is one larger
    // than the positive one.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        if (overflow || magnitude > (limit - digit) / 10) {
            overflow = true;  // keep consuming digits, as strtol does
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (!negative) return static_cast<int64_t>(magnitude);
    if (magnitude == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
}

void FileInf::set(const std::string& key, const std::string& value)
{
    // An unresolved empty name (from the naming constructor) means "global",
    // as it does everywhere else; a group named "" could not be written and
    // read back under its own name.
    Group& group = groups[current_group.empty() ? std::string(kGlobal) : current_group];
    group[key].value = value;
}

void FileInf::set64(const std::string& key, uint64_t value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    set(key, std::string(digits, result.ptr));
}

void FileInf::load(const std::vector<std::string>& lines, char join_char)
{
    std::string group_name;       // "" until the first header: "global"
    std::string* target = nullptr;  // value that continuation lines extend
    for (const std::string& raw : lines) {
        if (raw.empty()) continue;
        std::string line = raw;
        delete_space_front(line);
        if (line[0] == ';' || line[0] == '#' || line.compare(0, 2, "//") == 0) continue;
        if (line[0] == '[') {
            target = nullptr;
            delete_space_back(line);
            if (line.size() >= 2 && line.back() == ']') {
                group_name = line.substr(1, line.size() - 2);
                trim(group_name);
            }
            continue;
        }
        const std::string::size_type eq = line.find('=');
        if (eq != std::string::npos) {
            std::string key = line.substr(0, eq);
            delete_space_back(key);
            std::string value = line.substr(eq + 1);
            trim(value);
            Unit& unit = groups[group_name.empty() ? std::string(kGlobal) : group_name][key];
            unit.value = std::move(value);
            ++line_count;
            unit.order = line_count;
            target = &unit.value;
            continue;
        }
        if (target != nullptr && join_char != 0) join(*target, line, join_char);
    }
    set_current_group(current_group);
}

namespace {

// The whole of a regular file of at most FileInf::MAX_FILE_BYTES. Opened
// without waiting (a pipe would wait for a writer) and checked on the open
// descriptor, so what is read is what was checked; a file that grows past
// the limit while read is refused too.
bool readSettingsFile(const std::string& path, FileBuffer& file)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= FileInf::MAX_FILE_BYTES;
    uint8_t chunk[16384];
    while (ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        file.write(chunk, static_cast<uint64_t>(n));
        ok = file.size() <= FileInf::MAX_FILE_BYTES;
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool FileInf::load(const std::string& path, char join_char)
{
    FileBuffer file;
    if (!readSettingsFile(path, file)) return false;
    std::vector<std::string> lines;
    if (!file.get_string_list(lines, join_char != 0)) return false;
    load(lines, join_char);
    source_path = path;
    return true;
}

void FileInf::set_string(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type end = text.find_first_of("\r\n", start);
        const std::string::size_type stop = end == std::string::npos ? text.size() : end;
        if (stop > start) lines.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    load(lines, 0);
}

void FileInf::get_string(std::string& out) const
{
    std::string text;
    for (const auto& [name, keys] : groups) {
        text += '[';
        text += name;
        text += "]\r\n";
        for (const auto& [key, unit] : keys) {
            if (unit.value.empty()) continue;
            text += key;
            text += '=';
            text += unit.value;
            text += "\r\n";
        }
        text += "\r\n";
    }
    out = std::move(text);
}

bool FileInf::save(const std::string& path) const
{
    std::string text;
    get_string(text);
    FileBuffer file;
    file.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return file.save(path);
}

std::string FileInf::get_group_string(const std::string& name) const
{
    std::string text;
    const auto it = groups.find(name);
    if (it == groups.end()) return text;
    bool first = true;
    for (const auto& [key, unit] : it->second) {
        if (!first) text += '\n';
        first = false;
        text += key;
        text += '=';
        text += unit.value;
    }
    return text;
}

void FileInf::delete_space_front(std::string& s)
{
    if (only_spaces(s)) return;
    s.erase(0, s.find_first_not_of(' '));
}

void FileInf::delete_space_back(std::string& s)
{
    if (only_spaces(s)) return;
    s.erase(s.find_last_not_of(' ') + 1);
}

}  // namespace ZEFRA
