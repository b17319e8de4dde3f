/*
 * Tests FileInf, an INI-style settings store that parses lines into groups of key/value units,
 * resolves a current group for lookups, and writes a canonical text form. The helpers feed lines
 * to a fresh object, flatten its groups into nested maps (dropping order fields), and render it
 * through get_string, so most tests compare plain maps or strings. Selection is resolved only by
 * set_current_group, load or a copy, so tests that add keys with set then select again before
 * reading. The fixture gives each file-based test its own temporary directory and deletes every
 * path it handed out.
 */
#include "base/FileInf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using ZEFRA::FileInf;

namespace {

using Lines = std::vector<std::string>;
// group -> key -> value, the part of the data that reading and writing see.
using Values = std::map<std::string, std::map<std::string, std::string>>;

// A join_char of 0 disables continuation lines, as the '\0' cases in the continuation test show:
// "list=a" then "c" keeps just "a".
FileInf parse(const Lines& lines, char join_char = 0)
{
    FileInf f;
    f.load(lines, join_char);
    return f;
}

// Keeps only the value of each unit, so comparisons ignore the order field and the line count,
// which tests check separately.
Values values(const FileInf& f)
{
    Values v;
    for (const auto& [group, keys] : f.get_groups())
        for (const auto& [key, unit] : keys) v[group][key] = unit.value;
    return v;
}

// get_string replaces the contents of out rather than appending, as WritingIsCanonical checks with
// a non-empty start string.
std::string text(const FileInf& f)
{
    std::string out;
    f.get_string(out);
    return out;
}

// Brackets around each line make empty and all-space lines visible in failure messages, e.g. {"",
// "   "} shows as "<><   >".
std::string show(const Lines& lines)
{
    std::string s;
    for (const auto& l : lines) s += "<" + l + ">";
    return s;
}

// A private directory per test, removed with its files afterwards.
class FileInfFiles : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place inside pattern's buffer, so after it succeeds pattern
    // holds the created directory's name; ASSERT_NE stops SetUp if creation fails.
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "fileinf_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Only paths handed out by path() are unlinked, including ones never created, whose unlink
    // simply fails; rmdir then succeeds only if nothing else was left in the directory.
    void TearDown() override
    {
        for (const auto& p : made_) ::unlink(p.c_str());
        ::rmdir(dir_.c_str());
    }
    // Records the path for TearDown without creating anything, which is how the missing-file case
    // gets a name that does not exist.
    std::string path(const std::string& name)
    {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }
    // The temporary ofstream is destroyed at the end of the statement, so the bytes are flushed
    // and the file closed before the path is returned.
    std::string write(const std::string& name, const std::string& bytes)
    {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static std::string read(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    std::vector<std::string> made_;
};

}  // namespace

// Only ' ' is trimmed, never tabs, and a string made only of spaces is left whole: " \t " loses
// the leading space at the front but keeps "\t ", and "   " stays "   ".
TEST(FileInf, TrimOnlySpacesAndNeverAllSpaceText)
{
    struct Case {
        std::string in, front, back;
    } cases[] = {
        {"", "", ""},
        {"   ", "   ", "   "},
        {" ", " ", " "},
        {"  a b  ", "a b  ", "  a b"},
        {"\ta\t", "\ta\t", "\ta\t"},
        {" \t ", "\t ", " \t"},
        {"a", "a", "a"},
    };
    for (const auto& c : cases) {
        std::string front = c.in, back = c.in;
        FileInf::delete_space_front(front);
        FileInf::delete_space_back(back);
        EXPECT_EQ(front, c.front) << "[" << c.in << "]";
        EXPECT_EQ(back, c.back) << "[" << c.in << "]";
    }
}

// Splits at the first '=' and trims spaces from both sides, except an all-space value stays as is.
// Comment signs after the start of a line are plain text, and each case stores one key under
// "global" with a line count of 1.
TEST(FileInf, KeyLinesSplitAtFirstEqualsAndTrim)
{
    struct Case {
        std::string line, key, value;
    } cases[] = {
        {"  key  =  some value  ", "key", "some value"},
        {"k=a=b", "k", "a=b"},
        {"=v", "", "v"},
        {"key=   ", "key", "   "},
        {"key=", "key", ""},
        {"key=v # note", "key", "v # note"},
        {"a b = c d", "a b", "c d"},
        {"k=\"quoted\" ", "k", "\"quoted\""},
        {"\tk\t=\tv\t", "\tk\t", "\tv\t"},
        {"/k=1", "/k", "1"},
        {"k;x=1", "k;x", "1"},
        {"k]=1", "k]", "1"},
        {"k=\xC3\xA9\x7F", "k", "\xC3\xA9\x7F"},
    };
    for (const auto& c : cases) {
        const FileInf f = parse({c.line});
        EXPECT_EQ(values(f), (Values{{"global", {{c.key, c.value}}}})) << "[" << c.line << "]";
        EXPECT_EQ(f.get_line_count(), 1) << c.line;
    }
}

// Lines that begin with '#', ';' or '//' after leading spaces, lines without '=', unclosed
// headers, blank lines and headers with no keys under them create no group at all, whatever the
// join char.
TEST(FileInf, CommentsAndMalformedLinesStoreNothing)
{
    const Lines cases[] = {
        {"  # note"}, {"; note"}, {"// note"}, {"#a=1"}, {";a=1"}, {"//a=1"}, {"   //a=1"},
        {"no equals sign"}, {"[group"}, {"[group", "no equals"}, {""}, {"   "}, {"[x]"}, {"[x]", "[y]"},
    };
    for (const auto& lines : cases) {
        for (char join : {'\0', ','}) {
            const FileInf f = parse(lines, join);
            EXPECT_TRUE(f.get_groups().empty()) << show(lines) << " join " << int(join);
            EXPECT_EQ(f.get_line_count(), 0) << show(lines);
        }
    }
}

// A header is trimmed, starts with '[' and ends with ']'; the name is everything between them,
// trimmed unless all spaces. "[]" names the global group. "[x] ; comment" is not a header, so k
// lands in "global". The malformed "[y" leaves "x" selected.
TEST(FileInf, HeadersNameTheGroupOfFollowingKeys)
{
    struct Case {
        Lines lines;
        std::string group;
    } cases[] = {
        {{"k=1"}, "global"},
        {{"[x]", "k=1"}, "x"},
        {{"  [x]", "k=1"}, "x"},
        {{"[ group ]   ", "k=1"}, "group"},
        {{"[a]b]", "k=1"}, "a]b"},
        {{"[[a]]", "k=1"}, "[a]"},
        {{"[a.b = c;d]", "k=1"}, "a.b = c;d"},
        {{"[\tt\t]", "k=1"}, "\tt\t"},
        {{"[   ]", "k=1"}, "   "},
        {{"[x]", "[]", "k=1"}, "global"},
        {{"[x]", "[ ]", "k=1"}, " "},
        {{"[x]", "[y", "k=1"}, "x"},
        {{"[x] ; comment", "k=1"}, "global"},
        {{"[", "k=1"}, "global"},
        {{"[x]", "# [y]", "k=1"}, "x"},
    };
    for (const auto& c : cases) {
        const FileInf f = parse(c.lines);
        EXPECT_EQ(values(f), (Values{{c.group, {{"k", "1"}}}})) << show(c.lines);
    }
}

// order is the running count of stored key lines when the key was last written: x.k is rewritten
// by the fourth key line, so its order is 4. Repeated keys still count, giving a line count of 4.
TEST(FileInf, LastValueWinsAndRepeatedHeadersMerge)
{
    FileInf f = parse({"[x]", "k=1", "a=0", "[y]", "k=2", "[x]", "k=3"});
    EXPECT_EQ(values(f), (Values{{"x", {{"a", "0"}, {"k", "3"}}}, {"y", {{"k", "2"}}}}));
    EXPECT_EQ(f.get_line_count(), 4);
    EXPECT_EQ(f.get_groups().at("x").at("k").order, 4);
    EXPECT_EQ(f.get_groups().at("x").at("a").order, 2);
    EXPECT_EQ(f.get_groups().at("y").at("k").order, 3);

    // Loads accumulate and keep counting; set leaves the order of an existing
    // key alone and gives a new key order 0.
    f.load({"[y]", "k=5", "n=6"}, 0);
    EXPECT_EQ(f.get_line_count(), 6);
    EXPECT_EQ(f.get_groups().at("y").at("k").value, "5");
    EXPECT_EQ(f.get_groups().at("y").at("k").order, 5);
    EXPECT_EQ(f.get_groups().at("x").at("a").value, "0");
    f.set_current_group("y");
    f.set("k", "7");
    f.set("new", "8");
    EXPECT_EQ(f.get_groups().at("y").at("k").order, 5);
    EXPECT_EQ(f.get_groups().at("y").at("new").order, 0);
    EXPECT_EQ(f.get_line_count(), 6);
}

// With a non-zero join char, a line without '=' extends the last key. A single separator sits
// between parts, so "a," followed by ",b" gives "a,b". With ' ' as join char the parts end up
// adjacent: "a" and "  b c  " give "ab c". A comment line is skipped, while any header line, even
// malformed, or a new key ends the continuation.
TEST(FileInf, ContinuationJoinsWithExactlyOneSeparator)
{
    struct Case {
        char join;
        Lines lines;
        std::string key, value;
    } cases[] = {
        {',', {"list=a,b", "c"}, "list", "a,b,c"},
        {',', {"list=a,", ",b"}, "list", "a,b"},
        {',', {"list=a,", "b"}, "list", "a,b"},
        {',', {"list=a", ",b"}, "list", "a,b"},
        {',', {"list=a", "  b  ", "c"}, "list", "a,b,c"},
        {',', {"list=", "b", "c"}, "list", "b,c"},
        {',', {"list=a", ","}, "list", "a,"},
        {',', {"list=a,", ","}, "list", "a,"},
        {',', {"list=a", "\tb"}, "list", "a,\tb"},
        {',', {"list=a", "# c", "d"}, "list", "a,d"},
        {',', {"list=a", "[y", "d"}, "list", "a"},
        {',', {"list=a", "[y]", "d"}, "list", "a"},
        {',', {"list=a", "other=b", "d"}, "list", "a"},
        {',', {"list=a", "other=b", "d"}, "other", "b,d"},
        {'|', {"v=a|", "|b", "c"}, "v", "a|b|c"},
        {' ', {"x=a", "b"}, "x", "ab"},
        {' ', {"x=a", "  b c  ", "d"}, "x", "ab cd"},
        {'\0', {"list=a", "c"}, "list", "a"},
        // A line of only spaces adds nothing that survives at a value's end,
        // and an all-space value does not push spaces in front of real text:
        // the stored value stays what a re-read of the written file gives.
        {',', {"list=a", "   "}, "list", "a,"},
        {',', {"list=a", "   ", "b"}, "list", "a,b"},
        {' ', {"x=a", "   "}, "x", "a"},
        {' ', {"x=   ", "b"}, "x", "b"},
        {',', {"x=   ", "b"}, "x", ",b"},
        {',', {"x=", "   "}, "x", "   "},
    };
    for (const auto& c : cases) {
        const FileInf f = parse(c.lines, c.join);
        const auto& global = f.get_groups().at("global");
        ASSERT_TRUE(global.count(c.key)) << show(c.lines);
        EXPECT_EQ(global.at(c.key).value, c.value) << show(c.lines) << " join '" << c.join << "'";
    }
}

// A missing dotted group falls back to the text before the first dot: "t.m.z" reads "t", not
// "t.m". An existing "t.m" never falls back per key. Names are case-sensitive, and ".m" does not
// reach "global".
TEST(FileInf, SelectionFallsBackOnlyWhenDottedGroupIsAbsent)
{
    FileInf f;
    f.set_string("[t]\r\nk=base\r\nonly=t\r\n[t.m]\r\nk=full\r\n[global]\r\ng=1\r\n[u]\r\nk=u\r\n");
    struct Case {
        std::string select, current, key, value;
    } cases[] = {
        {"t", "t", "k", "base"},
        {"t.m", "t.m", "k", "full"},
        {"t.m", "t.m", "only", ""},  // full group exists: no fallback per key
        {"t.x", "t.x", "k", "base"},
        {"t.x", "t.x", "only", "t"},
        {"t.m.z", "t.m.z", "k", "base"},
        {"", "global", "g", "1"},
        {"global", "global", "k", ""},
        {"u.m", "u.m", "k", "u"},
        {"none", "none", "k", ""},
        {"none.m", "none.m", "k", ""},
        {".m", ".m", "g", ""},
        {"T", "T", "k", ""},
    };
    for (const auto& c : cases) {
        f.set_current_group(c.select);
        EXPECT_EQ(f.get_current_group(), c.current);
        EXPECT_EQ(f.get(c.key), c.value) << c.select << " " << c.key;
    }
}

// get reads through the selection resolved at the last set_current_group or load, while set writes
// into the group named current. Here "x" does not exist at construction, so nothing is resolved
// until it is selected.
TEST(FileInf, SelectionIsResolvedOnlyBySelectingOrLoading)
{
    // The naming constructor does not resolve; a load does.
    FileInf f("x");
    f.set("k", "1");
    EXPECT_EQ(f.get("k"), "");
    f.set_current_group("x");
    EXPECT_EQ(f.get("k"), "1");
    f.set("k", "2");  // the selected group itself: seen at once
    EXPECT_EQ(f.get("k"), "2");

    FileInf g("y");
    g.load(Lines{"[y]", "k=3"}, 0);
    EXPECT_EQ(g.get("k"), "3");

    // A dotted group created by set after selecting does not take over.
    FileInf h;
    h.load(Lines{"[t]", "k=base"}, 0);
    h.set_current_group("t.m");
    h.set("k", "full");
    EXPECT_EQ(h.get("k"), "base");
    h.set_current_group("t.m");
    EXPECT_EQ(h.get("k"), "full");
}

// An empty name makes set write into "global", and selecting that empty name reports "global" as
// current.
TEST(FileInf, EmptyCurrentGroupWritesToGlobal)
{
    FileInf f("");
    f.set("k", "v");
    EXPECT_EQ(values(f), (Values{{"global", {{"k", "v"}}}}));
    f.set_current_group(f.get_current_group());
    EXPECT_EQ(f.get_current_group(), "global");
    EXPECT_EQ(f.get("k"), "v");
}

// Parsing matches decimal strtoll: leading whitespace and one sign are skipped, digits are read
// until the first non-digit, and out-of-range values clamp to the int64 limits. For example,
// "12abc" gives 12, "0x10" stops at 'x' giving 0, and "9223372036854775808" clamps to kMax.
TEST(FileInf, Get64FollowsDecimalStrtolAndSaturates)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        std::string value;
        int64_t expect;
    } cases[] = {
        {"12abc", 12},
        {"", 0},
        {"-5", -5},
        {"+7", 7},
        {" \t\v\f\r\n42", 42},
        {"007", 7},
        {"1 2", 1},
        {"0x10", 0},
        {"abc", 0},
        {"-", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"-0", 0},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"18446744073709551615", kMax},
        {"99999999999999999999999999x", kMax},
        {"-9223372036854775807", kMin + 1},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", kMin},
        {"-99999999999999999999999999", kMin},
        {"\xEF\xBC\x91", 0},  // a non-ASCII digit is not a digit
    };
    FileInf f;
    f.set_current_group("n");
    // Each value is stored under "k" plus the value, keeping the keys distinct. The earlier
    // set_current_group("n") found no group, so it must be selected again before reading.
    for (const auto& c : cases) f.set("k" + c.value, c.value);
    f.set_current_group("n");
    for (const auto& c : cases) EXPECT_EQ(f.get64("k" + c.value), c.expect) << "[" << c.value << "]";
    EXPECT_EQ(f.get64("absent"), 0);
}

