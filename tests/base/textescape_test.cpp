/*
 * Checks that escapeControls and escapeControlsInto keep printable UTF-8 but turn control bytes,
 * backslashes and malformed or C1-control UTF-8 sequences into \xHH escapes. The bounded form must
 * agree with the unbounded one, and it must stop before an escape or a character it cannot fit
 * whole. OutsideText must apply the same escaping inside VZLOG lines.
 */
#include "base/TextEscape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Log.h"
#include "tests/support/LogCapture.h"

namespace {

using ZEFRA::escapeControls;
using ZEFRA::escapeControlsInto;

TEST(TextEscape, PrintableUtf8StaysAndEverythingElseIsEscaped)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "Kitchen: Line Out", "Kitchen: Line Out"},
        {"utf-8", "K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x8E\xB5", "K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"terminal escape", "\x1B[2J\x1B]0;owned\x07name", "\\x1B[2J\\x1B]0;owned\\x07name"},
        {"forged log line", "name\n<131>fake", "name\\x0A<131>fake"},
        {"nul and delete", std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
        {"backslash", "a\\x41", "a\\\\x41"},
        {"C1 control as UTF-8", "\xC2\x9B" "2J", "\\xC2\\x9B2J"},
        {"stray bytes", "\xFF\xC3", "\\xFF\\xC3"},
        {"cut character", "ab\xE2\x82", "ab\\xE2\\x82"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"beyond unicode", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeControls(c.in), c.out);
        // 64 bytes holds every expected output in the table, so the bounded form is never cut here
        // and must match escapeControls byte for byte.
        char buffer[64];
        const size_t n = escapeControlsInto(c.in, buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, n), c.out);
    }
}

TEST(TextEscape, BoundedOutputNeverSplitsAnEscapeOrACharacter)
{
    const std::string in = "ab\x1B\xC3\xBC";  // a b ESC u-umlaut
    struct Case {
        size_t room;
        std::string out;
    };
    // ESC costs 4 bytes and the two-byte character costs 2. With room 5, "ab" (2) plus the escape
    // (4) makes 6, so output stops at "ab". With room 7, 6 plus 2 makes 8, so it stops after the
    // escape. Room 8 fits everything.
    const Case cases[] = {{0, ""}, {2, "ab"}, {5, "ab"}, {6, "ab\\x1B"}, {7, "ab\\x1B"}, {8, "ab\\x1B\xC3\xBC"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        // The buffer is larger than any room tried, so only the room argument limits the output.
        char buffer[16];
        const size_t n = escapeControlsInto(in, buffer, c.room);
        EXPECT_EQ(std::string(buffer, n), c.out);
    }
}

TEST(TextEscape, LogLinesCarryOutsideTextEscaped)
{
    testsupport::LogCapture log;
    const std::string name = "Den\n\x1B[31m";
    VZLOG(6, "Target: " << ZEFRA::OutsideText{name} << " end");
    // lines selects captured lines by priority and by their leading text.
    EXPECT_EQ(testsupport::LogCapture::lines(testsupport::INFO_PRIORITY, "Target: "),
              std::vector<std::string>{"Target: Den\\x0A\\x1B[31m end"});

    // A long text is cut between escapes at the end of the line's buffer.
    const std::string flood(4000, '\x1B');
    VZLOG(6, "Flood: " << ZEFRA::OutsideText{flood});
    const std::vector<std::string> lines = testsupport::LogCapture::lines(testsupport::INFO_PRIORITY, "Flood: ");
    ASSERT_EQ(lines.size(), 1u);
    // "Flood: " is 7 characters and each ESC becomes 4, so a length of 7 plus a multiple of 4
    // shows that no escape was cut in half.
    EXPECT_EQ((lines[0].size() - 7) % 4, 0u);
    // Uncut, the line would be 16007 characters; this shows it was shortened, not dropped.
    EXPECT_GT(lines[0].size(), 1000u);
}

}  // namespace
