#pragma once
// Settings files: '[group]' header lines holding 'key=value' lines, kept whole
// in memory as ordered maps. One group is selected for reading; a dotted name
// such as 'target.model2' reads from its own group when that group exists and
// otherwise from the group before the first '.'. Values read as text or as
// signed 64-bit numbers, and the data can be written back in one canonical
// form. No locking: one thread at a time.
//
// Syntax in short: only the space byte 0x20 is trimmed (TAB is text), and a
// text made only of spaces is never trimmed. Whole lines starting with ';', '#'
// or '//' are comments. Keys before the first header belong to "global", as
// do keys after '[]'. The last occurrence of a key in a group wins. With a
// non-zero join character, a line without '=' continues the value stored last.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ZEFRA {

class FileInf {
public:
    struct Unit {
        std::string value;  // already trimmed
        int32_t order = 0;  // line_count after the load line that last set it; 0 when set by set/set64
    };
    using Group = std::map<std::string, Unit>;
    using Groups = std::map<std::string, Group>;

    // current_group "global", nothing selected yet.
    FileInf();
    // current_group = name, not resolved until set_current_group or a load.
    explicit FileInf(const std::string& name);
    // Data, line_count and selection; source_path stays empty.
    FileInf(const FileInf& other);
    // Data, line_count and other's selection; source_path is kept.
    FileInf& operator=(const FileInf& other);
    void copy(const FileInf& other) { *this = other; }
    // Data and line_count; the own current_group is kept and re-resolved.
    void copy_data(const FileInf& other);
    // Removes every group, line_count 0, selection null. current_group and
    // source_path stay.
    void clear_data();

    // "" means "global". Groups created afterwards (by set or set64) are not
    // seen through the selection until this is called again.
    void set_current_group(const std::string& name);

    // Through the selection: the dotted group alone when it exists, else the
    // base group. Missing and empty values both read as "".
    std::string get(const std::string& key) const;
    // get() as a signed decimal: leading white space skipped, optional sign,
    // stops at the first non-digit, no digits gives 0, out-of-range text
    // saturates at the int64 limits. Independent of the locale.
    int64_t get64(const std::string& key) const;
    // Writes into the group named by current_group ("global" when empty),
    // creating group and key as needed.
    void set(const std::string& key, const std::string& value);
    void set64(const std::string& key, uint64_t value);

    // Parses into the existing data (nothing is cleared). join_char 0 ignores
    // lines without '='; otherwise they continue the last value, separated by
    // exactly one join_char (nothing at all for ' ').
    void load(const std::vector<std::string>& lines, char join_char);
    // Reads the whole file; CR, LF and CRLF end lines, a UTF-8 BOM is skipped.
    // False when the file cannot be read, is not a regular file (a pipe or a
    // device is never opened for a wait), is larger than MAX_FILE_BYTES, or
    // holds a control byte other than CR/LF (a TAB is allowed only with a
    // non-zero join_char); the object is then left exactly as it was. On
    // success source_path = path.
    bool load(const std::string& path, char join_char);
    // A settings file is a few kilobytes; anything near this is not one, and
    // reading it whole would cost memory and time for nothing.
    static constexpr uint64_t MAX_FILE_BYTES = 1024 * 1024;
    // Splits at CR and LF only, nothing filtered, then parses with join_char 0.
    void set_string(const std::string& text);

    // Canonical text: groups and keys in byte order, '[name]' CR LF, then
    // 'key=value' CR LF for every non-empty value, then an empty line.
    void get_string(std::string& out) const;
    // get_string written to path, replacing the file. False when the file
    // cannot be opened for writing.
    bool save(const std::string& path) const;
    // The keys of exactly this group as 'key=value' joined by LF, empty values
    // included; "" for an absent group.
    std::string get_group_string(const std::string& name) const;

    // Remove leading / trailing 0x20 bytes unless s is made only of them.
    static void delete_space_front(std::string& s);
    static void delete_space_back(std::string& s);

    const Groups& get_groups() const { return groups; }
    const std::string& get_current_group() const { return current_group; }
    int32_t get_line_count() const { return line_count; }
    const std::string& get_source_path() const { return source_path; }

private:
    const std::string* find(const std::string& key) const;
    void null_selection();

    Groups groups;
    std::string current_group = "global";
    // Point into nodes of this object's own groups (never another object's);
    // map nodes do not move while groups are only added.
    const Group* base_group = nullptr;
    const Group* full_group = nullptr;
    int32_t line_count = 0;
    std::string source_path;
};

}  // namespace ZEFRA