// set64 writes unsigned decimal digits, and get64 reads them back clamped: 18446744073709551615 is
// stored as written but reads back as kMax.
TEST(FileInf, Set64WritesPlainUnsignedDigits)
{
    struct Case {
        uint64_t value;
        std::string text;
        int64_t read_back;
    } cases[] = {
        {0, "0", 0},
        {42, "42", 42},
        {9223372036854775807ull, "9223372036854775807", std::numeric_limits<int64_t>::max()},
        {18446744073709551615ull, "18446744073709551615", std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        FileInf f;
        f.set64("k", c.value);
        // set wrote into "global", but a default object has no resolved selection, so it is
        // selected before get.
        f.set_current_group("global");
        EXPECT_EQ(f.get("k"), c.text);
        EXPECT_EQ(f.get64("k"), c.read_back);
    }
}

// Groups are written in byte order, "global" included and under its own header. Each group is
// written as "[name]\r\n", then its keys in byte order as "key=value\r\n", then an empty line.
// Keys with empty values are left out, and no data at all gives "".
TEST(FileInf, WritingIsCanonical)
{
    struct Case {
        Lines lines;
        std::string expect;
    } cases[] = {
        {{}, ""},
        {{"a=1", "[x]", "b=2"}, "[global]\r\na=1\r\n\r\n[x]\r\nb=2\r\n\r\n"},
        {{"g=3", "[audio]", "z=1", "[x]", "y=2"}, "[audio]\r\nz=1\r\n\r\n[global]\r\ng=3\r\n\r\n[x]\r\ny=2\r\n\r\n"},
        // Byte order, upper case first, high bytes last; keys likewise.
        {{"[\x80]", "k=1", "[b]", "k=2", "[B]", "b=1", "a=2", "A=3", "_=4", "=5"},
         "[B]\r\n=5\r\nA=3\r\n_=4\r\na=2\r\nb=1\r\n\r\n[b]\r\nk=2\r\n\r\n[\x80]\r\nk=1\r\n\r\n"},
        // Empty values are left out; the header and empty line stay.
        {{"[e]", "k=", "[f]", "k=", "j=1"}, "[e]\r\n\r\n[f]\r\nj=1\r\n\r\n"},
        {{"  k  =  v w  ", "[ g ]", "s=   "}, "[g]\r\ns=   \r\n\r\n[global]\r\nk=v w\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(parse(c.lines)), c.expect) << show(c.lines);

    std::string out = "previous";
    FileInf().get_string(out);
    EXPECT_EQ(out, "");
}

// Sorted "key=value" lines joined by "\n" with no trailing newline. Unlike saved text, empty
// values are included. Only the exact group is used: "t.n" does not fall back and "" does not mean
// "global".
TEST(FileInf, GroupStringListsExactlyOneGroup)
{
    const FileInf f = parse({"[t]", "b=2", "a=1", "e=", "[t.m]", "x=9", "[global]", "g=1"});
    EXPECT_EQ(f.get_group_string("t"), "a=1\nb=2\ne=");
    EXPECT_EQ(f.get_group_string("t.m"), "x=9");
    EXPECT_EQ(f.get_group_string("t.n"), "");
    EXPECT_EQ(f.get_group_string(""), "");
    EXPECT_EQ(f.get_group_string("global"), "g=1");
    EXPECT_EQ(parse({"[e]", "k="}).get_group_string("e"), "k=");
}

// Each CR and each LF ends a line, and empty lines are skipped. Control bytes stay in keys and
// values. " list=p" is a key line, and "q" is dropped because there is no join char, so four key
// lines are counted.
TEST(FileInf, SetStringSplitsAtCrAndLfWithoutFiltering)
{
    FileInf f;
    f.set_string("a=1\r\n[x]\rb=2\n\n\r\nc\x01=d\x02\n list=p\nq");
    EXPECT_EQ(values(f), (Values{{"global", {{"a", "1"}}}, {"x", {{"b", "2"}, {"c\x01", "d\x02"}, {"list", "p"}}}}));
    EXPECT_EQ(f.get_line_count(), 4);
}

// The copy takes the data, line count and current group, then resolves its selection against its
// own groups; its source path starts empty.
TEST(FileInf, CopyConstructionSelectsIntoItsOwnData)
{
    auto source = std::make_unique<FileInf>();
    source->load({"[t]", "k=base", "[t.m]", "k=full"}, 0);
    source->set_current_group("t.m");
    FileInf copy(*source);
    EXPECT_EQ(values(copy), values(*source));
    EXPECT_EQ(copy.get_line_count(), 2);
    EXPECT_EQ(copy.get_current_group(), "t.m");
    EXPECT_EQ(copy.get_source_path(), "");
    source.reset();  // the copy must not look into freed nodes
    EXPECT_EQ(copy.get("k"), "full");
    copy.set("k", "own");
    EXPECT_EQ(copy.get("k"), "own");
}

TEST_F(FileInfFiles, CopyConstructionLeavesSourcePathEmpty)
{
    FileInf f;
    ASSERT_TRUE(f.load(write("a.inf", "k=1\n"), 0));
    EXPECT_FALSE(f.get_source_path().empty());
    const FileInf copy(f);
    EXPECT_EQ(copy.get_source_path(), "");
}

// Both paths replace dest's groups completely, so "old" and its key vanish, take the line count
// and current group, and resolve the selection in dest's own data.
TEST(FileInf, AssignmentAndCopyTakeDataAndSelectionButKeepSourcePath)
{
    for (bool use_copy : {false, true}) {
        FileInf dest("old");
        dest.set_string("[old]\nk=dest\n");
        auto source = std::make_unique<FileInf>("u");
        source->set_string("[u]\nk=1\n[t]\nk=2\nm=3\n");
        if (use_copy) dest.copy(*source); else dest = *source;
        EXPECT_EQ(values(dest), values(*source));
        EXPECT_EQ(dest.get_line_count(), 3);
        EXPECT_EQ(dest.get_current_group(), "u");
        source.reset();
        EXPECT_EQ(dest.get("k"), "1");
        dest.set("k", "own");
        EXPECT_EQ(dest.get("k"), "own");
        dest.set_current_group("t");
        EXPECT_EQ(dest.get("m"), "3");
    }
}

TEST_F(FileInfFiles, AssignmentKeepsOwnSourcePath)
{
    FileInf dest;
    const std::string p = write("d.inf", "k=1\n");
    ASSERT_TRUE(dest.load(p, 0));
    FileInf source;
    source.set_string("k=2");
    dest = source;
    EXPECT_EQ(dest.get_source_path(), p);
    EXPECT_EQ(dest.get("k"), "2");
}

TEST(FileInf, SelfAssignmentAndSelfCopyDataKeepData)
{
    // Assigning an object to itself must keep its data and count, not clear them first.
    FileInf f("x");
    f.set_string("[x]\nk=1\n");
    FileInf& alias = f;
    f = alias;
    EXPECT_EQ(f.get("k"), "1");
    EXPECT_EQ(f.get_line_count(), 1);

    // copy_data with itself re-resolves the selection over the own data.
    f.set_current_group("y");
    // "y" did not exist when selected, so this set creates it but get still finds no resolved
    // group.
    f.set("k", "2");
    EXPECT_EQ(f.get("k"), "");
    f.copy_data(alias);
    EXPECT_EQ(f.get("k"), "2");
    EXPECT_EQ(values(f), (Values{{"x", {{"k", "1"}}}, {"y", {{"k", "2"}}}}));
}

// copy_data takes groups and line count but keeps dest's own current group. "t.m" is absent in the
// copied data, so it resolves to the fallback "t" and reads "t".
TEST(FileInf, CopyDataKeepsOwnCurrentGroup)
{
    FileInf dest("t.m");
    auto source = std::make_unique<FileInf>("u");
    source->set_string("[u]\nk=u\n[t]\nk=t\n");
    dest.copy_data(*source);
    source.reset();
    EXPECT_EQ(dest.get_current_group(), "t.m");
    EXPECT_EQ(dest.get("k"), "t");
    EXPECT_EQ(dest.get_line_count(), 2);
}

// Groups and line count are dropped, but the current group name stays. The selection is cleared
// and is not resolved again by set.
TEST(FileInf, ClearDataDropsDataAndSelectionOnly)
{
    FileInf f("x");
    f.set_string("[x]\nk=1\n");
    ASSERT_EQ(f.get("k"), "1");
    f.clear_data();
    EXPECT_TRUE(f.get_groups().empty());
    EXPECT_EQ(f.get_line_count(), 0);
    EXPECT_EQ(f.get_current_group(), "x");
    EXPECT_EQ(f.get("k"), "");
    f.set("k", "2");
    EXPECT_EQ(f.get("k"), "");  // selection stays null until selected again
    f.set_current_group("x");
    EXPECT_EQ(f.get("k"), "2");
}

// LF, CRLF and lone CR endings, a UTF-8 byte order mark at the start, and blank lines all give the
// same data; bytes 0x7F and above are kept in values.
TEST_F(FileInfFiles, LineEndingsAndByteOrderMarkReadAlike)
{
    const Values expect{{"global", {{"a", "1"}}}, {"x", {{"b", "\x7F\x80\xFF"}}}};
    const std::string bodies[] = {
        "a=1\n[x]\nb=\x7F\x80\xFF\n",
        "a=1\r\n[x]\r\nb=\x7F\x80\xFF\r\n",
        "a=1\r[x]\rb=\x7F\x80\xFF",
        "\xEF\xBB\xBF" "a=1\n\n\n[x]\r\n\r\nb=\x7F\x80\xFF",
    };
    int n = 0;
    for (const auto& body : bodies) {
        for (char join : {'\0', ','}) {
            FileInf f;
            const std::string p = write("f" + std::to_string(n++), body);
            ASSERT_TRUE(f.load(p, join));
            EXPECT_EQ(values(f), expect) << n;
            EXPECT_EQ(f.get_source_path(), p);
        }
    }
}

TEST_F(FileInfFiles, EmptyFileLoadsWithNoData)
{
    FileInf f;
    const std::string p = write("empty.inf", "");
    ASSERT_TRUE(f.load(p, 0));
    EXPECT_TRUE(f.get_groups().empty());
    EXPECT_EQ(f.get_source_path(), p);
}

// Each failing load returns false and leaves data, line count, selection and source path as they
// were after loading good. Failures include a TAB without a join char, other control bytes, a NUL,
// a missing path, a directory, a FIFO, a huge sparse file and text over MAX_FILE_BYTES.
TEST_F(FileInfFiles, FailedLoadLeavesEverythingUnchanged)
{
    const std::string good = write("good.inf", "[t]\nk=1\n");
    const std::string tab = write("tab.inf", "[t]\nk=2\nv=x\ty\n");
    const std::string control = write("ctl.inf", "[t]\nk=3\x01\n");
    // The explicit length 9 keeps the embedded NUL: "[t]\nk=4" is 7 bytes, then '\0' and '\n'.
    const std::string nul = write("nul.inf", std::string("[t]\nk=4\0\n", 9));
    // Not settings files: a pipe (opening it for reading would wait for a
    // writer), a sparse file of 4 GiB (reading it whole would take as much
    // memory), and plain text one byte over the limit.
    const std::string fifo = path("fifo.inf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = write("sparse.inf", "[t]\nk=5\n");
    // 4LL << 30 is 4 GiB, reached as a hole after the 8 written bytes.
    ASSERT_EQ(::truncate(sparse.c_str(), 4LL << 30), 0);
    // The prefix is 8 bytes and the filler MAX_FILE_BYTES - 7, so the file is MAX_FILE_BYTES + 1
    // bytes long.
    const std::string over = write("over.inf", "[t]\nk=6\n" + std::string(FileInf::MAX_FILE_BYTES - 7, ';'));
    struct Case {
        std::string path;
        char join;
    } cases[] = {
        {tab, '\0'},
        {control, '\0'},
        {control, ','},
        {nul, ' '},
        {path("missing.inf"), '\0'},
        {dir_, '\0'},
        {fifo, '\0'},
        {sparse, '\0'},
        {over, '\0'},
    };
    for (const auto& c : cases) {
        FileInf f;
        ASSERT_TRUE(f.load(good, 0));
        f.set_current_group("t");
        const Values before = values(f);
        EXPECT_FALSE(f.load(c.path, c.join)) << c.path;
        EXPECT_EQ(values(f), before) << c.path;
        EXPECT_EQ(f.get_line_count(), 1);
        EXPECT_EQ(f.get_current_group(), "t");
        EXPECT_EQ(f.get("k"), "1");
        EXPECT_EQ(f.get_source_path(), good);
    }
}

TEST_F(FileInfFiles, FileOfTheLargestSizeLoads)
{
    const std::string text = "[t]\nk=7\n;";
    // The 9-byte text plus MAX_FILE_BYTES - 9 filler bytes makes exactly MAX_FILE_BYTES; the
    // trailing ';' turns the filler into one comment line.
    const std::string full = write("full.inf", text + std::string(FileInf::MAX_FILE_BYTES - text.size(), 'x'));
    FileInf f;
    ASSERT_TRUE(f.load(full, 0));
    f.set_current_group("t");
    EXPECT_EQ(f.get("k"), "7");
}

// With ',' as join char a TAB is accepted, and since trimming removes only spaces, the
// continuation "\tz" keeps its tab.
TEST_F(FileInfFiles, TabIsTextWithAJoinChar)
{
    FileInf f;
    ASSERT_TRUE(f.load(write("tab.inf", "v=x\ty\n\tz\n"), ','));
    f.set_current_group("");
    EXPECT_EQ(f.get("v"), "x\ty,\tz");
}

// save truncates the 500-byte file so only the canonical text remains, and returns false when the
// directory does not exist.
TEST_F(FileInfFiles, SaveWritesCanonicalTextReplacingTheFile)
{
    FileInf f = parse({"b=2", "[x]", "a=1"});
    const std::string p = write("out.inf", std::string(500, 'z'));
    ASSERT_TRUE(f.save(p));
    EXPECT_EQ(read(p), text(f));
    EXPECT_FALSE(f.save(dir_ + "/no/such/dir/out.inf"));
    EXPECT_EQ(f.get_source_path(), "");  // save does not adopt the path
}

TEST_F(FileInfFiles, WrittenDataReadsBackTheSame)
{
    struct Case {
        Lines lines;
        char join;
    } cases[] = {
        {{"a=1", "[x]", "b=2"}, '\0'},
        {{"  key  =  some value  ", "k=a=b", "=v", "s=   ", "e="}, '\0'},
        {{"[a]b]", "k=v # x", "[   ]", "k=1", "[t.m]", "z=\x80"}, '\0'},
        {{"list=a", "   ", "b", "x=   ", "c"}, ','},
        {{"list=a", "   ", "y=   ", "b"}, ' '},
        {{"list=", "   "}, ','},
        {{"v=a", "\tb\t"}, ','},
    };
    for (const auto& c : cases) {
        const FileInf first = parse(c.lines, c.join);
        const std::string written = text(first);
        const std::string p = path("round.inf");
        // The same path is reused for each case; save replaces the previous contents.
        ASSERT_TRUE(first.save(p));

        for (char join : {'\0', ','}) {
            // TAB needs a join char to pass the line split.
            if (join == '\0' && written.find('\t') != std::string::npos) continue;
            FileInf again;
            ASSERT_TRUE(again.load(p, join)) << show(c.lines);
            EXPECT_EQ(text(again), written) << show(c.lines);
            Values expect = values(first);
            // Written text omits keys with empty values, so they are dropped from the expected
            // data before comparing.
            for (auto& [g, keys] : expect) std::erase_if(keys, [](const auto& kv) { return kv.second.empty(); });
            EXPECT_EQ(values(again), expect) << show(c.lines);
        }
        // set_string must give the same canonical text as reading the file, since both split at CR
        // and LF alike.
        FileInf via_string;
        via_string.set_string(written);
        EXPECT_EQ(text(via_string), written) << show(c.lines);
    }
}
