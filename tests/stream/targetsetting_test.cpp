// Reading and changing a target's settings and its sink's settings, against
// a scripted target in a lab node that describes a list of settings of every
// type and records every request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stream/Find.h"
#include "stream/TargetSetting.h"
#include "tests/lab/NetLab.h"
#include "tests/stream/PeerSuite.h"
#include "tests/support/ScriptedPeer.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;
using IP = ZEFRA::IPAddress;
using Info = Find::TargetSettingInfo;

namespace {

using peertest::make;
using peertest::Msg;
using peertest::Peer;

// ------------------------------------------------- the scripted target

// One setting as the target describes it.
struct Described {
    // Descriptor type code; typeCases() maps 1 and 2 to numbers, 3 to a switch, 4 to text, 5 to a
    // choice, 6 to choice text, 7 to a range, and 9 to an unknown kind.
    uint16_t type = 0;
    // Lowest value; for names, the value that names[0] belongs to.
    uint16_t low = 0;    // option2 of the descriptor
    // Highest value; for the choice kinds, the last value that gets its own name query.
    uint16_t high = 0;   // option3 of the descriptor
    std::string name;
    // Returned in the value answer, in the option after the setting number.
    uint16_t value = 0;
    // Returned in the value answer two options after the value, with a zero between.
    uint16_t selected = 0;
    // Payload of the value answer; the reader may use it as the setting's value text.
    std::string valueText;
    std::vector<std::string> names;  // from low up; missing names are empty
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Scripted peer for both setting families: requests arrive as base or base + 2, and answers go out
// as base + 1 or base + 3.
struct SettingTarget {
    // Descriptor request id; set to SINKSETTING_REQ for the sink list, or to a change id minus 2
    // for change tests.
    uint16_t base = TARGETSETTING_REQ;
    std::vector<Described> settings;
    // Faults: the answer to this request of this setting (from 1) is
    // silent (0) or carries the next setting's number (1).
    enum class Step { None, Descriptor, Value, Name } faultStep = Step::None;
    // Setting number, counted from 1, whose answer the fault changes; 0 never matches a described
    // setting.
    uint16_t faultSetting = 0;
    // 0 drops the faulted answer; 1 sends it numbered i + 1, so the reader sees an answer for the
    // wrong setting.
    int faultKind = 0;
    // Finale and change requests are answered with STATUS_NONE instead of STATUS_OK.
    bool refuseChanges = false;

    // Every request, in arrival order, including those that get no answer.
    std::vector<Msg> requests;

    // Serves one request: count, descriptor, change, finale, value name or value, told apart by id
    // and options 0 and 1.
    void handle(Peer& peer, const Msg& r)
    {
        // Recorded before any check, so tests also count requests that are ignored or left silent.
        requests.push_back(r);
        // Option 0 is the setting number from 1; 0 asks for the count with the base id and marks a
        // finale with base + 2.
        const uint16_t i = r.o[0];
        auto fault = [&](Step step) { return faultStep == step && faultSetting == i; };
        // Only the faulted step of the faulted setting is changed; every other answer goes out as
        // built.
        auto reply = [&](Step step, Msg m) {
            if (fault(step)) {
                if (faultKind == 0) return;
                m.o[0] = static_cast<uint16_t>(i + 1);
            }
            peer.answer(m);
        };
        if (r.id == base) {
            // Count answers are never faulted, so a fault cannot stop the reader from learning how
            // many settings there are.
            if (i == 0) {
                peer.answer(make(base + 1, STATUS_OK, static_cast<uint16_t>(settings.size())));
            } else if (i <= settings.size()) {
                const Described& d = settings[i - 1];
                // The descriptor repeats the number and carries type, low and high as options and
                // the name as payload.
                Msg m = make(base + 1, STATUS_OK, i, d.type, d.low, d.high);
                m.payload = bytesOf(d.name);
                reply(Step::Descriptor, m);
            }
            return;
        }
        if (r.id != base + 2) return;
        // A finale (number 0) is answered whatever option 1 holds, so the test of both finale
        // flags gets an answer; option 1 = 1 on a real setting is a change.
        if (i == 0 || r.o[1] == 1) {  // finale or change
            peer.answer(make(base + 3, refuseChanges ? STATUS_NONE : STATUS_OK, i));
            return;
        }
        // A value or name query for a number past the list stays silent.
        if (i > settings.size()) return;
        const Described& d = settings[i - 1];
        // Option 1 = 3 asks for the name of the value in option 2.
        if (r.o[1] == 3) {
            Msg m = make(base + 3, STATUS_OK, i);
            // Names are stored from low up; for example low 1 and asked value 3 gives names[2].
            // The check below keeps a value under low from indexing, and a value past the stored
            // names gets an empty payload.
            const size_t at = static_cast<size_t>(r.o[2] - d.low);
            if (r.o[2] >= d.low && at < d.names.size()) m.payload = bytesOf(d.names[at]);
            reply(Step::Name, m);
            return;
        }
        // Any other option 1 (0 plain, 2 variant) is a value query.
        Msg m = make(base + 3, STATUS_OK, i, d.value, 0, d.selected);
        m.payload = bytesOf(d.valueText);
        reply(Step::Value, m);
    }

