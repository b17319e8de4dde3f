// vizirora-ctl end to end: the program runs inside lab node 0 (fork, enter
// the node's namespace, exec) against the software target process in node 1
// and, for what that target does not answer (settings, transfer areas,
// firmware, reboot) and for answers it cannot be made to give (bytes that
// are no text), against a scripted target in node 1 that records what it
// receives. Every case checks the output and the exit status.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/CRC16.h"
#include "stream/Connection.h"
#include "stream/Send.h"
#include "tests/ctl/CtlProcess.h"
#include "tests/ctl/PngRead.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/ScriptedPeer.h"

#ifndef VIZIRORA_CTL_BINARY
#error "VIZIRORA_CTL_BINARY must name the vizirora-ctl program"
#endif

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;

namespace {

// ------------------------------------------------------------ the program

using testctl::CtlRun;
using testctl::describe;
using testctl::readFile;
using testctl::TempDir;

// Runs the program named by VIZIRORA_CTL_BINARY in the given lab node with the given arguments, so
// that each case only chooses the node and the command line; the CtlRun it returns holds the exit
// status, standard output and standard error that every case checks.
CtlRun runCtl(const lab::Lab& net, size_t node, const std::vector<std::string>& args)
{
    return testctl::runCtl(VIZIRORA_CTL_BINARY, net, node, args);
}

// ------------------------------------------------------ the scripted target

using peertest::Msg;
using peertest::parse;

// Builds one answer datagram: peertest::make sets the id, status and four options, the payload is
// attached, and peertest::encode produces the bytes. Status defaults to STATUS_OK, so only
// refusals pass a status.
Bytes encode(uint16_t id, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3, const Bytes& payload,
             uint16_t status = STATUS_OK)
{
    Msg m = peertest::make(id, status, o0, o1, o2, o3);
    m.payload = payload;
    return peertest::encode(m);
}

// Copies the characters of s without a terminating zero, so a payload's length is exactly the
// string's length.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Byte k of an icon generated from seed (the software target's Pattern).
uint8_t iconByte(uint32_t k, uint32_t seed = 7) { return static_cast<uint8_t>(((k + seed) * 2654435761u) >> 24); }

// A target describing a few settings, a sink switch, two transfer areas of
// 8 sequences x 4 slots x 256 bytes, firmware texts and an information item
// of bytes; it stores transfer slots where their numbers place them, and
// changes of its settings where they ask. It misbehaves where the software
// target cannot: the Filter setting answers a change but keeps its value,
// the Balance setting leaves changes unanswered, and a transfer fault makes
// it stop acknowledging, refuse a burst, or refuse the end.
class ScriptedTarget {
public:
    // One area holds SEQUENCES x SLOTS x SLOT = 8 x 4 x 256 = 8192 bytes, which is the limit
    // TransfersThatCannotBeDone crosses with 8193 bytes and the reason a 5120-byte file fills five
    // sequences.
    static constexpr uint16_t SLOT = 256, SLOTS = 4, SEQUENCES = 8;

    // A fault is set with transferFault from the test thread and read by the serving thread in the
    // TRANSFERDATA and TRANSFERFINISH branches of handle. It stays in force until it is set again.
    enum Fault : int {
        NONE,
        SILENT_FROM,   // no acknowledgement from sequence faultSequence on
        REFUSE_AT,     // the burst acknowledgement in faultSequence without STATUS_OK
        REFUSE_FINISH  // the end answered with 0: data not accepted
    };

