// The devices made of the bridge's nodes: names, descriptions and the
// configuration text, read back through ALSA's own parser so that what a
// name could do to the text is judged by the reader that matters.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "alsa/NodeDevices.h"

namespace {

// Any path serves here: the tests only check that the generated text carries it back, unchanged,
// as each PCM's socket string.
const std::string SOCKET = "/run/vizirora/bridge.sock";

// The text parsed by ALSA; null when it does not parse.
struct Parsed {
    // Owned root of the parsed tree. It is left null when the text does not load, so each test's
    // ASSERT_NE on it is the parse check.
    snd_config_t* top = nullptr;
    // The steps are: make an empty top node, open the text as an in-memory input, and load it into
    // that node. On any failure the partly filled tree is deleted.
    explicit Parsed(const std::string& text)
    {
        snd_input_t* input = nullptr;
        if (snd_config_top(&top) < 0) return;
        const bool ok = snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) == 0 &&
                        snd_config_load(top, input) == 0;
        // The input is closed whether or not loading succeeded. It stays null only when opening
        // the buffer failed.
        if (input != nullptr) snd_input_close(input);
        if (!ok) {
            snd_config_delete(top);
            top = nullptr;
        }
    }
    ~Parsed()
    {
        if (top != nullptr) snd_config_delete(top);
    }
    // Copying is disabled so that the tree is deleted exactly once, by the one owner.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

// Collects the id of each direct child of a compound and sorts the ids. Comparisons then ignore
// the order in which the generator wrote the fields, but still catch an extra or missing child. A
// child without an id is recorded as an empty string.
std::vector<std::string> ids(snd_config_t* compound)
{
    std::vector<std::string> out;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, compound)
    {
        const char* id = nullptr;
        snd_config_get_id(snd_config_iterator_entry(i), &id);
        out.push_back(id == nullptr ? "" : id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string stringAt(snd_config_t* top, const std::string& key)
{
    snd_config_t* node = nullptr;
    const char* text = nullptr;
    if (snd_config_search(top, key.c_str(), &node) < 0 || snd_config_get_string(node, &text) < 0) return "<none>";
    return text;
}

// Walks the string one lead byte at a time, rejecting C0 controls and DEL. The lead byte gives the
// sequence length n, and each following byte must look like 10xxxxxx. Bytes 0x80 to 0xC1 give n =
// 0 and are rejected. For example, "\xC3\xBC" gives n = 2 with 0xBC & 0xC0 == 0x80, so it passes.
// A trailing "\xC3" fails because at + 2 passes the end.
bool validUtf8WithoutControls(const std::string& s)
{
    for (size_t at = 0; at < s.size();) {
        const auto c = static_cast<unsigned char>(s[at]);
        if (c < 0x20 || c == 0x7F) return false;
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || at + n > s.size()) return false;
        for (size_t i = 1; i < n; ++i) {
            if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return false;
        }
        at += n;
    }
    return true;
}

// The label "what" becomes the generated test name and is what PrintTo shows for the case.
struct HostileCase {
    const char* what;
    std::string target;
    std::string output;
};

// Names as a target on the network may send them: each must stay inside
// its strings, whatever it holds.
const std::vector<HostileCase> hostile = {
    {"quotes", "Den \"Main\"", "Line 'Out'"},
    {"a closing quote and a new definition", "x\" } pcm.evil { type hw card 0 } pcm.y { type \"", "Out"},
    {"braces and brackets", "{Den}", "[Out] ]"},
    {"backslashes", "Den\\", "\\\"Out\\n"},
    {"a newline and a comment", "Den\n pcm.evil { type hw }", "Out # comment"},
    {"carriage return, tab and escape", "Den\r\t\x1B[2J", "Out\x7F"},
    {"variables and functions", "$NODE", "@func getenv"},
    {"an include", "</etc/passwd>", "<confdir:alsa.conf>"},
    {"a hint separator", "Den|IOIDInput", "Out|DESCx"},
    {"assignments and separators", "a=b;c,d", "e.f"},
    {"UTF-8", "K\xC3\xBC" "che", "\xE6\x97\xA5\xE6\x9C\xAC"},
    {"bytes that are not UTF-8", "Den\xFF\xFE", "Out\xC3"},
    {"C1 controls", "Den\xC2\x85", "Out\xC2\x9B"},
    {"octal-looking text after a byte to escape", "\x01" "777", "\n123"},
    {"the longest names", std::string(63, 'T'), std::string(63, '"')},
    {"names longer than the header holds", std::string(300, 'x'), std::string(300, '\\')},
    {"empty names", "", ""},
    {"a colon in the target", "Den:Shelf", "Line Out"},
};

// gtest prints parameters through this overload. Printing the label keeps raw control bytes and
// quotes out of the test output.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class HostileNames : public ::testing::TestWithParam<HostileCase> {};

// Renders one device with ALSA's quoting and parses it with ALSA itself. A name that broke out of
// its string would either stop the text from parsing or add ids that the checks below reject.
TEST_P(HostileNames, StayInsideTheirStrings)
{
    const HostileCase& c = GetParam();
    const std::vector<NodeDevice> devices = nodeDevices({{7, c.target, c.output}});
    ASSERT_EQ(devices.size(), 1u);
    const NodeDevice& d = devices[0];
    const std::string text = nodeDevicesConfig(devices, SOCKET);
    Parsed parsed(text);
    ASSERT_NE(parsed.top, nullptr) << text;

    // Exactly one device of each kind, with exactly the fields written.
    EXPECT_EQ(ids(parsed.top), (std::vector<std::string>{"ctl", "pcm"})) << text;
    snd_config_t* pcm = nullptr;
    snd_config_t* ctl = nullptr;
    ASSERT_EQ(snd_config_search(parsed.top, "pcm", &pcm), 0);
    ASSERT_EQ(snd_config_search(parsed.top, "ctl", &ctl), 0);
    // An escaped definition such as pcm.evil would appear here as a second id next to d.name.
    EXPECT_EQ(ids(pcm), std::vector<std::string>{d.name}) << text;
    EXPECT_EQ(ids(ctl), std::vector<std::string>{d.name}) << text;
    snd_config_t* device = nullptr;
    ASSERT_EQ(snd_config_search(pcm, d.name.c_str(), &device), 0);
    // The exact field set is fixed: a name cannot add a field (for example a second type) or drop
    // one.
    EXPECT_EQ(ids(device), (std::vector<std::string>{"hint", "node", "socket", "type"})) << text;
    snd_config_t* hint = nullptr;
    ASSERT_EQ(snd_config_search(device, "hint", &hint), 0);
    EXPECT_EQ(ids(hint), (std::vector<std::string>{"description", "show"})) << text;

    // The strings read back are what was meant, byte for byte.
    const std::string key = "pcm." + d.name;
    EXPECT_EQ(stringAt(parsed.top, key + ".type"), "vizirora");
    // The socket must come back byte for byte, like every string read back below.
    EXPECT_EQ(stringAt(parsed.top, key + ".socket"), SOCKET);
    EXPECT_EQ(stringAt(parsed.top, key + ".node"), d.nodeArg);
    EXPECT_EQ(stringAt(parsed.top, key + ".hint.description"), d.description);
    EXPECT_EQ(stringAt(parsed.top, "ctl." + d.name + ".node"), d.nodeArg);

    // The name is plain and short; the description printable.
    EXPECT_EQ(d.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << d.name;
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(d.name.rfind("vizirora_", 0), 0u) << d.name;
    EXPECT_LE(d.name.size(), NODE_DEVICE_NAME_MAX);
    EXPECT_TRUE(validUtf8WithoutControls(d.description)) << d.description;
    EXPECT_EQ(d.description.find('|'), std::string::npos) << d.description;
    // The description is at most two name texts plus the two-byte ": " separator between them.
    EXPECT_LE(d.description.size(), 2 * NODE_NAME_TEXT_MAX + 2);
}

// gtest allows only letters, digits and underscores in test names, so every other character of the
// label becomes '_'. For example, "a hint separator" becomes "a_hint_separator".
INSTANTIATE_TEST_SUITE_P(NodeDevices, HostileNames, ::testing::ValuesIn(hostile),
                         [](const ::testing::TestParamInfo<HostileCase>& tested) {
                             std::string name;
                             for (const char* p = tested.param.what; *p != '\0'; ++p) {
                                 if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) {
                                     name += *p;
                                 } else {
                                     name += '_';
                                 }
                             }
                             return name;
                         });

// Numbers 1 to 18 are all kept. Every device must get a distinct name, and those names must be
// exactly the ids under pcm, with nothing extra from any case.
TEST(NodeDevices, AllHostileNamesTogetherGiveOneDeviceEach)
{
    std::vector<NamedNode> nodes;
    int number = 1;
    for (const HostileCase& c : hostile) nodes.push_back({number++, c.target, c.output});
    const std::vector<NodeDevice> devices = nodeDevices(nodes);
    ASSERT_EQ(devices.size(), hostile.size());
    Parsed parsed(nodeDevicesConfig(devices, SOCKET));
    ASSERT_NE(parsed.top, nullptr);
    snd_config_t* pcm = nullptr;
    ASSERT_EQ(snd_config_search(parsed.top, "pcm", &pcm), 0);
    std::vector<std::string> want;
    for (const NodeDevice& d : devices) want.push_back(d.name);
    std::sort(want.begin(), want.end());
    // Converting to a set shrinks the count if two devices share a name.
    EXPECT_EQ(std::set<std::string>(want.begin(), want.end()).size(), want.size());
    EXPECT_EQ(ids(pcm), want);
}

// Names are lowercased, with runs of other characters folded into one '_' and trimmed. A name with
// no ASCII letters or digits falls back to "vizirora_node". The description turns a newline into a
// space and '|' into '/'. The node argument is the raw "target:output", or the number when the
// output is empty or the target holds a colon.
TEST(NodeDevices, NamesAndDescriptions)
{
    const struct {
        const char* target;
        const char* output;
        const char* name;
        const char* description;
        const char* nodeArg;
    } cases[] = {
        {"Kitchen", "Line Out", "vizirora_kitchen_line_out", "Kitchen: Line Out", "Kitchen:Line Out"},
        {"  Den--Shelf  ", "Out 2", "vizirora_den_shelf_out_2", "  Den--Shelf  : Out 2", "  Den--Shelf  :Out 2"},
        {"K\xC3\xBC" "che", "Line Out", "vizirora_k_che_line_out", "K\xC3\xBC" "che: Line Out", "K\xC3\xBC" "che:Line Out"},
        {"\xE6\x97\xA5", "\xE6\x9C\xAC", "vizirora_node", "\xE6\x97\xA5: \xE6\x9C\xAC", "\xE6\x97\xA5:\xE6\x9C\xAC"},
        {"Den", "", "vizirora_den", "Den: ", "5"},
        {"Den:Shelf", "Out", "vizirora_den_shelf_out", "Den:Shelf: Out", "5"},
        {"Den\nShelf", "A|B", "vizirora_den_shelf_a_b", "Den Shelf: A/B", "Den\nShelf:A|B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<NodeDevice> devices = nodeDevices({{5, c.target, c.output}});
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].name, c.name);
        EXPECT_EQ(devices[0].description, c.description);
        EXPECT_EQ(devices[0].nodeArg, c.nodeArg);
        EXPECT_EQ(devices[0].node, 5);
    }
}

// Both names keep 24 characters per part, giving 9 + 24 + 1 + 24 = 58 characters. Since the cut
// makes the two equal, node 2 gets "_2". The description keeps 63 characters per part.
TEST(NodeDevices, LongNamesAreCutToABoundedName)
{
    const std::vector<NodeDevice> devices =
        nodeDevices({{1, std::string(200, 'a'), std::string(200, 'b')}, {2, std::string(200, 'a'), std::string(199, 'b')}});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "vizirora_" + std::string(24, 'a') + "_" + std::string(24, 'b'));
    EXPECT_EQ(devices[1].name, devices[0].name + "_2");
    EXPECT_EQ(devices[0].description, std::string(63, 'a') + ": " + std::string(63, 'b'));
}

