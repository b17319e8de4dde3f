// The software target's request handling on arbitrary datagrams.
//
// The fuzzer first moves itself into a network namespace of its own (root
// is needed) with nothing but its loopback, and serves one target there on
// ::1 for the whole run: its discovery port and two outputs, with settings,
// a transfer area, an icon and an information item to answer from, streams
// that never time out (so that nothing happens but what a datagram causes).
//
// The input is a list of datagrams, each a header byte h and its bytes:
//   h & 3        the port: discovery, output 1, output 2 (3: discovery)
//   h & 4        the first 16 bytes made a valid header (magic, length
//                word); the MessageID, status and options stay as given
//   then a length byte and that many bytes
// (the first four of them; the rest of the input is not sent).
// Every datagram goes from client A; then client B asks every port used for
// PRELUDE_REQ, whose answer proves that A's datagrams there have been
// handled. What A received by then must follow the target's contract:
// nothing for what is not a valid message or is an answer (odd MessageID);
// only valid messages that are a request's answer, its echo, a stream
// report or a forwarded log line. B's answers must always come: the target
// keeps serving.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/UDPV6.h"
#include "stream/ConnectionBuffer.h"
#include "stream/Send.h"
#include "target/TargetConfig.h"
#include "target/TargetServer.h"

using namespace VELANTO;

namespace {

void check(bool ok, unsigned line = __builtin_LINE())
{
    if (ok) return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

constexpr uint16_t PORT_ONE = 19701;
constexpr uint16_t PORT_TWO = 19702;
constexpr int DATAGRAMS_PER_INPUT = 4;

constexpr const char* SETTINGS = R"([target]
Name=Fuzzed Target
Outputs=2
Settings=2
SinkSettings=1
TransferAreas=1
Alternates=1
[output1]
Port=19701
Items=volume,play
StreamTimeout=0
[output2]
Port=19702
StreamTimeout=0
[setting1]
Type=choice
Minimum=0
Maximum=2
Choice0=A
Choice1=B
Choice2=C
[setting2]
Type=text
ValueText=hello
[sinksetting1]
Type=signed
Minimum=-10
Maximum=10
[transfer1]
SlotSize=64
Slots=4
Sequences=4
Lose=2
[info1]
Text=Item one
Part1=Part two
[alternate1]
First=Second net
Second=fe80::4
Value=1
[icon1]
Width=4
Height=4
Kind=0
Pattern=3
)";

// A UDP socket on ::1 with an ephemeral port.
int clientSocket()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd >= 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    check(bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0);
    return fd;
}

struct Served {
    std::unique_ptr<TARGET::TargetServer> server;
    std::thread thread;
    int a = -1;
    int b = -1;
};

void ownNetwork()
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("a network namespace of its own (run as root)");
        std::abort();
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd >= 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    check(ioctl(fd, SIOCGIFFLAGS, &request) == 0);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    check(ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
}

Served& served()
{
    static Served* s = [] {
        ownNetwork();
        auto* made = new Served();
        TARGET::TargetConfig config;
        std::string error;
        if (!TARGET::TargetConfig::fromString(SETTINGS, config, error)) {
            std::fprintf(stderr, "settings: %s\n", error.c_str());
            std::abort();
        }
        made->server = std::make_unique<TARGET::TargetServer>(config);
        if (!made->server->open("lo", "")) {
            std::fprintf(stderr, "open: %s\n", made->server->error().c_str());
            std::abort();
        }
        made->thread = std::thread([server = made->server.get()] { check(server->run()); });
        made->a = clientSocket();
        made->b = clientSocket();
        std::atexit([] {
            Served& self = served();
            self.server->stop();
            self.thread.join();
        });
        return made;
    }();
    return *s;
}

