// The plugins' reading of their definition's fields and of node names,
// without ALSA: what a user's configuration file can make of them.
#include "alsa/PluginFields.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// Builds a field of STRING kind carrying value, as a configuration entry in quotes would reach the
// plugin.
PluginField text(const std::string& id, const std::string& value)
{
    PluginField f;
    f.id = id;
    f.kind = PluginField::STRING;
    f.text = value;
    return f;
}

// Builds a field of INTEGER kind, as a bare number would; the "number" case shows node 3 reads
// back as the text "3".
PluginField number(const std::string& id, long value)
{
    PluginField f;
    f.id = id;
    f.kind = PluginField::INTEGER;
    f.number = value;
    return f;
}

// Leaves kind at its default, neither STRING nor INTEGER; ALSA's own fields such as hint pass with
// it, while a node of this kind is rejected.
PluginField other(const std::string& id)
{
    PluginField f;
    f.id = id;
    return f;
}

// One definition to feed in order; node and socket are checked only when ok, error only when not.
struct FieldsCase {
    const char* what;
    std::vector<PluginField> fields;
    bool ok;
    std::string node;    // when ok
    std::string socket;  // when ok
    std::string error;   // when not
};

class PluginFieldsTest : public ::testing::TestWithParam<FieldsCase> {};

// Fields are taken one by one and the first refusal ends the walk, so pluginArgsComplete runs only
// when every field was accepted; an unknown field therefore fails before a missing node is
// noticed.
TEST_P(PluginFieldsTest, TheDefinitionGivesTheLastNodeAndSocketOrSaysWhatIsWrong)
{
    const FieldsCase& c = GetParam();
    PluginArgs args;
    std::string error;
    bool ok = true;
    for (const PluginField& f : c.fields) {
        ok = takePluginField(f, args, error);
        if (!ok) break;
    }
    if (ok) ok = pluginArgsComplete(args, error);
    ASSERT_EQ(ok, c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(args.node, c.node);
        EXPECT_EQ(args.socketPath, c.socket);
    } else {
        EXPECT_EQ(error, c.error);
    }
}

// The socket expected whenever the definition names none.
const std::string DEFAULT_SOCKET = BRIDGE_SOCKET_DEFAULT;

INSTANTIATE_TEST_SUITE_P(
    Fields, PluginFieldsTest,
    ::testing::Values(
        FieldsCase{"number", {number("node", 3)}, true, "3", DEFAULT_SOCKET, ""},
        FieldsCase{"names and socket",
                   {text("type", "vizirora"), text("node", "Study:Line Out"), text("socket", "/tmp/b.sock")},
                   true, "Study:Line Out", "/tmp/b.sock", ""},
        FieldsCase{"last node counts", {number("node", 1), text("node", "2")}, true, "2", DEFAULT_SOCKET, ""},
        FieldsCase{"ALSA's own fields pass", {other("hint"), other("comment"), number("node", 0)}, true, "0",
                   DEFAULT_SOCKET, ""},
        FieldsCase{"no node", {text("socket", "/tmp/b.sock")}, false, "", "", "vizirora: no node given"},
        FieldsCase{"empty node", {text("node", "")}, false, "", "", "vizirora: no node given"},
        FieldsCase{"node of no kind",
                   {other("node")},
                   false,
                   "",
                   "",
                   "vizirora: node must be a number or \"Target Name:Output Name\""},
        FieldsCase{"socket as a number", {number("socket", 4), number("node", 1)}, false, "", "",
                   "vizirora: socket must be a path"},
        FieldsCase{"unknown field", {number("node", 1), text("card", "0")}, false, "", "",
                   "vizirora: unknown field card"}),
    [](const ::testing::TestParamInfo<FieldsCase>& tested) {
        // gtest needs names of letters, digits and underscores: "ALSA's own fields pass" becomes
        // "ALSA_s_own_fields_pass".
        std::string name;
        for (const char* p = tested.param.what; *p != '\0'; ++p) name += std::isalnum(*p) != 0 ? *p : '_';
        return name;
    });

// A leading number is read as a node number only within three digits: "007" gives 7, "1000" is
// refused, and "12:" falls to the name form with target "12".
TEST(NodeName, ANumberIsOneToThreeDigitsAnythingElseSplitsAtTheFirstColon)
{
    const struct {
        std::string text;
        bool ok;
        bool isNumber;
        int number;
        std::string target;
        std::string output;
    } cases[] = {
        {"0", true, true, 0, "", ""},
        {"007", true, true, 7, "", ""},
        {"254", true, true, 254, "", ""},
        {"1000", false, false, -1, "", ""},
        {"Study:Line Out", true, false, -1, "Study", "Line Out"},
        {"A:B:C", true, false, -1, "A", "B:C"},
        {":", true, false, -1, "", ""},
        {"12:", true, false, -1, "12", ""},
        {"", false, false, -1, "", ""},
        {"-1", false, false, -1, "", ""},
        {"no colon", false, false, -1, "", ""},
    };
    // Every refused text gives the same message, quoting the text back.
    for (const auto& c : cases) {
        NodeName name;
        std::string error;
        ASSERT_EQ(parseNodeName(c.text, name, error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(error, "node \"" + c.text + "\" is neither a number nor \"Target Name:Output Name\"");
            continue;
        }
        // A named node reports number -1, and a numbered one empty target and output.
        EXPECT_EQ(name.isNumber, c.isNumber) << c.text;
        EXPECT_EQ(name.number, c.number) << c.text;
        EXPECT_EQ(name.target, c.target) << c.text;
        EXPECT_EQ(name.output, c.output) << c.text;
    }
}

}  // namespace
