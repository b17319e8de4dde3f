// Data transfer into a target's transfer area, against a scripted target in
// a lab node that stores the slots where their numbers place them, answers
// bursts as the test tells it, and checks nothing itself: the tests read what
// it received and stored.

// First: its warning switch must come before any library header.
#include "tests/support/AllocationCounter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/CRC16.h"
#include "stream/Find.h"
#include "tests/lab/NetLab.h"
#include "tests/stream/PeerSuite.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/LogCapture.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;
using IP = ZEFRA::IPAddress;
using testsupport::LogCapture;

namespace {

// Priority prefixes that LogCapture::lines matches against the start of each captured line.
constexpr const char* ERROR = testsupport::ERROR_PRIORITY;
constexpr const char* INFO = testsupport::INFO_PRIORITY;

using peertest::make;
using peertest::Msg;
using peertest::Peer;

// ------------------------------------------------- the scripted target

// How the target answers the end of one burst.
constexpr int ACK = -1;     // with the burst's last slot
constexpr int SILENT = -2;  // not at all

// Scripted target: records every request it gets, answers area and geometry queries, stores data
// slots at the byte position their sequence and slot numbers give, and acknowledges or withholds
// burst ends as its fields say.
struct TransferTarget {
    uint16_t areas = 1;
    uint16_t limit = 0xFFFF;
    // The three geometry fields are announced as value minus one in a uint16_t, so 0 goes out as
    // 0xFFFF and stands for 65536; with a zero field the store below has no room and slots are
    // only recorded.
    uint16_t slotSize = 1024;
    uint16_t slotsPerSequence = 8;
    uint16_t sequences = 4;
    // The transfer reads the echoed area here, so a value other than the one requested makes it
    // refuse the area.
    int geometryArea = -1;  // >= 0: option0 of the geometry answer
    // Answers to the ends of bursts, in order (a slot number, ACK or
    // SILENT); ACK once used up.
    std::deque<int> acks;
    // A refusing acknowledgement from another socket before every real one.
    bool foreignNak = false;
    uint16_t ackStatus = STATUS_OK;
    int ackArea = -1;  // >= 0: option0 of every acknowledgement
    // Sent as option2 of the finish answer; among the values tried by the tests, only 0xFFFF lets
    // a transfer succeed (0 and 1 both fail).
    uint16_t finishResult = 0xFFFF;
    // Any nonzero shift makes the echoed CRC differ from the one sent, which the transfer treats
    // as failure.
    uint16_t finishCrcShift = 0;  // added to the CRC echoed
    // Added to the option0 of the reboot answer; nonzero makes Reboot fail.
    uint16_t rebootShift = 0;

    std::vector<Msg> slots;   // every TRANSFERDATA_REQ, in order
    std::vector<Msg> others;  // every other request
    // Sized on the first slot to the full capacity the geometry announces, so resent slots
    // overwrite the same bytes and the store matches the data even after resends.
    Bytes stored;             // capacity bytes, slots placed by their numbers
    // Lets tests prove that nothing beyond the data's length was written.
    size_t highest = 0;       // end of the highest byte written