// The result is in node order 2, 4, 6, 9. Node 4 gets the plain name; node 6 finds "_2" taken and
// gets "_3"; node 9 gets "_4".
TEST(NodeDevices, NamesThatMapToTheSameTextAreToldApartInNodeOrder)
{
    const std::vector<NamedNode> nodes = {
        {9, "kitchen", "line-out"}, {4, "Kitchen", "Line Out"}, {6, "KITCHEN", "LINE_OUT"}, {2, "Kitchen", "Line Out 2"},
    };
    const std::vector<NodeDevice> devices = nodeDevices(nodes);
    ASSERT_EQ(devices.size(), 4u);
    // Node 2's own name takes "_2": node 6 then gets the next free one.
    EXPECT_EQ(devices[0].node, 2);
    EXPECT_EQ(devices[0].name, "vizirora_kitchen_line_out_2");
    EXPECT_EQ(devices[1].name, "vizirora_kitchen_line_out");
    EXPECT_EQ(devices[2].name, "vizirora_kitchen_line_out_3");
    EXPECT_EQ(devices[3].name, "vizirora_kitchen_line_out_4");

    // The same nodes listed in another order get the same names.
    std::vector<NamedNode> reversed(nodes.rbegin(), nodes.rend());
    const std::vector<NodeDevice> again = nodeDevices(reversed);
    ASSERT_EQ(again.size(), devices.size());
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].node, devices[i].node);
        EXPECT_EQ(again[i].name, devices[i].name);
    }
}

