/*
 * Tests the Sync session against a scripted target in a two-node network lab. A Peer binds a UDP
 * socket in node 1, records each datagram as a Request and sends back what its responder returns.
 * Model is the usual responder and builds each answer from its fields. withSession opens a
 * TestSync in node 0 over a FlakySocket control socket and a FakeStream, so a test can drive the
 * handshake, probes and connect calls. Each test then compares the Peer's recorded requests and
 * the captured log lines with what it expects. Tests without the lab build the session directly on
 * an unopened socket.
 */
#include "stream/Sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Socket.h"
#include "base/UDPV6.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/stream/TargetMessage.h"
#include "tests/support/LogCapture.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;

namespace {

// Short names for the clock units, so durations in the tests read as multiples such as 3 * MS or
// 50 * US.
constexpr ZEFRA::Clock US = ZEFRA::CLOCK_MICROSECOND;
constexpr ZEFRA::Clock MS = ZEFRA::CLOCK_MILLISECOND;

// ----------------------------------------------------------- log capture

using testsupport::LogCapture;

// Priorities handed to LogCapture::has and LogCapture::lines to pick info or error lines.
constexpr const char* INFO = testsupport::INFO_PRIORITY;
constexpr const char* ERROR = testsupport::ERROR_PRIORITY;

// ------------------------------------------------------------ wire helpers

void store32(uint8_t* p, uint32_t v)
{
    // Writes v little-endian: the lowest byte goes to p[0], so 0x01020304 becomes the bytes 04 03
    // 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A control message as a target sends it.
using targetmessage::message;
using targetmessage::options;

// A request as the peer received it.
struct Request {
    // The whole datagram as received, header included.
    Bytes bytes;
    // id, status and option are filled from the header only when the datagram is at least
    // MESSAGE_HEADER_SIZE long; otherwise they stay 0.
    uint16_t id = 0;
    uint16_t status = 0;
    uint64_t option = 0;
    // Returns 16-bit word i (0 to 3) of the 64-bit option, lowest word first; the Model reads word
    // 0 of a LATENCY_REQ as the requested latency.
    uint16_t o(int i) const { return static_cast<uint16_t>(option >> (16 * i)); }
    // Payload by the length word.
    Bytes payload() const
    {
        // Returns empty when the header is incomplete, when the length word gives no positive
        // payload, or when that payload would run past the received bytes, so a short or malformed
        // datagram is never read out of range.
        if (bytes.size() < MESSAGE_HEADER_SIZE) return {};
        const int32_t n = payloadOfLengthWord(load16(&bytes[HEADER_LENGTH]));
        if (n <= 0 || MESSAGE_HEADER_SIZE + static_cast<size_t>(n) > bytes.size()) return {};
        return Bytes(bytes.begin() + MESSAGE_HEADER_SIZE, bytes.begin() + MESSAGE_HEADER_SIZE + n);
    }
};

// ---------------------------------------------------------- the peer

// A UDP socket in one lab node that answers every request through a
// function and keeps what it received.
class Peer {
public:
    using Responder = std::function<std::vector<Bytes>(const Request&)>;

    // The socket is created and bound inside the node's namespace through net.run, then the
    // receive loop runs on a lab::Thread in the same namespace. If socket or bind fails, fd_ or
    // port_ stays unset and ok() is false, but the thread is started anyway.
    Peer(const lab::Lab& net, size_t node, Responder responder) : net_(net), node_(node), responder_(responder)
    {
        net.run(node, [&] {
            fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
            if (fd_ < 0) return;
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            // Binds to the node's link-local address with its interface as scope id; the zeroed
            // sockaddr asks for port 0, so the kernel picks a port, which getsockname reads back
            // below.
            std::memcpy(&sa.sin6_addr, net[node].link_local_bytes.data(), 16);
            sa.sin6_scope_id = net[node].ifindex;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
            socklen_t len = sizeof(sa);
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
            port_ = ntohs(sa.sin6_port);
        });
        thread_ = std::make_unique<lab::Thread>(net[node].ns, [this] { loop(); });
    }
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // True only when the socket exists and getsockname returned a non-zero port.
    bool ok() const { return fd_ >= 0 && port_ != 0; }
    // The peer's address as seen from node `from`.
    ZEFRA::IPAddress address(size_t from) const
    {
        // A link-local address needs the sender's interface, so the scope is the ifindex of node
        // `from`, not of the peer's own node.
        ZEFRA::IPAddress a;
        std::memcpy(a.address, net_[node_].link_local_bytes.data(), 16);
        a.if_index = net_[from].ifindex;
        a.setPort(port_);
        return a;
    }
    // Sets the flag, waits for the loop to leave (within one 10 ms poll), closes the socket and
    // returns a copy of all requests. The destructor calls it too; resetting fd_ to -1 keeps that
    // second call from closing the socket again.
    std::vector<Request> stop()
    {
        stop_ = true;
        if (thread_) thread_->join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        std::lock_guard<std::mutex> lock(lock_);
        return requests_;
    }

private:
    void loop()
    {
        // Larger than any UDP datagram, so even big MTU probes arrive whole.
        uint8_t data[70000];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 10 ms timeout lets the loop notice stop_ soon after stop() sets it; a timeout or
            // a poll error simply goes round again.
            if (::poll(&p, 1, 10) <= 0) continue;
            sockaddr_in6 from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(fd_, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            Request r;
            r.bytes.assign(data, data + n);
            if (n >= static_cast<ssize_t>(MESSAGE_HEADER_SIZE)) {
                r.id = load16(data + HEADER_MESSAGE);
                r.status = load16(data + HEADER_STATUS);
                // The 64-bit option is read little-endian from the 8 bytes at HEADER_OPTION0.
                for (int i = 0; i < 8; ++i) r.option |= uint64_t{data[HEADER_OPTION0 + i]} << (8 * i);
            }
            {
                // The request is stored under the lock before any answer, so stop() returns it
                // even when the responder stays silent.
                std::lock_guard<std::mutex> lock(lock_);
                requests_.push_back(r);
            }
            // Each returned datagram goes back, in order, to the source address of the request; an
            // empty vector means no answer.
            for (const Bytes& b : responder_(r))
                ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    const lab::Lab& net_;
    size_t node_;
    Responder responder_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Atomic because stop() writes it on the test thread while loop() reads it on the peer thread.
    std::atomic<bool> stop_{false};
    // Guards requests_ between loop() and stop().
    std::mutex lock_;
    std::vector<Request> requests_;
    std::unique_ptr<lab::Thread> thread_;
};

// How the scripted target treats one kind of request.
enum class Reply { Answer, Silent, Refuse, Echo };

// A target that answers the negotiation requests from its fields.
struct Model {
    // Probes (a DATASIZE_REQ with a payload) ignore this map and always take the data path.
    std::map<uint16_t, Reply> replies;  // per request id; Answer when not listed
    // Answered to the first FORMAT_REQ (option 0); FormatInquiryRules shows how many more format
    // inquiries the session sends depending on these bits.
    uint64_t areas = PCM_S16 | PCM_S24 | DSD1 | DSD_LSB | DSD_MSB;
    // pcm, lsb and msb answer a FORMAT_REQ whose option is any other value, DSD_LSB or DSD_MSB
    // respectively.
    uint64_t pcm = CH2 | PCM_S16 | PCM_S24 | BASE_44100 | BASE_48000 | MULT_1 | MULT_2;
    uint64_t lsb = CH2 | DSD1 | DSD_LSB | DSD_LITTLE | DSD_WORD32 | BASE_44100 | MULT_64 | MULT_128;
    uint64_t msb = CH2 | DSD1 | DSD_MSB | DSD_BIG | DSD_WORD32 | BASE_44100 | MULT_64;
    // Sent in the PARAMETER_ANS; HandshakeRequestsInOrderAndWhatTheyLeave finds them in the
    // profile maker as min, max and prof.
    uint16_t paramMin = 25, paramMax = 1000, paramProf = 0x02;
    // Latency figures in the units the session logs as 100 us each (hw 20 appears as 2000us).
    uint16_t hw = 20, latency = 50, latencyMax = 300;
    // Word 0 of the SYNCHRO_CHANNEL_ANS; in SynchroChannelRules the cases call 0x2 a compact offer
    // and 0x4 a raw offer.
    uint16_t msa = 0x0006;
    // Option words of the plain DATASIZE_ANS; dataMax, when set, goes as a 32-bit value at offset
    // 4 of an 8-byte payload.
    uint16_t dataMin = 1400, dataCycle = 15000, dataReq = 1500;
    std::optional<uint32_t> dataMax;
    // A probe size not listed here gets no answer at all, which the session sees as silence.
    std::set<unsigned> probesPassing;  // probe sizes (with 48 header bytes) answered intact
    // Written into the CONNECTPRE_ANS word; the ConnectPrepare tests expect it logged as 7000us.
    uint16_t preLatency = 70;

    // First picks how to reply: Silent sends nothing, Refuse answers with the expected answer id
    // and STATUS_NONE, Echo returns the request's own id with STATUS_OK. Only Answer reaches the
    // second switch, which builds the real answer per request id; an unknown id is echoed with
    // STATUS_OK.
    std::vector<Bytes> operator()(const Request& r) const
    {
        const bool probe = r.id == DATASIZE_REQ && r.bytes.size() > MESSAGE_HEADER_SIZE;
        // PRELUDE_REQ is answered with FORMAT_ANS; for every other request a Refuse uses the
        // request id plus one.
        const uint16_t answerId = r.id == PRELUDE_REQ ? uint16_t{FORMAT_ANS} : static_cast<uint16_t>(r.id + 1);
        const auto found = replies.find(r.id);
        const Reply how = probe || found == replies.end() ? Reply::Answer : found->second;
        switch (how) {
        case Reply::Silent: return {};
        case Reply::Refuse: return {message(answerId, STATUS_NONE, 0)};
        case Reply::Echo: return {message(r.id, STATUS_OK, 0)};
        case Reply::Answer: break;
        }
        switch (r.id) {
        case PRELUDE_REQ: return {message(FORMAT_ANS, STATUS_OK, 0)};
        case FORMAT_REQ:
            if (r.option == 0) return {message(FORMAT_ANS, STATUS_OK, areas)};
            if (r.option == DSD_LSB) return {message(FORMAT_ANS, STATUS_OK, lsb)};
            if (r.option == DSD_MSB) return {message(FORMAT_ANS, STATUS_OK, msb)};
            return {message(FORMAT_ANS, STATUS_OK, pcm)};
        case PARAMETER_REQ: return {message(PARAMETER_ANS, STATUS_OK, options(paramMin, paramMax, paramProf, 0))};
        case LATENCY_REQ: {
            // A request of 0 is granted the target's own latency; any other request is capped at
            // latencyMax, so 30 gives 30 and 400 gives 300.
            const uint16_t granted = r.o(0) == 0 ? latency : std::min(r.o(0), latencyMax);
            return {message(LATENCY_ANS, STATUS_OK, options(granted, hw, latencyMax, 0))};
        }
        case SYNCHRO_CHANNEL_REQ: return {message(SYNCHRO_CHANNEL_ANS, STATUS_OK, options(msa, 0, 0, 0))};
        case DATASIZE_REQ: {
            if (!probe) {
                Bytes payload;
                if (dataMax) {
                    payload.assign(8, 0);
                    store32(&payload[4], *dataMax);
                }
                return {message(DATASIZE_ANS, STATUS_OK, options(dataMin, dataCycle, dataReq, 0), payload)};
            }
            // The size checked against probesPassing is the datagram length plus 48, the figure
            // the DataSize tests also report; a 9000 probe is therefore an 8952-byte datagram.
            const unsigned size = static_cast<unsigned>(r.bytes.size()) + 48;
            if (probesPassing.count(size) == 0) return {};
            uint16_t sum = 0;
            // The 16-bit wrapping byte sum of the payload goes back in option word 3, and the
            // answer payload carries the received length as 32 bits; MtuCheckProbe shows the
            // session checks both.
            for (size_t i = MESSAGE_HEADER_SIZE; i < r.bytes.size(); ++i) sum = static_cast<uint16_t>(sum + r.bytes[i]);
            Bytes payload(4);
            store32(payload.data(), static_cast<uint32_t>(r.bytes.size()));
            return {message(DATASIZE_ANS, STATUS_OK, options(0, 0, 0, sum), payload)};
        }
        case CONNECTPRE_REQ: {
            // The answer echoes the request's pre-configure word with only its latency replaced.
            FormatPreConfigure pre(r.option);
            pre.setLatency(preLatency);
            return {message(CONNECTPRE_ANS, STATUS_OK, pre.getWord())};
        }
        case HOSTNAME_REQ: return {message(HOSTNAME_ANS, STATUS_OK, 0)};
        default: return {message(r.id, STATUS_OK, 0)};
        }
    }
};

// ------------------------------------------------------ sessions under test

class TestSync : public Sync {
public:
    using Sync::Sync;
    // Both overrides return false, so no worker thread starts unless a subclass replaces
    // startSyncWorker.
    bool getNewStream(_velanto_stream&) override { return false; }
    bool startSyncWorker() override { return false; }
    // Counts status notifications; tests use the count to tell whether a failure dropped the
    // session to idle.
    void statusUpdate() override { ++updates; }

    // forceState and the setters below write the session's protected fields directly, so a test
    // can start from a state, support set or target that the handshake would otherwise produce.
    void forceState(uint32_t s) { state = s; }
    void setSupport(uint64_t pcm, uint64_t lsb, uint64_t msb)
    {
        sinkSupportPCM = FormatSupport(pcm);
        sinkSupportDSDlsb = FormatSupport(lsb);
        sinkSupportDSDmsb = FormatSupport(msb);
    }
    void setLatencies(uint16_t granted, uint16_t max)
    {
        latency = granted;
        latencyMax = max;
    }
    void setTarget(const ZEFRA::IPAddress& t) { targetAddress = t; }
    // Exposes the profile maker inside profiles, so the inputs setSink passed to it can be
    // checked.
    ProfileMaker& maker() { return profiles.getMaker(); }

    int updates = 0;
};

// A stream socket that only reports what raw_connect was asked.
class FakeStream : public ZEFRA::EthernetSocket {
public:
    // What raw_connect reports; rawAsked records each index it was called with.
    bool rawResult = true;
    std::vector<unsigned short> rawAsked;

    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>&, ZEFRA::Clock, ZEFRA::Array<ZEFRA::EthernetBuffer*>&,
                      ZEFRA::IPAddress*, ZEFRA::EthernetSocket*) override
    {
        // Never sends anything and reports failure.
        return false;
    }
    int get_sendbuffer_listcount() override { return 1; }
    bool member(const ZEFRA::IPAddress&) override { return false; }
    bool raw_connect(unsigned short index) override
    {
        rawAsked.push_back(index);
        return rawResult;
    }
    // Wraps the caller's data pointer in a new UDPV6EBuffer with total and len both set to size;
    // the bytes themselves are not copied.
    ZEFRA::EthernetBuffer* alloc(unsigned char* data, int size, bool) override
    {
        auto* b = new ZEFRA::UDPV6EBuffer();
        b->data = data;
        b->total = b->len = size;
        return b;
    }
    bool getIfList(ZEFRA::InterfaceMap&, bool) override { return false; }
};

// A control socket whose n-th send (from 0) fails.
class FlakySocket : public ZEFRA::UDPV6 {
public:
    int failSend = -1;
    int sends = 0;
    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& s, ZEFRA::Clock deadline,
                      ZEFRA::Array<ZEFRA::EthernetBuffer*>& r, ZEFRA::IPAddress* from,
                      ZEFRA::EthernetSocket* other) override
    {
        // Only calls with a non-empty send list count, so pure receives leave the index alone. The
        // send whose index equals failSend returns false before anything goes out, later sends
        // work again, and -1 never fails.
        if (!s.empty() && sends++ == failSend) return false;
        return UDPV6::send_receive(s, deadline, r, from, other);
    }
    bool openIn()
    {
        // 4096-byte receive size, non-blocking, bound on a default IPAddress; the && chain returns
        // false at the first step that fails.
        setReceiveSize(4096);
        ZEFRA::IPAddress local;
        return open(ZEFRA::Socket::UDP_V6) && setBlocking(false) && bindV6(local, 1);
    }
};

// One lab for the whole file: node 0 the host, node 1 the target.
const lab::Lab& theLab()
{
    // A function-local static: built on the first call and shared by every test in the file.
    static lab::Lab net;
    return net;
}

// The session (own control socket, the fake stream socket) opened in node
// 0 with msmode and mode, f run on it there.
void withSession(Sync::MSMODE msmode, Sync::THRED_MODE mode, const std::function<void(TestSync&, FakeStream&)>& f,
                 FlakySocket* control = nullptr)
{
    // Runs everything in node 0. An ASSERT failure inside returns only from this lambda and skips
    // f. A caller's control socket lets the test set failSend first; otherwise a local FlakySocket
    // that never fails is used. open gets a 100 ms info request time, node 0's interface, host
    // name "host-a", host id 7, worker cpu -1 and buffer cpus -1 and 0.
    const lab::Lab& net = theLab();
    net.run(0, [&] {
        FakeStream stream;
        FlakySocket own;
        FlakySocket& socket = control != nullptr ? *control : own;
        ASSERT_TRUE(socket.openIn());
        TestSync sync(socket, &stream);
        ASSERT_TRUE(sync.open(mode, 100 * MS, static_cast<unsigned short>(net[0].ifindex), "host-a", 7, -1, -1, 0,
                              msmode));
        f(sync, stream);
    });
}

// Request ids in arrival order, for comparing whole request sequences.
std::vector<uint16_t> ids(const std::vector<Request>& requests)
{
    std::vector<uint16_t> out;
    for (const Request& r : requests) out.push_back(r.id);
    return out;
}

class SyncLab : public ::testing::Test {
protected:
    // Every lab test stops at once, showing the lab's error text, when the lab could not be set
    // up.
    void SetUp() override { ASSERT_TRUE(theLab().ok()) << theLab().error(); }
};

// ===================================================== construction, open

TEST(SyncSetup, ConstructionInitAndPackSize)
{
    // A session on an unopened control socket with a stream socket it does not own, so
    // ownsStreamSocket is false.
    FakeStream stream;
    ZEFRA::UDPV6 control;
    TestSync sync(control, &stream);
    EXPECT_EQ(sync.getConversion(), &SyncConvert::memcpySyncOrg);
    EXPECT_EQ(sync.getState(), Sync::STATE_IDLE);
    EXPECT_FALSE(sync.isPlay());
    EXPECT_EQ(sync.getWorkMode(), Sync::THRED_NONE);
    EXPECT_EQ(sync.getSinkConfig().getWord(), 0u);
    EXPECT_EQ(sync.getSinkSupportPCM().getWord(), 0u);
    EXPECT_EQ(sync.getMaxPacketSize(), 0);
    EXPECT_EQ(sync.getMaxPacketCount(), 0);
    EXPECT_EQ(sync.getProfileCount(), 0u);
    EXPECT_FALSE(sync.ownsStreamSocket());
    EXPECT_EQ(sync.getStreamSocket(), &stream);

    // Changes several fields and then init() must reset each: work mode none, phase not inverted,
    // packet size 0, state idle, cpu -1, host id 0.
    sync.changeWorkMode(static_cast<Sync::THRED_MODE>(Sync::CRITICAL | Sync::NODDS));
    sync.setHostInvertPhase(true);
    sync.setPackSize(1500, 15000, Sync::MS_DISABLE);
    sync.forceState(Sync::STATE_STREAMING);
    sync.init();
    EXPECT_EQ(sync.getWorkMode(), Sync::THRED_NONE);
    EXPECT_FALSE(sync.getHostInvertPhase());
    EXPECT_EQ(sync.getMaxPacketSize(), 0);
    EXPECT_EQ(sync.getState(), Sync::STATE_IDLE);
    EXPECT_EQ(sync.getWorkerCpu(), -1);
    EXPECT_EQ(sync.getHostId(), 0u);

    // Packet size and budget by framing.
    struct Case {
        unsigned short mtu, bytes;
        Sync::MSMODE n;
        uint16_t size, count;
    };
    // With MS_DISABLE the packet size is mtu - 64 rounded down to a multiple of 8 (1500 -> 1436 ->
    // 1432), and the count is bytes / mtu (15000 / 1501 = 9, 1000 / 1499 = 0). 0xFFFF bytes keeps
    // the count at 0xFFFF, and mtu 0, or 63 with MS_DDS, leaves both at 0.
    const Case cases[] = {
        {1500, 15000, Sync::MS_DISABLE, 1432, 10}, {1500, 15000, Sync::MS_MODE1, 1451, 10},
        {1500, 15000, Sync::MS_MODE2, 1450, 10},   {1500, 15000, Sync::MS_DDS, 1498, 10},
        {1500, 0xFFFF, Sync::MS_DISABLE, 1432, 0xFFFF}, {9000, 40000, Sync::MS_DISABLE, 8936, 4},
        {1499, 1000, Sync::MS_DISABLE, 1432, 0},   {1501, 15000, Sync::MS_DISABLE, 1432, 9},
        {63, 15000, Sync::MS_DDS, 0, 0},           {0, 15000, Sync::MS_DISABLE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mtu) + "/" + std::to_string(c.bytes) + "/" + std::to_string(c.n));
        sync.setPackSize(c.mtu, c.bytes, c.n);
        EXPECT_EQ(sync.getMaxPacketSize(), c.size);
        EXPECT_EQ(sync.getMaxPacketCount(), c.count);
    }
}

TEST(SyncSetup, WorkModeBits)
{
    // 0 and FEEDBACK give depths 1 and 8; withFeedbackDepth turns NODDS | FEEDBACK into NODDS |
    // 0x60, which feedbackDepth reads back as 4, with NODDS kept.
    EXPECT_EQ(Sync::feedbackDepth(0), 1u);
    EXPECT_EQ(Sync::feedbackDepth(Sync::FEEDBACK), 8u);
    EXPECT_EQ(Sync::feedbackDepth(0x40 | Sync::CRITICAL), 3u);
    const Sync::THRED_MODE m = Sync::withFeedbackDepth(Sync::NODDS | Sync::FEEDBACK, 4);
    EXPECT_EQ(m, Sync::NODDS | 0x60u);
    EXPECT_EQ(Sync::feedbackDepth(m), 4u);
}

TEST_F(SyncLab, OpenStoresItsArgumentsAndLogs)
{
    const lab::Lab& net = theLab();
    LogCapture log;
    net.run(0, [&] {
        // The default constructor gives a session with its own sockets.
        TestSync sync;  // own sockets
        ASSERT_TRUE(sync.ownsStreamSocket());
        sync.setHostInvertPhase(true);
        // Every argument comes back from its getter below. The phase set before open is cleared,
        // and packet size and count are 1432 and 10, the values setPackSize(1500, 15000,
        // MS_DISABLE) gives, not the 1498 that MS_DDS would give there.
        ASSERT_TRUE(sync.open(Sync::NOSTATUSREQ, 50 * MS, static_cast<unsigned short>(net[0].ifindex), "host-b",
                              0xFFFFFFFFFFFFFFFFul, 3, 4, 2, Sync::MS_DDS));
        EXPECT_EQ(sync.getWorkMode(), Sync::NOSTATUSREQ);
        EXPECT_EQ(sync.getInfoRequestTime(), 50 * MS);
        EXPECT_EQ(sync.getHostName(), "host-b");
        EXPECT_EQ(sync.getHostId(), 0xFFFFFFFFFFFFFFFFull);
        EXPECT_EQ(sync.getWorkerCpu(), 3);
        EXPECT_EQ(sync.getBufferCpuFirst(), 4);
        EXPECT_EQ(sync.getBufferCpuCount(), 2);
        EXPECT_EQ(sync.getMsMode(), Sync::MS_DDS);
        EXPECT_FALSE(sync.getHostInvertPhase());
        EXPECT_EQ(sync.getMaxPacketSize(), 1432);
        EXPECT_EQ(sync.getMaxPacketCount(), 10);
        EXPECT_EQ(sync.getState(), Sync::STATE_IDLE);
        sync.close();
        EXPECT_EQ(sync.getState(), Sync::STATE_IDLE);
    });
    // Log lines are checked after the lambda; the release line carries node 0's interface index in
    // brackets.
    EXPECT_TRUE(LogCapture::has(INFO, "Velanto Sync Library ReleaseNo : 148 [" + std::to_string(net[0].ifindex) + "]"));
    EXPECT_TRUE(LogCapture::has(INFO, "Open Raw Socket"));
}

// ================================================================= setSink

TEST_F(SyncLab, HandshakeRequestsInOrderAndWhatTheyLeave)
{
    LogCapture log;
    Model model;
    Peer peer(theLab(), 1, std::ref(model));
    ASSERT_TRUE(peer.ok());
    const ZEFRA::IPAddress target = peer.address(0);
    withSession(Sync::MS_DISABLE, Sync::THRED_NONE, [&](TestSync& sync, FakeStream&) {
        // Asks for 3 ms latency and MTU 1500; the third argument true is what makes the prelude go
        // out first (compare LatencyWithoutRequestComesFromTheFirstAnswer).
        ASSERT_TRUE(sync.setSink(target, 3 * MS, true, 1500));
        EXPECT_EQ(sync.getSinkSupportPCM().getWord(), model.pcm);
        EXPECT_EQ(sync.getSinkSupportDSDlsb().getWord(), model.lsb);
        EXPECT_EQ(sync.getSinkSupportDSDmsb().getWord(), model.msb);
        EXPECT_EQ(sync.getHw(), 20);
        EXPECT_EQ(sync.getLatencyMax(), 300);
        // 3 ms asks for 30 units, the model grants min(30, 300) = 30, and getLatency is (hw 20 +
        // 30) x 100 us with the low bit set.
        EXPECT_EQ(sync.getLatencyUnits(), 30);
        EXPECT_EQ(sync.getLatency(), (20 + 30) * 100 * US | 1);
        EXPECT_EQ(sync.getMsa(), 6);
        // With MS_DISABLE no framing is chosen, although the target offers msa 6.
        EXPECT_EQ(sync.getMsResult(), Sync::MS_RESULT_DISABLE);
        EXPECT_EQ(sync.getDataSizeMin(), 1400);
        EXPECT_EQ(sync.getCycleBytes(), 15000);
        EXPECT_EQ(sync.getMaxPacketSize(), 1432);
        EXPECT_EQ(sync.getMaxPacketCount(), 10);
        EXPECT_EQ(sync.getTargetAddress(), target);
        ZEFRA::IPAddress logTo = target;
        logTo.setPort(19642);
        // The log address is the target with only its port replaced.
        EXPECT_EQ(sync.getLogAddress(), logTo);
        // The target's parameters and the smallest / largest byte figures
        // reached the profile maker: PCM 1 x 24 x 2 / 8 = 6 bytes, DSD
        // 64 x 1 x 2 / 8 = 16; frame 24 x 2 / 8 = 6.
        EXPECT_EQ(sync.maker().min, 25);
        EXPECT_EQ(sync.maker().max, 1000);
        EXPECT_EQ(sync.maker().prof, 0x02);
        EXPECT_EQ(sync.maker().baseMin, 6u);
        EXPECT_EQ(sync.maker().frameMax, 6u);
        EXPECT_EQ(sync.getNoneBaseMin(), 6u);
        EXPECT_EQ(sync.getFrameMax(), 6u);
    });
    const std::vector<Request> requests = peer.stop();
    // The fixed order: prelude, four format inquiries, parameters, two latency requests, channel,
    // data size.
    const std::vector<uint16_t> expected = {PRELUDE_REQ, FORMAT_REQ, FORMAT_REQ, FORMAT_REQ, FORMAT_REQ,
                                            PARAMETER_REQ, LATENCY_REQ, LATENCY_REQ, SYNCHRO_CHANNEL_REQ,
                                            DATASIZE_REQ};
    ASSERT_EQ(ids(requests), expected);
    // The first FORMAT_REQ carries 0, the next the areas bits masked with 0xFF00, then the two DSD
    // layout options; the first LATENCY_REQ asks for 30 units and the second for 0.
    const uint64_t expectedOptions[] = {0, 0, model.areas & 0xFF00, 0x100000, 0x200000, 0, 0, 30, 0, 0};
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].option, expectedOptions[i]);
        EXPECT_EQ(requests[i].status, 0);
        // Every handshake request is header-only with status 0.
        EXPECT_EQ(requests[i].bytes.size(), MESSAGE_HEADER_SIZE);
    }
    // Durations are logged in microseconds: 20 units appear as 2000us, 30 as 3000us.
    EXPECT_TRUE(LogCapture::has(INFO, "LATENCY_REQ hw=2000us request=3000us latency=3000us"));
    EXPECT_TRUE(LogCapture::has(INFO, "SYNCHRO_CHANNEL_REQ msa=6"));
    EXPECT_TRUE(LogCapture::has(INFO, "DATASIZE_REQ smtu=1500 amtu=1500 min=1400 req=1500 max=0"));
    EXPECT_TRUE(LogCapture::has(INFO, "sinkSupportPCM=" + std::to_string(model.pcm) + " si=6"));
    EXPECT_TRUE(LogCapture::has(INFO, "sinkSupportDSDlsb=" + std::to_string(model.lsb) + " si=16"));
}