    // Filters the record by message id, keeping arrival order.
    std::vector<Msg> requestsOf(uint16_t id) const
    {
        std::vector<Msg> out;
        for (const Msg& m : requests)
            if (m.id == id) out.push_back(m);
        return out;
    }
};

// ------------------------------------------------------------ fixture

// A new target (fresh()) has an empty list.
class TargetSettingTest : public PeerSuite<SettingTarget> {};

// Every type, as described and as read.
struct TypeCase {
    const char* what;
    Described described;
    Info expected;
};

// Builds the expected reading with every field given, in the order kind, name, value text,
// choices, value, minimum, maximum, selected.
Info info(int kind, std::string name, std::string valueText, std::vector<std::string> choices, int value, int minimum,
          int maximum, int selected)
{
    Info i;
    i.kind = kind;
    i.name = std::move(name);
    i.valueText = std::move(valueText);
    i.choices = std::move(choices);
    i.value = value;
    i.minimum = minimum;
    i.maximum = maximum;
    i.selected = selected;
    return i;
}

// Each case pairs what the target describes with what the host should read. Signed numbers read
// the 16-bit words as two's complement (0xFFF6 is -10, 0xFFFD is -3, 0xFFFF is -1). A switch
// without names gets "disable"/"enable" and range 0..1 whatever its low and high. Choice text with
// no text of its own takes names[selected - low], or "unknown" when selected falls outside them.
// An unknown type drops the range and the text.
const std::vector<TypeCase>& typeCases()
{
    static const std::vector<TypeCase> cases = {
        {"text", {4, 3, 9, "Room", 7, 0, "Living room", {}}, info(KIND_TEXT, "Room", "Living room", {}, 7, 0, 0, 0)},
        {"unsigned number", {1, 10, 60000, "Delay", 50000, 2, "", {}},
         info(KIND_NUMBER, "Delay", "", {}, 50000, 10, 60000, 2)},
        {"signed number", {2, 0xFFF6, 10, "Balance", 0xFFFD, 0xFFFF, "", {}},
         info(KIND_NUMBER, "Balance", "", {}, -3, -10, 10, -1)},
        {"switch without names", {3, 4, 8, "Dim", 1, 0, "", {"", ""}},
         info(KIND_SWITCH, "Dim", "", {"disable", "enable"}, 1, 0, 1, 0)},
        {"switch with names", {3, 0, 0, "Mute", 0, 0, "", {"off", "on"}},
         info(KIND_SWITCH, "Mute", "", {"off", "on"}, 0, 0, 1, 0)},
        {"choice", {5, 1, 3, "Filter", 2, 1, "", {"sharp", "slow", "short"}},
         info(KIND_CHOICE, "Filter", "", {"sharp", "slow", "short"}, 2, 1, 3, 1)},
        {"choice, empty range", {5, 5, 2, "None", 0, 0, "", {}}, info(KIND_CHOICE, "None", "", {}, 0, 5, 2, 0)},
        {"choice text given", {6, 0, 2, "Input", 1, 1, "USB", {"x", "y", "z"}},
         info(KIND_CHOICE_TEXT, "Input", "USB", {"x", "y", "z"}, 1, 0, 2, 1)},
        {"choice text from selected", {6, 0, 2, "Input", 1, 1, "", {"x", "y", "z"}},
         info(KIND_CHOICE_TEXT, "Input", "y", {"x", "y", "z"}, 1, 0, 2, 1)},
        {"choice text, selected out of range", {6, 0, 2, "Input", 1, 7, "", {"x", "y", "z"}},
         info(KIND_CHOICE_TEXT, "Input", "unknown", {"x", "y", "z"}, 1, 0, 2, 7)},
        {"range", {7, 0, 100, "Level", 42, 0, "", {}}, info(KIND_RANGE, "Level", "", {}, 42, 0, 100, 0)},
        {"unknown type", {9, 5, 9, "Other", 3, 4, "ignored", {}}, info(KIND_UNKNOWN, "Other", "", {}, 3, 0, 0, 4)},
    };
    return cases;
}

// Field by field, so a failure names the field that differs instead of only the case.
void expectSame(const Info& got, const Info& want)
{
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.valueText, want.valueText);
    EXPECT_EQ(got.choices, want.choices);
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.minimum, want.minimum);
    EXPECT_EQ(got.maximum, want.maximum);
    EXPECT_EQ(got.selected, want.selected);
}

