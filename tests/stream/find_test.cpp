/*
 * Checks the Find object's three discovery stages (multicast discovery, per-output connection
 * information and per-output status), its open forms, product filter, run limits, getPort and
 * getStatus, and SortStatus chaining. Most tests drive Find through FakeNet, a RecordingTransport
 * whose scripted FakeTargets answer each send inside onSend, so every answer is already queued
 * when Find next reads. FakeClock swaps the library clock for fake_now, which moves only when Find
 * waits out a receive deadline or a target's delay is charged. requestText turns the recorded
 * sends into one string, so a test can compare the exact order and options of every request. The
 * FindTargets suite runs the same stages from a lab node against two target processes.
 */
#include "stream/Find.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/Log.h"
#include "base/UDPV6.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/LabLinks.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingTransport.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;
using IP = ZEFRA::IPAddress;

namespace {

// ------------------------------------------------------------------ helpers

IP ip(const std::string& text, uint32_t index = 0, uint16_t port = 0)
{
    // inet_pton returns 1 only for text it parsed; the message carries the text, so a mistyped
    // address in a case table fails the test by name rather than passing as an unparsed value.
    IP a;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.address), 1) << text;
    a.if_index = index;
    a.setPort(port);
    return a;
}

// Takes the address by value, so the caller's copy keeps its port; the result is the same endpoint
// at another port, as when a target's control address is reused for one of its stream ports.
IP withPort(IP a, uint16_t port)
{
    a.setPort(port);
    return a;
}

// All 64 bits set: the default product filter and also the value muchID returns for a rejected ID.
constexpr uint64_t ALL_ONES = ~uint64_t{0};

// A message as it travelled.
struct Msg {
    uint16_t id = 0xFFFF;
    uint16_t status = 0;
    // The four 16-bit option words in header order; option below reads the same eight bytes as one
    // 64-bit value.
    uint16_t o[4] = {};
    uint64_t option = 0;
    Bytes payload;
    // The payload as text, used to compare names and NOTISNAME payloads.
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

Msg parse(const Bytes& b)
{
    Msg m;
    // A datagram shorter than a header returns the defaults, so its id stays 0xFFFF and it can be
    // told apart from a parsed message.
    if (b.size() < MESSAGE_HEADER_SIZE) return m;
    m.id = load16(&b[HEADER_MESSAGE]);
    m.status = load16(&b[HEADER_STATUS]);
    for (int i = 0; i < 4; ++i) m.o[i] = load16(&b[HEADER_OPTION0 + 2 * i]);
    // Walks the eight option bytes from the last to the first, shifting left each time, so the
    // first byte ends lowest: bytes 08 07 06 05 04 03 02 01 give 0x0102030405060708, the host ID
    // setting() uses.
    for (int i = 7; i >= 0; --i) m.option = (m.option << 8) | b[HEADER_OPTION0 + i];
    // payloadOfLengthWord turns the length word into a byte count; zero or a negative count leaves
    // the payload empty.
    const int32_t n = payloadOfLengthWord(load16(&b[HEADER_LENGTH]));
    // A payload that claims more bytes than arrived is dropped whole rather than cut, so a short
    // datagram parses with an empty payload.
    if (n > 0 && static_cast<size_t>(n) + MESSAGE_HEADER_SIZE <= b.size())
        m.payload.assign(b.begin() + MESSAGE_HEADER_SIZE, b.begin() + MESSAGE_HEADER_SIZE + n);
    return m;
}

Bytes wire(const SendBuffer& m)
{
    // The conversion gives a pointer and size over the buffer's wire bytes, which are then copied
    // out.
    const ZEFRA::BufferCS_const w = m;
    return Bytes(w.data, w.data + w.size);
}

// ----------------------------------------------------------- log capture

using testsupport::LogCapture;

// Priorities as LogCapture::lines filters them; each test picks the priority its expected line is
// logged at.
constexpr const char* DEBUG = testsupport::DEBUG_PRIORITY;
constexpr const char* INFO = testsupport::INFO_PRIORITY;
constexpr const char* ERROR = testsupport::ERROR_PRIORITY;

// ----------------------------------------------------------- a fake clock

// Time only moves when a receive waits: a wait for silence costs nothing,
// and the time-outs still run their full length as the code sees it.
ZEFRA::Clock fake_now = ZEFRA::CLOCK_SECOND;
// Installed in place of the library clock. It returns the global that only waitOut and a target's
// delay move. The global starts at one second and is never reset between tests, so tests compare
// differences of fake_now, never absolute values.
ZEFRA::Clock fakeNow() { return fake_now; }

// Scoped swap of ZefraClockNow: the constructor saves the current function pointer and installs
// fakeNow, the destructor puts the saved one back. Copying is deleted so the pointer is restored
// exactly once. Each test builds one before its Find, so every deadline Find computes is in fake
// time.
class FakeClock {
public:
    FakeClock() : saved_(ZEFRA::ZefraClockNow) { ZEFRA::ZefraClockNow = fakeNow; }
    ~FakeClock() { ZEFRA::ZefraClockNow = saved_; }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

private:
    // The clock function in force before construction.
    ZEFRA::Clock (*saved_)();
};

// ------------------------------------------------------ scripted targets

// What a scripted target does with one kind of request.
enum class Fault { None, Silent, Refuse, Echo };

// One output of a scripted target as PORT_ANS and STATUS_ANS describe it; its port also picks
// which output answers a request sent to that port.
struct FakeOutput {
    uint16_t port = 0;          // 0: PORT_ANS carries no stream port
    // Sent in option3 of PORT_ANS and STATUS_ANS; a value above the Find's protocolVersion makes
    // Find drop the output, as the getPort and getStatus cases show.
    uint16_t version = 1;
    std::string name;
    // Sent in option1 of STATUS_ANS; SortStatus later reads it as the output's state.
    uint16_t status = 1;
    // Source address written into the STATUS_ANS record; the record's port comes from peerNumber.
    std::string peer = "::1";
    uint16_t peerNumber = 0;    // 0: the output's own number
    uint16_t channel[4] = {};   // SYNCHRO_CHANNEL_ANS options
    int statusRecord = -1;      // >= 0: STATUS_ANS payload cut to this size
};

// A target inside the test: answers the host's requests from its address
// (the discovery port, or an output's port for stream-port requests).
struct FakeTarget {
    IP address;                 // control address as the host sees it
    uint64_t productId = 0;
    std::string name;
    // FIND answers per pass (id, name); the last one repeats. Empty: the
    // fields above.
    std::vector<std::pair<uint64_t, std::string>> passes;
    // Bit set of offered kinds, sent in option2 of the overview answer; 0 means a request for one
    // output is served only for kind 1.
    uint16_t kinds = 0;
    int overviewCount = -1;     // >= 0: overrides the number of outputs
    // Payload of the overview answer; Find takes it as its two output tables only when it is
    // exactly 2 * BITMAP_SIZE bytes.
    Bytes overviewPayload;
    // Payload of OUTPUT_ANS, in which Find replaces a [myaddress] marker.
    std::string outputText;
    std::vector<FakeOutput> outputs;
    std::map<uint16_t, Fault> faults;  // by request MessageID
    // PORT_REQ and STATUS_REQ for one output (not the overview) go
    // unanswered: a peer that announces outputs it never describes.
    bool silentOutputs = false;
    // Fake time each answer takes to come.
    ZEFRA::Clock delay = 0;

    // FIND_REQ answered so far; also the index into passes, clamped to its last entry.
    int finds = 0;
    std::vector<Msg> received;  // every request, in order

    // Builds the reply to request r arriving at localPort and records r first, so even unanswered
    // requests are counted. answered comes back false for a request left silent; the Msg returned
    // then is not sent. The fault is looked up by request ID; Refuse still builds the normal
    // answer and changes only its status at the end.
    Msg answer(const Msg& r, uint16_t localPort, bool& answered)
    {
        received.push_back(r);
        answered = true;
        const auto f = faults.find(r.id);
        const Fault fault = f == faults.end() ? Fault::None : f->second;
        Msg a;
        // A PORT_REQ naming an output in option0 or option1, or a STATUS_REQ naming one in
        // option0; number 0 asks for the overview or the count instead.
        const bool oneOutput = (r.id == PORT_REQ && (r.o[0] != 0 || r.o[1] != 0)) || (r.id == STATUS_REQ && r.o[0] != 0);
        // silentOutputs holds only on the discovery port, so a channel request sent to a stream
        // port is still answered.
        if (fault == Fault::Silent || (silentOutputs && oneOutput && localPort == DISCOVERY_PORT)) {
            answered = false;
            return a;
        }
        // Echo returns the request itself with an OK status, an answer of the wrong message type
        // that Find has to see through.
        if (fault == Fault::Echo) {
            a = r;
            a.status = STATUS_OK;
            return a;
        }
        a.status = STATUS_OK;
        // A request to a stream port: the output whose port matches answers, the last one if two
        // share a port.
        if (localPort != DISCOVERY_PORT) {
            const FakeOutput* out = nullptr;
            for (const FakeOutput& o : outputs)
                if (o.port == localPort) out = &o;
            if (out != nullptr && r.id == SYNCHRO_CHANNEL_REQ) {
                a.id = SYNCHRO_CHANNEL_ANS;
                std::copy(out->channel, out->channel + 4, a.o);
            } else if (r.id == PRELUDE_REQ) {
                a.id = FORMAT_ANS;
            } else {
                // Copies the request back whole, its status included, so the answer carries the
                // request's own MessageID.
                a = r;  // not supported here
            }
        } else {
            switch (r.id) {
            case FIND_REQ: {
                a.id = FIND_ANS;
                uint64_t id = productId;
                std::string text = name;
                if (!passes.empty()) {
                    // Pass 1 gets passes[0], pass 2 passes[1] and every later pass the last entry;
                    // with two entries the third FIND_REQ answers again with passes[1].
                    const auto& p = passes[std::min<size_t>(static_cast<size_t>(finds), passes.size() - 1)];
                    id = p.first;
                    text = p.second;
                }
                ++finds;
                // The product ID travels in the 64-bit option; encode writes it over the four
                // option words.
                a.option = id;
                a.payload.assign(text.begin(), text.end());
                break;
            }
            case NOTISNAME_REQ: a.id = NOTISNAME_ANS; break;
            case PRELUDE_REQ: a.id = FORMAT_ANS; break;
            case OUTPUT_REQ:
                a.id = OUTPUT_ANS;
                a.payload.assign(outputText.begin(), outputText.end());
                break;
            case PORT_REQ: {
                a.id = PORT_ANS;
                // The output number is read from option0, else from option1, so both request forms
                // are served.
                const uint16_t number = r.o[0] != 0 ? r.o[0] : r.o[1];
                // Number 0 asks for the overview: the count in both number words, the offered
                // kinds in option2, 1 in option3 and the table payload. The kind asked in option2
                // is not checked on this path.
                if (number == 0) {
                    // overviewCount lets a target announce more outputs than it describes, such as
                    // 0xFFFF with an empty list.
                    const uint16_t count =
                        static_cast<uint16_t>(overviewCount >= 0 ? overviewCount : static_cast<int>(outputs.size()));
                    a.o[0] = a.o[1] = count;
                    a.o[2] = kinds;
                    a.o[3] = 1;
                    a.payload = overviewPayload;
                    break;
                }
                const uint16_t kind = r.o[2];
                // With no kinds announced only kind 1 is served; otherwise the asked kind must be
                // one of the bits, so kinds 3 serves kinds 1 and 2 but not 4.
                const bool offered = kinds == 0 ? kind == 1 : (kinds & kind) != 0;
                // Number 1 is the first output; a number past the list, such as 9 of 2, or a kind
                // not offered is refused with STATUS_NONE.
                if (number > outputs.size() || !offered) {
                    a.status = STATUS_NONE;
                    break;
                }
                const FakeOutput& o = outputs[number - 1];
                // The number is echoed in the word it came in, so the answer mirrors the request's
                // form.
                a.o[0] = r.o[0];
                a.o[1] = r.o[1];
                a.o[2] = o.port;
                a.o[3] = o.version;
                a.payload.assign(o.name.begin(), o.name.end());
                break;
            }
            case STATUS_REQ: {
                a.id = STATUS_ANS;
                // Option0 0 asks for the count; it reports the real list size, not overviewCount.
                if (r.o[0] == 0) {
                    a.o[0] = static_cast<uint16_t>(outputs.size());
                    break;
                }
                if (r.o[0] > outputs.size()) {
                    a.status = STATUS_NONE;
                    break;
                }
                const FakeOutput& o = outputs[r.o[0] - 1];
                a.o[0] = r.o[0];
                a.o[1] = o.status;
                a.o[2] = o.port;
                a.o[3] = o.version;
                SendBuffer record;
                // The record holds the peer address with its port set to peerNumber, or to the
                // asked output number when peerNumber is 0, followed by the output name: output 2
                // with defaults gives peer ::1 port 2.
                record.set_add_str(ip(o.peer, 0, o.peerNumber != 0 ? o.peerNumber : r.o[0]), o.name);
                a.payload.assign(record.get_data(), record.get_data() + record.size_data());
                // Cutting the record below an address record's size lets the getStatus test check
                // what Find keeps when the record cannot be read.
                if (o.statusRecord >= 0) a.payload.resize(static_cast<size_t>(o.statusRecord));
                break;
            }
            default: a = r; break;  // not supported
            }
        }
        // Also applies to the overview and the count, turning any answer built above into a
        // refusal.
        if (fault == Fault::Refuse) a.status = STATUS_NONE;
        return a;
    }
};

// Serialises a Msg through SendBuffer: the four option words first, then, when option is non-zero,
// the 64-bit option set over them, which replaces those words. A payload is copied in after the
// buffer is resized to its length.
Bytes encode(const Msg& m)
{
    SendBuffer b(static_cast<MessageID>(m.id), static_cast<StatusID>(m.status), m.o[0], m.o[1], m.o[2], m.o[3]);
    if (m.option != 0) b.set(static_cast<MessageID>(m.id), static_cast<StatusID>(m.status), m.option);
    if (!m.payload.empty()) {
        // resize takes a 16-bit length, so the payload size is cast to uint16_t before the copy.
        b.resize(static_cast<uint16_t>(m.payload.size()));
        std::memcpy(b.get_data(), m.payload.data(), m.payload.size());
    }
    return wire(b);
}

// The network as the find object's transport sees it: the listed
// interfaces, and scripted targets that answer at once. Multicast FIND_REQ to
// ff02::1 reaches the targets on that interface; ::1 reaches the targets on
// ::1. Time passes only through the fake clock.
class FakeNet : public testsupport::RecordingTransport {
public:
    // A request as Find sent it: parsed, with its destination address and port.
    struct Sent {
        Msg msg;
        IP to;
    };