    // On port (0: one the system chooses) of node 1.
    explicit ScriptedTarget(const lab::Lab& net, uint16_t port = 0) : net_(net)
    {
        // The socket is created and bound inside node 1, so that it is reachable at node 1's
        // address. On any failure fd_ is left at -1, and the code below and ok() rely on that.
        net.run(1, [&] {
            fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(port);
            // A socket that cannot be bound is closed and fd_ reset to -1, so that ok() reports
            // failure and the destructor closes nothing twice.
            if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
        // Without a socket no serving thread is started, so the destructor finds nothing to join.
        if (fd_ < 0) return;
        sockaddr_in6 a{};
        socklen_t n = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        // With port 0 the system picked the port, so getsockname reads it back. address() uses
        // port_ to tell the tool where to send.
        port_ = ntohs(a.sin6_port);
        // The serving thread starts last, after fd_ and port_ hold their final values, because
        // loop reads fd_ without a lock.
        thread_ = std::thread([this] { loop(); });
    }
    // stop_ is checked between polls of at most 10 ms, so the join waits about that long. The
    // thread is joined before fd_ is closed, so loop never uses a closed descriptor.
    ~ScriptedTarget()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    ScriptedTarget(const ScriptedTarget&) = delete;
    ScriptedTarget& operator=(const ScriptedTarget&) = delete;

    // False when the socket could not be created or bound; the callers assert on it before they
    // use the target.
    bool ok() const { return fd_ >= 0; }
    // The address vizirora-ctl is given, as node 0 sees it.
    std::string address() const
    {
        // Node 1's link-local address, qualified by node 0's interface index because the tool runs
        // in node 0, then a comma and the bound port: the TARGET form the tool parses.
        return net_[1].link_local + "%" + std::to_string(net_[0].ifindex) + "," + std::to_string(port_);
    }

    // From now on the sink describes one choice setting of 65,536 choices
    // with long names: answered without end, it would never finish.
    void describeEndlessSinkList() { endless_ = true; }

    // Lists longer than any target's: what the target sends from now on
    // for information items, alternates and icons.
    enum LongList : int {
        // The normal answers. handle sends the three list requests to longList only while the kind
        // is something other than SHORT.
        SHORT,
        INFO_PARTS,       // every information item in 65,535 parts
        INFO_TEXT,        // 1,024 parts of 1,400 bytes each
        ALTERNATES,       // 65,535 alternates
        ALTERNATES_TEXT,  // 1,024 alternates of two 1,000-byte texts
        ICON_PIXELS,      // icons of 65,535 x 65,535 pixels
        ICON_DRIBBLE,     // icons of 512 x 512 pixels, one pixel per answer
    };
    // Stored atomically and read by the serving thread for each request, so it applies from the
    // next request on and stays until it is set again.
    void sendLongLists(LongList kind) { long_ = kind; }
    // From now on it answers discovery as "Crowd", announcing 65,535
    // outputs of which it offers none.
    void announceEveryOutput() { crowd_ = true; }

    // The sequence is stored before the fault. Since the handler reads fault_ first, a handler
    // that sees the new fault also sees its sequence.
    void transferFault(Fault fault, uint16_t sequence = 0)
    {
        faultSequence_ = sequence;
        fault_ = fault;
    }

    // Returns a copy, taken under the lock, of every recorded request with this id in arrival
    // order. The copy includes requests that were left unanswered, because loop records each
    // request before handling it.
    std::vector<Msg> requests(uint16_t id) const
    {
        std::lock_guard<std::mutex> lock(lock_);
        std::vector<Msg> out;
        for (const Msg& m : requests_)
            if (m.id == id) out.push_back(m);
        return out;
    }
    // The bytes of area (from 0) as its slots placed them.
    Bytes area(uint16_t index) const
    {
        std::lock_guard<std::mutex> lock(lock_);
        const auto it = areas_.find(index);
        return it == areas_.end() ? Bytes() : it->second;
    }

private:
    // One described setting. type goes out as option 1 of the description, and the tables in the
    // tests print 4 as text, 1 and 2 as number, 5 as choice and 3 as switch. low and high are
    // 16-bit values, so Balance's low of 0xFFF6 is printed as -10. choices[k] names the value low
    // + k.
    struct Setting {
        uint16_t type, low, high;
        std::string name;
        uint16_t value;
        std::string text;
        std::vector<std::string> choices;  // from low on
        bool keeps = false;   // answers a change, keeps its value
        bool silent = false;  // leaves a change unanswered
    };

    // The 70,000-byte buffer is larger than any UDP datagram, so no request is cut short. Each
    // request is recorded before it is answered, and the answer goes back to the sender's own
    // address.
    void loop()
    {
        std::vector<uint8_t> buf(70000);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            sockaddr_in6 from{};
            socklen_t n = sizeof(from);
            const ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) continue;
            const Msg r = parse(buf.data(), static_cast<size_t>(got));
            {
                std::lock_guard<std::mutex> lock(lock_);
                requests_.push_back(r);
            }
            const Bytes answer = handle(r);
            // An empty answer means no datagram is sent. This happens for a silent setting, a
            // silenced transfer, bursts without the acknowledgement bit and ids this target does
            // not know.
            if (!answer.empty())
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), n);
        }
    }

    // A count of 1, then setting 1 described as type 5 with values 0 through 0xFFFF, which is
    // 65,536 choices. Each choice name costs 1,000 bytes, about 65 MB in all, and every other
    // value request gets a bare answer for index 1.
    Bytes endless(const Msg& r)
    {
        if (r.id == SINKSETTING_REQ) {
            if (r.o[0] == 0) return encode(r.id + 1, 1, 0, 0, 0, {});
            return encode(r.id + 1, 1, 5, 0, 0xFFFF, text("Endless"));
        }
        if (r.o[1] == 3) return encode(r.id + 1, 1, 3, r.o[2], 0, text(std::string(1000, 'c')));
        return encode(r.id + 1, 1, 0, 0, 0, {});
    }

    // The list (TARGETSETTING_REQ or SINKSETTING_REQ) and its value requests.
    Bytes settings(std::vector<Setting>& list, const Msg& r, uint16_t listId)
    {
        const uint16_t i = r.o[0];
        if (r.id == listId) {
            if (i == 0) return encode(r.id + 1, static_cast<uint16_t>(list.size()), 0, 0, 0, {});
            if (i > list.size()) return encode(r.id + 1, i, 0, 0, 0, {}, STATUS_NONE);
            const Setting& s = list[i - 1u];
            return encode(r.id + 1, i, s.type, s.low, s.high, text(s.name));
        }
        // The finale echoes the code from option 1, which is 1 or 2, as
        // SetAndFinaleCarryWhatWasWritten sends it.
        if (i == 0) return encode(r.id + 1, 0, r.o[1], 0, 0, {});  // the finale
        if (i > list.size()) return encode(r.id + 1, i, 0, 0, 0, {}, STATUS_NONE);
        Setting& s = list[i - 1u];
        if (r.o[1] == 3) {
            // The difference is taken in 16 bits, so a value below low wraps to a large index and
            // gets an empty name. Example: Filter has low 1, so a request for value 2 gives at =
            // 1, which is "slow".
            const size_t at = static_cast<uint16_t>(r.o[2] - s.low);
            return encode(r.id + 1, i, 3, r.o[2], 0, text(at < s.choices.size() ? s.choices[at] : ""));
        }
        // Option 1 = 1 is a change. A silent setting sends nothing back, and a keeping setting
        // answers with its old value, so the tool can report what the target really holds.
        if (r.o[1] == 1) {
            if (s.silent) return {};
            if (!s.keeps) {
                s.value = r.o[2];
                s.text.assign(r.payload.begin(), r.payload.end());
            }
        }
        const bool withText = s.type == 4 || s.type == 6;
        // The answer carries the value in option 1 and value - low, wrapped to 16 bits, in option
        // 3. For Balance at 0 that is 0 - 0xFFF6 = 10. Only types 4 and 6 carry their text.
        return encode(r.id + 1, i, s.value, 0, static_cast<uint16_t>(s.value - s.low), withText ? text(s.text) : Bytes());
    }

    // Each kind exceeds one of the tool's limits. INFO_TEXT sends 1024 x 1400 bytes, and 1 MiB is
    // passed at the 749th part. ALTERNATES_TEXT sends 2001 bytes each, passing 1 MiB at the 525th.
    // ICON_PIXELS announces 65535 x 65535 = 4294836225 pixels. ICON_DRIBBLE's 262,144 pixels at
    // one byte per answer would need far more than 65,536 answers.
    Bytes longList(const Msg& r)
    {
        const uint16_t i = r.o[0];
        switch (long_.load()) {
        case INFO_PARTS: return encode(INFORMATION_ANS, i, r.o[1], 0xFFFF, 0, text("part"));
        case INFO_TEXT: return encode(INFORMATION_ANS, i, r.o[1], 1024, 0, Bytes(1400, 'p'));
        case ALTERNATES:
            if (i == 0) return encode(ALTERNATE_ANS, 0xFFFF, 0, 0, 0, {});
            return encode(ALTERNATE_ANS, i, 1, 0, 0, text("first\0second"));
        case ALTERNATES_TEXT: {
            if (i == 0) return encode(ALTERNATE_ANS, 1024, 0, 0, 0, {});
            Bytes texts(2001, 'a');
            texts[1000] = 0;
            return encode(ALTERNATE_ANS, i, 1, 0, 0, texts);
        }
        case ICON_PIXELS:
            // Option 1 = 0 asks for the header. Every pixel request is answered by echoing its
            // options with a payload.
            if (r.o[1] == 0) return encode(ICON_ANS, i, 0xFFFF, 0xFFFF, 0, {});
            return encode(ICON_ANS, i, r.o[1], r.o[2], r.o[3], Bytes(1200, 1));
        case ICON_DRIBBLE:
            if (r.o[1] == 0) return encode(ICON_ANS, i, 512, 512, 2, {});
            return encode(ICON_ANS, i, r.o[1], r.o[2], r.o[3], Bytes(1, 0x80));
        default: return {};
        }
    }

    // The branches run in a fixed order. Long lists take the information, alternate and icon
    // requests first, then crowd mode answers discovery only, and only after that comes the normal
    // table.
    Bytes handle(const Msg& r)
    {
        const uint16_t i = r.o[0];
        if (long_.load() != SHORT && (r.id == INFORMATION_REQ || r.id == ALTERNATE_REQ || r.id == ICON_REQ))
            return longList(r);
        if (crowd_.load()) {
            switch (r.id) {
            case FIND_REQ: return encode(FIND_ANS, 0, 0, 0, 0, text("Crowd"));
            case OUTPUT_REQ: return encode(OUTPUT_ANS, 0, 0, 0, 0, text("many"));
            case PORT_REQ:
                // The count (kind 1 only), then every output not offered.
                if (i == 0) return encode(PORT_ANS, 0xFFFF, 0, 1, 1, {});
                return encode(PORT_ANS, i, 0, 0, 0, {});
            default: return {};
            }
        }
        switch (r.id) {
        case TARGETSETTING_REQ:
        case TARGETSETTING_SET_REQ: return settings(settings_, r, TARGETSETTING_REQ);
        case SINKSETTING_REQ:
        case SINKSETTING_SET_REQ: return endless_ ? endless(r) : settings(sinkSettings_, r, SINKSETTING_REQ);
        case FWVERSION_REQ:
            return encode(FWVERSION_ANS, 0, 0, 0, 0, text("2.4.1"));
        case FWURL_REQ:
            return encode(FWURL_ANS, 0, 0, 0, 0, text("http://fw.invalid/target.bin"));
        case REBOOT_REQ:
            return encode(REBOOT_ANS, i, 0, 0, 0, {});
        case TRANSFER_REQ:
            // Index 0 asks for the count of 2 areas, which the tool numbers 0 and 1, so index i
            // selects area i - 1. The answer gives the largest slot byte, slot and sequence
            // numbers: 255, 3 and 7.
            if (i == 0) return encode(TRANSFER_ANS, 2, 0xFFFF, 0, 0, {});
            {
                // Selecting the area starts a transfer afresh.
                std::lock_guard<std::mutex> lock(lock_);
                // Selecting an area empties it, so a second transfer into the same area is
                // compared only with its own bytes.
                areas_[static_cast<uint16_t>(i - 1)].clear();
            }
            return encode(TRANSFER_ANS, i, SLOT - 1, SLOTS - 1, SEQUENCES - 1, {});
        case TRANSFERDATA_REQ: {
            // The low 15 bits of option 0 hold area + 1, and the top bit marks the last slot of a
            // burst, which asks for an acknowledgement. Slot o[2] of sequence o[3] lands at (o[3]
            // x 4 + o[2]) x 256. Sequence 2, slot 3 lands at 2816.
            const uint16_t area = static_cast<uint16_t>((i & 0x7FFF) - 1);
            const size_t at = (size_t{r.o[3]} * SLOTS + r.o[2]) * SLOT;
            // From the fault's sequence on, slots are neither stored nor acknowledged, so the
            // tool's wait runs out at that sequence.
            if (fault_ == SILENT_FROM && r.o[3] >= faultSequence_) return {};
            {
                std::lock_guard<std::mutex> lock(lock_);
                Bytes& a = areas_[area];
                // The area grows only to the end of the payload. For a 3000-byte file the last
                // slot holds 184 bytes at 2816, so the area ends at exactly 3000 bytes and
                // compares equal to the file.
                if (a.size() < at + r.payload.size()) a.resize(at + r.payload.size());
                std::copy(r.payload.begin(), r.payload.end(), a.begin() + static_cast<long>(at));
            }
            if (!(i & 0x8000)) return {};
            // The refusal falls on the acknowledgement of that sequence's burst. Option 1 of the
            // request is echoed in both cases.
            const bool refuse = fault_ == REFUSE_AT && r.o[3] == faultSequence_;
            return encode(TRANSFERDATA_ANS, static_cast<uint16_t>(i & 0x7FFF), r.o[1], 0, 0, {},
                          refuse ? STATUS_NONE : STATUS_OK);
        }
        case TRANSFERFINISH_REQ: {
            const Bytes a = area(static_cast<uint16_t>(i - 1));
            ZEFRA::CRC16 crc;
            crc.update(ZEFRA::BufferCS_const(a.data(), a.size()));
            // The CRC-16 is computed over the bytes as this target stored them, so any misplaced
            // slot also makes the comparison fail. The answer has 0xFFFF in option 2 for accepted
            // and 0 for refused.
            const bool accepted = crc.get() == r.o[1] && fault_ != REFUSE_FINISH;
            return encode(TRANSFERFINISH_ANS, i, r.o[1], accepted ? 0xFFFF : 0, 0, {});
        }
        case INFORMATION_REQ:
            // Item 3 holds four bytes, including 0x00 and 0xFF, which are not text. Every other
            // item is answered with STATUS_NONE.
            if (i == 3) return encode(INFORMATION_ANS, 3, 0, 1, 0, Bytes{0x00, 0x01, 0xFE, 0xFF});
            return encode(INFORMATION_ANS, i, 0, 0, 0, {}, STATUS_NONE);
        default:
            return {};
        }
    }

    // A reference kept for address(), so the lab must outlive this target.
    const lab::Lab& net_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // The flags are atomic because the test thread sets them while the serving thread reads them.
    std::atomic<bool> stop_{false};
    std::atomic<int> fault_{NONE};
    std::atomic<uint16_t> faultSequence_{0};
    std::atomic<bool> endless_{false};
    std::atomic<int> long_{SHORT};
    std::atomic<bool> crowd_{false};
    std::thread thread_;
    // Guards requests_ and areas_, which the serving thread writes and the test thread reads. It
    // is mutable so that the const readers can lock it.
    mutable std::mutex lock_;
    std::vector<Msg> requests_;
    std::map<uint16_t, Bytes> areas_;
    // Touched by the serving thread only.
    std::vector<Setting> settings_ = {
        {4, 0, 0, "Room", 0, "Den", {}},
        {1, 10, 500, "Delay", 120, "", {}},
        {5, 1, 3, "Filter", 2, "", {"sharp", "slow", "short"}, true},
        {2, 0xFFF6, 10, "Balance", 0, "", {}, false, true},
    };
    // Mute is a switch between 0 and 1 with value 1. The sink table and the off and on changes in
    // SetAndFinaleCarryWhatWasWritten expect that.
    std::vector<Setting> sinkSettings_ = {
        {3, 0, 1, "Mute", 1, "", {"off", "on"}},
    };
};