TEST_F(SyncLab, FormatInquiryRules)
{
    struct Case {
        const char* name;
        uint64_t areas;
        std::map<uint16_t, Reply> replies;
        bool result;
        uint64_t pcm, lsb, msb;  // expected when the result is true
        size_t formatRequests;
    };
    Model base;
    // formatRequests is how many leading requests must be FORMAT_REQ: one when the areas answer
    // offers nothing usable or is refused or echoed, two when one layout is asked about, three for
    // a silent target whose inquiry goes out again.
    const Case cases[] = {
        {"no format at all", 0, {}, false, 0, 0, 0, 1},
        {"PCM only", PCM_S16 | PCM_S32, {}, true, base.pcm, 0, 0, 2},
        {"DSD LSB only", DSD1 | DSD_LSB, {}, true, 0, base.lsb, 0, 2},
        {"DSD area without an order bit", DSD1, {}, false, 0, 0, 0, 1},
        {"silent target", base.areas, {{FORMAT_REQ, Reply::Silent}}, false, 0, 0, 0, 3},
        {"refusal", base.areas, {{FORMAT_REQ, Reply::Refuse}}, false, 0, 0, 0, 1},
        {"echo", base.areas, {{FORMAT_REQ, Reply::Echo}}, false, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        model.areas = c.areas;
        model.replies = c.replies;
        Peer peer(theLab(), 1, std::ref(model));
        ASSERT_TRUE(peer.ok());
        withSession(Sync::MS_DISABLE, Sync::THRED_NONE, [&](TestSync& sync, FakeStream&) {
            EXPECT_EQ(sync.inquirySupportFormat(peer.address(0)), c.result);
            if (c.result) {
                EXPECT_EQ(sync.getSinkSupportPCM().getWord(), c.pcm);
                EXPECT_EQ(sync.getSinkSupportDSDlsb().getWord(), c.lsb);
                EXPECT_EQ(sync.getSinkSupportDSDmsb().getWord(), c.msb);
            }
            // A target without formats also fails the whole handshake.
            if (!c.result) {
                // setSink runs the whole handshake on the same peer and must fail as well.
                EXPECT_FALSE(sync.setSink(peer.address(0), 0, false, 1500));
            }
        });
        const std::vector<Request> requests = peer.stop();
        ASSERT_GE(requests.size(), c.formatRequests);
        for (size_t i = 0; i < c.formatRequests; ++i) EXPECT_EQ(requests[i].id, FORMAT_REQ);
    }
}

// Where the handshake stops, and what it has sent by then.
TEST_F(SyncLab, HandshakeFailures)
{
    struct Case {
        const char* name;
        std::map<uint16_t, Reply> replies;
        int failSend;  // control socket send that fails, -1 none
        bool result;
        uint16_t lastRequest;
    };
    // failSend counts control sends from 0 in handshake order: 0 prelude, 1-4 format, 5 parameter,
    // 6 and 7 latency, 8 channel, 9 data size. lastRequest is the last id the peer saw, 0 meaning
    // none. A refused latency fails the handshake; a silent prelude, a refused parameter answer
    // and a failed or echoed data size do not.
    const Case cases[] = {
        {"prelude send fails", {}, 0, false, 0},
        {"silent prelude is fine", {{PRELUDE_REQ, Reply::Silent}}, -1, true, DATASIZE_REQ},
        {"parameter send fails", {}, 5, false, FORMAT_REQ},
        {"silent parameter is fine", {{PARAMETER_REQ, Reply::Refuse}}, -1, true, DATASIZE_REQ},
        {"latency refused", {{LATENCY_REQ, Reply::Refuse}}, -1, false, LATENCY_REQ},
        {"latency send fails", {}, 6, false, PARAMETER_REQ},
        {"channel send fails", {}, 8, false, LATENCY_REQ},
        {"datasize send fails, defaults kept", {}, 9, true, SYNCHRO_CHANNEL_REQ},
        {"datasize echoed, defaults kept", {{DATASIZE_REQ, Reply::Echo}}, -1, true, DATASIZE_REQ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Model model;
        model.replies = c.replies;
        // A cycle of 30000 bytes gives 30000 / 1500 = 20 packets once DATASIZE is answered;
        // otherwise the 15000 and 10 set by open remain.
        model.dataCycle = 30000;
        Peer peer(theLab(), 1, std::ref(model));
        ASSERT_TRUE(peer.ok());
        FlakySocket control;
        control.failSend = c.failSend;
        withSession(
            Sync::MS_DISABLE, Sync::THRED_NONE,
            [&](TestSync& sync, FakeStream&) {
                EXPECT_EQ(sync.setSink(peer.address(0), 3 * MS, true, 1500), c.result);
                if (c.result) {
                    // Any DATASIZE trouble leaves the defaults and no log.
                    const bool defaults = c.failSend == 9 || c.replies.count(DATASIZE_REQ) != 0;
                    EXPECT_EQ(sync.getCycleBytes(), defaults ? 15000 : 30000);
                    EXPECT_EQ(sync.getMaxPacketCount(), defaults ? 10 : 20);
                    EXPECT_EQ(LogCapture::has(INFO, "DATASIZE_REQ smtu="), !defaults);
                }
                // No case here leaves idle or calls statusUpdate.
                EXPECT_EQ(sync.getState(), Sync::STATE_IDLE);
                EXPECT_EQ(sync.updates, 0);
            },
            &control);
        const std::vector<Request> requests = peer.stop();
        if (c.lastRequest == 0) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests.back().id, c.lastRequest);
        }
    }
}