// "Den:Out" cannot tell nodes 3 and 8 apart, so both are played by number. Node 5's pair is unique
// and keeps the text form.
TEST(NodeDevices, TwoNodesOfTheSameTargetAndOutputArePlayedByNumber)
{
    const std::vector<NodeDevice> devices = nodeDevices({{3, "Den", "Out"}, {8, "Den", "Out"}, {5, "Den", "Other"}});
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].nodeArg, "3");
    EXPECT_EQ(devices[1].nodeArg, "Den:Other");
    EXPECT_EQ(devices[2].nodeArg, "8");
}

// Numbers 0, 255 and -1 are dropped. For the repeated 3, only the first entry ("C", "D") is kept.
TEST(NodeDevices, NodeNumbersOutOfRangeOrRepeatedAreLeftOut)
{
    const std::vector<NodeDevice> devices =
        nodeDevices({{0, "A", "B"}, {255, "A", "B"}, {-1, "A", "B"}, {3, "C", "D"}, {3, "E", "F"}});
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].node, 3);
    EXPECT_EQ(devices[0].name, "vizirora_c_d");
}

// Feeds all 256 byte values through the quoting. NUL cannot live in the string, so the read-back
// value is expected without byte 0. Everything else must survive even though the text itself
// carries only printable ASCII, newlines and escapes.
TEST(NodeDevices, AQuotedStringHoldsEveryByteButNul)
{
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string text = "value " + alsaQuoted(all) + "\n";
    Parsed parsed(text);
    ASSERT_NE(parsed.top, nullptr) << text;
    EXPECT_EQ(stringAt(parsed.top, "value"), all.substr(1));
    // Nothing but printable ASCII and the newline in the text itself.
    for (char c : alsaQuoted(all)) {
        EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\n') << int(static_cast<unsigned char>(c));
    }
}