    std::deque<FakeTarget> targets;  // references stay valid as targets are added
    std::vector<Sent> sent;
    // The n-th (from 0) send of this MessageID fails; -1: none.
    uint16_t failSendOf = 0xFFFF;
    // Counts down on each send of failSendOf; the send that finds it at 0 fails. Starting at 1,
    // the first such send passes and the second fails; -1 only moves further below zero, so
    // nothing fails.
    int failSendAt = -1;
    // After a send of this MessageID the next receive fails.
    uint16_t failReceiveAfter = 0xFFFF;

    // Returns the stored target, so a test can change its fields after Find is built; the deque
    // keeps that reference valid across later adds.
    FakeTarget& add(FakeTarget t)
    {
        targets.push_back(std::move(t));
        return targets.back();
    }
    // Matches the 16 address bytes and the scope index, ignoring the port.
    FakeTarget* at(const IP& address)
    {
        for (FakeTarget& t : targets)
            if (std::memcmp(t.address.address, address.address, 16) == 0 && t.address.if_index == address.if_index)
                return &t;
        return nullptr;
    }
    // Registers an interface in the transport's list, keyed by its address; every interface gets
    // MTU 1500.
    void addInterface(const std::string& name, const IP& address)
    {
        ZEFRA::EthernetInterfaseInfo info;
        info.name = name;
        info.mtu = 1500;
        interfaces[address] = info;
    }
    // The requests of this MessageID, in order.
    std::vector<Sent> sentOf(uint16_t id) const
    {
        // Keeps the order of sent, so the n-th element is the n-th request of that ID.
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.msg.id == id) out.push_back(s);
        return out;
    }

    // A datagram nobody asked for, waiting to be read.
    void inject(const Msg& m, const IP& source) { packet(encode(m), source); }
    // Datagrams queued and not yet read by Find.
    size_t waiting() const { return incoming.size(); }

protected:
    // Every send is recorded before anything else, even one that fails, so tests can count
    // attempts. A failing send is not routed, so no target hears it. failReceiveAfter is armed
    // before routing, so the error is read ahead of the answers this send produced.
    bool onSend(const testsupport::Datagram& d, bool) override
    {
        const Sent s{parse(d.bytes), d.toAddress()};
        sent.push_back(s);
        // Post-decrement: the comparison sees the old value, so failSendAt is the zero-based index
        // of the failing send.
        if (s.msg.id == failSendOf && failSendAt-- == 0) return false;
        if (s.msg.id == failReceiveAfter) receiveFails_ = true;
        route(s);
        return true;
    }
    // A pending failure is returned once as an ERROR in place of the next datagram and then
    // cleared; later reads get the queued answers.
    testsupport::Incoming nextIncoming() override
    {
        if (receiveFails_) {
            receiveFails_ = false;
            testsupport::Incoming error;
            error.kind = testsupport::Incoming::ERROR;
            return error;
        }
        return RecordingTransport::nextIncoming();
    }
    // Time passes only on the fake clock.
    void waitOut(ZEFRA::Clock deadline) override
    {
        // A deadline of 0 means no wait and leaves time alone, and a deadline already passed never
        // moves the clock back. Jumping straight to the deadline makes a window without an answer
        // cost its full length in fake time and none in real time.
        if (deadline != 0 && ZEFRA::clockDiff(deadline, fake_now) > 0) fake_now = deadline;
    }

private:
    // Asks the target for its answer and queues it as coming from the target's address at the port
    // the request reached. The target's delay is added before queuing, so every answered request
    // costs that much fake time.
    void deliver(FakeTarget& t, const Msg& request, uint16_t localPort)
    {
        bool answered = false;
        const Msg a = t.answer(request, localPort, answered);
        if (!answered) return;
        fake_now += t.delay;
        packet(encode(a), withPort(t.address, localPort));
    }

    // Picks the targets that hear a send. A multicast to ff02::1 at the discovery port reaches
    // each non-loopback target with the same scope index; a FIND_REQ to ::1 at the discovery port
    // reaches the loopback targets; anything else reaches the target with the same address and
    // scope, at the destination port. The if-else chain lets each target hear one send at most
    // once.
    void route(const Sent& s)
    {
        static const IP group = ip("ff02::1");
        static const IP loopback = ip("::1");
        const bool toGroup = std::memcmp(s.to.address, group.address, 16) == 0;
        const bool toLoopback = std::memcmp(s.to.address, loopback.address, 16) == 0;
        for (FakeTarget& t : targets) {
            const bool targetOnLoopback = std::memcmp(t.address.address, loopback.address, 16) == 0;
            if (toGroup) {
                if (!targetOnLoopback && t.address.if_index == s.to.if_index && s.to.getPort() == DISCOVERY_PORT)
                    deliver(t, s.msg, DISCOVERY_PORT);
            } else if (toLoopback && targetOnLoopback && s.to.getPort() == DISCOVERY_PORT && s.msg.id == FIND_REQ) {
                // Other requests to ::1 fall through to the unicast branch, which needs the
                // target's scope index to equal the destination's.
                deliver(t, s.msg, DISCOVERY_PORT);
            } else if (std::memcmp(t.address.address, s.to.address, 16) == 0 &&
                       t.address.if_index == s.to.if_index) {
                // The destination port becomes the local port, so requests to a stream port take
                // FakeTarget's output branch.
                deliver(t, s.msg, s.to.getPort());
            }
        }
    }

    // Set by a send of failReceiveAfter, consumed by the next nextIncoming.
    bool receiveFails_ = false;
};

// Links of the fake host: lab0 fe80::1%2, lab1 fe80::2%3, lo ::1%1.
void standardInterfaces(FakeNet& net)
{
    // Lab0 and lab1 are the multicast interfaces of a default run; lo is asked by unicast and only
    // with useLoopback, which is why a default stage 1 sends six FIND_REQ.
    net.addInterface("lab0", ip("fe80::1", 2));
    net.addInterface("lab1", ip("fe80::2", 3));
    net.addInterface("lo", ip("::1", 1));
}

FakeTarget target(const std::string& address, uint32_t index, uint64_t id, const std::string& name)
{
    // The control address carries DISCOVERY_PORT, so it equals the FindTargetMap key Find builds
    // from the target's discovery answer.
    FakeTarget t;
    t.address = ip(address, index, DISCOVERY_PORT);
    t.productId = id;
    t.name = name;
    return t;
}

FakeOutput output(uint16_t port, const std::string& name, uint16_t version = 1)
{
    // Status 1 and peer ::1 stay at the FakeOutput defaults; a test changes them where it needs a
    // chained output.
    FakeOutput o;
    o.port = port;
    o.name = name;
    o.version = version;
    return o;
}

std::string requestText(const std::vector<FakeNet::Sent>& sent)
{
    // Writes each request as MessageID(option0,option1,option2,option3), appends :port only for a
    // destination port other than the discovery port, and ends each with a space. The address is
    // left out, so comparisons cover order and options, not addressing.
    std::string s;
    for (const FakeNet::Sent& r : sent) {
        s += std::to_string(r.msg.id) + "(" + std::to_string(r.msg.o[0]) + "," + std::to_string(r.msg.o[1]) + "," +
             std::to_string(r.msg.o[2]) + "," + std::to_string(r.msg.o[3]) + ")";
        if (r.to.getPort() != DISCOVERY_PORT) s += ":" + std::to_string(r.to.getPort());
        s += " ";
    }
    return s;
}

// NOTISNAME_REQ as requestText shows it: the host ID of setting() in the
// options.
const std::string NOTIS = "22(1800,1286,772,258) ";

Find::Setting setting(uint64_t muchId = 0)
{
    // The name Test Host, nine bytes, is the NOTISNAME payload the end-to-end test checks.
    Find::Setting s("Test Host");
    // 0 by default, which per the product-filter cases accepts every product ID.
    s.muchId = muchId;
    // In the option words this ID splits into 0x0708, 0x0506, 0x0304 and 0x0102, that is 1800,
    // 1286, 772 and 258 as NOTIS shows them.
    s.hostId = 0x0102030405060708;
    return s;
}

// ======================================================= bounds on a run

// Limits as the daemon sets them, with a time limit given.
Find::Limits bounded(ZEFRA::Clock targetTime = 2 * ZEFRA::CLOCK_SECOND)
{
    // Eight targets and 256 outputs per run; the three switches are the behaviours the FindLimits
    // tests exercise: a silent peer given up for the run, one shared set of name windows, and
    // answers waiting before the question drained.
    Find::Limits l;
    l.targets = 8;
    l.outputs = 256;
    l.targetTime = targetTime;
    l.giveUpSilent = true;
    l.notifyTogether = true;
    l.drainFirst = true;
    return l;
}

// Opens find with the daemon's limits and runs a first discovery, which must
// find `targets` targets.
void findBounded(Find& find, Find::FindTargetMap& found, size_t targets)
{
    // Limits are set before open, and the first discovery must already list every target so the
    // later stages have someone to ask.
    find.setLimits(bounded());
    ASSERT_TRUE(find.open());
    ASSERT_TRUE(find.findTarget(found));
    ASSERT_EQ(found.size(), targets);
}