    void handle(Peer& peer, const Msg& r)
    {
        // Bit 0x8000 of option0 marks a burst's last slot; the area number is what remains once it
        // is cleared.
        const uint16_t area = static_cast<uint16_t>(r.o[0] & 0x7FFF);
        if (r.id != TRANSFERDATA_REQ) others.push_back(r);
        switch (r.id) {
        case TRANSFER_REQ:
            // Option0 zero asks how many areas exist; any other value asks for that area's
            // geometry, which is echoed with the area number unless geometryArea forces another.
            if (r.o[0] == 0)
                peer.answer(make(TRANSFER_ANS, STATUS_OK, areas, limit));
            else
                peer.answer(make(TRANSFER_ANS, STATUS_OK,
                                 geometryArea >= 0 ? static_cast<uint16_t>(geometryArea) : r.o[0],
                                 static_cast<uint16_t>(slotSize - 1), static_cast<uint16_t>(slotsPerSequence - 1),
                                 static_cast<uint16_t>(sequences - 1)));
            break;
        case TRANSFERDATA_REQ: {
            slots.push_back(r);
            // Position = (sequence o[3] × slots per sequence + slot o[2]) × slot size, e.g. with
            // 100-byte slots and 3 per sequence, sequence 2 slot 1 lands at 700.
            const size_t at = (size_t{r.o[3]} * slotsPerSequence + r.o[2]) * slotSize;
            if (stored.empty()) stored.resize(size_t{slotSize} * slotsPerSequence * sequences);
            // A slot that would not fit the announced capacity is recorded in slots but not
            // stored.
            if (at + r.payload.size() <= stored.size()) {
                std::memcpy(stored.data() + at, r.payload.data(), r.payload.size());
                highest = std::max(highest, at + r.payload.size());
            }
            // Only a slot carrying the burst-end bit is answered; every other slot gets no reply.
            if ((r.o[0] & 0x8000) == 0) break;
            // Each burst end takes the next planned answer from acks; once the queue is empty
            // every burst is acknowledged.
            int plan = ACK;
            if (!acks.empty()) {
                plan = acks.front();
                acks.pop_front();
            }
            if (plan == SILENT) break;
            // The true argument sends this refusal from another socket, which the transfer must
            // ignore.
            if (foreignNak) peer.answer(make(TRANSFERDATA_ANS, STATUS_NONE, area, r.o[1]), true);
            // Option1 is the slot reported: the burst's last slot for ACK, else the planned slot,
            // which the transfer takes as the first lost slot and resends from.
            peer.answer(make(TRANSFERDATA_ANS, ackStatus, ackArea >= 0 ? static_cast<uint16_t>(ackArea) : area,
                             plan == ACK ? r.o[1] : static_cast<uint16_t>(plan)));
            break;
        }
        // Echoes the area and the received CRC plus finishCrcShift, with finishResult as the
        // verdict.
        case TRANSFERFINISH_REQ:
            peer.answer(make(TRANSFERFINISH_ANS, STATUS_OK, r.o[0], static_cast<uint16_t>(r.o[1] + finishCrcShift),
                             finishResult));
            break;
        case FWVERSION_REQ: {
            // Fixed texts that FirmwareTextsAndReboot expects to receive back.
            Msg m = make(FWVERSION_ANS, STATUS_OK, 0);
            const std::string v = "2.14.0";
            m.payload.assign(v.begin(), v.end());
            peer.answer(m);
            break;
        }
        case FWURL_REQ: {
            Msg m = make(FWURL_ANS, STATUS_OK, 0);
            const std::string v = "fw/target-2.14.bin";
            m.payload.assign(v.begin(), v.end());
            peer.answer(m);
            break;
        }
        case REBOOT_REQ:
            peer.answer(make(REBOOT_ANS, STATUS_OK, static_cast<uint16_t>(r.o[0] + rebootShift)));
            break;
        // Any other request is only recorded in others.
        default: break;
        }
    }

    // Requests of one id, in the order received.
    std::vector<Msg> othersOf(uint16_t id) const
    {
        std::vector<Msg> out;
        for (const Msg& m : others)
            if (m.id == id) out.push_back(m);
        return out;
    }
    // Slot numbers (option1) sent, in order.
    std::vector<uint16_t> slotNumbers() const
    {
        std::vector<uint16_t> out;
        for (const Msg& m : slots) out.push_back(m.o[1]);
        return out;
    }
    // Slot numbers that closed a burst.
    std::vector<uint16_t> burstEnds() const
    {
        std::vector<uint16_t> out;
        for (const Msg& m : slots)
            if ((m.o[0] & 0x8000) != 0) out.push_back(m.o[1]);
        return out;
    }
};

// Deterministic pseudo-random bytes, each the low eight bits of one mt19937 output, so a seed
// always gives the same data.
Bytes pattern(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(random());
    return b;
}

// CRC16 over the whole buffer, compared with option1 of the finish request; an empty buffer is
// expected to give 0x0000.
uint16_t crcOf(const Bytes& b)
{
    ZEFRA::CRC16 crc;
    crc.update(ZEFRA::BufferCS_const(b.data(), b.size()));
    return crc.get();
}

// ------------------------------------------------------------ fixture

// A new target (fresh()) gives the default answers.
class TransferTest : public PeerSuite<TransferTarget> {
protected:
    using Progress = std::vector<std::pair<uint16_t, uint16_t>>;