// With no devices the generator writes no text at all.
TEST(NodeDevices, NoNodesNoText)
{
    EXPECT_EQ(nodeDevicesConfig(nodeDevices({}), SOCKET), "");
}

// The daemon's file: with or without devices it parses, names its writer,
// and shows every PCM only through the function asked about the file's own
// path, with nothing but the function's own fields in that compound (a
// name, or the path, cannot add one).
TEST(NodeDevices, TheNodeListFileShowsEveryDeviceByItsWritersLiveness)
{
    // Both the node names and the second path embed a fake "pid 1 start 2" and closing braces. The
    // second path also holds a quote, a backslash, a newline, "@func" and UTF-8.
    const std::vector<NamedNode> nodes = {{3, "Den", "Line Out"}, {9, "Attic \" pid 1 start 2 }", "x"}};
    const std::vector<std::string> paths = {"/var/lib/alsa/conf.d/60-vizirora-nodes.conf",
                                            "/tmp/a \"} pid 1 start 2 {\\/\n@func x/l\xC3\xBCst.conf"};
    for (const std::string& path : paths) {
        // Each path is tried with no devices and with every device.
        for (const size_t count : {size_t(0), nodes.size()}) {
            SCOPED_TRACE(path + " " + std::to_string(count));
            const std::vector<NodeDevice> devices =
                nodeDevices(std::vector<NamedNode>(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(count)));
            // The real writer identity is pid 4321 and start 987654321. It must appear in exactly
            // this spelling, whatever the names and path hold.
            const std::string text = nodeListFileText(devices, SOCKET, path, 4321, 987654321);
            EXPECT_NE(text.find("pid 4321 start 987654321"), std::string::npos) << text;
            Parsed parsed(text);
            ASSERT_NE(parsed.top, nullptr) << text;
            snd_config_t* pcms = nullptr;
            if (count == 0) {
                // With no devices the file parses but defines no pcm compound.
                EXPECT_LT(snd_config_search(parsed.top, "pcm", &pcms), 0) << text;
                continue;
            }
            ASSERT_EQ(snd_config_search(parsed.top, "pcm", &pcms), 0);
            ASSERT_EQ(ids(pcms).size(), count);
            for (const NodeDevice& d : devices) {
                snd_config_t* show = nullptr;
                ASSERT_EQ(snd_config_search(parsed.top, ("pcm." + d.name + ".hint.show").c_str(), &show), 0) << d.name;
                // The show compound holds only the function call and its file argument, so neither
                // a name nor the path can slip in another field.
                EXPECT_EQ(ids(show), (std::vector<std::string>{"@func", "file"})) << d.name;
                EXPECT_EQ(stringAt(show, "@func"), NODE_ALIVE_FUNC);
                // The function receives the file's own path back unchanged.
                EXPECT_EQ(stringAt(show, "file"), path);
            }
        }
    }
}

}  // namespace