// A hostile peer before a good target in address order: each case must
// cost the run a bounded time, leave the good target's outputs and states
// whole, and say which target was cut short.
TEST(FindLimits, HostilePeerCostsBoundedTimeAndTheGoodTargetIsComplete)
{
    struct Case {
        const char* name;
        int count;                // outputs the peer announces
        bool silentOutputs;       // and never describes
        ZEFRA::Clock delay;       // or answers each request this late
        size_t peerAsksMax;       // PORT_REQ for one output of the peer, at most
        ZEFRA::Clock stage2Max;   // fake time of stage 2, at most
    };
    const ZEFRA::Clock ms = ZEFRA::CLOCK_MILLISECOND;
    // Budgets: with silent outputs the peer gets one exchange of three sends, far below 400 ms;
    // refused outputs stop at the 256-output limit; at 25 ms per answer two seconds allow about
    // 2000 / 25 = 80 answers, under the bound of 100.
    const Case cases[] = {
        // One exchange, three sends of 30 ms, then the peer is given up.
        {"65535 silent outputs", 0xFFFF, true, 0, 3, 400 * ms},
        {"150 silent outputs", 150, true, 0, 3, 400 * ms},
        // Refused at once, each of them: the output limit ends it.
        {"65535 refused outputs", 0xFFFF, false, 0, 256, 400 * ms},
        // Every answer 25 ms late: the time limit ends it.
        {"slow answers", 200, false, 25 * ms, 100, 2 * ZEFRA::CLOCK_SECOND + 400 * ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        FakeNet net;
        standardInterfaces(net);
        // fe80::10 sorts before fe80::20, so the peer is asked first and any time it wastes would
        // fall before the good target's turn.
        FakeTarget& peer = net.add(target("fe80::10", 2, 0, "Hostile"));
        // The peer announces c.count outputs with an empty list, so each one asked is refused,
        // unless silentOutputs keeps it quiet.
        peer.overviewCount = c.count;
        peer.silentOutputs = c.silentOutputs;
        FakeTarget& good = net.add(target("fe80::20", 2, 0, "Good"));
        good.outputs = {output(19701, "One"), output(19702, "Two")};
        Find find(setting(), net);
        Find::FindTargetMap found;
        ASSERT_NO_FATAL_FAILURE(findBounded(find, found, 2));
        // Set after stage 1, so only stages 2 and 3 pay the delay.
        peer.delay = c.delay;

        net.sent.clear();
        // fake_now is never reset, so elapsed time is measured from here.
        const ZEFRA::Clock start = fake_now;
        Find::ConnectMap outputs;
        ASSERT_TRUE(find.findTarget(found, outputs, Find::MODE_OPTION0 | Find::MODE_KIND1));
        EXPECT_LE(fake_now - start, c.stage2Max);
        size_t peerAsks = 0;
        for (const auto& sent : net.sentOf(PORT_REQ)) {
            // Byte 15 is 0x10 only for fe80::10, the peer; a non-zero option0 leaves the overview
            // request out.
            if (sent.to.address[15] == 0x10 && sent.msg.o[0] != 0) ++peerAsks;
        }
        EXPECT_GE(peerAsks, 1u);
        EXPECT_LE(peerAsks, c.peerAsksMax);
        EXPECT_EQ(outputs.size(), 2u) << "the good target's two outputs";
        EXPECT_EQ(outputs.count(ip("fe80::20", 2, 19701)), 1u);
        // cutShort names the peer by its control address, discovery port included.
        EXPECT_EQ(find.cutShort(), std::set<IP>{peer.address});

        net.sent.clear();
        Find::StatusMap states;
        const ZEFRA::Clock stage3 = fake_now;
        // Stage 3 must fit in the same budget as stage 2.
        ASSERT_TRUE(find.findTarget(found, states));
        EXPECT_LE(fake_now - stage3, c.stage2Max);
        EXPECT_EQ(states.size(), 2u);
        if (c.silentOutputs) {
            // Given up once for the run: stage 3 does not ask it again.
            for (const auto& sent : net.sent) EXPECT_NE(sent.to.address[15], 0x10) << sent.msg.id;
        }
        EXPECT_EQ(find.cutShort(), std::set<IP>{peer.address});

        // The next run starts afresh: the peer is asked again.
        ASSERT_TRUE(find.findTarget(found));
        EXPECT_TRUE(find.cutShort().empty());
    }
}

// With well-behaved targets the bounds change nothing: the same requests
// in the same order, the same maps, nothing cut short.
TEST(FindLimits, WellBehavedTargetsSeeTheSameRequests)
{
    std::string requests[2];
    size_t sizes[2][3] = {};
    // Runs once without limits and once with bounded(); each run builds its own clock, network and
    // Find.
    for (int limited = 0; limited < 2; ++limited) {
        FakeClock clock;
        FakeNet net;
        standardInterfaces(net);
        FakeTarget& a = net.add(target("fe80::10", 2, 0, "Alpha"));
        // Announced kinds make Find ask Alpha's overview a second time for kind 1, so that step is
        // part of the compared sequence.
        a.kinds = 3;
        a.outputs = {output(19701, "A one"), output(19702, "A two"), output(19703, "A three")};
        FakeTarget& b = net.add(target("fe80::20", 3, 0, "Beta"));
        b.outputs = {output(19711, "B one")};
        Find find(setting(), net);
        if (limited) find.setLimits(bounded());
        ASSERT_TRUE(find.open());
        Find::FindTargetMap found;
        Find::ConnectMap outputs;
        Find::StatusMap states;
        ASSERT_TRUE(find.findTarget(found));
        net.sent.clear();
        ASSERT_TRUE(find.findTarget(found, outputs, Find::MODE_OPTION0 | Find::MODE_KIND1));
        ASSERT_TRUE(find.findTarget(found, states));
        requests[limited] = requestText(net.sent);
        sizes[limited][0] = found.size();
        sizes[limited][1] = outputs.size();
        sizes[limited][2] = states.size();
        EXPECT_TRUE(find.cutShort().empty());
    }
    EXPECT_EQ(requests[1], requests[0]);
    EXPECT_EQ(sizes[0][0], 2u);
    // Alpha's three outputs plus Beta's one.
    EXPECT_EQ(sizes[0][1], 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sizes[1][i], sizes[0][i]) << i;
}

// A flood of discovery answers from addresses that never answer the host's
// name: each is told the name (three sends, as one exchange would), but all
// share one set of windows; none is kept; answers waiting before the
// question are drained; beyond the address limit the rest are dropped
// unasked.
TEST(FindLimits, SpoofedAnswersCostOneSetOfWindows)
{
    struct Case {
        const char* name;
        int spoofers;
        size_t notified;   // addresses told the host's name
    };
    const Case cases[] = {
        {"a few", 5, 6},
        {"more than the limit", 40, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        FakeNet net;
        standardInterfaces(net);
        // fe80::ff sorts below every fe80::1:N, so the good target is first in address order.
        net.add(target("fe80::ff", 2, 0, "Good")).outputs = {output(19701, "One")};
        for (int i = 0; i < c.spoofers; ++i) {
            FakeTarget& t = net.add(target("fe80::1:" + std::to_string(i + 1), 2, 0, "Spoof"));
            // Spoofers answer FIND_REQ but never NOTISNAME_REQ, so each takes three sends and is
            // not kept.
            t.faults[NOTISNAME_REQ] = Fault::Silent;
        }
        // Unsolicited answers queued before the question.
        Msg stale;
        // FIND_ANS with default options and no name, from addresses no target holds; they are
        // queued before open, so Find finds them waiting.
        stale.id = FIND_ANS;
        stale.status = STATUS_OK;
        for (int i = 0; i < 50; ++i) net.inject(stale, ip("fe80::2:" + std::to_string(i + 1), 2, DISCOVERY_PORT));

        Find find(setting(), net);
        Find::Limits limits = bounded();
        find.setLimits(limits);
        ASSERT_TRUE(find.open());
        const ZEFRA::Clock start = fake_now;
        Find::FindTargetMap found;
        ASSERT_TRUE(find.findTarget(found));
        // Three passes on two interfaces, then three windows for the name.
        EXPECT_LE(fake_now - start, (3 * 2 + 3) * Find::ANSWER_TIMEOUT + ZEFRA::CLOCK_MILLISECOND);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.begin()->second.targetName, "Good");
        std::set<IP> told;
        size_t sends = 0;
        for (const auto& sent : net.sentOf(NOTISNAME_REQ)) {
            told.insert(sent.to);
            ++sends;
        }
        // 5 spoofers plus the good target give 6 addresses; with 40 spoofers the limit of 8 stops
        // the rest unasked. Sends then are 1 + 3 × 7 = 22 for the second case.
        EXPECT_EQ(told.size(), c.notified);
        // The good target once, every silent one three times.
        EXPECT_EQ(sends, 1 + 3 * (c.notified - 1));
        EXPECT_EQ(told.count(ip("fe80::ff", 2, DISCOVERY_PORT)), 1u) << "the answering target comes first next time";
    }
}

// The address limit keeps the targets that answered the host's name in an
// earlier run, whatever their place in address order.
TEST(FindLimits, KnownTargetsKeepTheirPlaceInAFlood)
{
    FakeClock clock;
    FakeNet net;
    standardInterfaces(net);
    net.add(target("fe80::ff", 2, 0, "Good")).outputs = {output(19701, "One")};
    Find find(setting(), net);
    Find::FindTargetMap found;
    ASSERT_NO_FATAL_FAILURE(findBounded(find, found, 1));
    // Now 20 addresses below it in address order answer too.
    for (int i = 0; i < 20; ++i) {
        // The numbers are parsed as hex, fe80::1 to fe80::20, all below fe80::ff; twenty exceed
        // the limit of eight, so the good target stays listed only by keeping its place from the
        // first run.
        net.add(target("fe80::" + std::to_string(i + 1), 2, 0, "Spoof")).faults[NOTISNAME_REQ] = Fault::Silent;
    }
    ASSERT_TRUE(find.findTarget(found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->second.targetName, "Good");
}

// Cancelled from another thread: the run ends at once with nothing found,
// and goes on normally once resumed.
TEST(FindLimits, CancelEndsTheRunUntilResumed)
{
    FakeClock clock;
    FakeNet net;
    standardInterfaces(net);
    net.add(target("fe80::10", 2, 0, "Alpha")).outputs = {output(19701, "One")};
    Find find(setting(), net);
    Find::FindTargetMap found;
    ASSERT_NO_FATAL_FAILURE(findBounded(find, found, 1));
    // Cancelled between runs: stage 2 then returns true with no outputs and reports the one listed
    // target cut short.
    find.cancel();
    net.sent.clear();
    Find::ConnectMap outputs;
    ASSERT_TRUE(find.findTarget(found, outputs, Find::MODE_OPTION0 | Find::MODE_KIND1));
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(find.cutShort().size(), 1u);
    Find::FindTargetMap again;
    // Stage 1 while cancelled also returns true, with an empty map and no send at all.
    ASSERT_TRUE(find.findTarget(again));
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(net.sent.empty());
    // After resume the same Find discovers as before.
    find.resume();
    ASSERT_TRUE(find.findTarget(again));
    EXPECT_EQ(again.size(), 1u);
}

// ==================================================================== muchID

TEST(FindMuchID, ProductFilter)
{
    struct Case {
        const char* name;
        uint64_t muchId;
        std::vector<uint64_t> muchIds;
        uint64_t id;
        bool accepted;
        const char* priority;
        std::string log;
    };
    const Case cases[] = {
        {"default filter, ID 0", ALL_ONES, {}, 0, true, DEBUG, "Find Target: 0"},
        {"default filter, ID all ones", ALL_ONES, {}, ALL_ONES, true, DEBUG,
         "Terget Producst : 18446744073709551615"},
        {"default filter, any other ID", ALL_ONES, {}, 5, false, INFO, "Find Skip : 5"},
        {"filter 0 takes everything", 0, {}, 0x123456789, true, DEBUG, "Find Target: 4886718345"},
        {"the filter's own ID", 7, {}, 7, true, DEBUG, "Terget Producst : 7"},
        {"one of the further IDs", 7, {9, 11}, 11, true, DEBUG, "Terget Producst : 11"},
        {"none of them", 7, {9, 11}, 10, false, INFO, "Find Skip : 10"},
        {"ID 0 passes any filter", 7, {9}, 0, true, DEBUG, "Find Target: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeNet net;
        Find::Setting s = setting(c.muchId);
        s.muchIds = c.muchIds;
        Find find(s, net);
        // muchID returns the ID itself when accepted and all ones when rejected, so an accepted
        // all-ones ID and a rejection return the same value; only the log line tells them apart.
        EXPECT_EQ(find.muchID(c.id), c.accepted ? c.id : ALL_ONES);
        EXPECT_EQ(LogCapture::lines(c.priority, c.log), std::vector<std::string>{c.log});
    }
}

// The defaults a constructed setting has.
TEST(FindSetting, Defaults)
{
    const Find::Setting s;
    EXPECT_EQ(s.muchId, ALL_ONES);
    EXPECT_EQ(s.protocolVersion, 1);
    EXPECT_TRUE(s.hostName.empty());
    EXPECT_FALSE(s.usePrelude);
    EXPECT_FALSE(s.useLoopback);
    EXPECT_TRUE(s.muchIds.empty());
    EXPECT_EQ(s.hostId, ALL_ONES);
    // The mode every stage-2 call in this file uses.
    EXPECT_EQ(Find::MODE_OPTION0 | Find::MODE_KIND1, 9u);
}

// ================================================================= stage 1

// Three multicast passes on every interface; every answering target is told
// the host's name; the product filter decides who is listed; a target
// answering in several passes is listed once with its latest answer.
TEST(FindDiscovery, ThreePassesNotisNameAndFilter)
{
    FakeClock clock;
    LogCapture log;
    FakeNet net;
    standardInterfaces(net);
    net.add(target("fe80::10", 2, 0x100, "Alpha"));
    FakeTarget b = target("fe80::20", 3, 0, "");
    // Beta answers its first pass with one name and later passes with another, so the listed name
    // shows the latest answer wins.
    b.passes = {{0x200, "Beta first"}, {0x200, "Beta later"}};
    net.add(b);
    // 0x999 is neither muchId 0x100 nor in muchIds, so it is skipped and logged in decimal as
    // 2457.
    net.add(target("fe80::30", 2, 0x999, "Gamma"));  // not accepted

    Find::Setting s = setting(0x100);
    s.muchIds = {0x200};
    Find find(s, net);
    ASSERT_TRUE(find.open());
    Find::FindTargetMap found;
    // An entry with no target behind it: findTarget must replace the map's contents rather than
    // merge into them.
    found[ip("fe80::99", 2, 1)] = {};  // a stale entry goes
    ASSERT_TRUE(find.findTarget(found));

    const IP alpha = ip("fe80::10", 2, DISCOVERY_PORT);
    const IP beta = ip("fe80::20", 3, DISCOVERY_PORT);
    const IP gamma = ip("fe80::30", 2, DISCOVERY_PORT);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[alpha].id, 0x100u);
    EXPECT_EQ(found[alpha].targetName, "Alpha");
    EXPECT_EQ(found[beta].id, 0x200u);
    EXPECT_EQ(found[beta].targetName, "Beta later");

    // Three passes, each on lab0 then lab1, to the all-nodes group.
    const auto finds = net.sentOf(FIND_REQ);
    // Three passes times two interfaces; lo takes no part without useLoopback.
    ASSERT_EQ(finds.size(), 6u);
    for (size_t i = 0; i < finds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(finds[i].to, ip("ff02::1", i % 2 == 0 ? 2 : 3, DISCOVERY_PORT));
        EXPECT_EQ(finds[i].msg.option, 0u);
        EXPECT_EQ(finds[i].msg.status, 0u);
        EXPECT_TRUE(finds[i].msg.payload.empty());
    }
    // Every target hears every pass, since all FIND_REQ to its scope reach it.
    EXPECT_EQ(net.at(alpha)->finds, 3);
    EXPECT_EQ(net.at(beta)->finds, 3);

    // NOTISNAME_REQ to every answering target, the filtered one included, in
    // address order, once each.
    const auto notis = net.sentOf(NOTISNAME_REQ);
    ASSERT_EQ(notis.size(), 3u);
    const IP order[] = {alpha, beta, gamma};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notis[i].to, order[i]);
        EXPECT_EQ(notis[i].msg.status, STATUS_OK);
        EXPECT_EQ(notis[i].msg.option, 0x0102030405060708u);
        EXPECT_EQ(notis[i].msg.text(), "Test Host");
    }
    EXPECT_EQ(LogCapture::lines(INFO, "Find Skip : "), std::vector<std::string>{"Find Skip : 2457"});
    EXPECT_EQ(LogCapture::lines(INFO, "Velanto Find Library ReleaseNo : "),
              std::vector<std::string>{"Velanto Find Library ReleaseNo : 148"});
}