// ------------------------------------------------------------ fixture

const char* const STUDY = R"([target]
Name=Study Streamer
ProductId=0x100
Outputs=2
OutputText=Study at [myaddress]
Alternates=2
FwVersion=5.1
FwURL=http://fw.invalid/study.bin
Settings=2
SinkSettings=1
TransferAreas=1
[setting1]
Type=text
Name=Room
ValueText=Study
[setting2]
Type=number
Name=Delay
Minimum=10
Maximum=500
Value=120
[sinksetting1]
Type=switch
Name=Mute
Value=1
Choice0=off
Choice1=on
[transfer1]
SlotSize=256
Slots=4
Sequences=8
[output1]
Port=19701
Name=Analog Out
[output2]
Port=19702
Name=Digital Out
[info1]
Text=Study Streamer 2
[info2]
Text=left
Part1=centre
Part2=right
[alternate1]
First=Radio
Second=tuner
Value=10
[alternate2]
First=Phono
Second=turntable
Value=20
[icon1]
Width=40
Height=30
Pattern=7
[icon0x20005]
Width=20
Height=10
Kind=2
Pattern=3
Slice=7
)";

// The software target in node 1 is set up once for the whole suite, so its settings persist across
// tests. Cases that change a setting therefore set it back.
class Ctl : public lab::TargetSuite<> {
protected:
    static void SetUpTestSuite()
    {
        // If the base suite setup failed, the assertion returns here before a target is kept or
        // started.
        ASSERT_NO_FATAL_FAILURE(TargetSuite::SetUpTestSuite());
        study_ = &keepTarget(1, STUDY);
        ASSERT_TRUE(study_->start()) << study_->errors();
    }