    // Transfer into area index; the target's records are read afterwards.
    bool transfer(const Bytes& data, uint64_t windowLimit, Progress* progress = nullptr, int index = 0)
    {
        // The callback receives (sequence index, sequences announced) once per sequence begun,
        // e.g. {0, 4} for 3000 bytes with four sequences of 8 KiB each.
        const bool ok = find_->Transfer(targetAddress(), index, ZEFRA::BufferCS_const(data.data(), data.size()),
                                        windowLimit, [&](uint16_t s, uint16_t q) {
                                            if (progress != nullptr) progress->emplace_back(s, q);
                                        });
        // Stopping the peer first means its thread no longer touches the target's fields while the
        // test reads them.
        peer_->stop();  // the target's records are read from here on
        return ok;
    }

};

// ------------------------------------------------------------ bursts

struct BurstCase {
    const char* name;
    uint64_t windowLimit;
    std::vector<uint16_t> burstEnds;
};

// 3000 bytes in 1024-byte slots give 1024, 1024 and 952; a burst ends at the first slot whose
// running total reaches the window (1024 + 1024 = 2048 ≥ 2000), at a sequence end or at the data's
// end.
TEST_F(TransferTest, SlotsAndBurstsOfThreeThousandBytes)
{
    const std::vector<BurstCase> cases = {
        {"no limit: one burst of three slots", 0, {2}},
        {"window 2000: slots 0-1, then slot 2", 2000, {1, 2}},
        {"window 1: every slot a burst", 1, {0, 1, 2}},
    };
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        SetUp();
        const Bytes data = pattern(3000, 1);
        std::vector<std::pair<uint16_t, uint16_t>> progress;
        ASSERT_TRUE(transfer(data, c.windowLimit, &progress));

        ASSERT_EQ(target_.slots.size(), 3u);
        const size_t sizes[] = {1024, 1024, 952};
        for (uint16_t i = 0; i < 3; ++i) {
            const Msg& m = target_.slots[i];
            // The area number is the index plus one, so index 0 goes out as area 1.
            EXPECT_EQ(m.o[0] & 0x7FFF, 1);
            EXPECT_EQ(m.o[1], i);
            EXPECT_EQ(m.o[2], i);
            EXPECT_EQ(m.o[3], 0);
            EXPECT_EQ(m.payload.size(), sizes[i]);
        }
        EXPECT_EQ(target_.burstEnds(), c.burstEnds);
        EXPECT_EQ(progress, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 4}}));
        const auto finish = target_.othersOf(TRANSFERFINISH_REQ);
        ASSERT_EQ(finish.size(), 1u);
        EXPECT_EQ(finish[0].o[0], 1);
        EXPECT_EQ(finish[0].o[1], crcOf(data));
        EXPECT_EQ(finish[0].o[2], 0xFFFF);
        EXPECT_EQ(Bytes(target_.stored.begin(), target_.stored.begin() + 3000), data);
    }
}

