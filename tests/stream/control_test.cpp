// Remote control: the item table a chain yields, value reads and writes, the
// volume walk and the play state, first against an in-process transport that
// plays any number of outputs (exact requests, failures at every step), then
// against a software target in the private lab.

#include "stream/Control.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/UDPV6.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingTransport.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;
using Item = Control::ControlItem;

namespace {

// Builds an IPv6 address from text with an interface index and port. A text that does not parse is
// recorded as a test failure, but the address is still returned, so the test goes on with whatever
// set_V6_str left.
ZEFRA::IPAddress ip(const std::string& text, uint32_t index, uint16_t port)
{
    ZEFRA::IPAddress a;
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.if_index = index;
    a.setPort(port);
    return a;
}

// ----------------------------------------------------------------- log capture

using testsupport::LogCapture;

// ------------------------------------------- outputs played in the process

struct FakeItem {
    // The kind goes back in bits 16-31 of an item answer. The value goes back in bits 16-63 of a
    // value answer, so its top 16 bits are shifted out. The status becomes the value answer's
    // status word.
    uint16_t kind = 0;
    uint64_t value = 0;
    uint16_t status = STATUS_OK;
    // Written values are stored through this mask, as a target that keeps
    // fewer bits would.
    uint64_t writeMask = 0xFFFFFFFFFFFF;
};

// One simulated output: its items, answered for item numbers 1 to items.size(), and switches that
// drop or refuse one kind of answer. The three item-number switches use 0 for off, because 0 never
// reaches their checks: an item request for 0 is the count request, and a value request for item 0
// is never answered.
struct FakeOutput {
    std::vector<FakeItem> items;
    bool silentOpen = false;
    bool refuseOpen = false;
    bool silentCount = false;
    bool refuseCount = false;
    // Lets a test claim more items than the list holds; item numbers past the list are then
    // answered with kind 0.
    uint32_t count = 0xFFFFFFFF;     // item count answered; default items.size()
    uint16_t silentItem = 0;         // CONTROL_ITEM_REQ for this item unanswered
    uint16_t silentValue = 0;        // CONTROL_VALUE_REQ for this item unanswered
    uint16_t wrongValue = 0;         // value answers for this item name the next one
};

// One request as it went out.
struct Request {
    ZEFRA::IPAddress to;
    Bytes bytes;

    // Reads the 16-bit word at a byte offset. A datagram shorter than a header gives 0xFFFF for
    // every field, so assertions on such a send fail instead of reading past the buffer.
    uint16_t field(int at) const { return bytes.size() >= MESSAGE_HEADER_SIZE ? load16(&bytes[at]) : 0xFFFF; }
    uint16_t id() const { return field(HEADER_MESSAGE); }
    uint16_t status() const { return field(HEADER_STATUS); }
    uint16_t option(int i) const { return field(HEADER_OPTION0 + 2 * i); }
    // Joins the four option words with option(0) lowest. For an open request carrying HOST_ID
    // 0x0102030405060708 this gives HOST_ID back, and option(0) alone is 0x0708, as the connect
    // test expects.
    uint64_t option64() const
    {
        return uint64_t{option(0)} | (uint64_t{option(1)} << 16) | (uint64_t{option(2)} << 32) |
               (uint64_t{option(3)} << 48);
    }
    // The payload length comes from the header's length word. An empty string covers both a
    // header-only request and a length that claims more bytes than were sent.
    std::string payload() const
    {
        if (bytes.size() < MESSAGE_HEADER_SIZE) return {};
        const int32_t n = payloadOfLengthWord(field(HEADER_LENGTH));
        if (n <= 0 || MESSAGE_HEADER_SIZE + static_cast<size_t>(n) > bytes.size()) return {};
        return std::string(bytes.begin() + MESSAGE_HEADER_SIZE, bytes.begin() + MESSAGE_HEADER_SIZE + n);
    }
};

// A header-only answer whose length word is the header size. The option is spread over the four
// option words lowest first, the inverse of Request::option64.
Bytes header(uint16_t id, uint16_t status, uint64_t option)
{
    Bytes b(MESSAGE_HEADER_SIZE, 0);
    store16(&b[HEADER_MAGIC], MESSAGE_MAGIC);
    store16(&b[HEADER_LENGTH], MESSAGE_HEADER_SIZE);
    store16(&b[HEADER_MESSAGE], id);
    store16(&b[HEADER_STATUS], status);
    for (int i = 0; i < 4; ++i) store16(&b[HEADER_OPTION0 + 2 * i], static_cast<uint16_t>(option >> (16 * i)));
    return b;
}

// Answers control requests for the outputs it holds, from the output's own
// address, as the requests are sent. A receive with nothing to hand out
// waits out its time like a socket would.
class ControlTransport : public testsupport::RecordingTransport {
public:
    // Keyed by the output's address. A request to an address not in the map gets no answer at all,
    // which is how a vanished target is played.
    std::map<ZEFRA::IPAddress, FakeOutput> outputs;
    // Every send is recorded here, failed ones included, because onSend pushes before it looks at
    // the failing flag.
    std::vector<Request> sent;
    // The failing receive returns an ERROR incoming instead of the next queued answer.
    int failReceive = -1;  // the receive (from 0) that fails