// ------------------------------------------------------------ reading

TEST_F(TargetSettingTest, EveryTypeIsReadOfTheTargetAndOfItsSink)
{
    // The same cases run against both lists, with only the request id changed.
    for (const uint16_t base : {uint16_t{TARGETSETTING_REQ}, uint16_t{SINKSETTING_REQ}}) {
        SCOPED_TRACE(base);
        // The target is reset and then scripted before SetUp, so each base starts with its own
        // empty request record.
        fresh();
        target_.base = base;
        for (const TypeCase& c : typeCases()) target_.settings.push_back(c.described);
        SetUp();
        std::list<Info> settings = {Info()};  // emptied first
        const bool ok = base == TARGETSETTING_REQ ? find_->TargetSetting(targetAddress(), settings, false)
                                                  : find_->SinkSetting(targetAddress(), settings, false);
        ASSERT_TRUE(ok);
        ASSERT_EQ(settings.size(), typeCases().size());
        auto it = settings.begin();
        for (const TypeCase& c : typeCases()) {
            SCOPED_TRACE(c.what);
            expectSame(*it++, c.expected);
        }
        // The peer is stopped before its request record is read.
        peer_->stop();
        // Value names asked only for the choice types, one per value.
        size_t names = 0;
        for (const Msg& m : target_.requestsOf(static_cast<uint16_t>(base + 2)))
            if (m.o[1] == 3) ++names;
        // One name query per value of each choice kind: 2 + 2 for the two switches, 3 for the
        // choice, 0 for the empty range 5..2, and 3 for each of the three choice-text cases, 16 in
        // all.
        EXPECT_EQ(names, 2u + 2u + 3u + 0u + 3u * 3u);
    }
}

TEST_F(TargetSettingTest, TheVariantIsAskedForEveryKindButTheChoiceText)
{
    for (const bool variant : {false, true}) {
        SCOPED_TRACE(variant);
        fresh();
        for (const TypeCase& c : typeCases()) target_.settings.push_back(c.described);
        SetUp();
        std::list<Info> settings;
        ASSERT_TRUE(find_->TargetSetting(targetAddress(), settings, variant));
        peer_->stop();
        std::vector<uint16_t> asked;
        for (const Msg& m : target_.requestsOf(TARGETSETTING_SET_REQ))
            if (m.o[1] != 3) asked.push_back(m.o[1]);
        ASSERT_EQ(asked.size(), typeCases().size());
        for (size_t i = 0; i < asked.size(); ++i) {
            const bool choiceText = typeCases()[i].described.type == 6;
            // A variant reading asks with option 1 = 2, except for choice text (type 6), which is
            // always asked plainly with 0.
            EXPECT_EQ(asked[i], variant && !choiceText ? 2 : 0) << typeCases()[i].what;
        }
    }
}