    // Every run of the tool happens in node 0.
    static CtlRun ctl(const std::vector<std::string>& args) { return runCtl(*net_, 0, args); }
    // The software target's control address as node 0 reaches it.
    static std::string study(uint16_t port = DISCOVERY_PORT)
    {
        // The default is the control port. Passing an output's port, such as 19702, gives that
        // output's stream address as the tool prints it.
        return (*net_)[1].link_local + "%" + std::to_string((*net_)[0].ifindex) + "," + std::to_string(port);
    }

    static inline lab::TargetProcess* study_ = nullptr;
};

// ------------------------------------------------------------ command line

TEST_F(Ctl, WrongCommandLinesAreRefusedWithTheirReason)
{
    // Each case gives arguments, the expected status and a part of standard error, and standard
    // output must stay empty. Mistakes in the command line exit with 1, and a network that cannot
    // be opened exits with 2.
    const std::string t = study();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of standard error
    } cases[] = {
        {{}, 1, "usage: vizirora-ctl"},
        {{"frobnicate"}, 1, "unknown command frobnicate"},
        {{"--loopback"}, 1, "no command given"},
        {{"ping"}, 1, "too few arguments; usage: vizirora-ctl ping TARGET"},
        {{"ping", t, "again"}, 1, "too many arguments"},
        {{"ping", "fe80::1:2%2,0"}, 1, "not a port (1-65535): 0"},
        {{"ping", "fe80::1:2,70000"}, 1, "not a port (1-65535): 70000"},
        {{"ping", "fe80::zz"}, 1, "not a target address: fe80::zz"},
        {{"ping", "fe80::1:2%nosuch9"}, 1, "no interface named nosuch9"},
        {{"--frob", "list"}, 1, "unknown option --frob"},
        {{"list", "--interface"}, 1, "option --interface needs a value"},
        {{"settings", t, "--hex"}, 1, "option --hex does not apply to settings"},
        {{"icon", t, "0x30000", "x.png"}, 1, "icon selector must be 0-0x2FFFF"},
        {{"icon", t, "1", "x.png", "--width", "0"}, 1, "option --width needs a width of 1-65535"},
        {{"set", t, "0", "5"}, 1, "setting index must be 1-65535, not 0"},
        {{"finale", t, "3"}, 1, "finale code must be 1 or 2, not 3"},
        {{"output", t, "0"}, 1, "output number must be 1-65535, not 0"},
        {{"info", t, "1", "--parts", "--hex"}, 1, "--parts and --hex exclude each other"},
        {{"reboot", t, "65536"}, 1, "reboot value must be 0-65535"},
        {{"-i", "nosuch0", "list"}, 2, "cannot open the network on nosuch0"},
    };
    // The trace joins the arguments, so a failure names its command line.
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Ctl, HelpListsEveryCommandAndTheExitStatuses)
{
    // Help succeeds with 0 and writes only to standard output. The loop checks for each command,
    // the options and the exit-status section.
    const CtlRun r = ctl({"--help"});
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const char* word : {"list", "ping TARGET", "identity", "output", "info", "alternates", "icon", "settings",
                             "set TARGET", "finale", "transfer", "firmware", "reboot", "--interface", "--host-name",
                             "--progress", "Exit status:", "5  a local file"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_EQ(r.err, "");
}

// ------------------------------------------------ against the software target

TEST_F(Ctl, ListPrintsOneLinePerOutputLikeFind)
{
    // One line per output: the address with the interface index, a comma and the output number,
    // then the name with spaces turned into underscores, then the output text with [myaddress]
    // replaced by the target's own address in brackets.
    const std::string idx = std::to_string(net()[0].ifindex);
    const std::string listing = "fe80::1:2%" + idx + ",1 Study_Streamer Study at [fe80::1:2]\n" + "fe80::1:2%" + idx +
                                ",2 Study_Streamer Study at [fe80::1:2]\n";
    const CtlRun r = ctl({"list", "--host-name", "Lab Host"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, listing);
    EXPECT_EQ(r.err, "");
    // The host presented itself under the name given (8 bytes, where the
    // default name has 9).
    size_t named = 0;
    // Every NOTISNAME_REQ payload must be 8 bytes long, the length of "Lab Host".
    for (const auto& record : newRecords(*study_)) {
        if (record.name != "NOTISNAME_REQ") continue;
        ++named;
        EXPECT_EQ(record.payload, 8u);
    }
    EXPECT_GT(named, 0u);
    // Restricted to the lab interface: the same.
    const CtlRun restricted = ctl({"list", "-i", net()[0].ifname});
    EXPECT_EQ(restricted.status, 0) << describe(restricted);
    EXPECT_EQ(restricted.out, listing);
}

TEST_F(Ctl, ListWithoutTargetsPrintsNothingAndLoopbackAloneCannotBeUsed)
{
    const CtlRun r = ctl({"list", "--interface", "lo"});
    // lo has no link-local address: the network cannot be opened there.
    EXPECT_EQ(r.status, 2) << describe(r);
    // A lab with no target in it. Finding nothing is not a failure: the status is 0, standard
    // output is empty and the reason goes to standard error.
    lab::Lab empty;
    ASSERT_TRUE(empty.ok()) << empty.error();
    const CtlRun none = runCtl(empty, 0, {"list"});
    EXPECT_EQ(none.status, 0) << describe(none);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no target answered"), std::string::npos);
}

// A target announcing every output number: `list` asks it for the first
// 1,024 only, lists what it found, and says that the rest was left out and
// why.
TEST(CtlList, ATargetAnnouncingMoreOutputsThanAnyTargetHasIsCut)
{
    // A separate lab, with the scripted target on the discovery port so that list reaches it.
    // Cutting the list short gives status 4, with nothing printed.
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    ScriptedTarget crowd(net, DISCOVERY_PORT);
    ASSERT_TRUE(crowd.ok());
    crowd.announceEveryOutput();
    const CtlRun r = runCtl(net, 0, {"list"});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_EQ(r.out, "");
    const std::string address = net[1].link_local + "%" + std::to_string(net[0].ifindex) + "," +
                                std::to_string(DISCOVERY_PORT);
    EXPECT_EQ(r.err, "vizirora-ctl: the outputs of " + address +
                         " are listed only up to 1024: it announces 65535, more than any target has\n")
        << describe(r);
    size_t asked = 0;
    // Only requests for single outputs, those with a non-zero index, are counted, and there must
    // be exactly as many as the bound, 1024.
    for (const Msg& m : crowd.requests(PORT_REQ)) asked += m.o[0] != 0 ? 1 : 0;
    EXPECT_EQ(asked, 1024u);
}

TEST_F(Ctl, PingByAddressOrName)
{
    // An address on node 0's link where nothing answers. The expected error shows the tool adding
    // its default port to it.
    const std::string silent = "fe80::1:9%" + std::to_string(net()[0].ifindex);
    struct Case {
        std::string target;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {study(), 0, study() + " answers\n", ""},
        // A link-local address without interface: node 0 has one link.
        {"fe80::1:2", 0, study() + " answers\n", ""},
        {"[fe80::1:2]%" + net()[0].ifname, 0, study() + " answers\n", ""},
        {"Study Streamer", 0, study() + " answers\n", ""},
        {"Study_Streamer", 0, study() + " answers\n", ""},
        {silent, 3, "", "no answer from " + silent + ",19642"},
        {"Kitchen", 3, "", "no target named \"Kitchen\" answered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const CtlRun r = ctl({"ping", c.target});
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, c.out);
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
        }
    }
}

TEST_F(Ctl, IdentityAndOutput)
{
    const CtlRun id = ctl({"identity", study()});
    EXPECT_EQ(id.status, 0) << describe(id);
    // The product number is printed as 16 hexadecimal digits, so ProductId 0x100 appears as
    // 0x0000000000000100.
    EXPECT_EQ(id.out, "name:    Study Streamer\nproduct: 0x0000000000000100\n");

    // The output is chosen by name. Its stream address carries Port=19702 from output2 of STUDY.
    const CtlRun out = ctl({"output", "Study_Streamer", "2"});
    EXPECT_EQ(out.status, 0) << describe(out);
    EXPECT_EQ(out.out, "output:   2\nstream:   " + study(19702) +
                           "\ntarget:   Study Streamer\nname:     Digital Out\nversion:  1\n"
                           "text:     Study at [fe80::1:2]\nchannel:  0 0 0 0\n");

    // An answering target that lacks what was asked for gives status 4. A target that does not
    // answer at all gives status 3.
    const CtlRun missing = ctl({"output", study(), "5"});
    EXPECT_EQ(missing.status, 4) << describe(missing);
    EXPECT_NE(missing.err.find("offers no output 5"), std::string::npos) << describe(missing);

    const CtlRun silent = ctl({"identity", "fe80::1:9"});
    EXPECT_EQ(silent.status, 3) << describe(silent);
}

TEST_F(Ctl, InformationAlternatesAndIconsOfTheSoftwareTarget)
{
    // --parts prints each part on its own line. --hex prints the bytes of the item, the four
    // letters of "left", and item 3 does not exist.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"info", study(), "1"}, 0, "Study Streamer 2\n"},
        {{"info", "Study Streamer", "2", "--parts"}, 0, "left\ncentre\nright\n"},
        {{"info", study(), "2", "--hex"}, 0, "6c 65 66 74\n"},
        {{"info", study(), "3"}, 4, ""},
        {{"alternates", study()}, 0, " #  first  second  (value)\n 1  Radio  tuner  (10)\n 2  Phono  turntable  (20)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, c.out);
    }

    // 40 x 30 in slices of 8 rows; 20 x 10 monochrome answered 7 pixels at a
    // time.
    TempDir dir;
    struct Icon {
        std::string selector;
        uint32_t width, height, seed;
        bool mono;
        std::string out;
    } icons[] = {
        {"1", 40, 30, 7, false, "40x30 colour"},
        {"0x20005", 20, 10, 3, true, "20x10 monochrome"},
    };
    for (const Icon& c : icons) {
        SCOPED_TRACE(c.selector);
        const std::string path = dir.file("icon" + c.selector + ".png");
        const CtlRun r = ctl({"icon", study(), c.selector, path});
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_NE(r.out.find(c.out + ", written to " + path), std::string::npos) << r.out;
        const std::string png = readFile(path);
        testctl::Image image;
        ASSERT_TRUE(testctl::decodePng(Bytes(png.begin(), png.end()), image));
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.colourType, c.mono ? 2 : 6);
        Bytes want;
        // Colour icons decode to RGBA, colour type 6, at four bytes per pixel, each byte being
        // iconByte(k). Monochrome icons decode to RGB, type 2, with each generated value repeated
        // three times. That is 4800 bytes for 40x30 and 600 for 20x10.
        for (uint32_t k = 0; k < c.width * c.height * (c.mono ? 1 : 4); ++k)
            want.insert(want.end(), c.mono ? 3 : 1, iconByte(k, c.seed));
        EXPECT_EQ(image.pixels, want);
    }
    // Icon 2 is not there; asked for a width, the related icon 1 stands in.
    const std::string related = dir.file("related.png");
    // With --width the tool accepts the related icon 1 in place of the missing icon 2. Without
    // --width it fails with 4, and an unwritable output path fails with 5.
    const CtlRun near = ctl({"icon", study(), "2", related, "--width", "32"});
    EXPECT_EQ(near.status, 0) << describe(near);
    EXPECT_NE(near.out.find("40x30 colour"), std::string::npos) << near.out;
    const CtlRun none = ctl({"icon", study(), "2", dir.file("none.png")});
    EXPECT_EQ(none.status, 4) << describe(none);
    EXPECT_NE(none.err.find("there is no icon 0x00002"), std::string::npos) << describe(none);
    const CtlRun unwritable = ctl({"icon", study(), "1", "/nonexistent-dir/x.png"});
    EXPECT_EQ(unwritable.status, 5) << describe(unwritable);
    EXPECT_NE(unwritable.err.find("cannot write /nonexistent-dir/x.png"), std::string::npos) << describe(unwritable);
}