    // The requests of one MessageID, in order.
    std::vector<Request> of(uint16_t id) const
    {
        std::vector<Request> out;
        for (const Request& r : sent)
            if (r.id() == id) out.push_back(r);
        return out;
    }

protected:
    // The answer is queued during the send itself, so it is already waiting when Control's next
    // receive comes. A send marked failing is still recorded but never answered.
    bool onSend(const testsupport::Datagram& d, bool failing) override
    {
        sent.push_back(Request{d.toAddress(), d.bytes});
        if (!failing) answer(sent.back());
        return true;
    }
    // failReceive is matched against receives - 1 as a zero-based index of the receive now under
    // way.
    testsupport::Incoming nextIncoming() override
    {
        if (receives - 1 == failReceive) {
            testsupport::Incoming error;
            error.kind = testsupport::Incoming::ERROR;
            return error;
        }
        return RecordingTransport::nextIncoming();
    }

private:
    // Answers carry as their source the address the request went to, which is the output's own
    // address.
    void reply(const ZEFRA::IPAddress& from, uint16_t id, uint16_t status, uint64_t option)
    {
        packet(header(id, status, option), from);
    }

    void answer(const Request& r)
    {
        auto it = outputs.find(r.to);
        if (it == outputs.end()) return;
        FakeOutput& o = it->second;
        const uint16_t o0 = r.option(0);
        switch (r.id()) {
        case CONTROL_OPEN_REQ:
            if (!o.silentOpen) reply(r.to, CONTROL_OPEN_ANS, o.refuseOpen ? STATUS_NONE : STATUS_OK, 0);
            break;
        case CONTROL_ITEM_REQ:
            // Option 0 of an item request is 0 for the item count and otherwise a 1-based item
            // number. The answer repeats the number in bits 0-15 with the kind above it. A number
            // past the list, such as 3 for a two-item output, answers kind 0.
            if (o0 == 0) {
                const uint64_t count = o.count != 0xFFFFFFFF ? o.count : o.items.size();
                if (!o.silentCount) reply(r.to, CONTROL_ITEM_ANS, o.refuseCount ? STATUS_NONE : STATUS_OK, count);
            } else if (o0 != o.silentItem) {
                const uint16_t kind = o0 <= o.items.size() ? o.items[o0 - 1].kind : 0;
                reply(r.to, CONTROL_ITEM_ANS, STATUS_OK, o0 | (uint64_t{kind} << 16));
            }
            break;
        case CONTROL_VALUE_REQ: {
            // Bit 15 of option 0 flags a write and the low 15 bits name the item, so at most 32767
            // items can be addressed.
            const uint16_t item = o0 & 0x7FFF;
            if (item == 0 || item == o.silentValue) break;
            FakeItem none;
            // A value request past the list works on a throwaway item. It answers value 0 with
            // STATUS_OK and keeps nothing that was written.
            FakeItem& it2 = item <= o.items.size() ? o.items[item - 1] : none;
            // A write takes option bits 16-63, the 48-bit value, and stores it through the item's
            // mask before answering, so the answer reports what was kept rather than what was
            // sent.
            if ((o0 & 0x8000) != 0) it2.value = (r.option64() >> 16) & it2.writeMask;
            // With wrongValue set, the answer names the following item number while carrying this
            // item's value and status.
            const uint16_t named = item == o.wrongValue ? static_cast<uint16_t>(item + 1) : item;
            reply(r.to, CONTROL_VALUE_ANS, it2.status, named | (it2.value << 16));
            break;
        }
        default: break;
        }
    }
};

// Both outputs share interface 3 and differ in address and port, so as map keys they stay
// distinct.
const ZEFRA::IPAddress OUT_A = ip("fe80::a", 3, 19701);
const ZEFRA::IPAddress OUT_B = ip("fe80::b", 3, 19702);
// Every 16-bit word differs, so a word placed in the wrong option shows up; option 0 carries
// 0x0708.
constexpr uint64_t HOST_ID = 0x0102030405060708;

Control::Setting setting()
{
    Control::Setting s;
    s.hostName = "Alsa Host Control";
    s.hostId = HOST_ID;
    return s;
}

Find::StatusSortSt entry(const ZEFRA::IPAddress& address, bool volumeTarget, bool playTarget)
{
    Find::StatusSortSt e;
    e.address = address;
    e.volumeTarget = volumeTarget;
    e.playTarget = playTarget;
    return e;
}

// The status stays STATUS_OK; only play items add a flag to it.
FakeItem volumeItem(uint64_t value = 0) { return {Control::KIND_VOLUME, value}; }
// The play state travels in the status word, as STATUS_PLAY set beside STATUS_OK, not in the
// value.
FakeItem playItem(uint64_t value = 0, bool playing = false)
{
    return {Control::KIND_PLAY, value, static_cast<uint16_t>(STATUS_OK | (playing ? Control::STATUS_PLAY : 0))};
}

// A chain A (played directly) -> B (hanging on A, takes the volume).
Find::StatusSort chainAB()
{
    Find::StatusSort chain;
    chain.push_back(entry(OUT_A, false, true));
    chain.push_back(entry(OUT_B, true, false));
    return chain;
}

// ============================================================== connect

TEST(Control, ConnectBuildsTheTableInChainOrderAndReadsEveryValue)
{
    ControlTransport t;
    // A's volume 0xFFEC is the low 16 bits of -20. The volume is read from B, the volume target,
    // so 0xFFEC must not turn up in getVolume.
    t.outputs[OUT_A].items = {volumeItem(0xFFEC), playItem(0x000001234567, true)};
    // B leads with an item of kind 7, which is kept in the table even though it is neither a
    // volume nor a play item.
    t.outputs[OUT_B].items = {{7, 0x55}, volumeItem(5)};
    Control control(setting(), t);
    ASSERT_TRUE(control.connect(chainAB()));

    // Every request in order: open, count, items per output; then the reads.
    struct Expected {
        ZEFRA::IPAddress to;
        uint16_t id;
        uint16_t option0;
    };
    // Four requests for each output (open, count, items 1 and 2) in chain order, then one read per
    // table row in table order: 2 × 4 + 4 = 12.
    const Expected expected[] = {
        {OUT_A, CONTROL_OPEN_REQ, 0x0708},  {OUT_A, CONTROL_ITEM_REQ, 0},  {OUT_A, CONTROL_ITEM_REQ, 1},
        {OUT_A, CONTROL_ITEM_REQ, 2},       {OUT_B, CONTROL_OPEN_REQ, 0x0708}, {OUT_B, CONTROL_ITEM_REQ, 0},
        {OUT_B, CONTROL_ITEM_REQ, 1},       {OUT_B, CONTROL_ITEM_REQ, 2},  {OUT_A, CONTROL_VALUE_REQ, 1},
        {OUT_A, CONTROL_VALUE_REQ, 2},      {OUT_B, CONTROL_VALUE_REQ, 1}, {OUT_B, CONTROL_VALUE_REQ, 2},
    };
    ASSERT_EQ(t.sent.size(), std::size(expected));
    for (size_t i = 0; i < t.sent.size(); ++i) {
        SCOPED_TRACE(i);
        const Request& r = t.sent[i];
        EXPECT_EQ(r.to, expected[i].to);
        EXPECT_EQ(r.id(), expected[i].id);
        EXPECT_EQ(r.option(0), expected[i].option0);
        // Open requests carry the host id across all four options and the host name as payload.
        // Every other request is a bare header whose options 1 to 3 are 0, which option64() ==
        // option(0) checks.
        if (r.id() == CONTROL_OPEN_REQ) {
            EXPECT_EQ(r.status(), STATUS_OK);
            EXPECT_EQ(r.option64(), HOST_ID);
            EXPECT_EQ(r.payload(), "Alsa Host Control");
        } else {
            EXPECT_EQ(r.status(), 0);
            EXPECT_EQ(r.option64(), r.option(0));
            EXPECT_EQ(r.bytes.size(), MESSAGE_HEADER_SIZE);
        }
    }

    struct Row {
        ZEFRA::IPAddress address;
        uint16_t id, status;
        uint64_t value;
        uint16_t kind;
        bool volumeTarget, playTarget;
    };
    // Item ids restart at 1 for each output, and each row takes the volume and play target flags
    // of its output's chain entry.
    const Row rows[] = {
        {OUT_A, 1, STATUS_OK, 0xFFEC, Control::KIND_VOLUME, false, true},
        {OUT_A, 2, STATUS_OK | Control::STATUS_PLAY, 0x000001234567, Control::KIND_PLAY, false, true},
        {OUT_B, 1, STATUS_OK, 0x55, 7, true, false},
        {OUT_B, 2, STATUS_OK, 5, Control::KIND_VOLUME, true, false},
    };
    const std::vector<Item>& items = control.items();
    ASSERT_EQ(items.size(), std::size(rows));
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].address, rows[i].address);
        EXPECT_EQ(items[i].id, rows[i].id);
        EXPECT_EQ(items[i].status, rows[i].status);
        EXPECT_EQ(items[i].value, rows[i].value);
        EXPECT_EQ(items[i].kind, rows[i].kind);
        EXPECT_EQ(items[i].volumeTarget, rows[i].volumeTarget);
        EXPECT_EQ(items[i].playTarget, rows[i].playTarget);
    }

    // Volume from the volume target (B), play state and format from the
    // play target (A).
    short volume = 0;
    EXPECT_TRUE(control.getVolume(volume));
    EXPECT_EQ(volume, 5);
    bool playing = false;
    EXPECT_TRUE(control.getPlay(playing));
    EXPECT_TRUE(playing);
    // The 48-bit play value 0x000001234567 is split. Its low 16 bits, 0x4567, stay at the bottom,
    // and bits 16-47, 0x00000123, move to bits 32-63, giving 0x0000012300004567.
    EXPECT_EQ(control.getPlayFormat(), 0x0000012300004567u);
}