// With the target's limit of 2048 and 5000 bytes, slots 0-1 and 2-3 fill two bursts and slot 4
// closes the third; a caller limit of 1024 makes every slot its own burst.
TEST_F(TransferTest, TheTargetsOwnLimitAndTheCallersSmallerOneMakeTheWindow)
{
    struct Case {
        uint16_t limit;
        uint64_t windowLimit;
        std::vector<uint16_t> ends;
    } cases[] = {
        {2048, 0, {1, 3, 4}},     // the target's limit
        {2048, 5000, {1, 3, 4}},  // the caller's limit is not smaller
        {5000, 1024, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        fresh();
        target_.limit = c.limit;
        SetUp();
        ASSERT_TRUE(transfer(pattern(5000, 2), c.windowLimit));
        EXPECT_EQ(target_.burstEnds(), c.ends);
    }
}

// 750 bytes in 100-byte slots, three per sequence: slots 0-7 carry option1 0-7 and restart option2
// at each sequence, and the last slot holds 50 bytes.
TEST_F(TransferTest, SequencesFollowEachOtherWithTheirOwnSlotNumbers)
{
    target_.slotSize = 100;
    target_.slotsPerSequence = 3;
    target_.sequences = 3;
    const Bytes data = pattern(750, 3);
    std::vector<std::pair<uint16_t, uint16_t>> progress;
    ASSERT_TRUE(transfer(data, 0, &progress));
    EXPECT_EQ(progress, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 3}, {1, 3}, {2, 3}}));
    ASSERT_EQ(target_.slots.size(), 8u);
    for (uint16_t i = 0; i < 8; ++i) {
        EXPECT_EQ(target_.slots[i].o[1], i);
        EXPECT_EQ(target_.slots[i].o[2], i % 3);
        EXPECT_EQ(target_.slots[i].o[3], i / 3);
    }
    EXPECT_EQ(target_.burstEnds(), (std::vector<uint16_t>{2, 5, 7}));
    EXPECT_EQ(target_.slots.back().payload.size(), 50u);
    EXPECT_EQ(Bytes(target_.stored.begin(), target_.stored.begin() + 750), data);
}

// Each case checks the stored bytes, the highest byte written and the CRC sent with the finish.
TEST_F(TransferTest, TheTargetStoresExactlyTheData)
{
    struct Case {
        size_t size;
        uint16_t slotSize, slotsPerSequence, sequences;
        uint64_t windowLimit;
    } cases[] = {
        {1, 1024, 8, 4, 0},
        {1023, 1024, 8, 4, 0},
        {1024, 1024, 8, 4, 0},
        {1025, 1024, 8, 4, 0},
        {8192, 1024, 8, 4, 3000},
        {32768, 1024, 8, 4, 0},  // every slot of the area
        {777777, 1000, 16, 64, 5000},
        // More than 65536 slots: the slot numbers wrap around.
        {1100000, 16, 256, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        fresh();
        target_.slotSize = c.slotSize;
        target_.slotsPerSequence = c.slotsPerSequence;
        target_.sequences = c.sequences;
        SetUp();
        const Bytes data = pattern(c.size, static_cast<uint32_t>(c.size));
        ASSERT_TRUE(transfer(data, c.windowLimit));
        EXPECT_EQ(target_.highest, c.size);
        EXPECT_TRUE(Bytes(target_.stored.begin(), target_.stored.begin() + static_cast<long>(c.size)) == data);
        const auto finish = target_.othersOf(TRANSFERFINISH_REQ);
        ASSERT_EQ(finish.size(), 1u);
        EXPECT_EQ(finish[0].o[1], crcOf(data));
    }
}

// 450 bytes in sequences of two 100-byte slots use three sequences, each logged at debug priority
// in place of the progress call.
TEST_F(TransferTest, WithoutAProgressFunctionEverySequenceIsLogged)
{
    target_.slotSize = 100;
    target_.slotsPerSequence = 2;
    target_.sequences = 3;
    LogCapture log;
    const Bytes data = pattern(450, 14);
    ASSERT_TRUE(find_->Transfer(targetAddress(), 0, ZEFRA::BufferCS_const(data.data(), data.size()), 0));
    EXPECT_EQ(LogCapture::lines(testsupport::DEBUG_PRIORITY, "Transfer "),
              (std::vector<std::string>{"Transfer 0/3", "Transfer 1/3", "Transfer 2/3"}));
    EXPECT_EQ(LogCapture::lines(INFO, "compleat Transfer ").size(), 1u);
}

// An empty buffer still ends with a finish request, and the progress function is never called.
TEST_F(TransferTest, AnEmptyTransferSendsNoSlotAndTheCrcOfNothing)
{
    LogCapture log;
    std::vector<std::pair<uint16_t, uint16_t>> progress;
    ASSERT_TRUE(transfer(Bytes(), 0, &progress));
    EXPECT_TRUE(target_.slots.empty());
    EXPECT_TRUE(progress.empty());
    const auto finish = target_.othersOf(TRANSFERFINISH_REQ);
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].o[1], 0x0000);
    EXPECT_EQ(LogCapture::lines(INFO, "compleat Transfer ").size(), 1u);
}