// Settings, changes, finale, firmware, reboot and transfer against the
// software target; what it refuses fails with the target named and status 4.
TEST_F(Ctl, MaintenanceAgainstTheSoftwareTarget)
{
    TempDir dir;
    const std::string file = dir.file("data.bin");
    // The file holds 7 bytes, the count the transfer case expects.
    std::ofstream(file) << "payload";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"settings", study()}, 0,
         "#  name   type    value    range / choices\n"
         "1  Room   text    \"Study\"\n"
         "2  Delay  number  120      10..500\n",
         ""},
        {{"settings", study(), "--sink"}, 0,
         "#  name  type    value   range / choices\n"
         "1  Mute  switch  1 (on)  0 off, 1 on\n",
         ""},
        {{"set", study(), "2", "300"}, 0, "Delay: set to 300\n", ""},
        {{"set", study(), "2", "600"}, 1, "", "setting 2 (Delay) takes a whole number from 10 to 500, not \"600\""},
        {{"set", study(), "3", "7"}, 4, "", study() + " has no setting 3 (its settings: 1 to 2)"},
        {{"set", study(), "2", "120"}, 0, "Delay: set to 120\n", ""},
        {{"finale", study()}, 0, "finale 1 accepted\n", ""},
        {{"firmware", study()}, 0, "version:  5.1\nlocation: http://fw.invalid/study.bin\n", ""},
        {{"reboot", study()}, 0, study() + " reboots\n", ""},
        {{"transfer", study(), "0", file}, 0, "7 bytes of " + file + " written to area 0 of " + study() + "\n", ""},
        {{"transfer", study(), "1", file}, 4, "",
         "the transfer of " + file + " into area 1 of " + study() + " failed: the target has no area 1 (its areas: 0 "
         "to 0)"},
    };
    // The cases run in order against the shared target. Delay is set to 300 and then back to 120,
    // which leaves the value that STUDY configures. A value outside 10..500 is refused with 1
    // before anything is sent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        // When an error is expected, only its part of standard error is checked, and standard
        // output must be empty.
        if (c.err.empty()) {
            EXPECT_EQ(r.out, c.out);
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
            EXPECT_EQ(r.out, "");
        }
    }
}