TEST(Control, EmptyChainSendsNothing)
{
    ControlTransport t;
    Control control(setting(), t);
    // On an empty table, connect, update and setVolume report success without sending anything.
    // The getters report failure: getVolume leaves its argument alone, while getPlay sets playing
    // to true.
    EXPECT_TRUE(control.connect(Find::StatusSort()));
    EXPECT_TRUE(control.items().empty());
    EXPECT_TRUE(control.update());
    EXPECT_TRUE(control.setVolume(10));
    EXPECT_TRUE(t.sent.empty());
    short volume = 77;
    EXPECT_FALSE(control.getVolume(volume));
    EXPECT_EQ(volume, 77);
    bool playing = false;
    EXPECT_FALSE(control.getPlay(playing));
    EXPECT_TRUE(playing);
    EXPECT_EQ(control.getPlayFormat(), 0u);
}

TEST(Control, ConnectToOneOutputMakesItTheVolumeTargetOnly)
{
    ControlTransport t;
    t.outputs[OUT_B].items = {playItem(0x99, true), volumeItem(0xFFFF)};
    Control control(setting(), t);
    // A connect to a single address marks every item a volume target and none a play target, so
    // its play item counts for nothing.
    ASSERT_TRUE(control.connect(OUT_B));
    ASSERT_EQ(control.items().size(), 2u);
    for (const Item& item : control.items()) {
        EXPECT_EQ(item.address, OUT_B);
        EXPECT_TRUE(item.volumeTarget);
        EXPECT_FALSE(item.playTarget);
    }
    short volume = 0;
    EXPECT_TRUE(control.getVolume(volume));
    // The stored 0xFFFF read as a short gives -1.
    EXPECT_EQ(volume, -1);
    // Its play item belongs to no play target.
    bool playing = false;
    EXPECT_FALSE(control.getPlay(playing));
    EXPECT_EQ(control.getPlayFormat(), 0u);
}