TEST_F(TargetSettingTest, AFailingAnswerKeepsTheSettingsReadBefore)
{
    struct Case {
        const char* what;
        SettingTarget::Step step;
        int kind;  // 0 silent, 1 another setting's number
    } cases[] = {
        {"silent descriptor", SettingTarget::Step::Descriptor, 0},
        {"descriptor of another setting", SettingTarget::Step::Descriptor, 1},
        {"value of another setting", SettingTarget::Step::Value, 1},
        {"silent value", SettingTarget::Step::Value, 0},
        {"value name of another setting", SettingTarget::Step::Name, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // Choice, choice, text: setting 2 fails after setting 1 is complete, so exactly one
        // reading should survive.
        target_.settings = {typeCases()[5].described, typeCases()[5].described, typeCases()[0].described};
        target_.faultStep = c.step;
        target_.faultSetting = 2;
        target_.faultKind = c.kind;
        SetUp();
        std::list<Info> settings;
        // Any fault makes the whole call fail, yet the list keeps what was read before the fault.
        EXPECT_FALSE(find_->TargetSetting(targetAddress(), settings, false));
        ASSERT_EQ(settings.size(), 1u);
        expectSame(settings.front(), typeCases()[5].expected);
    }
}

// A target that describes more than any target has would cost gigabytes and
// hours to read; the list is given up at the bound, and says why.
TEST_F(TargetSettingTest, AListBeyondItsBoundsIsGivenUp)
{
    // A choice setting with values 0..count-1, each named with nameBytes bytes of 'n'.
    auto choices = [](uint16_t count, size_t nameBytes) {
        Described d;
        d.type = 5;
        d.high = static_cast<uint16_t>(count - 1);
        d.name = "Many";
        d.names.assign(count, std::string(nameBytes, 'n'));
        return d;
    };
    struct Case {
        const char* what;
        std::vector<Described> settings;
        bool read;
        // A list given up from its descriptors alone should show no name queries at all.
        size_t nameQueries;  // value-name queries the host sent
    };
    const Case cases[] = {
        {"one setting too many", std::vector<Described>(Find::SETTINGS_MAX + 1, typeCases()[0].described), false, 0},
        {"one choice too many", {choices(Find::SETTING_CHOICES_MAX + 1, 1)}, false, 0},
        {"as many choices as read", {choices(Find::SETTING_CHOICES_MAX, 1)}, true, Find::SETTING_CHOICES_MAX},
        // 1000 names of 1100 bytes pass the text bound at the 954th.
        {"too much text", {choices(1000, 1100)}, false, Find::SETTINGS_TEXT_MAX / 1100 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        target_.settings = c.settings;
        SetUp();
        std::list<Info> settings;
        EXPECT_EQ(find_->TargetSetting(targetAddress(), settings, false), c.read);
        // The flag is set exactly when a list is given up, and cleared by a read that succeeds.
        EXPECT_EQ(find_->settingsListTooLong(), !c.read);
        size_t nameQueries = 0;
        for (const Msg& m : target_.requestsOf(TARGETSETTING_REQ + 2)) nameQueries += m.o[1] == 3 ? 1 : 0;
        EXPECT_EQ(nameQueries, c.nameQueries);
        // With too many settings only the count is asked; not one descriptor request follows.
        if (c.settings.size() > Find::SETTINGS_MAX) {
            EXPECT_EQ(target_.requestsOf(TARGETSETTING_REQ).size(), 1u);
        }
    }
}

TEST_F(TargetSettingTest, ASilentTargetHasNoSettings)
{
    // Stopped before the call, so no request gets an answer.
    peer_->stop();
    std::list<Info> settings = {Info()};
    // The sink list is read here, so the silent case is also covered for the second family.
    EXPECT_FALSE(find_->SinkSetting(targetAddress(), settings, false));
    // The stale entry is gone even though the read failed.
    EXPECT_TRUE(settings.empty());
}

// ------------------------------------------------------------ changing

TEST_F(TargetSettingTest, ChangesCarryIndexNumberAndText)
{
    struct Case {
        const char* what;
        // Each case runs one change overload against the target address.
        std::function<bool(Find&, const IP&)> call;
        uint16_t id;
        uint16_t number;
        std::string text;
    } cases[] = {
        {"target, text", [](Find& f, const IP& t) { return f.setTargetSetting(t, 4, std::string("Kitchen")); },
         TARGETSETTING_SET_REQ, 0, "Kitchen"},
        {"target, number", [](Find& f, const IP& t) { return f.setTargetSetting(t, 4, uint16_t{9}); },
         TARGETSETTING_SET_REQ, 9, ""},
        {"target, both", [](Find& f, const IP& t) { return f.setTargetSetting(t, 4, std::string("a"), 300); },
         TARGETSETTING_SET_REQ, 300, "a"},
        {"sink, text", [](Find& f, const IP& t) { return f.setSinkSetting(t, 4, std::string("")); },
         SINKSETTING_SET_REQ, 0, ""},
        {"sink, number", [](Find& f, const IP& t) { return f.setSinkSetting(t, 4, uint16_t{0xFFFF}); },
         SINKSETTING_SET_REQ, 0xFFFF, ""},
        {"sink, both", [](Find& f, const IP& t) { return f.setSinkSetting(t, 4, std::string("b c"), 1); },
         SINKSETTING_SET_REQ, 1, "b c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // The change id is base + 2, so the target is given the matching base to answer it.
        target_.base = static_cast<uint16_t>(c.id - 2);
        SetUp();
        EXPECT_TRUE(c.call(*find_, targetAddress()));
        peer_->stop();
        ASSERT_EQ(target_.requests.size(), 1u);
        const Msg& m = target_.requests[0];
        EXPECT_EQ(m.id, c.id);
        // Requests carry STATUS_NONE; only answers carry a status.
        EXPECT_EQ(m.status, STATUS_NONE);
        EXPECT_EQ(m.o[0], 4);
        // Option 1 = 1 marks a change; option 2 holds the number, 0 when only text is given; the
        // text travels as payload.
        EXPECT_EQ(m.o[1], 1);
        EXPECT_EQ(m.o[2], c.number);
        EXPECT_EQ(textOf(m.payload), c.text);
    }
}

TEST_F(TargetSettingTest, FinalesCarryTheirFlag)
{
    for (const uint16_t base : {uint16_t{TARGETSETTING_REQ}, uint16_t{SINKSETTING_REQ}}) {
        for (const bool flag : {true, false}) {
            // base + flag makes the four runs trace differently.
            SCOPED_TRACE(base + flag);
            fresh();
            target_.base = base;
            SetUp();
            EXPECT_TRUE(base == TARGETSETTING_REQ ? find_->TargetSettingFinale(targetAddress(), flag)
                                                  : find_->SinkSettingFinale(targetAddress(), flag));
            peer_->stop();
            ASSERT_EQ(target_.requests.size(), 1u);
            EXPECT_EQ(target_.requests[0].id, base + 2);
            EXPECT_EQ(target_.requests[0].o[0], 0);
            // A true flag goes out as 1 and a false flag as 2, both on setting number 0.
            EXPECT_EQ(target_.requests[0].o[1], flag ? 1 : 2);
        }
    }
}

TEST_F(TargetSettingTest, RefusedOrUnansweredChangesFail)
{
    // The first two calls are answered with STATUS_NONE; after stop() the last two get no answer
    // at all. Both ways must fail.
    target_.refuseChanges = true;
    const IP t = targetAddress();
    EXPECT_FALSE(find_->setTargetSetting(t, 1, uint16_t{1}));
    EXPECT_FALSE(find_->TargetSettingFinale(t, true));
    peer_->stop();
    EXPECT_FALSE(find_->setSinkSetting(t, 1, std::string("x")));
    EXPECT_FALSE(find_->SinkSettingFinale(t, false));
}

TEST_F(TargetSettingTest, ATextTooLongForOneMessageIsNotSent)
{
    // The text is refused before sending, so the target's record stays empty.
    EXPECT_FALSE(find_->setTargetSetting(targetAddress(), 1, std::string(70000, 'x')));
    peer_->stop();
    EXPECT_TRUE(target_.requests.empty());
}

}  // namespace