// ------------------------------------------------ against the scripted target

class CtlScripted : public Ctl {
protected:
    void SetUp() override
    {
        // Each test gets a new scripted target on a port the system chooses, so faults, list kinds
        // and recorded requests never carry over. A failed assertion here skips the test body.
        Ctl::SetUp();
        target_ = std::make_unique<ScriptedTarget>(net());
        ASSERT_TRUE(target_->ok());
        t_ = target_->address();
    }
    std::unique_ptr<ScriptedTarget> target_;
    std::string t_;
};

TEST_F(CtlScripted, SettingsAsATable)
{
    // The column widths follow the longest entry. Balance's low of 0xFFF6 prints as -10.
    const CtlRun r = ctl({"settings", t_});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out,
              "#  name     type    value     range / choices\n"
              "1  Room     text    \"Den\"\n"
              "2  Delay    number  120       10..500\n"
              "3  Filter   choice  2 (slow)  1 sharp, 2 slow, 3 short\n"
              "4  Balance  number  0         -10..10\n");
    const CtlRun sink = ctl({"settings", t_, "--sink"});
    EXPECT_EQ(sink.status, 0) << describe(sink);
    EXPECT_EQ(sink.out,
              "#  name  type    value   range / choices\n"
              "1  Mute  switch  1 (on)  0 off, 1 on\n");
}

TEST_F(CtlScripted, AnEndlessSettingsListIsRefusedWithItsBounds)
{
    // From now on the sink list announces 65,536 long choice names. The tool must refuse with 4
    // before it asks for any of them, which is option 1 = 3.
    target_->describeEndlessSinkList();
    const CtlRun r = ctl({"settings", t_, "--sink"});
    EXPECT_EQ(r.status, 4) << describe(r);  // the target answered wrongly
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot read the sink settings of " + t_ + ": it describes more than any target has"),
              std::string::npos)
        << describe(r);
    // Given up at the description, before a single choice was asked for.
    for (const Msg& m : target_->requests(SINKSETTING_SET_REQ)) EXPECT_NE(m.o[1], 3) << "a choice's name was asked for";
}