// Where connect stops, and what the table holds then.
TEST(Control, ConnectFailures)
{
    struct Case {
        const char* name;
        void (*arrange)(ControlTransport&);
        bool result;
        size_t items;     // in the table afterwards
        bool valuesRead;  // values fresh (else all 0)
        size_t sent;
    };
    // The base setup is A {volume 11, play 12} and B {volume 13}, so a clean connect sends 4 + 3 +
    // 3 = 10 requests. An unanswered request goes out three times in all: a silent open of A gives
    // 12, a silent count of A ends at 1 + 3 = 4, and a silent item 1 of B ends at 4 + 2 + 3 = 9.
    // With B gone, its open goes out three times unanswered and connect goes on as for a silent
    // open, then three unanswered counts end it: 4 + 3 + 3 = 10. A refusal, or an answer naming
    // another item, is not retried.
    const Case cases[] = {
        {"open unanswered: connected anyway",
         [](ControlTransport& t) { t.outputs[OUT_A].silentOpen = true; }, true, 3, true, 12},
        {"open refused: connected anyway",
         [](ControlTransport& t) { t.outputs[OUT_B].refuseOpen = true; }, true, 3, true, 10},
        {"item count unanswered", [](ControlTransport& t) { t.outputs[OUT_A].silentCount = true; }, false, 0,
         false, 4},
        {"item count refused", [](ControlTransport& t) { t.outputs[OUT_B].refuseCount = true; }, false, 2, false,
         6},
        {"item of the second output unanswered",
         [](ControlTransport& t) { t.outputs[OUT_B].silentItem = 1; }, false, 2, false, 9},
        {"target gone after the first output", [](ControlTransport& t) { t.outputs.erase(OUT_B); }, false, 2,
         false, 10},
        {"value of the last item unanswered", [](ControlTransport& t) { t.outputs[OUT_B].silentValue = 1; },
         false, 3, true, 12},
        {"value answer names another item", [](ControlTransport& t) { t.outputs[OUT_A].wrongValue = 1; }, false,
         3, false, 8},
        {"first send fails", [](ControlTransport& t) { t.failSend = 0; }, false, 0, false, 1},
        {"send of an item request fails", [](ControlTransport& t) { t.failSend = 6; }, false, 2, false, 7},
        {"receive fails during the reads", [](ControlTransport& t) { t.failReceive = 7; }, false, 3, false, 8},
    };
    // failSend and failReceive count from 0. failSend 6 breaks the seventh send, B's first item
    // request, so 7 are sent and A's two rows stay. failReceive 7 breaks the eighth receive, the
    // first value read after seven connect answers, so 8 are sent and all three values stay 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlTransport t;
        t.outputs[OUT_A].items = {volumeItem(11), playItem(12)};
        t.outputs[OUT_B].items = {volumeItem(13)};
        c.arrange(t);
        Control control(setting(), t);
        EXPECT_EQ(control.connect(chainAB()), c.result);
        EXPECT_EQ(control.items().size(), c.items);
        EXPECT_EQ(t.sent.size(), c.sent);
        const uint64_t fresh[] = {11, 12, 13};
        for (size_t i = 0; i < control.items().size(); ++i) {
            // A failed read leaves the item as it was appended.
            if (c.valuesRead && i + 1 < control.items().size()) {
                EXPECT_EQ(control.items()[i].value, fresh[i]) << i;
            } else if (!c.valuesRead) {
                EXPECT_EQ(control.items()[i].value, 0u) << i;
            }
        }
    }
}