// The default filter lists product IDs 0 and all ones (the latter also being
// what muchID returns for a rejection) and nothing else.
TEST(FindDiscovery, DefaultFilterTakesZeroAndAllOnes)
{
    FakeClock clock;
    FakeNet net;
    standardInterfaces(net);
    net.add(target("fe80::10", 2, 0, "Zero"));
    net.add(target("fe80::20", 2, ALL_ONES, "Ones"));
    // 5 is neither 0 nor all ones, so Five is told the name but not listed.
    net.add(target("fe80::30", 2, 5, "Five"));
    Find find(Find::Setting("Test Host"), net);
    ASSERT_TRUE(find.open());
    Find::FindTargetMap found;
    ASSERT_TRUE(find.findTarget(found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[ip("fe80::10", 2, DISCOVERY_PORT)].id, 0u);
    EXPECT_EQ(found[ip("fe80::20", 2, DISCOVERY_PORT)].id, ALL_ONES);
    EXPECT_EQ(found[ip("fe80::20", 2, DISCOVERY_PORT)].targetName, "Ones");
}

// ::1 is asked by unicast only with useLoopback.
TEST(FindDiscovery, LoopbackOnlyWhenAsked)
{
    for (const bool loopback : {false, true}) {
        SCOPED_TRACE(loopback);
        FakeClock clock;
        FakeNet net;
        standardInterfaces(net);
        // Scope 0: the loopback target is reached by a FIND_REQ to ::1, never by a multicast.
        net.add(target("::1", 0, 0, "Local"));
        net.add(target("fe80::10", 2, 0, "Alpha"));
        Find::Setting s = setting();
        s.useLoopback = loopback;
        Find find(s, net);
        ASSERT_TRUE(find.open());
        Find::FindTargetMap found;
        ASSERT_TRUE(find.findTarget(found));

        const auto finds = net.sentOf(FIND_REQ);
        // With useLoopback each pass adds a unicast to ::1: 3 × 3 = 9 sends.
        ASSERT_EQ(finds.size(), loopback ? 9u : 6u);
        EXPECT_EQ(found.count(ip("::1", 0, DISCOVERY_PORT)), loopback ? 1u : 0u);
        EXPECT_EQ(found.count(ip("fe80::10", 2, DISCOVERY_PORT)), 1u);
        if (loopback) {
            // In address order ::1 comes first, by unicast without a scope.
            EXPECT_EQ(finds[0].to, ip("::1", 0, DISCOVERY_PORT));
            EXPECT_EQ(found[ip("::1", 0, DISCOVERY_PORT)].targetName, "Local");
        }
    }
}

// A socket error ends the stage with false; what was listed stays.
TEST(FindDiscovery, SocketErrors)
{
    struct Case {
        const char* name;
        uint16_t failSendOf;
        int failSendAt;
        uint16_t failReceiveAfter;
        size_t listed;
        size_t notis;  // NOTISNAME_REQ attempted
    };
    // A receive error after the first FIND_REQ ends stage 1 before anyone is told the name. A
    // failed NOTISNAME send ends it there too; failing the second leaves one listed and failing
    // the first leaves none, so a target is listed only after its NOTISNAME went out.
    const Case cases[] = {
        {"receive fails in a discovery window", 0xFFFF, -1, FIND_REQ, 0, 0},
        {"NotisName to the second target fails", NOTISNAME_REQ, 1, 0xFFFF, 1, 2},
        {"NotisName to the first target fails", NOTISNAME_REQ, 0, 0xFFFF, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        FakeNet net;
        standardInterfaces(net);
        net.add(target("fe80::10", 2, 0, "Alpha"));
        net.add(target("fe80::20", 2, 0, "Beta"));
        net.failSendOf = c.failSendOf;
        net.failSendAt = c.failSendAt;
        net.failReceiveAfter = c.failReceiveAfter;
        Find find(setting(), net);
        ASSERT_TRUE(find.open());
        Find::FindTargetMap found;
        // Both targets answer, yet the stage reports false.
        EXPECT_FALSE(find.findTarget(found));
        EXPECT_EQ(found.size(), c.listed);
        EXPECT_EQ(net.sentOf(NOTISNAME_REQ).size(), c.notis);
    }
}

// ====================================================================== open

// Which interfaces discovery uses after each form of open: every pass of
// stage 1 multicasts on exactly the selection, not on whatever the host lists
// at the time.
TEST(FindOpen, SelectionRestrictsDiscovery)
{
    using Opener = std::function<bool(Find&)>;
    struct Case {
        const char* name;
        bool loopback;
        Opener open;
        bool opened;
        std::vector<IP> destinations;  // of one pass, in order; empty when not opened
    };
    // Multicast destinations per interface, and the scope-less unicast used for the loopback.
    const IP lab0 = ip("ff02::1", 2, DISCOVERY_PORT);
    const IP lab1 = ip("ff02::1", 3, DISCOVERY_PORT);
    const IP lo = ip("::1", 0, DISCOVERY_PORT);
    using Names = std::list<std::string>;
    using Addresses = std::list<IP>;
    // Names keep their order, empty names are skipped, and only empty names leave the find
    // unrestricted; an unknown name, or lo without useLoopback, fails open. An index or a scoped
    // address chooses the interface carrying it; the zero address or an address without a scope
    // restricts nothing, and in a list such an address is passed over. With useLoopback the ::1
    // unicast comes before the chosen interface.
    const Case cases[] = {
        {"no argument", false, [](Find& f) { return f.open(); }, true, {lab0, lab1}},
        {"no names", false, [](Find& f) { return f.open(Names{}); }, true, {lab0, lab1}},
        {"one name", false, [](Find& f) { return f.open(Names{"lab1"}); }, true, {lab1}},
        {"empty names are passed over", false, [](Find& f) { return f.open(Names{"", "lab0", ""}); }, true, {lab0}},
        {"only empty names", false, [](Find& f) { return f.open(Names{"", ""}); }, true, {lab0, lab1}},
        {"two names", false, [](Find& f) { return f.open(Names{"lab1", "lab0"}); }, true, {lab1, lab0}},
        {"an unknown name", false, [](Find& f) { return f.open(Names{"lab0", "lab9"}); }, false, {}},
        {"lo without useLoopback", false, [](Find& f) { return f.open(Names{"lo"}); }, false, {}},
        {"lo with useLoopback", true, [](Find& f) { return f.open(Names{"lo"}); }, true, {lo}},
        {"index 0", false, [](Find& f) { return f.open(uint16_t{0}); }, true, {lab0, lab1}},
        {"index of lab1", false, [](Find& f) { return f.open(uint16_t{3}); }, true, {lab1}},
        {"index with useLoopback", true, [](Find& f) { return f.open(uint16_t{3}); }, true, {lo, lab1}},
        {"index nobody carries", true, [](Find& f) { return f.open(uint16_t{7}); }, false, {}},
        {"an address", false, [](Find& f) { return f.open(ip("fe80::2", 3)); }, true, {lab1}},
        {"the zero address", false, [](Find& f) { return f.open(IP()); }, true, {lab0, lab1}},
        {"an address without interface", false, [](Find& f) { return f.open(ip("fe80::2", 0)); }, true,
         {lab0, lab1}},
        {"addresses, one without interface", false,
         [](Find& f) { return f.open(Addresses{ip("fe80::1", 2), ip("fe80::9", 0)}); }, true, {lab0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        FakeNet net;
        standardInterfaces(net);
        Find::Setting s = setting();
        s.useLoopback = c.loopback;
        Find find(s, net);
        ASSERT_EQ(c.open(find), c.opened);
        if (!c.opened) continue;

        Find::FindTargetMap found;
        // The first run uses the selection; lab2 appears only after it.
        ASSERT_TRUE(find.findTarget(found));
        // An interface that appears later is not used by a restricted find.
        net.addInterface("lab2", ip("fe80::3", 4));
        ASSERT_TRUE(find.findTarget(found));
        const auto finds = net.sentOf(FIND_REQ);
        std::vector<IP> expected;
        // An empty selection means open chose no interface, and each run multicasts on whatever
        // the host lists then.
        const bool restricted = !find.selectedInterfaces().empty();
        for (int run = 0; run < 2; ++run) {
            for (int pass = 0; pass < Find::FIND_PASSES; ++pass) {
                expected.insert(expected.end(), c.destinations.begin(), c.destinations.end());
                // The unrestricted second run also reaches lab2, last in each pass.
                if (run == 1 && !restricted) expected.push_back(ip("ff02::1", 4, DISCOVERY_PORT));
            }
        }
        std::vector<IP> got;
        for (const auto& f : finds) got.push_back(f.to);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
    }
}

// The connection's remembered list is preset as well (MTU 1500, no MAC,
// index-0 addresses dropped) and survives discovery; what open logs.
TEST(FindOpen, PresetListAndLogs)
{
    FakeClock clock;
    LogCapture log;
    FakeNet net;
    standardInterfaces(net);
    Find find(setting(), net);
    // Names given as lab1 then lab0; the log lines and the remembered list keep that order.
    ASSERT_TRUE(find.open(std::list<std::string>{"lab1", "lab0"}));
    EXPECT_EQ(LogCapture::lines(INFO, "much interface "),
              (std::vector<std::string>{"much interface lab1 fe80::2%3,0 ifno:3",
                                        "much interface lab0 fe80::1%2,0 ifno:2"}));
    EXPECT_EQ(LogCapture::lines(INFO, "Velanto Find Library ReleaseNo : 148").size(), 1u);

    Find::FindTargetMap found;
    ASSERT_TRUE(find.findTarget(found));
    // Read after a discovery run, which must leave the list open preset in place.
    const std::list<Connection::IfEntry> list = find.getIfList(false, false);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().address, ip("fe80::2", 3));
    EXPECT_EQ(list.front().if_index, 3u);
    EXPECT_EQ(list.front().mtu, 1500u);
    EXPECT_TRUE(list.front().mac.is_empty());
    EXPECT_EQ(list.back().address, ip("fe80::1", 2));

    // Each unknown name gets its own error line; the known one between them gets none.
    EXPECT_FALSE(find.open(std::list<std::string>{"lab9", "lab0", "lab8"}));
    EXPECT_EQ(LogCapture::lines(ERROR, "not much interface "),
              (std::vector<std::string>{"not much interface lab9", "not much interface lab8"}));

    // listFails makes the transport's interface listing fail, so both open forms that look
    // interfaces up fail and log.
    net.listFails = true;
    EXPECT_FALSE(find.open(std::list<std::string>{"lab0"}));
    EXPECT_FALSE(find.open(uint16_t{2}));
    EXPECT_EQ(LogCapture::lines(ERROR, "error getMyLocalAddresV6 Find::open").size(), 2u);
}

// With its own socket on a real lab node: a name that does not match leaves
// the socket closed; a matching one opens it on an ephemeral port and
// selects the node's link-local address.
TEST(FindOpen, OwnSocketOnARealNode)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    net.run(0, [&] {
        // Built without a transport, Find uses its own UDPV6 socket, reached through getSocket.
        Find find(setting());
        auto& socket = dynamic_cast<ZEFRA::UDPV6&>(find.getSocket());
        EXPECT_FALSE(find.open(std::list<std::string>{"nosuch0"}));
        EXPECT_FALSE(socket.is_open());

        ASSERT_TRUE(find.open(std::list<std::string>{net[0].ifname}));
        EXPECT_TRUE(socket.is_open());
        ASSERT_EQ(find.selectedInterfaces().size(), 1u);
        IP expected;
        std::memcpy(expected.address, net[0].link_local_bytes.data(), 16);
        expected.if_index = net[0].ifindex;
        EXPECT_EQ(find.selectedInterfaces().front().address, expected);

        // Opening again closes first and opens anew.
        ASSERT_TRUE(find.open());
        EXPECT_TRUE(socket.is_open());
        EXPECT_TRUE(find.selectedInterfaces().empty());
        find.close();
        EXPECT_FALSE(socket.is_open());
    });
}

// ============================================================ getPort (overview)

TEST(FindGetPort, Overview)
{
    // 2 * BITMAP_SIZE bytes, the only payload length Find takes as tables; the halves hold 0x0F
    // and 0xA0, so each copied table is recognisable.
    const Bytes tables = [] {
        Bytes b(2 * Find::BITMAP_SIZE, 0x0F);
        std::fill(b.begin() + Find::BITMAP_SIZE, b.end(), 0xA0);
        return b;
    }();
    struct Case {
        const char* name;
        uint16_t kinds;
        Find::MODE mode;
        std::map<uint16_t, Fault> faults;
        Bytes payload;
        bool prelude;
        uint16_t failSendOf;
        int failSendAt;
        bool result;
        std::string requests;
        uint16_t count;
        uint16_t second;
        uint8_t table1;  // every byte of bitmap1 afterwards
        uint8_t table2;
    };
    const auto K1 = Find::MODE_KIND1, K2 = Find::MODE_KIND2, K4 = Find::MODE_KIND4;
    const auto O0 = Find::MODE_OPTION0, O1 = Find::MODE_OPTION1;
    // The overview request always goes first; a second one carrying the asked kind follows when
    // the target announced kinds. count and second are filled for option0 and option1 modes, and
    // stay 0 when the kind is not announced, not asked, or the answer is refused, echoed or
    // missing. Tables end all ones unless the payload is exactly table-sized. A silent request is
    // sent three times; a prelude leads when asked.
    const Case cases[] = {
        {"no kinds: one request", 0, O0 | K1, {}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) ", 3, 0, 0xFF, 0xFF},
        {"kinds: asked again for kind 1", 3, O0 | K1, {}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) 2(0,0,1,1) ", 3,
         0, 0xFF, 0xFF},
        {"kind 2 in option1", 2, O1 | K2, {}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) 2(0,0,2,1) ", 0, 3, 0xFF,
         0xFF},
        {"both option bits", 4, O0 | O1 | K4, {}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) 2(0,0,4,1) ", 3, 3,
         0xFF, 0xFF},
        {"lowest kind wins", 3, O0 | K2 | K1, {}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) 2(0,0,1,1) ", 3, 0,
         0xFF, 0xFF},
        {"kind 1 not advertised", 2, O0 | K1, {}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) 2(0,0,1,1) ", 0, 0,
         0xFF, 0xFF},
        {"no kinds and kind 4 asked", 0, O0 | K4, {}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) ", 0, 0, 0xFF, 0xFF},
        {"mode without kind", 3, O0, {}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) 2(0,0,0,1) ", 0, 0, 0xFF, 0xFF},
        {"1024-byte tables", 0, O0 | K1, {}, tables, false, 0xFFFF, -1, true, "2(0,0,0,1) ", 3, 0, 0x0F, 0xA0},
        {"1023 bytes are no tables", 0, O0 | K1, {}, Bytes(1023, 0), false, 0xFFFF, -1, true, "2(0,0,0,1) ", 3, 0,
         0xFF, 0xFF},
        {"1025 bytes are no tables", 0, O0 | K1, {}, Bytes(1025, 0), false, 0xFFFF, -1, true, "2(0,0,0,1) ", 3, 0,
         0xFF, 0xFF},
        {"silent", 0, O0 | K1, {{PORT_REQ, Fault::Silent}}, {}, false, 0xFFFF, -1, true,
         "2(0,0,0,1) 2(0,0,0,1) 2(0,0,0,1) ", 0, 0, 0xFF, 0xFF},
        {"refused", 3, O0 | K1, {{PORT_REQ, Fault::Refuse}}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) ", 0, 0, 0xFF,
         0xFF},
        {"not supported", 3, O0 | K1, {{PORT_REQ, Fault::Echo}}, {}, false, 0xFFFF, -1, true, "2(0,0,0,1) ", 0, 0,
         0xFF, 0xFF},
        {"prelude first", 0, O0 | K1, {}, {}, true, 0xFFFF, -1, true, "42(0,0,0,0) 2(0,0,0,1) ", 3, 0, 0xFF, 0xFF},
        {"silent prelude", 0, O0 | K1, {{PRELUDE_REQ, Fault::Silent}}, {}, true, 0xFFFF, -1, true,
         "42(0,0,0,0) 42(0,0,0,0) 42(0,0,0,0) 2(0,0,0,1) ", 3, 0, 0xFF, 0xFF},
        {"prelude fails", 0, O0 | K1, {}, {}, true, PRELUDE_REQ, 0, false, "42(0,0,0,0) ", 0, 0, 0xFF, 0xFF},
        {"first request fails", 3, O0 | K1, {}, {}, false, PORT_REQ, 0, false, "2(0,0,0,1) ", 0, 0, 0xFF, 0xFF},
        {"second request fails", 3, O0 | K1, {}, {}, false, PORT_REQ, 1, false, "2(0,0,0,1) 2(0,0,1,1) ", 0, 0,
         0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        FakeNet net;
        FakeTarget& t = net.add(target("fe80::10", 2, 0, "Alpha"));
        t.kinds = c.kinds;
        t.faults = c.faults;
        t.overviewPayload = c.payload;
        t.outputs = {output(19701, "A"), output(19702, "B"), output(19703, "C")};
        net.failSendOf = c.failSendOf;
        net.failSendAt = c.failSendAt;
        Find::Setting s = setting();
        s.usePrelude = c.prelude;
        Find find(s, net);
        // Start values of 77 and tables of 0x55 show getPort writes every output, even when it
        // fails or finds nothing.
        uint16_t count = 77;
        uint16_t second = 77;
        Find::Bitmap bitmap1;
        Find::Bitmap bitmap2;
        bitmap1.fill(0x55);
        bitmap2.fill(0x55);
        EXPECT_EQ(find.getPort(t.address, c.mode, count, second, &bitmap1, &bitmap2), c.result);
        EXPECT_EQ(requestText(net.sent), c.requests);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(second, c.second);
        EXPECT_TRUE(std::all_of(bitmap1.begin(), bitmap1.end(), [&](uint8_t v) { return v == c.table1; }));
        EXPECT_TRUE(std::all_of(bitmap2.begin(), bitmap2.end(), [&](uint8_t v) { return v == c.table2; }));
        // Every request, a prelude included, goes to the target's control address.
        for (const auto& s2 : net.sent) EXPECT_EQ(s2.to, t.address);
    }

    // Without tables to fill, a 1024-byte payload is harmless.
    FakeClock clock;
    // A table-sized payload with no table pointers given: getPort still returns true.
    FakeNet net;
    FakeTarget& t = net.add(target("fe80::10", 2, 0, "Alpha"));
    t.overviewPayload = tables;
    Find find(setting(), net);
    uint16_t count = 0;
    uint16_t second = 0;
    EXPECT_TRUE(find.getPort(t.address, Find::MODE_OPTION0 | Find::MODE_KIND1, count, second));
}