TEST_F(SyncLab, LatencyWithoutRequestComesFromTheFirstAnswer)
{
    LogCapture log;
    Model model;
    Peer peer(theLab(), 1, std::ref(model));
    ASSERT_TRUE(peer.ok());
    withSession(Sync::MS_DISABLE, Sync::THRED_NONE, [&](TestSync& sync, FakeStream&) {
        // 50 us is under one 100 us unit; the single LATENCY_REQ is answered as a zero request, so
        // the model grants its own 50 units and getLatency is (20 + 50) x 100 us = 7000 us plus
        // the low bit.
        ASSERT_TRUE(sync.setSink(peer.address(0), 50 * US, false, 1500));  // below one unit: no request
        EXPECT_EQ(sync.getLatencyUnits(), 50);
        EXPECT_EQ(sync.getLatency(), 7000 * US + 1);
    });
    const std::vector<Request> requests = peer.stop();
    std::vector<uint16_t> got = ids(requests);
    EXPECT_EQ(std::count(got.begin(), got.end(), LATENCY_REQ), 1);
    EXPECT_EQ(got.front(), FORMAT_REQ);  // no prelude
    EXPECT_TRUE(LogCapture::has(INFO, "LATENCY_REQ hw=2000us latency=5000us"));
}

// Framing policy against what the target offers.
TEST_F(SyncLab, SynchroChannelRules)
{
    struct Case {
        const char* name;
        uint32_t msmode;
        std::optional<uint16_t> msa;  // none: the target refuses
        uint32_t mode;
        bool rawWorks;
        bool result;
        uint32_t msResult;
        uint16_t packetSize;
        bool rawAsked;
        const char* error;
    };
    const uint32_t NODDS = Sync::NODDS;
    // 1451, 1450 and 1498 are the MS_MODE1, MS_MODE2 and MS_DDS sizes from setPackSize. A raw
    // offer gives result 4; with a failed raw_connect it falls back to 1, and with NODDS (msmode
    // 6) it gives 2. A refused channel request fails only for msmode 1 and 4, and rawAsked tells
    // whether raw_connect was tried.
    const Case cases[] = {
        {"0 with offers", 0, 0x6, 0, true, true, 0, 1432, false, nullptr},
        {"0 refused", 0, std::nullopt, 0, true, true, 0, 1432, false, nullptr},
        {"5 refused", 5, std::nullopt, 0, true, true, 0, 1432, true, nullptr},
        {"1 refused", 1, std::nullopt, 0, true, false, 0, 0, false, "can not support target MS mode"},
        {"4 refused", 4, std::nullopt, 0, true, false, 0, 0, false, "can not support target MS mode"},
        {"1 with offers", 1, 0x6, 0, true, true, 1, 1451, false, nullptr},
        {"2 compact offered", 2, 0x2, 0, true, true, 2, 1450, false, nullptr},
        {"2 compact missing", 2, 0x4, 0, true, false, 0, 0, false, "can not support target MS mode2"},
        {"6 raw offered", 6, 0x6, 0, true, true, 4, 1498, true, nullptr},
        {"6 raw offered, NODDS", 6, 0x6, NODDS, true, true, 2, 1450, true, nullptr},
        {"4 raw offered", 4, 0x4, 0, true, true, 4, 1498, true, nullptr},
        {"4 raw offered, raw_connect fails", 4, 0x4, 0, false, true, 1, 1451, true, nullptr},
        {"4 compact offered only", 4, 0x2, 0, true, true, 2, 1450, false, nullptr},
        {"5 nothing offered", 5, 0x0, 0, true, true, 1, 1451, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Model model;
        if (c.msa) model.msa = *c.msa;
        else model.replies[SYNCHRO_CHANNEL_REQ] = Reply::Refuse;
        Peer peer(theLab(), 1, std::ref(model));
        ASSERT_TRUE(peer.ok());
        withSession(static_cast<Sync::MSMODE>(c.msmode), static_cast<Sync::THRED_MODE>(c.mode),
                    [&](TestSync& sync, FakeStream& stream) {
                        stream.rawResult = c.rawWorks;
                        // Starting from connecting shows that a failure drops the session to idle
                        // with one statusUpdate, while success leaves the state as it was.
                        sync.forceState(Sync::STATE_CONNECTING);
                        EXPECT_EQ(sync.setSink(peer.address(0), 0, false, 1500), c.result);
                        EXPECT_EQ(sync.getMsa(), c.msa.value_or(0));
                        if (c.result) {
                            EXPECT_EQ(sync.getMsResult(), c.msResult);
                            EXPECT_EQ(sync.getMaxPacketSize(), c.packetSize);
                            EXPECT_EQ(sync.getState(), Sync::STATE_CONNECTING);
                            EXPECT_EQ(sync.updates, 0);
                        } else {
                            EXPECT_EQ(sync.getState(), Sync::STATE_IDLE);
                            EXPECT_EQ(sync.updates, 1);
                        }
                        EXPECT_EQ(!stream.rawAsked.empty(), c.rawAsked);
                        // raw_connect is always asked with node 0's interface index.
                        for (unsigned short index : stream.rawAsked) EXPECT_EQ(index, theLab()[0].ifindex);
                    });
        const std::vector<Request> requests = peer.stop();
        if (c.error != nullptr) {
            // Each failure logs its error exactly once, and SYNCHRO_CHANNEL_REQ stays the last
            // request because the data size is never asked.
            EXPECT_EQ(LogCapture::lines(ERROR, c.error), std::vector<std::string>{c.error});
            EXPECT_EQ(requests.back().id, SYNCHRO_CHANNEL_REQ);
        } else {
            EXPECT_TRUE(LogCapture::has(INFO, "SYNCHRO_CHANNEL_REQ msa=" + std::to_string(c.msa.value_or(0))));
            EXPECT_EQ(requests.back().id, DATASIZE_REQ);
        }
    }
}

// DATASIZE answers and the large-MTU probe.
TEST_F(SyncLab, DataSizeAndMtuRules)
{
    struct Case {
        const char* name;
        uint16_t req;
        std::optional<uint32_t> max;
        unsigned amtu;
        uint32_t mode;
        std::set<unsigned> passing;
        std::vector<unsigned> probes;  // probe sizes seen, in order
        unsigned smtu;
    };
    const uint32_t NOMTU = Sync::NOMTUTEST;
    // probes lists probe sizes in order, each sent once when it passes and three times otherwise;
    // smtu is the MTU finally used. For req 4000, max 16000 and amtu 9000 the first probe is
    // min(16000, 9000) = 9000, which fails three times; then 4000 passes, so packet size is (4000
    // - 64) & ~7 = 3936 and count 36000 / 4000 = 9.
    const Case cases[] = {
        {"amtu 1500 never probes", 9000, 9000, 1500, 0, {9000}, {}, 1500},
        {"small req and max never probe", 1500, 1200, 9000, 0, {}, {}, 1500},
        {"NOMTUTEST", 9000, std::nullopt, 9000, NOMTU, {9000}, {}, 1500},
        {"req 9000 passes", 9000, std::nullopt, 9000, 0, {9000}, {9000}, 9000},
        {"req 9000 probed twice, fails", 9000, std::nullopt, 9000, 0, {}, {9000, 9000}, 1500},
        {"max capped by amtu", 4000, 16000, 9000, 0, {9000}, {9000}, 9000},
        {"max fails, req passes", 4000, 16000, 9000, 0, {4000}, {9000, 4000}, 4000},
        {"max in the payload", 1500, 3000, 9000, 0, {3000}, {3000}, 3000},
        // A req of 0 cannot be probed: it is no size that passed.
        {"max fails, req 0 is no size", 0, 16000, 9000, 0, {}, {9000}, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Model model;
        model.dataReq = c.req;
        model.dataMax = c.max;
        model.dataCycle = 36000;
        model.probesPassing = c.passing;
        Peer peer(theLab(), 1, std::ref(model));
        ASSERT_TRUE(peer.ok());
        withSession(Sync::MS_DISABLE, static_cast<Sync::THRED_MODE>(c.mode), [&](TestSync& sync, FakeStream&) {
            ASSERT_TRUE(sync.setSink(peer.address(0), 0, false, c.amtu));
            EXPECT_EQ(sync.getDataSizeReq(), c.req);
            EXPECT_EQ(sync.getDataSizeMax(), c.max.value_or(0));
            // Size and count follow smtu by the MS_DISABLE rule of setPackSize.
            EXPECT_EQ(sync.getMaxPacketSize(), (c.smtu - 64) & ~7u);
            EXPECT_EQ(sync.getMaxPacketCount(), 36000 / c.smtu);
        });
        std::vector<unsigned> probes;
        // A probe differs from the plain DATASIZE_REQ by carrying a payload.
        for (const Request& r : peer.stop())
            if (r.id == DATASIZE_REQ && r.bytes.size() > MESSAGE_HEADER_SIZE)
                probes.push_back(static_cast<unsigned>(r.bytes.size()) + 48);
        // A failing probe goes out three times (no answer), a passing one once.
        std::vector<unsigned> expected;
        for (unsigned p : c.probes) {
            const int sends = c.passing.count(p) != 0 ? 1 : 3;
            for (int i = 0; i < sends; ++i) expected.push_back(p);
        }
        EXPECT_EQ(probes, expected);
        const std::string line = "DATASIZE_REQ smtu=" + std::to_string(c.smtu) + " amtu=" + std::to_string(c.amtu) +
                                 " min=1400 req=" + std::to_string(c.req) + " max=" +
                                 std::to_string(c.max.value_or(0));
        EXPECT_TRUE(LogCapture::has(INFO, line)) << line;
    }
}

// The probe itself: its size, its content, and what counts as passing.
TEST_F(SyncLab, MtuCheckProbe)
{
    enum class Answer { Intact, WrongSum, WrongLength, SumOnly, Echo, Silent };
    struct Case {
        const char* name;
        Answer answer;
        bool passes;
    };
    const Case cases[] = {
        {"intact", Answer::Intact, true},
        {"wrong sum", Answer::WrongSum, false},
        {"wrong length in the payload", Answer::WrongLength, false},
        {"sum without payload", Answer::SumOnly, true},
        {"echo", Answer::Echo, false},
        {"silence", Answer::Silent, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> randomBytes{false};
        // The responder sums the probe payload and notes any non-zero payload byte; the test
        // expects the probe content to contain some.
        Peer peer(theLab(), 1, [&](const Request& r) -> std::vector<Bytes> {
            uint16_t sum = 0;
            for (size_t i = MESSAGE_HEADER_SIZE; i < r.bytes.size(); ++i) sum = static_cast<uint16_t>(sum + r.bytes[i]);
            if (std::any_of(r.bytes.begin() + MESSAGE_HEADER_SIZE, r.bytes.end(), [](uint8_t b) { return b != 0; }))
                randomBytes = true;
            Bytes payload(4);
            store32(payload.data(), static_cast<uint32_t>(r.bytes.size()));
            switch (c.answer) {
            // Intact returns the sum in option word 3 and the received length in the payload; the
            // other answers spoil one of these, drop the payload, echo the request id, or stay
            // silent.
            case Answer::Intact: return {message(DATASIZE_ANS, STATUS_OK, options(0, 0, 0, sum), payload)};
            case Answer::WrongSum:
                return {message(DATASIZE_ANS, STATUS_OK, options(0, 0, 0, static_cast<uint16_t>(sum + 1)), payload)};
            case Answer::WrongLength:
                store32(payload.data(), static_cast<uint32_t>(r.bytes.size() + 8));
                return {message(DATASIZE_ANS, STATUS_OK, options(0, 0, 0, sum), payload)};
            case Answer::SumOnly: return {message(DATASIZE_ANS, STATUS_OK, options(0, 0, 0, sum))};
            case Answer::Echo: return {message(DATASIZE_REQ, STATUS_OK, 0)};
            case Answer::Silent: return {};
            }
            return {};
        });
        ASSERT_TRUE(peer.ok());
        withSession(Sync::MS_DISABLE, Sync::THRED_NONE, [&](TestSync& sync, FakeStream&) {
            // A pass leaves the size unchanged and any failed answer sets it to 0, while mtuCheck
            // itself still returns true.
            unsigned mtu = 2001;
            EXPECT_TRUE(sync.mtuCheck(peer.address(0), mtu));
            EXPECT_EQ(mtu, c.passes ? 2001u : 0u);
        });
        const std::vector<Request> requests = peer.stop();
        ASSERT_FALSE(requests.empty());
        const Request& probe = requests.front();
        EXPECT_EQ(probe.id, DATASIZE_REQ);
        EXPECT_EQ(probe.status, 0);
        // The datagram is 2001 - 48 = 1953 bytes, while its length word is rounded down to a
        // multiple of 8: 1953 & 0xFFF8 = 1952.
        EXPECT_EQ(probe.bytes.size(), 2001u - 48);
        EXPECT_EQ(load16(&probe.bytes[HEADER_LENGTH]), (2001 - 48) & 0xFFF8);
        EXPECT_TRUE(randomBytes.load());
    }

    // Sizes that cannot be a probe never go out and do not pass; a socket
    // failure does not pass either.
    Model model;
    // Both sizes are listed as passing, so only the session's own size limits can make them fail.
    model.probesPassing = {40, 70000};
    Peer peer(theLab(), 1, std::ref(model));
    FlakySocket control;
    // The two out-of-range sizes send nothing, so send 0 is the 3000 probe, which fails and
    // returns false. The peer never receives a request, yet mtuTest(1400, 1500) still returns
    // 1500.
    control.failSend = 0;
    withSession(
        Sync::MS_DISABLE, Sync::THRED_NONE,
        [&](TestSync& sync, FakeStream&) {
            unsigned tiny = 40;
            EXPECT_TRUE(sync.mtuCheck(peer.address(0), tiny));
            EXPECT_EQ(tiny, 0u);
            unsigned huge = 70000;
            EXPECT_TRUE(sync.mtuCheck(peer.address(0), huge));
            EXPECT_EQ(huge, 0u);
            unsigned failing = 3000;
            EXPECT_FALSE(sync.mtuCheck(peer.address(0), failing));
            EXPECT_EQ(failing, 0u);
            EXPECT_EQ(sync.mtuTest(peer.address(0), 1400, 1500), 1500u);
        },
        &control);
    EXPECT_TRUE(peer.stop().empty());
}

// ======================================================== format choice

constexpr uint64_t SPEED_DSD64 = BASE_44100 | MULT_64;

// Two-channel DSD1 at DSD64 speed in 32-bit words, with the given LSB/MSB order and byte order.
uint64_t dsd32(uint64_t order, uint64_t endian) { return CH2 | DSD1 | order | endian | DSD_WORD32 | SPEED_DSD64; }

TEST(SyncFormat, CheckSinkSupport)
{
    FakeStream stream;
    ZEFRA::UDPV6 control;
    TestSync sync(control, &stream);
    // The target offers PCM at a 48 kHz base with two or eight channels, LSB little-endian DSD64,
    // and MSB big-endian at DSD64 or 128 speed.
    const uint64_t pcm = CH2 | CH8 | PCM_S16 | PCM_S24 | BASE_48000 | MULT_1 | MULT_2;
    const uint64_t lsb = dsd32(DSD_LSB, DSD_LITTLE);
    const uint64_t msb = dsd32(DSD_MSB, DSD_BIG) | MULT_128;
    sync.setSupport(pcm, lsb, msb);
    struct Case {
        uint64_t f;
        bool ok;
    };
    // Every accepted format here has all its bits inside one support word. A format without a PCM
    // or DSD type bit is refused even when its bits fit, and so is 0.
    const Case cases[] = {
        {CH2 | PCM_S16 | BASE_48000 | MULT_1, true},
        {CH8 | PCM_S24 | BASE_48000 | MULT_2, true},
        {CH2 | PCM_S32 | BASE_48000 | MULT_1, false},   // one type bit more
        {CH2 | PCM_S16 | BASE_44100 | MULT_1, false},   // another base
        {CH4 | PCM_S16 | BASE_48000 | MULT_1, false},   // another channel count
        {lsb, true},
        {dsd32(DSD_LSB, DSD_BIG), false},
        {dsd32(DSD_MSB, DSD_BIG) | MULT_128, true},
        {(dsd32(DSD_MSB, DSD_BIG) & ~MULT_64) | MULT_128, true},
        {dsd32(DSD_MSB, DSD_LITTLE), false},
        {CH2 | DSD1 | DSD_LITTLE | DSD_WORD32 | SPEED_DSD64, true},  // no order: either word
        {CH2 | DSD1 | DSD_BIG | DSD_WORD32 | BASE_44100 | MULT_128, true},
        {CH2 | BASE_48000 | MULT_1, false},  // neither PCM nor DSD
        {0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(sync.checkSinkSupport(FormatConfigure(c.f)), c.ok) << std::hex << c.f;
}

TEST(SyncFormat, SinkConfigureChoosesLayoutAndRoutine)
{
    using R = SyncConvert::Routine;
    const R ORG = &SyncConvert::memcpySyncOrg;
    const R BYTE = &SyncConvert::memcpySyncByteSwap32;
    const R BITBYTE = &SyncConvert::memcpySyncBitByteSwap32;
    const R BIT = &SyncConvert::memcpySyncBitSwap32;
    const uint64_t LL = dsd32(DSD_LSB, DSD_LITTLE), LB = dsd32(DSD_LSB, DSD_BIG);
    const uint64_t ML = dsd32(DSD_MSB, DSD_LITTLE), MB = dsd32(DSD_MSB, DSD_BIG);
    struct Case {
        const char* name;
        uint64_t host, lsb, msb;
        bool ok;
        uint64_t sink;
        R routine;
        const char* log;
    };
    // A host layout matching a target layout is copied as is. A change of byte order only uses the
    // 32-bit byte swap, a change of LSB/MSB order only the bit swap, and a change of both the
    // combined swap. When a layout is chosen but lacks the speed, the call fails after logging the
    // conversion.
    const Case cases[] = {
        {"direct", LL, LL, 0, true, LL, ORG, nullptr},
        {"LSB little -> LSB Big", LL, LB, MB, true, LB, BYTE, "DSD COVERT LSB little -> LSB Big"},
        {"LSB little -> MSB Big", LL, 0, MB, true, MB, BITBYTE, "DSD COVERT LSB little -> MSB Big"},
        {"LSB little -> MSB little", LL, 0, ML, true, ML, BIT, "DSD COVERT LSB little -> MSB little"},
        {"LSB Big -> LSB little", LB, LL, 0, true, LL, BYTE, "DSD COVERT LSB Big -> LSB little"},
        {"LSB Big -> MSB little", LB, 0, ML | MB, true, ML, BITBYTE, "DSD COVERT LSB Big -> MSB little"},
        {"LSB Big -> MSB Big", LB, 0, MB, true, MB, BIT, "DSD COVERT LSB Big -> MSB Big"},
        {"MSB little -> MSB Big", ML, 0, MB, true, MB, BYTE, "DSD COVERT MSB littele -> MSB Big"},
        {"MSB Big -> MSB little", MB, LL, ML, true, ML, BYTE, "DSD COVERT MSB Big -> MSB littele"},
        {"MSB little -> LSB Big", ML, LB, 0, true, LB, BITBYTE, "DSD COVERT MSB littele -> LSB Big"},
        {"MSB little -> LSB little", ML, LL, 0, true, LL, BIT, "DSD COVERT MSB littele -> LSB littele"},
        {"MSB Big -> LSB little", MB, LL, 0, true, LL, BITBYTE, "DSD COVERT MSB Big -> LSB littele"},
        {"MSB Big -> LSB Big", MB, LB, 0, true, LB, BIT, "DSD COVERT MSB Big -> LSB Big"},
        {"no 32-bit containers", LL, LB & ~DSD_WORD32, 0, false, 0, nullptr, nullptr},
        {"no DSD1 at the target", LL, (LB & ~DSD1) | DSD4, 0, false, 0, nullptr, nullptr},
        {"chosen layout lacks the speed", LL, (LB & ~MULT_64) | MULT_128, 0, false, 0, nullptr,
         "DSD COVERT LSB little -> LSB Big"},
        {"PCM is never converted", CH2 | PCM_S24 | BASE_48000 | MULT_1, LL, MB, false, 0, nullptr, nullptr},
        {"host without 32-bit container", CH2 | DSD1 | DSD_LSB | DSD_LITTLE | SPEED_DSD64, LB, MB, false, 0, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeStream stream;
        ZEFRA::UDPV6 control;
        TestSync sync(control, &stream);
        sync.setSupport(CH2 | PCM_S16 | BASE_48000 | MULT_1, c.lsb, c.msb);
        // A previous choice that a failure must leave alone.
        const FormatConfigure before(CH2 | PCM_S16 | BASE_48000 | MULT_1);
        ASSERT_TRUE(sync.setSinkConfigure(before));
        EXPECT_EQ(sync.setSinkConfigure(FormatConfigure(c.host)), c.ok);
        if (c.ok) {
            EXPECT_EQ(sync.getSinkConfig().getWord(), c.sink);
            EXPECT_EQ(sync.getConversion(), c.routine);
            EXPECT_EQ(sync.getHostConfig().getWord(), c.host);
        } else {
            // On failure the previous sink and host configs stay and the routine is the plain
            // copy.
            EXPECT_EQ(sync.getSinkConfig(), before);
            EXPECT_EQ(sync.getConversion(), ORG);
            EXPECT_EQ(sync.getHostConfig(), before);
        }
        // The conversion line is logged once for each conversion chosen, spelled as the session
        // writes it.
        const std::vector<std::string> lines = LogCapture::lines(INFO, "DSD COVERT");
        if (c.log != nullptr) {
            EXPECT_EQ(lines, std::vector<std::string>{c.log});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }

    // The documented example: MSB little to an MSB big target keeps speed
    // and channels.
    FakeStream stream;
    ZEFRA::UDPV6 control;
    TestSync sync(control, &stream);
    // The target offers only MSB big-endian DSD1 with six channels at base 44100 times 128.
    sync.setSupport(0, 0, CH6 | DSD1 | DSD_MSB | DSD_BIG | DSD_WORD32 | BASE_44100 | MULT_128);
    const FormatConfigure host(CH6 | DSD1 | DSD_MSB | DSD_LITTLE | DSD_WORD32 | BASE_44100 | MULT_128);
    ASSERT_TRUE(sync.setSinkConfigure(host));
    // The layout bits of the expected word are given as a raw constant; channels and speed are the
    // host's.
    EXPECT_EQ(sync.getSinkConfig().getWord(), 0x2a10000u | CH6 | BASE_44100 | MULT_128);
    EXPECT_EQ(sync.getConversion(), BYTE);
    unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char dst[8] = {};
    // The byte swap reverses each 4-byte word: 1 2 3 4 becomes 4 3 2 1, and 5 6 7 8 becomes 8 7 6
    // 5.
    sync.memcpySync(dst, src, 8);
    const unsigned char swapped[8] = {4, 3, 2, 1, 8, 7, 6, 5};
    EXPECT_EQ(0, std::memcmp(dst, swapped, 8));
}

// The transfer operations compute for sinkConfig and the session's packet
// budget; the queries read profile 0.
TEST(SyncProfiles, TransferOperationsAndQueries)
{
    FakeStream stream;
    ZEFRA::UDPV6 control;
    TestSync sync(control, &stream);
    const FormatConfigure format(CH2 | PCM_S24 | BASE_48000 | MULT_1);  // 6 bytes a frame, 288 a ms
    sync.setSupport(format.getWord(), 0, 0);
    ASSERT_TRUE(sync.setSinkConfigure(format));

    // No packet budget yet: nothing can be computed.
    EXPECT_FALSE(sync.configTransferFix(1 * MS, 2));
    EXPECT_EQ(sync.getProfileCount(), 0u);

    sync.setPackSize(1500, 15000, Sync::MS_DISABLE);
    ASSERT_TRUE(sync.configTransferFix(1 * MS, 2));
    EXPECT_EQ(sync.getProfileCount(), 1u);
    EXPECT_EQ(sync.getCycleTime(), 1 * MS);
    EXPECT_EQ(sync.getMode(), PROFILE_MODE_FIX);
    EXPECT_EQ(sync.getMinCycleTime(), 0u);
    // The same computation on a table of its own, with the budget the
    // session has after setPackSize.
    ProfileTable own;
    ProfileInputs in;
    in.sinkConfig = format;
    in.maxPacketSize = 1432;
    in.maxPacketCount = 10;
    ASSERT_TRUE(own.configTransferFix(in, 1 * MS, 2));
    EXPECT_EQ(sync.getCyclePackets(), own.getCyclePackets());
    EXPECT_EQ(sync.getCycleSize(), own.getCycleSize(format));
    EXPECT_GT(sync.getCycleSize(), 0u);
    EXPECT_EQ(sync.getCycleSize() % 6, 0u);  // whole frames

    // Random mode with a 500 us minimum and a 1 ms cycle replaces the fixed profile.
    ASSERT_TRUE(sync.configTransferRandom(500 * US, 1 * MS, 1));
    EXPECT_EQ(sync.getMode(), PROFILE_MODE_RANDOM);
    EXPECT_EQ(sync.getMinCycleTime(), 500 * US);

    // A profile whose packets exceed the packet size is refused, the table
    // kept.
    Profile tooBig = sync.getProfile(0);
    tooBig.packDataSize = 4000;
    tooBig.fixedSize = 4000;
    EXPECT_FALSE(sync.setConfigTransfer(tooBig));
    EXPECT_EQ(sync.getMode(), PROFILE_MODE_RANDOM);

    // The maker carries the sink config and the session's packet size and count.
    const ProfileMaker maker = sync.getProfileMaker(2 * MS);
    EXPECT_EQ(maker.config, format);
    EXPECT_EQ(maker.PackDataSize, 1432);
    EXPECT_EQ(maker.PackDataCount, 10);
}

// ======================================================== connectPrepare

TEST_F(SyncLab, ConnectPrepareAdjustsLatencyAndAnnouncesTheHost)
{
    struct Case {
        const char* name;
        uint16_t latency, latencyMax;
        ZEFRA::Clock cycle;
        bool adjust;
        uint16_t sent;  // latency in the CONNECTPRE word
        const char* log;
    };
    // Latency is in 100 us units. With adjustment the sent latency is raised to 8 cycles, so a 1
    // ms cycle gives 8 x 10 = 80 units, capped at latencyMax (60 in the second case). A latency
    // already at 80, or sent without adjustment, goes out unchanged; 79 rises to 80 and logs the
    // change.
    const Case cases[] = {
        {"short latency raised to 8 cycles", 5, 300, 1 * MS, true, 80, "latency change 500us to 8000us"},
        {"capped by the maximum", 5, 60, 1 * MS, true, 60, "latency change 500us to 6000us"},
        {"no adjustment asked", 5, 300, 1 * MS, false, 5, nullptr},
        {"8 cycles already", 80, 300, 1 * MS, true, 80, nullptr},
        {"just under 8 cycles", 79, 300, 1 * MS, true, 80, "latency change 7900us to 8000us"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Model model;
        Peer peer(theLab(), 1, std::ref(model));
        ASSERT_TRUE(peer.ok());
        const FormatConfigure format(CH2 | PCM_S24 | BASE_48000 | MULT_1);
        withSession(Sync::MS_DISABLE, Sync::THRED_NONE, [&](TestSync& sync, FakeStream&) {
            sync.setSupport(format.getWord(), 0, 0);
            ASSERT_TRUE(sync.setSinkConfigure(format));
            sync.setPackSize(1500, 15000, Sync::MS_DISABLE);
            ASSERT_TRUE(sync.configTransferFix(c.cycle, 0));
            ASSERT_EQ(sync.getCycleTime(), c.cycle);
            sync.setLatencies(c.latency, c.latencyMax);
            sync.setTarget(peer.address(0));
            EXPECT_TRUE(sync.connectPrepare(c.adjust));
            // The session's own latency stays as set; only the sent word carries the raised value.
            EXPECT_EQ(sync.getLatencyUnits(), c.latency);
        });
        const std::vector<Request> requests = peer.stop();
        ASSERT_EQ(ids(requests), (std::vector<uint16_t>{CONNECTPRE_REQ, HOSTNAME_REQ}));
        EXPECT_EQ(requests[0].status, 0);
        // The CONNECTPRE option is the pre-configure word built from the sink format and the sent
        // latency.
        EXPECT_EQ(requests[0].option, FormatPreConfigure(format, c.sent).getWord());
        EXPECT_EQ(requests[1].status, STATUS_OK);
        // HOSTNAME_REQ carries STATUS_OK, host id 7 from withSession as its option, and the host
        // name as payload.
        EXPECT_EQ(requests[1].option, 7u);
        const Bytes name = requests[1].payload();
        EXPECT_EQ(std::string(name.begin(), name.end()), "host-a");
        // The logged latency is the model's answer, preLatency 70 units = 7000 us, not the value
        // sent.
        EXPECT_TRUE(LogCapture::has(INFO, "CONNECTPRE_REQ latency=7000us"));
        const std::vector<std::string> changes = LogCapture::lines(INFO, "latency change");
        if (c.log != nullptr) {
            EXPECT_EQ(changes, std::vector<std::string>{c.log});
        } else {
            EXPECT_TRUE(changes.empty());
        }
    }
}

TEST_F(SyncLab, ConnectPrepareAnswersAndFailures)
{
    struct Case {
        const char* name;
        std::map<uint16_t, Reply> replies;
        int failSend;
        bool result;
        std::vector<uint16_t> requests;
    };
    // A refused or echoed CONNECTPRE still returns true but skips the host name, and a refused
    // host name is accepted. A failed first send returns false, drops to idle with one
    // statusUpdate and logs the send error. A failed host-name send returns false but stays
    // connecting.
    const Case cases[] = {
        {"refused: no host name", {{CONNECTPRE_REQ, Reply::Refuse}}, -1, true, {CONNECTPRE_REQ}},
        {"echoed: no host name", {{CONNECTPRE_REQ, Reply::Echo}}, -1, true, {CONNECTPRE_REQ}},
        {"host name refused is fine", {{HOSTNAME_REQ, Reply::Refuse}}, -1, true, {CONNECTPRE_REQ, HOSTNAME_REQ}},
        {"send fails", {}, 0, false, {}},
        {"host name send fails", {}, 1, false, {CONNECTPRE_REQ}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Model model;
        model.replies = c.replies;
        Peer peer(theLab(), 1, std::ref(model));
        ASSERT_TRUE(peer.ok());
        FlakySocket control;
        control.failSend = c.failSend;
        withSession(
            Sync::MS_DISABLE, Sync::THRED_NONE,
            [&](TestSync& sync, FakeStream&) {
                sync.setTarget(peer.address(0));
                sync.forceState(Sync::STATE_CONNECTING);
                EXPECT_EQ(sync.connectPrepare(true), c.result);  // no profile: nothing to adjust
                const bool failedFirst = c.failSend == 0;
                EXPECT_EQ(sync.getState(), failedFirst ? Sync::STATE_IDLE : Sync::STATE_CONNECTING);
                EXPECT_EQ(sync.updates, failedFirst ? 1 : 0);
            },
            &control);
        EXPECT_EQ(ids(peer.stop()), c.requests);
        EXPECT_EQ(LogCapture::has(ERROR, "wth CR send err"), c.failSend == 0);
        EXPECT_FALSE(LogCapture::has(INFO, "latency change"));
    }
}

// ============================================================ the stream

// A session whose worker is a stand-in thread: after `delay` it reports
// streaming (as the real worker does after the start answer), then runs
// until the state leaves streaming/disconnecting and ends idle.
class StandInSync : public TestSync {
public:
    using TestSync::TestSync;
    // When false, startSyncWorker counts the start and fails at once.
    bool startResult = true;
    std::chrono::milliseconds delay{50};
    std::atomic<int> starts{0};
    std::atomic<int> finished{0};
    // How many workers had finished when the latest start was asked; -1 until the first start.
    std::atomic<int> startsSeenFinished{-1};

    // Uses the session's worker, mutex and condition. The switch from connecting to streaming
    // happens under the mutex and is followed by a notify, so connectWait can wake; the
    // compare-exchange leaves any other state alone. The thread then polls every 1 ms until the
    // state leaves streaming, and sets idle itself.
    bool startSyncWorker() override
    {
        startsSeenFinished = finished.load();
        ++starts;
        if (!startResult) return false;
        worker = std::thread([this] {
            std::this_thread::sleep_for(delay);
            {
                std::lock_guard<std::mutex> lock(mutex);
                uint32_t expected = STATE_CONNECTING;
                state.compare_exchange_strong(expected, STATE_STREAMING);
            }
            condition.notify_all();
            while (state == STATE_STREAMING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            state = STATE_IDLE;
            ++finished;
        });
        return true;
    }
};

// Two-channel 16-bit PCM at 48 kHz, the format the stream tests choose.
const FormatConfigure PCM_FORMAT(CH2 | PCM_S16 | BASE_48000 | MULT_1);

TEST_F(SyncLab, ConnectRefusesAndFails)
{
    LogCapture log;
    Model model;
    Peer peer(theLab(), 1, std::ref(model));
    ASSERT_TRUE(peer.ok());
    theLab().run(0, [&] {
        StandInSync sync;  // own sockets
        ASSERT_TRUE(sync.open(Sync::THRED_NONE, 0, static_cast<unsigned short>(theLab()[0].ifindex), "h", 1, -1, -1,
                              0, Sync::MS_DISABLE));
        sync.setTarget(peer.address(0));

        // No valid format chosen yet: the worker is never started.
        EXPECT_FALSE(sync.connect(-1));
        EXPECT_EQ(sync.starts, 0);
        EXPECT_EQ(LogCapture::lines(ERROR, "sinkConfig invalid").size(), 1u);

        sync.setSupport(PCM_FORMAT.getWord(), 0, 0);
        ASSERT_TRUE(sync.setSinkConfigure(PCM_FORMAT));
        ASSERT_TRUE(sync.is_active());
        // After a failed worker start, connect clears play, returns to idle, keeps the requested
        // cpu 5 and closes the control transport, so is_active turns false.
        sync.startResult = false;
        sync.play();
        EXPECT_FALSE(sync.connect(5));
        EXPECT_EQ(sync.starts, 1);
        EXPECT_EQ(sync.getWorkerCpu(), 5);
        EXPECT_EQ(sync.getState(), Sync::STATE_IDLE);
        EXPECT_FALSE(sync.isPlay());
        EXPECT_EQ(LogCapture::lines(ERROR, "Sync Worker Start Error").size(), 1u);
        // The control transport was closed with it.
        EXPECT_FALSE(sync.is_active());
    });
}

TEST_F(SyncLab, ConnectWaitPlayStopDisconnect)
{
    LogCapture log;
    theLab().run(0, [&] {
        StandInSync sync;
        sync.setSupport(PCM_FORMAT.getWord(), 0, 0);
        ASSERT_TRUE(sync.setSinkConfigure(PCM_FORMAT));

        // Nothing to wait for, nothing to end.
        EXPECT_FALSE(sync.connectWait());
        sync.disconnect(false);
        EXPECT_FALSE(sync.isDisconnectRequested());
        EXPECT_FALSE(sync.disconnectWait());
        EXPECT_TRUE(LogCapture::has(INFO, "discone wait cancel"));

        sync.play();
        // connect returns while still connecting, and the earlier play() is not kept: isPlay is
        // false.
        ASSERT_TRUE(sync.connect(-1));
        EXPECT_EQ(sync.getWorkerCpu(), -1);
        EXPECT_FALSE(sync.isPlay());
        EXPECT_EQ(sync.getState(), Sync::STATE_CONNECTING);

        // While connecting, a disconnect changes nothing.
        sync.disconnect(false);
        sync.disconnect_flgset();
        EXPECT_FALSE(sync.isDisconnectRequested());
        EXPECT_EQ(sync.updates, 0);

        EXPECT_TRUE(sync.connectWait());
        EXPECT_EQ(sync.getState(), Sync::STATE_STREAMING);
        EXPECT_TRUE(LogCapture::has(INFO, "connectWait notimeout"));
        EXPECT_TRUE(LogCapture::has(INFO, "connectWait 2"));

        // While streaming, play and stop return the current state and switch isPlay on and off.
        EXPECT_EQ(sync.play(), Sync::STATE_STREAMING);
        EXPECT_TRUE(sync.isPlay());
        EXPECT_EQ(sync.stop(), Sync::STATE_STREAMING);
        EXPECT_FALSE(sync.isPlay());
        EXPECT_TRUE(LogCapture::has(INFO, "play 2"));
        EXPECT_TRUE(LogCapture::has(INFO, "stop 2"));

        sync.disconnect(true);
        EXPECT_EQ(sync.finished, 1);
        EXPECT_EQ(sync.getState(), Sync::STATE_IDLE);
        EXPECT_TRUE(sync.isDisconnectRequested());
        EXPECT_EQ(sync.updates, 1);  // streaming -> disconnecting
        EXPECT_TRUE(LogCapture::has(INFO, "discone flgset"));
        EXPECT_EQ(LogCapture::lines(INFO, "discone done").size(), 1u);
        EXPECT_TRUE(sync.disconnectWait());
        EXPECT_EQ(LogCapture::lines(INFO, "discone done").size(), 2u);

        // A new connect while a worker still streams ends and joins it
        // before the next one starts.
        ASSERT_TRUE(sync.connect(-1));
        EXPECT_TRUE(sync.connectWait());
        ASSERT_EQ(sync.getState(), Sync::STATE_STREAMING);
        // A connect while the second worker streams: the third start sees 2 finished, so that
        // worker was ended and joined before the new one began.
        ASSERT_TRUE(sync.connect(-1));
        EXPECT_EQ(sync.starts, 3);
        EXPECT_EQ(sync.startsSeenFinished, 2);
        EXPECT_TRUE(sync.connectWait());
        sync.disconnect_flgset();
        EXPECT_TRUE(sync.disconnectWait());
        EXPECT_EQ(sync.finished, 3);
        sync.close();
    });
}

TEST_F(SyncLab, IsActiveAsksForFormats)
{
    // is_active is true only for a proper answer to its FORMAT_REQ; silence, refusal and echo give
    // false. In every case the first request is a FORMAT_REQ with option 0.
    const std::pair<std::optional<Reply>, bool> cases[] = {
        {std::nullopt, true}, {Reply::Silent, false}, {Reply::Refuse, false}, {Reply::Echo, false}};
    for (const auto& c : cases) {
        const std::optional<Reply>& reply = c.first;
        const bool active = c.second;
        Model model;
        if (reply) model.replies[FORMAT_REQ] = *reply;
        Peer peer(theLab(), 1, std::ref(model));
        ASSERT_TRUE(peer.ok());
        withSession(Sync::MS_DISABLE, Sync::THRED_NONE, [&](TestSync& sync, FakeStream&) {
            sync.setTarget(peer.address(0));
            EXPECT_EQ(sync.is_active(), active);
        });
        const std::vector<Request> requests = peer.stop();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].id, FORMAT_REQ);
        EXPECT_EQ(requests[0].option, 0u);
    }
}

}  // namespace