// A connect starts a new table: the items of an earlier chain are gone.
TEST(Control, EachConnectStartsANewTable)
{
    ControlTransport t;
    t.outputs[OUT_A].items = {volumeItem(1), playItem(2)};
    t.outputs[OUT_B].items = {volumeItem(3)};
    Control control(setting(), t);
    ASSERT_TRUE(control.connect(chainAB()));
    ASSERT_EQ(control.items().size(), 3u);
    // The one-address connect drops A's two rows rather than adding B's item after them.
    ASSERT_TRUE(control.connect(OUT_B));
    ASSERT_EQ(control.items().size(), 1u);
    EXPECT_EQ(control.items()[0].address, OUT_B);
}

// A target counting more items than a value request can name: the table
// takes what fits, and no read ever carries the write flag.
TEST(Control, ItemCountBeyondTheTableIsCut)
{
    ControlTransport t;
    // A claims 65535 items and lists none, so its item answers carry kind 0. The warning's "32768
    // of 65535" shows MAX_ITEMS is 65535 - 32768 = 32767, the largest number the 15-bit item field
    // of a value request can name.
    t.outputs[OUT_A].count = 0xFFFF;
    t.outputs[OUT_B].items = {volumeItem(4)};
    Control control(setting(), t);
    LogCapture log;
    EXPECT_TRUE(control.connect(chainAB()));
    ASSERT_EQ(control.items().size(), Control::MAX_ITEMS);
    EXPECT_EQ(control.items().back().id, Control::MAX_ITEMS);
    EXPECT_EQ(control.items().back().address, OUT_A);
    // Nothing of B fits any more; it is still opened and counted.
    EXPECT_EQ(t.of(CONTROL_ITEM_REQ).back().to, OUT_B);
    EXPECT_EQ(t.of(CONTROL_ITEM_REQ).back().option(0), 0);
    // Item numbers up to 32767 stay clear of bit 15, so each value request is a read. B's one item
    // is never read, which leaves exactly MAX_ITEMS reads.
    for (const Request& r : t.of(CONTROL_VALUE_REQ)) ASSERT_EQ(r.option(0) & 0x8000, 0) << r.option(0);
    EXPECT_EQ(t.of(CONTROL_VALUE_REQ).size(), Control::MAX_ITEMS);
    // Two lines tagged "<132>" are expected, one for each output whose items did not all fit; B's
    // reports 1 of 1.
    const auto warnings = LogCapture::lines("<132>");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("Control items not used: 32768 of 65535 at ", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("Control items not used: 1 of 1 at ", 0), 0u) << warnings[1];
}

// =============================================================== update

TEST(Control, UpdateStopsAtAValueAnswerForAnotherItem)
{
    ControlTransport t;
    t.outputs[OUT_A].items = {volumeItem(1), playItem(2), volumeItem(3)};
    t.outputs[OUT_B].items = {volumeItem(4)};
    Control control(setting(), t);
    ASSERT_TRUE(control.connect(chainAB()));

    // The target's values rise by 100 after connect, so a refreshed row shows 101 to 104 and a
    // stale one keeps 1 to 4.
    for (FakeItem& i : t.outputs[OUT_A].items) i.value += 100;
    t.outputs[OUT_B].items[0].value += 100;
    // A's item 2 now answers as item 3. Update refreshes item 1, stops at item 2 without a resend
    // and returns false, so only 2 requests go out and rows 2 to 4 stay stale.
    t.outputs[OUT_A].wrongValue = 2;
    t.sent.clear();
    EXPECT_FALSE(control.update());
    // Item 1 refreshed, item 2 answered for item 3 and left, the rest not asked.
    ASSERT_EQ(t.sent.size(), 2u);
    EXPECT_EQ(t.sent[1].option(0), 2);
    const uint64_t expected[] = {101, 2, 3, 4};
    ASSERT_EQ(control.items().size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(control.items()[i].value, expected[i]) << i;

    t.outputs[OUT_A].wrongValue = 0;
    EXPECT_TRUE(control.update());
    const uint64_t refreshed[] = {101, 102, 103, 104};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(control.items()[i].value, refreshed[i]) << i;
}

// ============================================================= setValue

TEST(Control, SetValueWritesTheItemAndKeepsWhatTheTargetAnswers)
{
    ControlTransport t;
    // Three items of kind 9 with value 0. Item 3's status carries the extra bit 0x0040, which the
    // table must keep as the answer brings it.
    t.outputs[OUT_A].items = {{9}, {9}, {9, 0}};
    t.outputs[OUT_A].items[2].status = STATUS_OK | 0x0040;
    Control control(setting(), t);
    ASSERT_TRUE(control.connect(OUT_A));
    t.sent.clear();

    // setValue takes a zero-based table index. Index 2 is item number 3 on the wire, sent as 3 |
    // 0x8000 with the value in the options above it.
    ASSERT_TRUE(control.setValue(2, 5));
    ASSERT_EQ(t.sent.size(), 1u);
    const Request& r = t.sent[0];
    EXPECT_EQ(r.to, OUT_A);
    EXPECT_EQ(r.id(), CONTROL_VALUE_REQ);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.option(0), 3 | 0x8000);
    EXPECT_EQ(r.option(1), 5);
    EXPECT_EQ(r.option(2), 0);
    EXPECT_EQ(r.option(3), 0);
    EXPECT_EQ(control.items()[2].value, 5u);
    EXPECT_EQ(control.items()[2].status, STATUS_OK | 0x0040);

    // 48 bits travel; what the target keeps comes back and is stored.
    t.outputs[OUT_A].items[2].writeMask = 0xFF00FF;
    // Of 0xFFFF123456789ABC only the low 48 bits, 0x123456789ABC, go out in options 1-3. The
    // target keeps 0x123456789ABC & 0xFF00FF = 0x7800BC, and that answered value, not the written
    // one, lands in the table.
    ASSERT_TRUE(control.setValue(2, 0xFFFF123456789ABC));
    EXPECT_EQ(t.sent.back().option64(), 0x123456789ABC0000u | 3 | 0x8000);
    EXPECT_EQ(control.items()[2].value, 0x7800BCu);
}