// Every list a target sends is read only up to a bound far above any real
// target's: a longer one is a clear error naming what was too long and the
// bound, and the tool stops asking soon after the bound, so what it holds
// stays bounded however long the target would go on.
TEST_F(CtlScripted, ListsLongerThanAnyTargetsAreRefusedWithTheirBounds)
{
    // The kinds run one after another on the same target, so each case sets its own kind. A case
    // passes when the number of requests it caused is at least maxRequests - 2 and at most
    // maxRequests.
    TempDir dir;
    const std::string png = dir.file("icon.png");
    struct Case {
        ScriptedTarget::LongList kind;
        std::vector<std::string> args;
        std::string err;
        uint16_t request;
        size_t maxRequests;
    };
    const std::string information = "cannot read information item 2 of " + t_ + ": ";
    const std::string alternates = "cannot read the alternates of " + t_ + ": ";
    const std::string icon = "cannot read icon 0x00001 of " + t_ + ": ";
    const Case cases[] = {
        {ScriptedTarget::INFO_PARTS, {"info", t_, "2", "--parts"},
         information + "it announces 65535 parts, more than any target has (this tool reads at most 1024 parts)",
         INFORMATION_REQ, 1},
        {ScriptedTarget::INFO_TEXT, {"info", t_, "2", "--parts"},
         information + "its parts hold more text than any target's (this tool reads at most 1024 KiB in all)",
         INFORMATION_REQ, 1024 * 1024 / 1400 + 2},
        {ScriptedTarget::ALTERNATES, {"alternates", t_},
         alternates + "it announces 65535 alternates, more than any target has (this tool reads at most 1024)",
         ALTERNATE_REQ, 1},
        {ScriptedTarget::ALTERNATES_TEXT, {"alternates", t_},
         alternates + "its alternates hold more text than any target's (this tool reads at most 1024 KiB in all)",
         ALTERNATE_REQ, 1024 * 1024 / 2000 + 2},
        {ScriptedTarget::ICON_PIXELS, {"icon", t_, "1", png},
         icon + "its header announces 4294836225 pixels, more than any icon has (this tool reads at most 4194304)",
         ICON_REQ, 1},
        {ScriptedTarget::ICON_DRIBBLE, {"icon", t_, "1", png},
         icon + "it took more than 65536 answers, far more than any icon needs (this tool reads at most 65536)",
         ICON_REQ, 65536 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        target_->sendLongLists(c.kind);
        // Requests from earlier cases are recorded too, so only the ones after this point count.
        const size_t before = target_->requests(c.request).size();
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, 4) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("vizirora-ctl: ") + c.err + "\n") << describe(r);
        const size_t asked = target_->requests(c.request).size() - before;
        EXPECT_LE(asked, c.maxRequests);
        EXPECT_GE(asked + 2, c.maxRequests);
    }
}

TEST_F(CtlScripted, SetAndFinaleCarryWhatWasWritten)
{
    struct Case {
        std::vector<std::string> args;
        uint16_t id;
        uint16_t index;
        uint16_t option1;
        uint16_t number;
        std::string text;
        std::string out;
    } cases[] = {
        {{"set", t_, "2", "300"}, TARGETSETTING_SET_REQ, 2, 1, 300, "", "Delay: set to 300\n"},
        {{"set", t_, "0x1", "off", "--sink"}, SINKSETTING_SET_REQ, 1, 1, 0, "", "sink Mute: set to off (0)\n"},
        {{"set", t_, "1", "on", "--sink"}, SINKSETTING_SET_REQ, 1, 1, 1, "", "sink Mute: set to on (1)\n"},
        {{"set", t_, "1", "Living room"}, TARGETSETTING_SET_REQ, 1, 1, 0, "Living room", "Room: set to \"Living room\"\n"},
        {{"set", t_, "1", "42", "--text"}, TARGETSETTING_SET_REQ, 1, 1, 0, "42", "Room: set to \"42\"\n"},
        {{"set", t_, "1", "-5"}, TARGETSETTING_SET_REQ, 1, 1, 0, "-5", "Room: set to \"-5\"\n"},
        {{"finale", t_}, TARGETSETTING_SET_REQ, 0, 1, 0, "", "finale 1 accepted\n"},
        {{"finale", t_, "2", "--sink"}, SINKSETTING_SET_REQ, 0, 2, 0, "", "sink finale 2 accepted\n"},
    };
    // Each case finds the latest request with the expected id, index and option 1: 1 for a change,
    // or the finale code at index 0. It then checks the number in option 2 and the text payload.
    // "0x1" is read as index 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, c.out);
        std::vector<Msg> changes;
        for (const Msg& m : target_->requests(c.id))
            if (m.o[1] == c.option1 && m.o[0] == c.index) changes.push_back(m);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back().o[2], c.number);
        EXPECT_EQ(std::string(changes.back().payload.begin(), changes.back().payload.end()), c.text);
    }
}

// What the target made of a change is what the tool reports, also when it
// is not what was asked or when the target does not answer.
TEST_F(CtlScripted, SetSaysWhatTheTargetDidWithTheChange)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        bool sent;  // whether a change went out
    } cases[] = {
        {{"set", t_, "3", "short"}, 4, "Filter: asked for short (3), but " + t_ + " reports slow (2)", true},
        {{"set", t_, "4", "-3"}, 4, t_ + " did not take setting 4 (Balance) = -3: it did not answer", true},
        {{"set", t_, "9", "1"}, 4, t_ + " has no setting 9 (its settings: 1 to 4)", false},
        {{"set", t_, "2", "sharp", "--sink"}, 4, t_ + " has no sink setting 2 (its sink settings: 1 to 1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[3]);
        // Only changes to target settings, option 1 = 1, sent during this run are counted. Filter
        // and Balance receive one, and indexes past the count are refused before any change is
        // sent.
        const size_t before = target_->requests(TARGETSETTING_SET_REQ).size();
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vizirora-ctl: " + c.err + "\n");
        size_t changes = 0;
        const auto sent = target_->requests(TARGETSETTING_SET_REQ);
        for (size_t k = before; k < sent.size(); ++k) changes += sent[k].o[1] == 1;
        EXPECT_EQ(changes > 0, c.sent);
    }
}

TEST_F(CtlScripted, FirmwareAndReboot)
{
    const CtlRun fw = ctl({"firmware", t_});
    EXPECT_EQ(fw.status, 0) << describe(fw);
    EXPECT_EQ(fw.out, "version:  2.4.1\nlocation: http://fw.invalid/target.bin\n");
    const CtlRun plain = ctl({"reboot", t_});
    EXPECT_EQ(plain.status, 0) << describe(plain);
    EXPECT_EQ(plain.out, t_ + " reboots\n");
    // The target is new for this test, so it holds exactly two reboots: the plain one sends 0, the
    // other the value given.
    const CtlRun valued = ctl({"reboot", t_, "0x1234"});
    EXPECT_EQ(valued.status, 0) << describe(valued);
    const auto sent = target_->requests(REBOOT_REQ);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].o[0], 0);
    EXPECT_EQ(sent[1].o[0], 0x1234);
}