// =========================================================== getPort (one)

TEST(FindGetPort, OneOutput)
{
    struct Case {
        const char* name;
        uint16_t kinds;
        Find::MODE mode;
        uint16_t index;
        uint16_t version;           // of output 2
        uint16_t protocolVersion;   // accepted by the find object
        uint16_t port;              // of output 2
        std::map<uint16_t, Fault> faults;
        uint16_t failSendOf;
        bool result;
        std::string requests;
        uint16_t outputPort;        // 0: output empty
        uint16_t versionOut;
        std::string nameOut;
        uint16_t channel0;          // nodeInfo.option0
        bool versionLog;
    };
    const auto K1 = Find::MODE_KIND1, K2 = Find::MODE_KIND2, K4 = Find::MODE_KIND4;
    const auto O0 = Find::MODE_OPTION0, O1 = Find::MODE_OPTION1;
    // The number goes in option0 when MODE_OPTION0 is set, else in option1, with the kind in
    // option2; a channel request to the stream port follows unless the mode has the kind-4 bit. No
    // kind or no option bit fails before any send. A version above protocolVersion leaves the
    // address empty but reports version and name; protocolVersion 0 accepts any.
    const Case cases[] = {
        {"number in option0", 0, O0 | K1, 2, 1, 1, 19702, {}, 0xFFFF, true, "2(2,0,1,1) 74(0,0,0,0):19702 ", 19702,
         1, "Out B", 6, false},
        {"number in option1", 2, O1 | K2, 2, 1, 1, 19702, {}, 0xFFFF, true, "2(0,2,2,1) 74(0,0,0,0):19702 ", 19702,
         1, "Out B", 6, false},
        {"option0 before option1", 0, O0 | O1 | K1, 2, 1, 1, 19702, {}, 0xFFFF, true,
         "2(2,0,1,1) 74(0,0,0,0):19702 ", 19702, 1, "Out B", 6, false},
        {"kind 4: no channel request", 4, O0 | K4, 2, 1, 1, 19702, {}, 0xFFFF, true, "2(2,0,4,1) ", 19702, 1,
         "Out B", 0, false},
        {"kind 1 asked with the kind-4 bit", 0, O0 | K1 | K4, 2, 1, 1, 19702, {}, 0xFFFF, true, "2(2,0,1,1) ",
         19702, 1, "Out B", 0, false},
        {"no kind", 0, O0, 2, 1, 1, 19702, {}, 0xFFFF, false, "", 0, 0, "", 0, false},
        {"no option", 0, K1, 2, 1, 1, 19702, {}, 0xFFFF, false, "", 0, 0, "", 0, false},
        {"no stream port", 0, O0 | K1, 2, 1, 1, 0, {}, 0xFFFF, true, "2(2,0,1,1) ", 0, 0, "", 0, false},
        {"version too new", 0, O0 | K1, 2, 2, 1, 19702, {}, 0xFFFF, true, "2(2,0,1,1) ", 0, 2, "Out B", 0, true},
        {"every version accepted", 0, O0 | K1, 2, 2, 0, 19702, {}, 0xFFFF, true, "2(2,0,1,1) 74(0,0,0,0):19702 ",
         19702, 2, "Out B", 6, false},
        {"older version accepted", 0, O0 | K1, 2, 1, 3, 19702, {}, 0xFFFF, true, "2(2,0,1,1) 74(0,0,0,0):19702 ",
         19702, 1, "Out B", 6, false},
        {"no such output", 0, O0 | K1, 9, 1, 1, 19702, {}, 0xFFFF, true, "2(9,0,1,1) ", 0, 0, "", 0, false},
        {"channel silent", 0, O0 | K1, 2, 1, 1, 19702, {{SYNCHRO_CHANNEL_REQ, Fault::Silent}}, 0xFFFF, true,
         "2(2,0,1,1) 74(0,0,0,0):19702 74(0,0,0,0):19702 74(0,0,0,0):19702 ", 19702, 1, "Out B", 0, false},
        {"channel request fails", 0, O0 | K1, 2, 1, 1, 19702, {}, SYNCHRO_CHANNEL_REQ, false,
         "2(2,0,1,1) 74(0,0,0,0):19702 ", 19702, 1, "Out B", 0, false},
        {"port request fails", 0, O0 | K1, 2, 1, 1, 19702, {}, PORT_REQ, false, "2(2,0,1,1) ", 0, 0, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        LogCapture log;
        FakeNet net;
        FakeTarget& t = net.add(target("fe80::10", 2, 0, "Alpha"));
        t.kinds = c.kinds;
        t.faults = c.faults;
        // Only output 2 is asked; its port and version vary per case.
        t.outputs = {output(19701, "Out A"), output(c.port, "Out B", c.version)};
        // Distinct channel values 6 to 9 show all four words are copied into nodeInfo.
        t.outputs[1].channel[0] = 6;
        t.outputs[1].channel[1] = 7;
        t.outputs[1].channel[2] = 8;
        t.outputs[1].channel[3] = 9;
        net.failSendOf = c.failSendOf;
        net.failSendAt = 0;
        Find::Setting s = setting();
        s.protocolVersion = c.protocolVersion;
        Find find(s, net);

        // Starts as junk, so each case shows getPort either sets the address or clears it to IP().
        IP out = ip("fe80::dead", 9, 9);
        uint16_t version = 0;
        std::string name;
        // Starts non-zero; when no channel answer is taken it is expected back as zeros.
        Find::SynchroNodeInfo info{1, 1, 1, 1};
        EXPECT_EQ(find.getPort(t.address, c.mode, c.index, out, version, name, info), c.result);
        EXPECT_EQ(requestText(net.sent), c.requests);
        // The target's address with the stream port, such as fe80::10 on scope 2 at port 19702.
        EXPECT_EQ(out, c.outputPort == 0 ? IP() : ip("fe80::10", 2, c.outputPort));
        if (c.outputPort != 0 || c.versionLog) {
            EXPECT_EQ(version, c.versionOut);
            EXPECT_EQ(name, c.nameOut);
        }
        EXPECT_EQ(info.option0, c.channel0);
        if (c.channel0 != 0) {
            EXPECT_EQ(info.option1, 7);
            EXPECT_EQ(info.option2, 8);
            EXPECT_EQ(info.option3, 9);
        } else {
            EXPECT_EQ(info.option1 | info.option2 | info.option3, 0);
        }
        const auto logged = LogCapture::lines(INFO, "Velanto Find protocol version not much : ");
        if (c.versionLog) {
            EXPECT_EQ(logged, std::vector<std::string>{"Velanto Find protocol version not much : 1<2"});
        } else {
            EXPECT_TRUE(logged.empty());
        }
    }
}

// ================================================================ getStatus

TEST(FindGetStatus, CountAndOneOutput)
{
    FakeClock clock;
    LogCapture log;
    FakeNet net;
    FakeTarget& t = net.add(target("fe80::10", 2, 0, "Alpha"));
    t.outputs = {output(19701, "Out A"), output(19702, "Out B", 2), output(19703, "Out C")};
    t.outputs[0].status = 5;
    t.outputs[0].peer = "fe80::77";
    t.outputs[0].peerNumber = 3;
    t.outputs[2].statusRecord = 17;  // one byte short of an address record
    Find::Setting s = setting();
    s.usePrelude = true;
    Find find(s, net);

    uint16_t count = 9;
    ASSERT_TRUE(find.getStatus(t.address, count));
    EXPECT_EQ(count, 3);
    // With usePrelude every status request is led by a prelude; the count request names output 0.
    EXPECT_EQ(requestText(net.sent), "42(0,0,0,0) 56(0,0,0,1) ");

    struct Case {
        const char* name;
        uint16_t index;
        uint16_t outputPort;  // 0: empty
        uint16_t version;
        std::string outputName;
        IP peer;
        uint16_t status;
    };
    // A peer the call should leave alone when the record cannot be read.
    const IP untouched = ip("fe80::dead", 4, 44);
    // Full record: peer fe80::77 at port 3 from peerNumber, keeping the scope 4 the caller passed.
    // Version too new: address empty but version, name and peer filled, status 0. A 17-byte
    // record: address and status kept, name cleared, peer left as passed. Index 4 of three
    // outputs: refused, all reset but the peer.
    const Case cases[] = {
        {"full record", 1, 19701, 1, "Out A", ip("fe80::77", 4, 3), 5},
        {"version too new", 2, 0, 2, "Out B", ip("::1", 4, 2), 0},
        {"short record", 3, 19703, 1, "", untouched, 1},
        {"refused", 4, 0, 0, "", untouched, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net.sent.clear();
        IP out = ip("fe80::dead", 9, 9);
        uint16_t version = 0;
        std::string name = "stale";
        IP peer = untouched;
        uint16_t status = 99;
        ASSERT_TRUE(find.getStatus(t.address, c.index, out, version, name, peer, status));
        EXPECT_EQ(requestText(net.sent), "42(0,0,0,0) 56(" + std::to_string(c.index) + ",0,0,1) ");
        EXPECT_EQ(out, c.outputPort == 0 ? IP() : ip("fe80::10", 2, c.outputPort));
        EXPECT_EQ(version, c.version);
        if (c.index != 4) {
            EXPECT_EQ(name, c.outputName);
        }
        EXPECT_EQ(peer, c.peer);
        EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(LogCapture::lines(INFO, "Velanto Find protocol version not much : "),
              std::vector<std::string>{"Velanto Find protocol version not much : 1<2"});

    // Silence: true and nothing; a socket error: false.
    t.faults[STATUS_REQ] = Fault::Silent;
    // A silent count request returns true with count 0 after its retries; a failing send returns
    // false.
    count = 9;
    EXPECT_TRUE(find.getStatus(t.address, count));
    EXPECT_EQ(count, 0);
    net.failSendOf = STATUS_REQ;
    net.failSendAt = 0;
    EXPECT_FALSE(find.getStatus(t.address, count));
    net.failSendOf = PRELUDE_REQ;
    net.failSendAt = 0;
    IP out;
    uint16_t version = 0;
    std::string name;
    IP peer;
    uint16_t status = 3;
    // A failed prelude ends the call before the status request and leaves status 0.
    EXPECT_FALSE(find.getStatus(t.address, 1, out, version, name, peer, status));
    EXPECT_EQ(status, 0);
}

// ================================================================= stage 2

// Two targets: one with three outputs, output 2 hidden by its table; one
// whose first output speaks a newer protocol. Text replacement, multiport,
// channel parameters and the log line.
TEST(FindStages, ConnectionInformation)
{
    FakeClock clock;
    LogCapture log;
    FakeNet net;
    standardInterfaces(net);
    FakeTarget& a = net.add(target("fe80::10", 2, 0x100, "Alpha"));
    // Announced kinds make Find ask Alpha's overview a second time for kind 1.
    a.kinds = 3;
    // Only the first marker is replaced, by the target's address without scope or port.
    a.outputText = "at [myaddress] or [myaddress]";
    a.outputs = {output(19701, "A one"), output(19702, "A two"), output(19703, "A three")};
    a.outputs[0].channel[0] = 6;
    a.overviewPayload.assign(2 * Find::BITMAP_SIZE, 0);
    // With this table output 2 is never asked for.
    a.overviewPayload[0] = 0x0A;  // outputs 1 and 3
    FakeTarget& b = net.add(target("fe80::20", 3, 0x200, "Beta"));
    b.outputText = "plain";
    // B new speaks version 2 and is dropped after its port answer, with no channel request; B old
    // is kept.
    b.outputs = {output(19711, "B new", 2), output(19712, "B old")};
    FakeTarget& c = net.add(target("fe80::30", 3, 0x300, "Gamma"));
    // No OUTPUT_ANS: three OUTPUT_REQ go out, then Gamma is still listed with empty text.
    c.faults[OUTPUT_REQ] = Fault::Silent;
    c.outputs = {output(19721, "C one")};

    Find::Setting s = setting();
    Find find(s, net);
    ASSERT_TRUE(find.open());
    Find::FindTargetMap found;
    ASSERT_TRUE(find.findTarget(found));
    ASSERT_EQ(found.size(), 3u);

    net.sent.clear();
    Find::ConnectMap outputs;
    // Stale key the stage removes.
    outputs[ip("fe80::99", 1, 1)] = {};
    ASSERT_TRUE(find.findTarget(found, outputs, Find::MODE_OPTION0 | Find::MODE_KIND1));

    struct Expect {
        IP key;
        uint64_t id;
        uint16_t index;
        uint16_t version;
        std::string targetName;
        std::string outputText;
        IP address;
        std::string outputName;
        bool multiport;
        uint16_t channel0;
    };
    // Keys are the target address with the stream port. multiport is expected only for Alpha, the
    // one target here announcing kinds; channel0 6 only for Alpha's first output, the one with
    // channel words set.
    const Expect expected[] = {
        {ip("fe80::10", 2, 19701), 0x100, 1, 1, "Alpha", "at [fe80::10] or [myaddress]", a.address, "A one", true, 6},
        {ip("fe80::10", 2, 19703), 0x100, 3, 1, "Alpha", "at [fe80::10] or [myaddress]", a.address, "A three", true,
         0},
        {ip("fe80::20", 3, 19712), 0x200, 2, 1, "Beta", "plain", b.address, "B old", false, 0},
        {ip("fe80::30", 3, 19721), 0x300, 1, 1, "Gamma", "", c.address, "C one", false, 0},
    };
    ASSERT_EQ(outputs.size(), std::size(expected));
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.key.get_full_str());
        ASSERT_EQ(outputs.count(e.key), 1u);
        const Find::TargetConnectInfo& o = outputs[e.key];
        EXPECT_EQ(o.id, e.id);
        EXPECT_EQ(o.reserved, 0);
        EXPECT_EQ(o.index, e.index);
        EXPECT_EQ(o.version, e.version);
        EXPECT_EQ(o.targetName, e.targetName);
        EXPECT_EQ(o.outputText, e.outputText);
        EXPECT_EQ(o.address, e.address);
        EXPECT_EQ(o.outputName, e.outputName);
        EXPECT_EQ(o.multiport, e.multiport);
        EXPECT_EQ(o.nodeInfo.option0, e.channel0);
    }

    // Per target: NOTISNAME, the overview, OUTPUT, then the listed outputs.
    const std::string alpha = NOTIS + "2(0,0,0,1) 2(0,0,1,1) 16(0,0,0,0) 2(1,0,1,1) 74(0,0,0,0):19701 "
                                      "2(3,0,1,1) 74(0,0,0,0):19703 ";
    // Beta: no kind request, both outputs asked, a channel request only for the one kept.
    const std::string beta = NOTIS + "2(0,0,0,1) 16(0,0,0,0) 2(1,0,1,1) 2(2,0,1,1) 74(0,0,0,0):19712 ";
    // Gamma: three OUTPUT requests through the silence, then its one output.
    const std::string gamma = NOTIS + "2(0,0,0,1) 16(0,0,0,0) 16(0,0,0,0) 16(0,0,0,0) 2(1,0,1,1) "
                                      "74(0,0,0,0):19721 ";
    EXPECT_EQ(requestText(net.sent), alpha + beta + gamma);

    EXPECT_EQ(LogCapture::lines(DEBUG, "Velanto Find Sink Out: "),
              (std::vector<std::string>{"Velanto Find Sink Out: Alpha 1 1 [2]", "Velanto Find Sink Out: Alpha 3 1 [2]",
                                        "Velanto Find Sink Out: Beta 2 1 [3]",
                                        "Velanto Find Sink Out: Gamma 1 1 [3]"}));
    // Logged once, for B new.
    EXPECT_EQ(LogCapture::lines(INFO, "Velanto Find protocol version not much : 1<2").size(), 1u);
}

// Above 0xFFF outputs the tables no longer decide: every number is asked.
TEST(FindStages, LargeCountsIgnoreTheTables)
{
    FakeClock clock;
    FakeNet net;
    FakeTarget& a = net.add(target("fe80::10", 2, 0, "Alpha"));
    // 0x1001 is 4097, above 0xFFF, so the all-zero tables are ignored: one overview plus 4097
    // numbered requests, all refused but number 1.
    a.overviewCount = 0x1001;
    a.overviewPayload.assign(2 * Find::BITMAP_SIZE, 0);
    a.outputs = {output(19701, "A one")};
    Find find(setting(), net);
    Find::FindTargetMap found;
    // Stage 1 is skipped: the map is filled by hand, Find is not opened and no limits are set, so
    // every number is asked.
    found[a.address] = {0, "Alpha"};
    Find::ConnectMap outputs;
    ASSERT_TRUE(find.findTarget(found, outputs, Find::MODE_OPTION0 | Find::MODE_KIND1));
    EXPECT_EQ(net.sentOf(PORT_REQ).size(), 1u + 0x1001u);
    EXPECT_EQ(outputs.size(), 1u);
}

// A socket error ends stage 2 or 3 with false, keeping what was filled.
TEST(FindStages, SocketErrorsKeepWhatWasFilled)
{
    struct Case {
        const char* name;
        bool states;  // stage 3, else stage 2
        uint16_t failSendOf;
        int failSendAt;
        size_t kept;
    };
    // failSendAt counts sends of that ID across both targets. PORT_REQ 2 is Alpha's overview,
    // output 1, then output 2, so one output is kept; STATUS_REQ 2 is likewise count, output 1,
    // output 2. A failing second NOTISNAME comes after Alpha's two outputs.
    const Case cases[] = {
        {"stage 2: NotisName of the second target", false, NOTISNAME_REQ, 1, 2},
        {"stage 2: overview of the first target", false, PORT_REQ, 0, 0},
        {"stage 2: OUTPUT_REQ", false, OUTPUT_REQ, 0, 0},
        {"stage 2: second output", false, PORT_REQ, 2, 1},
        {"stage 2: channel of the first output", false, SYNCHRO_CHANNEL_REQ, 0, 0},
        {"stage 3: NotisName of the second target", true, NOTISNAME_REQ, 1, 2},
        {"stage 3: count", true, STATUS_REQ, 0, 0},
        {"stage 3: second output", true, STATUS_REQ, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        FakeNet net;
        FakeTarget& a = net.add(target("fe80::10", 2, 0, "Alpha"));
        a.outputs = {output(19701, "A one"), output(19702, "A two")};
        FakeTarget& b = net.add(target("fe80::20", 2, 0, "Beta"));
        b.outputs = {output(19711, "B one")};
        Find find(setting(), net);
        Find::FindTargetMap found;
        // Hand-filled targets; Find is not opened.
        found[a.address] = {0, "Alpha"};
        found[b.address] = {0, "Beta"};
        net.failSendOf = c.failSendOf;
        net.failSendAt = c.failSendAt;
        if (c.states) {
            Find::StatusMap states;
            EXPECT_FALSE(find.findTarget(found, states));
            EXPECT_EQ(states.size(), c.kept);
        } else {
            Find::ConnectMap outputs;
            EXPECT_FALSE(find.findTarget(found, outputs, Find::MODE_OPTION0 | Find::MODE_KIND1));
            EXPECT_EQ(outputs.size(), c.kept);
        }
    }
}

// ================================================================= stage 3

TEST(FindStages, Status)
{
    FakeClock clock;
    LogCapture log;
    FakeNet net;
    FakeTarget& a = net.add(target("fe80::10", 2, 0x100, "Alpha"));
    a.outputs = {output(19701, "A one"), output(19702, "A two"), output(19703, "A new", 2)};
    // Output 2 is chained: status 0, fed by fe80::10 number 1.
    a.outputs[1].status = 0;
    a.outputs[1].peer = "fe80::10";
    a.outputs[1].peerNumber = 1;
    FakeTarget& b = net.add(target("fe80::20", 3, 0x200, "Beta"));
    b.outputs = {output(19711, "B one")};
    b.outputs[0].status = 2;
    // Beta's NOTISNAME is sent three times unanswered, and its status is still asked.
    b.faults[NOTISNAME_REQ] = Fault::Silent;  // the answer is not needed

    Find find(setting(), net);
    Find::FindTargetMap found;
    found[a.address] = {0x100, "Alpha"};
    found[b.address] = {0x200, "Beta"};
    Find::StatusMap states;
    // Stale key removed by the stage.
    states[ip("fe80::99", 1, 1)] = {};
    ASSERT_TRUE(find.findTarget(found, states));

    ASSERT_EQ(states.size(), 3u);
    const Find::TargetStatusInfo& one = states[ip("fe80::10", 2, 19701)];
    EXPECT_EQ(one.id, 0x100u);
    EXPECT_EQ(one.index, 1);
    EXPECT_EQ(one.version, 1);
    EXPECT_EQ(one.targetName, "Alpha");
    EXPECT_EQ(one.status, 1);
    // The peer takes the scope of the target's link: ::1 port 1 on scope 2 for Alpha, scope 3 for
    // Beta.
    EXPECT_EQ(one.peer, ip("::1", 2, 1));
    EXPECT_EQ(one.outputName, "A one");
    const Find::TargetStatusInfo& two = states[ip("fe80::10", 2, 19702)];
    EXPECT_EQ(two.index, 2);
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(two.peer, ip("fe80::10", 2, 1));
    const Find::TargetStatusInfo& beta = states[ip("fe80::20", 3, 19711)];
    EXPECT_EQ(beta.status, 2);
    EXPECT_EQ(beta.targetName, "Beta");
    EXPECT_EQ(beta.peer, ip("::1", 3, 1));

    // Alpha's third output is asked although its version 2 keeps it out of the map.
    EXPECT_EQ(requestText(net.sent), NOTIS + "56(0,0,0,1) 56(1,0,0,1) 56(2,0,0,1) 56(3,0,0,1) " + NOTIS + NOTIS +
                                         NOTIS + "56(0,0,0,1) 56(1,0,0,1) ");
    EXPECT_EQ(LogCapture::lines(DEBUG, "Velanto Find Status: "),
              (std::vector<std::string>{"Velanto Find Status: A one 1 1 [2]1", "Velanto Find Status: A two 2 1 [2]0",
                                        "Velanto Find Status: B one 1 1 [3]2"}));
}

// =========================================================== SortStatus

Find::TargetStatusInfo state(uint16_t index, uint16_t status, const std::string& peer, uint16_t number,
                             const std::string& name)
{
    // Fixed ID, version and target name; the peer gets scope 0 and the given number as its port.
    Find::TargetStatusInfo s;
    s.id = 0x42;
    s.index = index;
    s.version = 1;
    s.targetName = "T";
    s.status = status;
    s.peer = ip(peer, 0, number);
    s.outputName = name;
    return s;
}

TEST(FindSortStatus, Chains)
{
    // Outputs on link 2 unless said otherwise. A: the chosen target
    // (fe80::a) with inputs 1 and 2.
    const IP a1 = ip("fe80::a", 2, 100);
    const IP a2 = ip("fe80::a", 2, 101);
    const IP b1 = ip("fe80::b", 2, 200);
    const IP c1 = ip("fe80::c", 2, 300);
    const IP e1 = ip("fe80::9", 2, 400);   // before its feeder in address order
    const IP d1 = ip("fe80::d", 3, 500);   // another link
    const IP l1 = ip("::1", 0, 600);       // a target on the loopback
    const IP f1 = ip("fe80::f", 2, 700);   // another target's direct output
    const IP a3 = ip("fe80::a", 3, 102);   // the same address on another link
    const IP a9 = ip("fe80::a", 2, 109);   // fed by itself

    struct Entry {
        IP key;
        Find::TargetStatusInfo s;
    };
    struct Case {
        const char* name;
        std::vector<Entry> states;
        IP output;
        uint16_t index;
        bool statusOne;
        // Expected chain: key, volumeTarget, playTarget.
        std::vector<std::tuple<IP, bool, bool>> chain;
    };
    // A direct output has status 1 and peer ::1 with the chosen input number; a chained one has
    // status 0 and names its feeder's address and index. playTarget marks direct outputs,
    // volumeTarget those nothing hangs on, and each child follows its feeder. The chosen output's
    // port is ignored; scopes must match except for a loopback child. With statusOne false a
    // status-2 output is taken and a status-1 one is not.
    const Case cases[] = {
        {"direct and chained",
         {{a1, state(1, 1, "::1", 1, "A1")}, {b1, state(1, 0, "fe80::a", 1, "B1")}},
         a1, 1, true, {{a1, false, true}, {b1, true, false}}},
        {"port of the output does not matter",
         {{a1, state(1, 1, "::1", 1, "A1")}, {b1, state(1, 0, "fe80::a", 1, "B1")}},
         withPort(a1, 1), 1, true, {{a1, false, true}, {b1, true, false}}},
        {"two levels",
         {{a1, state(1, 1, "::1", 1, "A1")}, {b1, state(1, 0, "fe80::a", 1, "B1")},
          {c1, state(1, 0, "fe80::b", 1, "C1")}},
         a1, 1, true, {{a1, false, true}, {b1, false, false}, {c1, true, false}}},
        {"a child listed before its feeder is found in a later pass",
         {{a1, state(1, 1, "::1", 1, "A1")}, {e1, state(1, 0, "fe80::b", 1, "E1")},
          {b1, state(1, 0, "fe80::a", 1, "B1")}},
         a1, 1, true, {{a1, false, true}, {b1, false, false}, {e1, true, false}}},
        {"two branches, each inserted right after its feeder",
         {{a1, state(1, 1, "::1", 1, "A1")}, {b1, state(1, 0, "fe80::a", 1, "B1")},
          {c1, state(1, 0, "fe80::a", 1, "C1")}},
         a1, 1, true, {{a1, false, true}, {c1, true, false}, {b1, true, false}}},
        {"two direct outputs for one input",
         {{a1, state(1, 1, "::1", 1, "A1")}, {a2, state(2, 1, "::1", 1, "A2")},
          {b1, state(1, 0, "fe80::a", 2, "B1")}},
         a1, 1, true, {{a1, true, true}, {a2, false, true}, {b1, true, false}}},
        {"the other input",
         {{a1, state(1, 1, "::1", 1, "A1")}, {a2, state(2, 1, "::1", 2, "A2")},
          {b1, state(1, 0, "fe80::a", 1, "B1")}},
         a1, 2, true, {{a2, true, true}}},
        {"status 2 without statusOne",
         {{a1, state(1, 2, "::1", 1, "A1")}, {a2, state(2, 1, "::1", 1, "A2")}},
         a1, 1, false, {{a1, true, true}}},
        {"status 2 with statusOne", {{a1, state(1, 2, "::1", 1, "A1")}}, a1, 1, true, {}},
        {"another link is not chained",
         {{a1, state(1, 1, "::1", 1, "A1")}, {d1, state(1, 0, "fe80::a", 1, "D1")}},
         a1, 1, true, {{a1, true, true}}},
        {"a chained output on the loopback is on every link",
         {{a1, state(1, 1, "::1", 1, "A1")}, {l1, state(1, 0, "fe80::a", 1, "L1")}},
         a1, 1, true, {{a1, false, true}, {l1, true, false}}},
        {"a chained output with status 1 is not chained",
         {{a1, state(1, 1, "::1", 1, "A1")}, {b1, state(1, 1, "fe80::a", 1, "B1")}},
         a1, 1, true, {{a1, true, true}}},
        {"another target's direct output, the same address on another link",
         {{a1, state(1, 1, "::1", 1, "A1")}, {f1, state(1, 1, "::1", 1, "F1")}, {a3, state(3, 1, "::1", 1, "A3")}},
         a1, 1, true, {{a1, true, true}}},
        {"an output fed by its own address and number",
         {{a1, state(1, 1, "::1", 1, "A1")}, {a9, state(1, 0, "fe80::a", 1, "A9")}},
         a1, 1, true, {{a1, false, true}, {a9, true, false}}},
        {"a source that is nowhere",
         {{a1, state(1, 1, "::1", 1, "A1")}, {b1, state(1, 0, "fe80::77", 1, "B1")}},
         a1, 1, true, {{a1, true, true}}},
        {"two sources with one address and number: the first feeds",
         {{a1, state(1, 1, "::1", 1, "A1")}, {withPort(a1, 150), state(1, 1, "::1", 1, "A1'")},
          {b1, state(1, 0, "fe80::a", 1, "B1")}},
         a1, 1, true, {{a1, false, true}, {b1, true, false}, {withPort(a1, 150), true, true}}},
        {"nothing", {}, a1, 1, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Find::StatusMap states;
        for (const Entry& e : c.states) states[e.key] = e.s;
        Find::StatusSort chain;
        // A dummy entry shows SortStatus empties the chain before filling it.
        chain.push_back(Find::StatusSortSt());  // emptied first
        Find::SortStatus(c.output, c.index, c.statusOne, states, chain);
        ASSERT_EQ(chain.size(), c.chain.size());
        auto it = chain.begin();
        for (const auto& [key, volume, play] : c.chain) {
            SCOPED_TRACE(key.get_full_str());
            EXPECT_EQ(it->address, key);
            EXPECT_EQ(it->volumeTarget, volume);
            EXPECT_EQ(it->playTarget, play);
            const Find::TargetStatusInfo& s = states[key];
            EXPECT_EQ(it->id, s.id);
            EXPECT_EQ(it->index, s.index);
            EXPECT_EQ(it->version, s.version);
            EXPECT_EQ(it->targetName, s.targetName);
            EXPECT_EQ(it->status, s.status);
            EXPECT_EQ(it->peer, s.peer);
            EXPECT_EQ(it->outputName, s.outputName);
            ++it;
        }
    }
}

// A device answering under two ports with 25 levels of outputs, each level
// hanging on the one before: every output once, not once per path.
TEST(FindSortStatus, DuplicatedSourcesDoNotMultiplyTheChain)
{
    constexpr uint16_t LEVELS = 25;
    Find::StatusMap states;
    for (uint16_t copy = 0; copy < 2; ++copy) {
        for (uint16_t level = 1; level <= LEVELS; ++level) {
            // Copy 0 uses ports 1001 to 1025, copy 1 ports 2001 to 2025; same address and indices,
            // so every chained level has two possible feeders.
            const IP key = ip("fe80::a", 2, static_cast<uint16_t>(1000 * (copy + 1) + level));
            // Level 1 is direct; level n hangs on fe80::a number n − 1.
            states[key] = level == 1 ? state(1, 1, "::1", 1, "direct")
                                     : state(level, 0, "fe80::a", static_cast<uint16_t>(level - 1), "chained");
        }
    }
    Find::StatusSort chain;
    Find::SortStatus(ip("fe80::a", 2), 1, true, states, chain);
    // 50 entries, each once; a chain built once per path would grow with every level.
    ASSERT_EQ(chain.size(), states.size());
    for (const auto& entry : states) {
        const IP& key = entry.first;
        SCOPED_TRACE(key.get_full_str());
        EXPECT_EQ(std::count_if(chain.begin(), chain.end(), [&](const auto& e) { return e.address == key; }), 1);
    }
    // The two level-1 copies are the only direct outputs.
    EXPECT_EQ(std::count_if(chain.begin(), chain.end(), [](const auto& e) { return e.playTarget; }), 2);
}

TEST(FindSortStatus, FindAndEquality)
{
    Find::StatusSort chain;
    // Ports 100, 101, 100: the same endpoint twice, told apart by index.
    for (uint16_t port : {100, 101, 100}) {
        Find::StatusSortSt e;
        e.address = ip("fe80::a", 2, port);
        e.index = static_cast<uint16_t>(chain.size() + 1);
        chain.push_back(e);
    }
    const Find::StatusSort& constant = chain;
    struct Case {
        const char* name;
        IP address;
        int position;  // -1: end
    };
    const Case cases[] = {
        {"first of two equal addresses", ip("fe80::a", 2, 100), 0},
        {"second", ip("fe80::a", 2, 101), 1},
        {"other port", ip("fe80::a", 2, 102), -1},
        {"other interface", ip("fe80::a", 3, 100), -1},
        {"other address", ip("fe80::b", 2, 100), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // find compares address, scope and port, and returns the first match.
        const auto it = chain.find(c.address);
        const auto cit = constant.find(c.address);
        if (c.position < 0) {
            EXPECT_EQ(it, chain.end());
            EXPECT_EQ(cit, constant.end());
        } else {
            EXPECT_EQ(std::distance(chain.begin(), it), c.position);
            EXPECT_EQ(std::distance(constant.begin(), cit), c.position);
        }
    }

    // Equal length is equality, whatever the entries.
    Find::StatusSort other;
    for (int i = 0; i < 3; ++i) {
        Find::StatusSortSt e;
        e.address = ip("fe80::c", 7, static_cast<uint16_t>(i));
        e.outputName = "other";
        other.push_back(e);
    }
    EXPECT_TRUE(chain == other);
    other.pop_back();
    EXPECT_FALSE(chain == other);
    EXPECT_TRUE(Find::StatusSort() == Find::StatusSort());
}

// ======================================== end to end, two software targets

// Study (product 0x100) on the lab link: two outputs, the second fed by the
// first. Den (product 0x200) on the second link: output 2 speaks protocol
// version 2; output 3 names Study's output 1 as its source, but from another
// link.
const char* const STUDY = R"([target]
Name=Study Streamer
ProductId=0x100
Outputs=2
OutputText=Study at [myaddress]
Kinds=1,2
SynchroChannel=6,0,0,0
[output1]
Port=19701
Name=Analog Out
Status=1
EtherType=0x88b5
[output2]
Port=19702
Name=Digital Out
Status=0
EtherType=0x88b6
Peer=fe80::1:2
PeerNumber=1
)";

const char* const DEN = R"([target]
Name=Den Player
ProductId=0x200
Outputs=3
OutputText=Den
[output1]
Port=19711
Name=Den Out
[output2]
Port=19712
Name=Den Next
Version=2
[output3]
Port=19713
Name=Den Chained
Status=0
Peer=fe80::1:2
PeerNumber=1
)";

// Suite-wide setup: a lab network with a second link and both target processes on node 1, Den
// bound to lx1. They run for the whole suite, and each test reads only the records made since it
// began.
class FindTargets : public lab::TargetSuite<> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(TargetSuite::SetUpTestSuite());
        // addSecondLink fills second0_ and second1_; den() uses second0_ as its scope.
        ASSERT_TRUE(testsupport::addSecondLink(*net_, second0_, second1_));
        study_ = &keepTarget(1, STUDY);
        ASSERT_TRUE(study_->start()) << study_->errors();
        den_ = &keepTarget(1, DEN);
        ASSERT_TRUE(den_->start({den_->settingsPath(), "--interface", "lx1", "--record", den_->recordPath()}))
            << den_->errors();
    }

    // Study on the lab link, scoped by node 0's interface index.
    IP study(uint16_t port = DISCOVERY_PORT) const { return ip("fe80::1:2", (*net_)[0].ifindex, port); }
    IP den(uint16_t port = DISCOVERY_PORT) const { return ip("fe80::2:2", second0_, port); }
    // What each target received since the test started.
    std::vector<TARGET::TargetRecord> studyRecords() const { return newRecords(*study_); }
    std::vector<TARGET::TargetRecord> denRecords() const { return newRecords(*den_); }

    // Accepts 0x100 through muchId and 0x200 through muchIds, so both targets are listed.
    Find::Setting both() const
    {
        Find::Setting s = setting(0x100);
        s.muchIds = {0x200};
        return s;
    }

    // Runs stages 1 to 3 from node 0.
    bool discover(const Find::Setting& s, const std::list<std::string>& interfaces, Find::FindTargetMap& found,
                  Find::ConnectMap& outputs, Find::StatusMap& states) const
    {
        // Each call builds a fresh Find with its own socket on node 0; the && chain stops at the
        // first failing stage, and close runs in every case.
        bool ok = false;
        net_->run(0, [&] {
            Find find(s);
            ok = find.open(interfaces) && find.findTarget(found) &&
                 find.findTarget(found, outputs, Find::MODE_OPTION0 | Find::MODE_KIND1) &&
                 find.findTarget(found, states);
            find.close();
        });
        return ok;
    }

private:
    static inline lab::TargetProcess* study_ = nullptr;
    static inline lab::TargetProcess* den_ = nullptr;
    static inline uint32_t second0_ = 0;
    static inline uint32_t second1_ = 0;
};

