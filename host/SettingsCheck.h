#pragma once
// The settings checker: what the daemon will make of one settings file,
// before it runs. It names every value the daemon reads with where that
// value comes from, and every line, key or value the daemon would ignore or
// refuse, with its line number and the fix. The values come from the
// daemon's own readers (readBridgeSettingsValues, readBridgeDriverConfig),
// run on the loaded file, so the checker cannot drift from them; only the
// line numbers need a second pass over the text, which the loader does not
// keep. Nothing here logs or changes the process's state.
//
// Used by `vizirora-host --check [SETTINGS]` (the report and its exit status)
// and by the daemon's start, which logs settingsWarnings as warnings.

#include <cstdio>
#include <string>
#include <vector>

// One thing the daemon would ignore or refuse.
struct SettingsIssue {
    enum class Kind {
        FileMissing,     // no file: the daemon runs on the defaults
        FileUnreadable,  // cannot be opened or read
        NotAFile,        // a directory or another non-regular file
        FileTooLarge,    // larger than a settings file can be (FileInf::MAX_FILE_BYTES)
        FileIgnored,     // a TAB or another control byte: the loader rejects it whole
        UnknownKey,      // not a key the daemon reads (wrong case included)
        GlobalOnlyKey,   // a global key inside a target's group
        RepeatedKey,     // set again further down in the same group
        IgnoredLine,     // no '=', or a group line without its closing ']'
        UnusedGroup,     // a group no target's profile can ever be
        IgnoredValue,    // a value the daemon cannot use (wholly or in part)
        RefusedValue,    // a value that stops the daemon from starting
    };
    Kind kind;
    int line = 0;    // 1-based line of the file, counting empty lines; 0: the file as a whole
    int column = 0;  // 1-based character column, FileIgnored only
    std::string group;  // the group the line belongs to ("global" for the global group)
    std::string key;    // the key as written, when the issue is about one
    std::vector<std::string> suggestions;  // nearest known keys or words, best first
    std::string text;   // one sentence, without the place (see settingsIssueLine)
};

// One value the daemon reads, as it reads it.
struct SettingsValue {
    enum class Source {
        File,     // the file's value
        Default,  // the built-in default
        Global,   // a target's profile value inherited from the global group
    };
    std::string group;  // "global" or a target's group name
    std::string key;
    std::string value;  // spelt as the file would give it; "" for unset
    Source source = Source::Default;
    // The line of the file's value; with Default or Global, the line whose
    // value was not used (0 when the file does not give the key).
    int line = 0;
    std::string note;  // more about the value, e.g. "refused: the daemon does not start"
};

// One 'key=value' line as the loader stores it.
struct SettingsKeyLine {
    int line = 0;
    std::string group;  // "global" for the global group
    std::string key;
    std::string value;
};

struct SettingsReport {
    std::string path;
    bool fileRead = false;  // false: the daemon runs on the defaults
    // The global group's keys (every key the daemon reads), then each
    // target's group (its profile keys), groups in name order.
    std::vector<SettingsValue> values;
    std::vector<SettingsIssue> issues;  // the file's own first, then by line
    std::vector<SettingsKeyLine> keyLines;  // in file order

    bool clean() const { return issues.empty(); }
    // For --check: 0 when nothing would be ignored or refused, else 1.
    int status() const { return clean() ? 0 : 1; }
};

// Checks the settings file at path. Never fails: a missing or unreadable
// file is itself an issue.
SettingsReport checkSettings(const std::string& path);

// The report as --check prints it: the path, each group with its values,
// one line per issue, and last "clean" or how many problems there are.
void printSettingsReport(const SettingsReport& report, FILE* out);

// checkSettings and printSettingsReport; the exit status for --check.
int checkSettingsFile(const std::string& path, FILE* out);

// An issue as one line: "line 14: ..." for the report; with a path, the
// self-contained form for the log, "settings file PATH, line 14: ...".
std::string settingsIssueLine(const SettingsIssue& issue, const std::string& path = std::string());

// What the daemon logs at start, one text each: every issue except a missing
// file (normal: the defaults are meant) and a refused value (the daemon says
// so itself as it stops). wholeFile marks the ones that make the daemon run
// on the defaults: with no settings read, logging stays silent, so those
// also belong on standard error.
struct SettingsWarning {
    std::string text;
    bool wholeFile = false;
};
std::vector<SettingsWarning> settingsWarnings(const SettingsReport& report);
std::vector<SettingsWarning> settingsStartWarnings(const std::string& path);

// Edit distance between two keys or words, ignoring ASCII case: one edit per
// inserted, deleted or replaced character and per swap of two neighbours.
int settingsKeyDistance(const std::string& a, const std::string& b);