void sendTo(int fd, uint16_t port, const uint8_t* bytes, size_t n)
{
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    check(sendto(fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == static_cast<ssize_t>(n));
}

// One datagram, waiting at most timeoutMs; empty when none came.
std::vector<uint8_t> receive(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    // libFuzzer's watchdog alarm interrupts a wait now and then.
    int ready;
    do {
        ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return {};
    static std::vector<uint8_t> bytes;
    bytes.resize(65536);
    const ssize_t got = recv(fd, bytes.data(), bytes.size(), 0);
    check(got >= 0);
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + got);
}

// The message as a host reads it.
std::unique_ptr<ConnectionBuffer> parsed(const std::vector<uint8_t>& bytes)
{
    static ZEFRA::UDPV6 transport;
    auto m = std::make_unique<ConnectionBuffer>(transport, FRAMING_FULL);
    m->clear();
    ZEFRA::EthernetBuffer& p = m->packet();
    p.alloc(static_cast<int>(bytes.size()), 0);
    if (!bytes.empty()) std::memcpy(p.data + p.offset, bytes.data(), bytes.size());
    return m;
}

std::vector<uint8_t> prelude()
{
    std::vector<uint8_t> b(MESSAGE_HEADER_SIZE, 0);
    store16(&b[HEADER_MAGIC], MESSAGE_MAGIC);
    store16(&b[HEADER_LENGTH], lengthWord(0));
    store16(&b[HEADER_MESSAGE], PRELUDE_REQ);
    b.resize(messageTotal(0), 0);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Served& s = served();
    static const std::vector<uint8_t> probe = prelude();
    // What A may hear back: the answers and echoes of its answerable
    // requests, stream reports and log lines.
    std::set<uint16_t> allowed;
    std::set<uint16_t> ports;
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    // Every datagram is a trip through the kernel and the target's thread:
    // a few per input keep a run quick, and state carries from run to run.
    for (int sent = 0; sent < DATAGRAMS_PER_INPUT && p != end; ++sent) {
        const uint8_t h = *p++;
        size_t n = p != end ? *p++ : 0;
        n = std::min(n, static_cast<size_t>(end - p));
        std::vector<uint8_t> bytes(p, p + n);
        p += n;
        const uint16_t port = (h & 3) == 1 ? PORT_ONE : (h & 3) == 2 ? PORT_TWO : TARGET::DISCOVERY_PORT;
        if ((h & 4) != 0) {
            if (bytes.size() < MESSAGE_HEADER_SIZE) bytes.resize(MESSAGE_HEADER_SIZE, 0);
            const uint16_t payload = static_cast<uint16_t>(bytes.size() - MESSAGE_HEADER_SIZE);
            bytes.resize(messageTotal(payload), 0);
            store16(&bytes[HEADER_MAGIC], MESSAGE_MAGIC);
            store16(&bytes[HEADER_LENGTH], lengthWord(payload));
        }
        sendTo(s.a, port, bytes.data(), bytes.size());
        ports.insert(port);

        const auto request = parsed(bytes);
        const uint16_t id = request->valid() ? request->getMessage() : 0;
        if (request->valid() && (id & 1) == 0) {
            allowed.insert(id);
            allowed.insert(id == PRELUDE_REQ ? FORMAT_ANS : static_cast<uint16_t>(id + 1));
            allowed.insert(SYNCHRO_INFO);
            allowed.insert(TARGETLOG_ANS);
        }
    }
    // A port's datagrams are taken in order: B's answer on every port used
    // proves that all of A's have been handled, and the target serves on.
    for (uint16_t port : ports) {
        sendTo(s.b, port, probe.data(), probe.size());
        const std::vector<uint8_t> mark = receive(s.b, 10000);
        check(!mark.empty());
        const auto markMessage = parsed(mark);
        check(markMessage->valid() && markMessage->getMessage() == FORMAT_ANS);
    }
    for (;;) {
        const std::vector<uint8_t> got = receive(s.a, 0);
        if (got.empty()) break;
        const auto m = parsed(got);
        check(m->valid());
        check(allowed.count(m->getMessage()) == 1);
    }
    return 0;
}