TEST_F(FindTargets, StagesGiveTheExpectedMapsAndChains)
{
    LogCapture log;
    Find::FindTargetMap found;
    Find::ConnectMap outputs;
    Find::StatusMap states;
    // An empty interface list opens unrestricted.
    ASSERT_TRUE(discover(both(), {}, found, outputs, states));

    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[study()].id, 0x100u);
    EXPECT_EQ(found[study()].targetName, "Study Streamer");
    EXPECT_EQ(found[den()].id, 0x200u);
    EXPECT_EQ(found[den()].targetName, "Den Player");

    struct Output {
        IP key;
        uint16_t index;
        std::string targetName;
        std::string outputText;
        IP address;
        std::string outputName;
        uint16_t channel0;
    };
    // Both Study outputs carry channel 6 from SynchroChannel; Den's output 2 is missing because of
    // its version.
    const Output expectedOutputs[] = {
        {study(19701), 1, "Study Streamer", "Study at [fe80::1:2]", study(), "Analog Out", 6},
        {study(19702), 2, "Study Streamer", "Study at [fe80::1:2]", study(), "Digital Out", 6},
        {den(19711), 1, "Den Player", "Den", den(), "Den Out", 0},
        {den(19713), 3, "Den Player", "Den", den(), "Den Chained", 0},
    };
    ASSERT_EQ(outputs.size(), std::size(expectedOutputs));
    for (const Output& e : expectedOutputs) {
        SCOPED_TRACE(e.key.get_full_str());
        ASSERT_EQ(outputs.count(e.key), 1u);
        const Find::TargetConnectInfo& o = outputs[e.key];
        EXPECT_EQ(o.index, e.index);
        EXPECT_EQ(o.version, 1);
        EXPECT_EQ(o.targetName, e.targetName);
        EXPECT_EQ(o.outputText, e.outputText);
        EXPECT_EQ(o.address, e.address);
        EXPECT_EQ(o.outputName, e.outputName);
        EXPECT_TRUE(o.multiport);
        EXPECT_EQ(o.nodeInfo.option0, e.channel0);
    }

    struct State {
        IP key;
        uint16_t index;
        uint16_t status;
        IP peer;
        std::string outputName;
    };
    const uint32_t linkA = net()[0].ifindex;
    const uint32_t linkB = den().if_index;
    // Peers take the scope of the target's link: Den's chained output names fe80::1:2 but on Den's
    // link.
    const State expectedStates[] = {
        {study(19701), 1, 1, ip("::1", linkA, 1), "Analog Out"},
        {study(19702), 2, 0, ip("fe80::1:2", linkA, 1), "Digital Out"},
        {den(19711), 1, 1, ip("::1", linkB, 1), "Den Out"},
        {den(19713), 3, 0, ip("fe80::1:2", linkB, 1), "Den Chained"},
    };
    ASSERT_EQ(states.size(), std::size(expectedStates));
    for (const State& e : expectedStates) {
        SCOPED_TRACE(e.key.get_full_str());
        ASSERT_EQ(states.count(e.key), 1u);
        const Find::TargetStatusInfo& s = states[e.key];
        EXPECT_EQ(s.index, e.index);
        EXPECT_EQ(s.status, e.status);
        EXPECT_EQ(s.peer, e.peer);
        EXPECT_EQ(s.outputName, e.outputName);
        EXPECT_EQ(s.version, 1);
    }
    // Den's output 2 was dropped from both stages.
    EXPECT_EQ(LogCapture::lines(INFO, "Velanto Find protocol version not much : 1<2").size(), 2u);

    // Study's chain: the analog output fed directly, the digital one hanging
    // on it; Den's output naming the same source is on another link.
    Find::StatusSort chain;
    // Digital Out names fe80::1:2 output 1, so it hangs on Analog Out.
    Find::SortStatus(study(19701), 1, true, states, chain);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain.front().address, study(19701));
    EXPECT_TRUE(chain.front().playTarget);
    EXPECT_FALSE(chain.front().volumeTarget);
    EXPECT_EQ(chain.back().address, study(19702));
    EXPECT_FALSE(chain.back().playTarget);
    EXPECT_TRUE(chain.back().volumeTarget);
    EXPECT_EQ(chain.back().outputName, "Digital Out");

    // Den Chained names Study's address, not Den's, so Den's chain holds its direct output alone.
    Find::SortStatus(den(19711), 1, true, states, chain);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain.front().address, den(19711));
    EXPECT_TRUE(chain.front().playTarget);
    EXPECT_TRUE(chain.front().volumeTarget);

    // The host introduced itself before every stage's questions: its name
    // (9 bytes) and ID in each NOTISNAME_REQ, and no prelude unasked.
    for (const auto& records : {studyRecords(), denRecords()}) {
        size_t notis = 0;
        for (const TARGET::TargetRecord& r : records) {
            EXPECT_NE(r.message, PRELUDE_REQ);
            if (r.message != NOTISNAME_REQ) continue;
            ++notis;
            EXPECT_EQ(r.status, STATUS_OK);
            // Nine bytes of Test Host; options 0 and 3 carry the low and high words of the host
            // ID.
            EXPECT_EQ(r.payload, 9u);
            EXPECT_EQ(r.option[0], 0x0708);
            EXPECT_EQ(r.option[3], 0x0102);
        }
        // One NOTISNAME per stage.
        EXPECT_EQ(notis, 3u);
    }
}