// ---------------------------------------------------- capabilities

TEST_F(TransferTest, TooSmallAnAreaIsRefusedBeforeAnySlot)
{
    LogCapture log;
    // 40000 bytes exceed the 32768 offered (1024 × 8 × 4); the logged geometry shows the announced
    // values, each minus one.
    ASSERT_FALSE(transfer(pattern(40000, 4), 0));
    EXPECT_TRUE(target_.slots.empty());
    EXPECT_EQ(LogCapture::lines(ERROR, "slot siz miss "),
              (std::vector<std::string>{"slot siz miss 32768<40000 1023 7 3"}));
}

// A target may announce 65,536 slots per sequence; a transfer of a few
// bytes still costs only the buffers of the slots it fills.
TEST_F(TransferTest, TheSlotsATargetOffersCostNoBuffersBeyondTheData)
{
    // Counting is per thread, so only allocations made on this test's thread are counted.
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "the address sanitizer's allocator cannot be counted";
    target_.slotSize = 16;
    // 40 bytes in 16-byte slots need three slots out of the 65536 announced.
    target_.slotsPerSequence = 0;  // 65536 slots: option2 0xFFFF
    target_.sequences = 1;
    allocations = 0;
    countAllocations = true;
    const bool ok = transfer(pattern(40, 6), 0);
    countAllocations = false;
    ASSERT_TRUE(ok);
    EXPECT_EQ(target_.slots.size(), 3u);
    // A buffer per offered slot would be over 65,536 allocations.
    EXPECT_LT(allocations.load(), 2000u);
}

TEST_F(TransferTest, ASlotLargerThanAMessageIsRefused)
{
    // 65536-byte slots are more than one message can carry, so the transfer refuses before sending
    // any slot.
    target_.slotSize = 0;  // 65536 bytes: option1 0xFFFF
    target_.slotsPerSequence = 1;
    target_.sequences = 1;
    LogCapture log;
    ASSERT_FALSE(transfer(pattern(100, 5), 0));
    EXPECT_TRUE(target_.slots.empty());
    EXPECT_EQ(LogCapture::lines(ERROR, "slot siz miss ").size(), 1u);
}