TEST(Control, SetValueFailures)
{
    struct Case {
        const char* name;
        short index;
        void (*arrange)(ControlTransport&);
        size_t sent;
    };
    // The table has three rows, indexes 0 to 2, so -1 and 3 are rejected before any send. Index 1
    // is item 2 on the wire: a silent item 2 is asked three times, while an answer for another
    // item, a refusal or a failed send each stop after one request. In every case row 1 keeps its
    // 2, even though on refusal the fake has already stored 40 and answers with it.
    const Case cases[] = {
        {"index below the table", -1, [](ControlTransport&) {}, 0},
        {"index past the table", 3, [](ControlTransport&) {}, 0},
        {"answer for another item", 1, [](ControlTransport& t) { t.outputs[OUT_A].wrongValue = 2; }, 1},
        {"no answer", 1, [](ControlTransport& t) { t.outputs[OUT_A].silentValue = 2; }, 3},
        {"refused", 1, [](ControlTransport& t) { t.outputs[OUT_A].items[1].status = STATUS_NONE; }, 1},
        {"send fails", 1, [](ControlTransport& t) { t.failSend = t.sendCount(); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlTransport t;
        t.outputs[OUT_A].items = {volumeItem(1), volumeItem(2), volumeItem(3)};
        Control control(setting(), t);
        ASSERT_TRUE(control.connect(OUT_A));
        t.sent.clear();
        c.arrange(t);
        EXPECT_FALSE(control.setValue(c.index, 40));
        EXPECT_EQ(t.sent.size(), c.sent);
        EXPECT_EQ(control.items()[1].value, 2u);
    }
}

// ====================================================== volume and play

// Written from the last item to the first: the volume target's item gets the
// volume, every other volume item 0; other kinds are not written.
TEST(Control, SetVolumeWalksFromTheLastItem)
{
    ControlTransport t;
    t.outputs[OUT_A].items = {volumeItem(50), playItem()};
    t.outputs[OUT_B].items = {{7}, volumeItem(50)};
    Control control(setting(), t);
    ASSERT_TRUE(control.connect(chainAB()));

    struct Case {
        short volume;
        uint16_t options[3];  // option1-3 of the write to B's volume item
    };
    // The volume is sign-extended to 48 bits across options 1-3: -20 becomes 0xFFEC with two words
    // of 0xFFFF, 300 becomes 300, 0, 0, and -32768 becomes 0x8000 with two words of 0xFFFF.
    const Case cases[] = {
        {-20, {0xFFEC, 0xFFFF, 0xFFFF}},
        {-1, {0xFFFF, 0xFFFF, 0xFFFF}},
        {300, {300, 0, 0}},
        {-32768, {0x8000, 0xFFFF, 0xFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        t.sent.clear();
        ASSERT_TRUE(control.setVolume(c.volume));
        // Exactly two writes go out: B's volume item 2 first, then A's volume item 1 with 0. B's
        // kind-7 item and A's play item are skipped.
        ASSERT_EQ(t.sent.size(), 2u);
        EXPECT_EQ(t.sent[0].to, OUT_B);
        EXPECT_EQ(t.sent[0].option(0), 2 | 0x8000);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(t.sent[0].option(i + 1), c.options[i]) << i;
        EXPECT_EQ(t.sent[1].to, OUT_A);
        EXPECT_EQ(t.sent[1].option(0), 1 | 0x8000);
        EXPECT_EQ(t.sent[1].option64() >> 16, 0u);
        short volume = 0;
        // getVolume returns the short exactly, -32768 included, from B's row, while A's row now
        // holds 0.
        EXPECT_TRUE(control.getVolume(volume));
        EXPECT_EQ(volume, c.volume);
        EXPECT_EQ(control.items()[0].value, 0u);
    }

    // The first failure ends the walk: A is not written.
    t.outputs[OUT_B].silentValue = 2;
    t.sent.clear();
    EXPECT_FALSE(control.setVolume(9));
    for (const Request& r : t.sent) EXPECT_EQ(r.to, OUT_B);
}

TEST(Control, TableWithoutVolumeItemsTakesAnyVolume)
{
    ControlTransport t;
    // A holds a play item and a kind-7 item but no volume item. setVolume succeeds without a
    // request, and getVolume fails and leaves 42.
    t.outputs[OUT_A].items = {playItem(), {7}};
    Control control(setting(), t);
    ASSERT_TRUE(control.connect(OUT_A));
    t.sent.clear();
    EXPECT_TRUE(control.setVolume(3));
    EXPECT_TRUE(t.sent.empty());
    short volume = 42;
    EXPECT_FALSE(control.getVolume(volume));
    EXPECT_EQ(volume, 42);
}

// Play state and format come only from play items (kind 1) of play targets.
TEST(Control, PlayStateAndFormat)
{
    struct Case {
        const char* name;
        std::vector<FakeItem> a;  // play target
        std::vector<FakeItem> b;  // not a play target
        bool result;
        bool playing;
        uint64_t format;
    };
    // The format follows the rule of the connect test: 0xFFFFFFFFFFFF gives 0xFFFFFFFF0000FFFF,
    // and the first play item, 0x10001, gives 0x0000000100000001. One play item not playing makes
    // playing false. With no play item on a play target, getPlay returns false and sets playing to
    // true.
    const Case cases[] = {
        {"one playing item", {playItem(0x000001234567, true)}, {}, true, true, 0x0000012300004567},
        {"top bits of the value move up", {playItem(0xFFFFFFFFFFFF, true)}, {}, true, true, 0xFFFFFFFF0000FFFF},
        {"first play item gives the format", {playItem(0x10001, true), playItem(0x20002, true)}, {}, true, true,
         0x0000000100000001},
        {"one of two not playing", {playItem(1, true), playItem(2, false)}, {}, true, false, 1},
        {"only a non-play target plays", {volumeItem()}, {playItem(0x77, true)}, false, true, 0},
        {"other kinds do not count", {{3, 0x55, STATUS_OK | Control::STATUS_PLAY}}, {}, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlTransport t;
        t.outputs[OUT_A].items = c.a;
        t.outputs[OUT_B].items = c.b;
        Control control(setting(), t);
        ASSERT_TRUE(control.connect(chainAB()));
        // Starts at the opposite of the expected state, so a flag left untouched fails.
        bool playing = !c.playing;
        EXPECT_EQ(control.getPlay(playing), c.result);
        EXPECT_EQ(playing, c.playing);
        EXPECT_EQ(control.getPlayFormat(), c.format);
    }
}

// ===================================================== software target

struct LabChain {
    // Both outputs sit at node 1's link-local address, reached through node 0's interface index,
    // and differ only in port.
    ZEFRA::IPAddress out1;
    ZEFRA::IPAddress out2;
};

LabChain labOutputs(const lab::Lab& net)
{
    LabChain c;
    c.out1 = ip(net[1].link_local, net[0].ifindex, 19701);
    c.out2 = ip(net[1].link_local, net[0].ifindex, 19702);
    return c;
}

// Output 1 holds -20 as its volume and a play item 0x01234567 that plays. Output 2's volume of 9
// is the one read, since output 2 is the volume target.
const char* const TWO_OUTPUTS =
    "[target]\nOutputs=2\n"
    "[output1]\nPort=19701\nItems=volume,play\nValue1=-20\nValue2=0x01234567\nPlaying=yes\n"
    "[output2]\nPort=19702\nItems=volume\nValue1=9\n";

// Output 1 is played directly and output 2 hangs on it: the table, the play
// state and the volume come from the target, and a new volume reaches output
// 2 first and then 0 reaches output 1, as the target's record shows.
TEST(ControlLab, ChainOfTwoOutputsOfASoftwareTarget)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    lab::TargetProcess target(net, 1, TWO_OUTPUTS);
    ASSERT_TRUE(target.start()) << target.errors();
    const LabChain out = labOutputs(net);
    Find::StatusSort chain;
    chain.push_back(entry(out.out1, false, true));
    chain.push_back(entry(out.out2, true, false));

    LogCapture log;
    bool opened = false, connected = false, set = false, again = false, played = false, playing = false;
    short before = 0, after = 0, reread = 0;
    uint64_t format = 0;
    std::vector<Item> items;
    // All Control work happens inside net.run on node 0. The results are copied to outer variables
    // and asserted after the run.
    net.run(0, [&] {
        Control control(setting());
        opened = control.open();
        connected = control.connect(chain);
        items = control.items();
        control.getVolume(before);
        played = control.getPlay(playing);
        format = control.getPlayFormat();
        set = control.setVolume(-3);
        control.getVolume(after);
        // What the target now holds, read by a second control object.
        Control second(setting());
        again = second.open() && second.connect(chain);
        second.getVolume(reread);
        // second.items()[0] is output 1's volume item, which the volume walk set to 0.
        if (again && second.items().size() == 3) again = second.items()[0].value == 0;
    });
    ASSERT_TRUE(opened);
    ASSERT_TRUE(connected);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].kind, Control::KIND_VOLUME);
    // Value1=-20 comes back as the 48-bit value 0xFFFFFFFFFFEC, and the format is split as in the
    // in-process test.
    EXPECT_EQ(items[0].value, 0xFFFFFFFFFFECu);
    EXPECT_EQ(items[1].kind, Control::KIND_PLAY);
    EXPECT_EQ(items[1].status, STATUS_OK | Control::STATUS_PLAY);
    EXPECT_EQ(items[2].address, out.out2);
    EXPECT_EQ(before, 9);
    EXPECT_TRUE(played);
    EXPECT_TRUE(playing);
    EXPECT_EQ(format, 0x0000012300004567u);
    EXPECT_TRUE(set);
    EXPECT_EQ(after, -3);
    EXPECT_TRUE(again);
    EXPECT_EQ(reread, -3);
    // Two lines tagged "<134>" are expected, one for each control object made here.
    EXPECT_EQ(LogCapture::lines("<134>"),
              (std::vector<std::string>{"Velanto Control Library ReleaseNo : 148",
                                        "Velanto Control Library ReleaseNo : 148"}));

    EXPECT_EQ(target.stop(), 0);
    // An answer later than its 30 ms window brings a resend of the same
    // write: runs of equal writes count once.
    std::vector<TARGET::TargetRecord> writes;
    // Keeps only writes (bit 15 of option 0) and drops any write equal in port and options to the
    // one before it.
    for (const auto& r : target.records()) {
        if (r.message != CONTROL_VALUE_REQ || (r.option[0] & 0x8000) == 0) continue;
        if (!writes.empty() && writes.back().port == r.port &&
            std::equal(r.option, r.option + 4, writes.back().option))
            continue;
        writes.push_back(r);
    }
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].port, 19702);
    // 0x8001 writes item 1 of output 2, with -3 sent as 0xFFFD, 0xFFFF, 0xFFFF; then item 1 of
    // output 1 gets 0.
    EXPECT_EQ(writes[0].option[0], 0x8001);
    EXPECT_EQ(writes[0].option[1], 0xFFFD);
    EXPECT_EQ(writes[0].option[2], 0xFFFF);
    EXPECT_EQ(writes[0].option[3], 0xFFFF);
    EXPECT_EQ(writes[0].action, "answered");
    EXPECT_EQ(writes[1].port, 19701);
    EXPECT_EQ(writes[1].option[0], 0x8001);
    EXPECT_EQ(writes[1].option[1], 0);
    EXPECT_EQ(writes[1].option[2], 0);
    EXPECT_EQ(writes[1].option[3], 0);
}

