#pragma once
// Collects every log line a test provokes, through the logger's callback,
// with the threshold at debug level while the object lives. One at a time.

#include <string>
#include <vector>

namespace testsupport {

// Priority codes of the host's facility 16.
constexpr const char* ERROR_PRIORITY = "<131>";    // level 3
constexpr const char* WARNING_PRIORITY = "<132>";  // level 4
constexpr const char* NOTICE_PRIORITY = "<133>";   // level 5
constexpr const char* INFO_PRIORITY = "<134>";     // level 6
constexpr const char* DEBUG_PRIORITY = "<135>";    // level 7

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The texts (after the syslog header) of the lines carrying this
    // priority code that start with prefix, in the order they were emitted.
    static std::vector<std::string> lines(const std::string& priority, const std::string& prefix = "");
    // Whether a line with this priority code starts with text.
    static bool has(const std::string& priority, const std::string& text);
};

}  // namespace testsupport