TEST_F(TransferTest, AreasTheTargetDoesNotOfferEndTheTransfer)
{
    struct Case {
        const char* name;
        uint16_t areas;
        int index;
        int geometryArea;
        std::string line;
    } cases[] = {
        {"no area", 0, 0, -1, "no support Transfer "},
        {"index beyond the areas", 2, 2, -1, "no support Transfer 2"},
        {"geometry for another area", 2, 1, 1, "no support slot 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        target_.areas = c.areas;
        target_.geometryArea = c.geometryArea;
        SetUp();
        LogCapture log;
        EXPECT_FALSE(transfer(pattern(10, 6), 0, nullptr, c.index));
        EXPECT_TRUE(target_.slots.empty());
        EXPECT_EQ(LogCapture::lines(ERROR), std::vector<std::string>{c.line});
    }
}

TEST_F(TransferTest, ATargetThatDoesNotAnswerOffersNoTransfer)
{
    // Stopping the peer before any request leaves the area query unanswered, which is logged as
    // the case with no area.
    peer_->stop();
    LogCapture log;
    const Bytes data = pattern(10, 7);
    EXPECT_FALSE(find_->Transfer(targetAddress(), 0, ZEFRA::BufferCS_const(data.data(), data.size()), 0));
    EXPECT_EQ(LogCapture::lines(ERROR), std::vector<std::string>{"no support Transfer "});
}

// ------------------------------------------------- acknowledgements

TEST_F(TransferTest, ALossReportResendsFromTheReportedSlotAndShrinksTheWindow)
{
    // Slot 1 is reported lost after the burst 0-2; the second case then reports slot 3, the slot
    // right after the resent burst's end, which the transfer logs as a passed retry.
    struct Case {
        int second;  // the report after the resend
        bool readyPass;
    } cases[] = {{ACK, false}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        fresh();
        target_.acks = {1, c.second};
        SetUp();
        LogCapture log;
        // Window 3000: slots 0-2 make the first burst (3072 bytes).
        const Bytes data = pattern(6144, 8);
        ASSERT_TRUE(transfer(data, 3000));
        // Slots 1 and 2 again; then, with the window at 2000, two-slot
        // bursts instead of the three-slot burst 3-5.
        EXPECT_EQ(target_.slotNumbers(), (std::vector<uint16_t>{0, 1, 2, 1, 2, 3, 4, 5}));
        EXPECT_EQ(target_.burstEnds(), (std::vector<uint16_t>{2, 2, 4, 5}));
        EXPECT_EQ(LogCapture::lines(INFO, "Retry Detect err "), std::vector<std::string>{"Retry Detect err 2 1"});
        EXPECT_EQ(LogCapture::lines(INFO, "Retry Redy Pass ").size(), c.readyPass ? 1u : 0u);
        if (c.readyPass) {
            EXPECT_EQ(LogCapture::lines(INFO, "Retry Redy Pass ")[0], "Retry Redy Pass 2 3");
        }
        EXPECT_EQ(LogCapture::lines(INFO, "resend 0 "),
                  (std::vector<std::string>{"resend 0 1 1 data=1024", "resend 0 2 2 data=1024"}));
        EXPECT_TRUE(Bytes(target_.stored.begin(), target_.stored.begin() + 6144) == data);
    }
}

// With no window limit the first burst runs to the end of sequence 0 (slots 0-7); 8 + 5 resent + 8
// gives 21 slots.
TEST_F(TransferTest, ALossShrinksAnUnlimitedWindowFromTheBurstThatLost)
{
    target_.slotSize = 1000;
    target_.acks = {3};
    const Bytes data = pattern(16000, 13);
    ASSERT_TRUE(transfer(data, 0));
    // Burst 0-7 (8000 bytes) loses from slot 3: 3-7 again, and the window
    // is 7000 bytes from then on.
    EXPECT_EQ(target_.burstEnds(), (std::vector<uint16_t>{7, 7, 14, 15}));
    EXPECT_EQ(target_.slots.size(), 21u);
    EXPECT_EQ(target_.slots[8].o[1], 3);
    EXPECT_TRUE(Bytes(target_.stored.begin(), target_.stored.begin() + 16000) == data);
}

TEST_F(TransferTest, TheEleventhLossEndsTheTransfer)
{
    // Every burst is reported as lost from slot 0, so all three slots are sent again each time: 3
    // + 10 × 3 = 33 slots before the eleventh loss.
    target_.acks = std::deque<int>(20, 0);  // always "slot 0 lost"
    LogCapture log;
    ASSERT_FALSE(transfer(pattern(3000, 9), 0));
    // The first burst and ten resends of all of it.
    EXPECT_EQ(target_.slots.size(), 33u);
    EXPECT_EQ(LogCapture::lines(ERROR), std::vector<std::string>{"Transfer error 11"});
    EXPECT_TRUE(target_.othersOf(TRANSFERFINISH_REQ).empty());
}

TEST_F(TransferTest, NoAcknowledgementEndsTheTransferWithoutResend)
{
    // Withholding the one answer makes the transfer wait at least 0.9 seconds, then fail without
    // resending or finishing.
    target_.acks = {SILENT};
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(transfer(pattern(3000, 10), 0));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_EQ(target_.slots.size(), 3u);
    EXPECT_EQ(LogCapture::lines(ERROR), std::vector<std::string>{"Transfer Timeout error "});
    EXPECT_TRUE(target_.othersOf(TRANSFERFINISH_REQ).empty());
}

TEST_F(TransferTest, AnAcknowledgementFromAnotherSenderIsIgnored)
{
    // Every burst is first refused by a stranger, then confirmed by the
    // target.
    target_.foreignNak = true;
    LogCapture log;
    const Bytes data = pattern(5000, 11);
    // A window of 2048 gives two-slot bursts, so each of the three bursts gets a stranger's
    // refusal before its real acknowledgement.
    ASSERT_TRUE(transfer(data, 2048));
    EXPECT_TRUE(LogCapture::lines(ERROR).empty());
    EXPECT_TRUE(Bytes(target_.stored.begin(), target_.stored.begin() + 5000) == data);
}

// Each case spoils one answer, and each must end the transfer with exactly one error line.
TEST_F(TransferTest, AnswersThatEndTheTransfer)
{
    struct Case {
        const char* name;
        std::function<void(TransferTarget&)> setup;
        std::string line;
    } cases[] = {
        {"burst refused", [](TransferTarget& t) { t.ackStatus = STATUS_NONE; }, "Transfer NAK error "},
        {"burst confirmed for another area", [](TransferTarget& t) { t.ackArea = 2; }, "Transfer NO error "},
        {"finish refused", [](TransferTarget& t) { t.finishResult = 0; }, "TransferStrp error "},
        {"finish echoing another CRC", [](TransferTarget& t) { t.finishCrcShift = 1; }, "TransferFinish error "},
        {"finish with another verdict", [](TransferTarget& t) { t.finishResult = 1; }, "TransferStrp error "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.setup(target_);
        SetUp();
        LogCapture log;
        EXPECT_FALSE(transfer(pattern(3000, 12), 0));
        EXPECT_EQ(LogCapture::lines(ERROR), std::vector<std::string>{c.line});
    }
}

// ------------------------------------------------- the other requests

TEST_F(TransferTest, FirmwareTextsAndReboot)
{
    const IP t = targetAddress();
    std::string version = "old";
    std::string location = "old";
    EXPECT_TRUE(find_->FwVersion(t, version));
    EXPECT_EQ(version, "2.14.0");
    EXPECT_TRUE(find_->FwURL(t, location));
    EXPECT_EQ(location, "fw/target-2.14.bin");
    // Reboot sends its second number as option0 only when the flag is true; false sends 0.
    EXPECT_TRUE(find_->Reboot(t, false, 5));
    EXPECT_TRUE(find_->Reboot(t, true, 5));
    uint16_t crc = 0x1234;
    uint16_t result = 0xFFFF;
    // TransferFinish also sends the index plus one (area 4 here) and the CRC as option1.
    EXPECT_TRUE(find_->TransferFinish(t, 3, crc, result));
    EXPECT_EQ(result, 0xFFFF);
    peer_->stop();
    const auto reboots = target_.othersOf(REBOOT_REQ);
    ASSERT_EQ(reboots.size(), 2u);
    EXPECT_EQ(reboots[0].o[0], 0);
    EXPECT_EQ(reboots[1].o[0], 5);
    const auto finish = target_.othersOf(TRANSFERFINISH_REQ);
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].o[0], 4);
    EXPECT_EQ(finish[0].o[1], 0x1234);
}

TEST_F(TransferTest, MismatchingOrMissingAnswersFail)
{
    // The answer then echoes 6 for the 5 sent, so Reboot fails.
    target_.rebootShift = 1;  // answers another option0
    const IP t = targetAddress();
    EXPECT_FALSE(find_->Reboot(t, true, 5));
    peer_->stop();  // silent from here
    // Seeded with "old" to show that a failed call empties the string.
    std::string version = "old";
    EXPECT_FALSE(find_->FwVersion(t, version));
    EXPECT_EQ(version, "");
    std::string location = "old";
    EXPECT_FALSE(find_->FwURL(t, location));
    EXPECT_EQ(location, "");
    uint16_t crc = 1;
    uint16_t result = 0xFFFF;
    EXPECT_FALSE(find_->TransferFinish(t, 0, crc, result));
}

}  // namespace