// Through a socket the caller made (the bridge node's way), against targets
// with faults.
TEST(ControlLab, SharedSocketAndFaultyTargets)
{
    struct Case {
        const char* name;
        const char* faults;
        bool connected;
        size_t items;
        bool openSilent;  // CONTROL_OPEN_REQ goes out all three times
    };
    // With a silent open, connect still succeeds with both items and the open goes out three
    // times. When value answers name another item, the table holds 2 rows but connect fails. When
    // items are refused, the table stays empty.
    const Case cases[] = {
        {"open unanswered", "Silent=CONTROL_OPEN\n", true, 2, true},
        {"value answers name another item", "Wrong=CONTROL_VALUE\n", false, 2, false},
        {"items refused", "Refuse=CONTROL_ITEM\n", false, 0, false},
    };
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lab::TargetProcess target(net, 1, std::string("[target]\n") + c.faults +
                                              "[output1]\nPort=19701\nItems=volume,play\nValue1=4\n");
        ASSERT_TRUE(target.start()) << target.errors();
        // connected and items start at values no case expects, so a socket that cannot be set up,
        // which makes the body return early, fails the case.
        bool connected = !c.connected;
        size_t items = 99;
        net.run(0, [&] {
            ZEFRA::UDPV6 socket;
            ZEFRA::IPAddress local;
            if (!socket.open(ZEFRA::Socket::UDP_V6) || !socket.setBlocking(false) || !socket.bindV6(local, 1))
                return;
            // Control uses the caller's non-blocking socket instead of making its own; open() is
            // still called on it.
            Control control(setting(), socket);
            connected = control.open() && control.connect(labOutputs(net).out1);
            items = control.items().size();
        });
        EXPECT_EQ(connected, c.connected);
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(target.stop(), 0);
        size_t opens = 0;
        // Open requests are counted from the target's own record, resends included.
        for (const auto& r : target.records()) opens += r.message == CONTROL_OPEN_REQ ? 1 : 0;
        if (c.openSilent) {
            EXPECT_EQ(opens, 3u);
        } else {
            // Once, unless an answer came later than its window.
            EXPECT_GE(opens, 1u);
            EXPECT_LE(opens, 3u);
        }
    }
}

}  // namespace