// The prelude opens every PORT_REQ and STATUS_REQ operation when asked for;
// the overview's second request (for the kind) follows its first directly.
TEST_F(FindTargets, PreludeWhenAsked)
{
    Find::Setting s = both();
    s.usePrelude = true;
    Find::FindTargetMap found;
    Find::ConnectMap outputs;
    Find::StatusMap states;
    ASSERT_TRUE(discover(s, {}, found, outputs, states));
    EXPECT_EQ(outputs.size(), 4u);
    EXPECT_EQ(states.size(), 4u);

    for (const auto& records : {studyRecords(), denRecords()}) {
        size_t queries = 0;
        size_t preludes = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].message == PRELUDE_REQ) {
                ++preludes;
                EXPECT_EQ(records[i].action, "answered");
            }
            if (records[i].message != PORT_REQ && records[i].message != STATUS_REQ) continue;
            ASSERT_GT(i, 0u);
            const TARGET::TargetRecord& before = records[i - 1];
            // The kind request is a PORT_REQ with option0 0 and a kind, right after an overview
            // without one; it alone needs no prelude of its own.
            const bool kindRequest = records[i].message == PORT_REQ && records[i].option[0] == 0 &&
                                     records[i].option[2] != 0 && before.message == PORT_REQ &&
                                     before.option[0] == 0 && before.option[2] == 0;
            if (kindRequest) continue;
            ++queries;
            EXPECT_EQ(before.message, PRELUDE_REQ) << records[i].toLine();
        }
        EXPECT_GT(queries, 0u);
        // One prelude per other query, none extra, each one answered.
        EXPECT_EQ(preludes, queries);
    }
}