TEST_F(CtlScripted, TransferWritesTheFileIntoTheArea)
{
    TempDir dir;
    const std::string file = dir.file("fw.bin");
    Bytes data(3000);
    // 3000 bytes made from iconByte(k x 3). That fills sequences 0 and 1 of 1024 bytes each, plus
    // 952 bytes of sequence 2.
    for (size_t k = 0; k < data.size(); ++k) data[k] = iconByte(static_cast<uint32_t>(k * 3));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 3000);

    const CtlRun quiet = ctl({"transfer", t_, "1", file});
    EXPECT_EQ(quiet.status, 0) << describe(quiet);
    EXPECT_EQ(quiet.out, "3000 bytes of " + file + " written to area 1 of " + t_ + "\n");
    EXPECT_EQ(quiet.err, "");  // not a terminal: no bar
    EXPECT_EQ(target_->area(1), data);

    // 3000 bytes in sequences of 4 x 256: three sequences of the area's 8,
    // and the bar counts those three, to the end.
    const CtlRun bar = ctl({"transfer", t_, "0", file, "--progress", "--window", "600"});
    EXPECT_EQ(bar.status, 0) << describe(bar);
    EXPECT_EQ(target_->area(0), data);
    EXPECT_EQ(bar.err, "\r[..............................]   0 % sequence 1/3"
                       "\r[##########....................]  33 % sequence 2/3"
                       "\r[####################..........]  66 % sequence 3/3"
                       "\r[##############################] 100 % sequence 3/3\n");
    const auto finish = target_->requests(TRANSFERFINISH_REQ);
    ASSERT_EQ(finish.size(), 2u);
    // The first finish was for area 1, and the second, for area 0, carries index 1 because the
    // index is area + 1.
    EXPECT_EQ(finish[1].o[0], 1);

    // An empty file has nothing to count: done at once.
    const std::string empty = dir.file("empty.bin");
    // An empty file jumps straight to 100 % with no sequence shown.
    std::ofstream(empty, std::ios::binary).close();
    const CtlRun none = ctl({"transfer", t_, "0", empty, "--progress"});
    EXPECT_EQ(none.status, 0) << describe(none);
    EXPECT_EQ(none.err, "\r[##############################] 100 %\n");
}

TEST_F(CtlScripted, TransfersThatCannotBeDone)
{
    TempDir dir;
    const std::string big = dir.file("big.bin");
    // 8 x 4 x 256 + 1 = 8193 bytes, one more than an area holds. The file is refused before any
    // TRANSFERDATA_REQ goes out.
    std::ofstream(big, std::ios::binary) << std::string(8 * 4 * 256 + 1, 'x');
    const std::string what = "vizirora-ctl: the transfer of " + big + " into area ";
    const CtlRun tooBig = ctl({"transfer", t_, "0", big});
    EXPECT_EQ(tooBig.status, 4) << describe(tooBig);
    EXPECT_EQ(tooBig.err, what + "0 of " + t_ +
                              " failed: 8193 bytes do not fit area 0 (8 sequences of 4 slots of 256 bytes: 8192 "
                              "bytes)\n");
    EXPECT_TRUE(target_->requests(TRANSFERDATA_REQ).empty());

    // The target announces two areas, so area 2 is refused. The file's size plays no part in this
    // error.
    const CtlRun noArea = ctl({"transfer", t_, "2", big});
    EXPECT_EQ(noArea.status, 4) << describe(noArea);
    EXPECT_EQ(noArea.err, what + "2 of " + t_ + " failed: the target has no area 2 (its areas: 0 to 1)\n");

    // A file that cannot be read is a local-file failure, status 5.
    const CtlRun noFile = ctl({"transfer", t_, "0", dir.file("missing.bin")});
    EXPECT_EQ(noFile.status, 5) << describe(noFile);
    EXPECT_NE(noFile.err.find("cannot read "), std::string::npos);
}

// A transfer the target stops answering, refuses half-way or refuses at the
// end: the bar stays where it was, and the error says which sequence and
// what the target did.
TEST_F(CtlScripted, TransferFailuresSayWhereAndWhy)
{
    TempDir dir;
    const std::string file = dir.file("fw.bin");
    // Five sequences of 4 x 256 bytes.
    std::ofstream(file, std::ios::binary) << std::string(5 * 4 * 256, 'z');
    // 5 x 4 x 256 = 5120 bytes, five sequences. Each error line starts with this text.
    const std::string what = "vizirora-ctl: the transfer of " + file + " into area 0 of " + t_ + " failed";
    struct Case {
        ScriptedTarget::Fault fault;
        uint16_t sequence;
        std::string bar;  // the bar's last state
        std::string err;
    } cases[] = {
        {ScriptedTarget::SILENT_FROM, 2, "[############..................]  40 % sequence 3/5",
         " at sequence 3/5: the target stopped answering (no acknowledgement of the burst up to slot 11 within "
         "1000 ms)"},
        {ScriptedTarget::REFUSE_AT, 0, "[..............................]   0 % sequence 1/5",
         " at sequence 1/5: the target refused slot 3"},
        {ScriptedTarget::REFUSE_FINISH, 0, "[########################......]  80 % sequence 5/5",
         ": the target did not accept the data (it answered the CRC-16 "},
    };
    // A refused first burst leaves the bar at 0 %. A refused end leaves it at 4/5, 80 %, because
    // the bar reaches 100 % only on success.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        target_->transferFault(c.fault, c.sequence);
        const CtlRun r = ctl({"transfer", t_, "0", file, "--progress"});
        EXPECT_EQ(r.status, 4) << describe(r);
        EXPECT_EQ(r.out, "");
        const size_t end = r.err.find('\n');
        ASSERT_NE(end, std::string::npos) << describe(r);
        const std::string bar = r.err.substr(0, end);
        // The bar's last state is what follows its final carriage return on the first line.
        EXPECT_EQ(bar.substr(bar.rfind('\r') + 1), c.bar) << describe(r);
        EXPECT_EQ(bar.find("100 %"), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.substr(end + 1).rfind(what + c.err, 0), 0u) << describe(r);
        // Exactly two newlines: one ends the bar and one ends the error, which must begin the
        // second line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << describe(r);
    }
}

// An item of bytes that are no text, shown in hexadecimal.
TEST_F(CtlScripted, InformationAsBytes)
{
    // The target's item 3 printed in hexadecimal, two lowercase digits per byte, separated by
    // spaces.
    const CtlRun r = ctl({"info", t_, "3", "--hex"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "00 01 fe ff\n");
}

}  // namespace
