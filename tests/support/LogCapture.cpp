/*
 * Captures every syslog line written while a LogCapture lives and lets tests pick lines by
 * priority and by the start of the message text. The constructor empties the shared list and
 * routes logging into capture; the destructor switches logging off again. A mutex guards the list,
 * since lines may arrive from other threads while a test reads it.
 */
#include "tests/support/LogCapture.h"

#include <mutex>

#include "base/SysLog.h"
#include "base/SysLogVelanto.h"

namespace testsupport {

namespace {

std::mutex captured_lock;
std::vector<std::string> captured;

void capture(const char* line, uint64_t length)
{
    std::lock_guard<std::mutex> lock(captured_lock);
    captured.emplace_back(line, length);
}

}  // namespace

LogCapture::LogCapture()
{
    {
        std::lock_guard<std::mutex> lock(captured_lock);
        captured.clear();
    }
    ZEFRA::SysLog::initialize(16, capture);
    VELANTO::SysLogVelanto::velanto_log = 7;
}

LogCapture::~LogCapture()
{
    VELANTO::SysLogVelanto::velanto_log = -1;
    ZEFRA::SysLog::finalize();
}

std::vector<std::string> LogCapture::lines(const std::string& priority, const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(captured_lock);
    std::vector<std::string> out;
    for (const std::string& line : captured) {
        if (line.rfind(priority, 0) != 0) continue;
        const size_t at = line.find(" localhost ");
        if (at == std::string::npos) continue;
        // The message text starts right after " localhost ", whose eleven characters are skipped
        // here; lines without that marker are left out.
        std::string body = line.substr(at + 11);
        if (body.rfind(prefix, 0) == 0) out.push_back(std::move(body));
    }
    return out;
}

bool LogCapture::has(const std::string& priority, const std::string& text)
{
    return !lines(priority, text).empty();
}

}  // namespace testsupport