// A product ID the filter does not take is dropped after its NOTISNAME_REQ,
// and never queried.
TEST_F(FindTargets, RejectedProductIsDropped)
{
    LogCapture log;
    Find::FindTargetMap found;
    Find::ConnectMap outputs;
    Find::StatusMap states;
    ASSERT_TRUE(discover(setting(0x100), {}, found, outputs, states));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.count(study()), 1u);
    EXPECT_EQ(outputs.size(), 2u);
    EXPECT_EQ(states.size(), 2u);
    // 0x200 logged in decimal as 512.
    EXPECT_EQ(LogCapture::lines(INFO, "Find Skip : "), std::vector<std::string>{"Find Skip : 512"});

    std::vector<uint16_t> denMessages;
    for (const TARGET::TargetRecord& r : denRecords()) denMessages.push_back(r.message);
    // Den gets the three discovery passes and one NOTISNAME, then nothing from the later stages.
    EXPECT_EQ(denMessages, (std::vector<uint16_t>{FIND_REQ, FIND_REQ, FIND_REQ, NOTISNAME_REQ}));
}

// Discovery opened on one interface by name stays on it: the other link's
// target never hears a request.
TEST_F(FindTargets, InterfaceNamesRestrictDiscovery)
{
    struct Case {
        const char* interface;
        bool studyFound;
        bool denFound;
    };
    // Opened on lx0 only Den is found and Study hears nothing; with no name both are found.
    for (const Case& c : {Case{"lx0", false, true}, Case{"", true, true}}) {
        SCOPED_TRACE(c.interface);
        // Marks the record position, so studyRecords and denRecords count only this case's
        // requests.
        markRecords();
        Find::FindTargetMap found;
        Find::ConnectMap outputs;
        Find::StatusMap states;
        const std::list<std::string> names =
            std::string(c.interface).empty() ? std::list<std::string>{} : std::list<std::string>{c.interface};
        ASSERT_TRUE(discover(both(), names, found, outputs, states));
        EXPECT_EQ(found.count(study()), c.studyFound ? 1u : 0u);
        EXPECT_EQ(found.count(den()), c.denFound ? 1u : 0u);
        EXPECT_EQ(studyRecords().empty(), !c.studyFound);
        EXPECT_EQ(denRecords().empty(), !c.denFound);
    }
}

}  // namespace
