// Discovery against a network that answers with arbitrary bytes.
//
// The input is a script of what arrives, one receive at a time:
//
//   control byte c, then (for a packet) a 16-bit little-endian length and
//   that many bytes (cut short by the end of the input)
//     c & 3 == 0   nothing arrives: the wait times out
//     c & 3 == 1   a packet from the peer of the latest request (for a
//                  multicast: from target (c >> 2) & 7 on that link)
//     c & 3 == 2   a packet from a stranger
//     c & 3 == 3   a packet from the peer, its header made to look like the
//                  awaited answer (magic, length word, MessageID, STATUS_OK)
//
// The end of the input is a socket error, so every run ends. The first bytes
// choose the settings and the mode. The whole pipeline runs (every stage,
// then a chain for every output), and its results must hang together: every
// output and state belongs to a found target, every chain entry is a state,
// and direct outputs are the only ones marked for play.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/UDPV6.h"
#include "stream/Find.h"

using namespace VELANTO;
using IP = ZEFRA::IPAddress;

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

ZEFRA::Clock now_ = ZEFRA::CLOCK_SECOND;
ZEFRA::Clock fakeNow() { return now_; }

IP address(uint8_t last, uint32_t index, uint16_t port)
{
    IP a;
    a.address[0] = 0xfe;
    a.address[1] = 0x80;
    a.address[15] = last;
    a.if_index = index;
    a.setPort(port);
    return a;
}

class ScriptNet : public ZEFRA::EthernetSocket {
public:
    ScriptNet(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& sends, ZEFRA::Clock deadline,
                      ZEFRA::Array<ZEFRA::EthernetBuffer*>& list, IP* from, ZEFRA::EthernetSocket*) override
    {
        for (ZEFRA::EthernetBuffer* b : sends) {
            const auto* u = dynamic_cast<ZEFRA::UDPV6EBuffer*>(b);
            if (u != nullptr && u->getTarget() != nullptr) {
                const sockaddr_in6& to = *u->getTarget();
                std::memcpy(lastTo_.address, &to.sin6_addr, 16);
                std::memcpy(lastTo_.port, &to.sin6_port, 2);
                lastTo_.if_index = to.sin6_scope_id;
            }
            lastRequest_ = b->len >= 6 ? load16(b->data + b->offset + HEADER_MESSAGE) : 0;
        }
        if (!sends.empty() || list.empty()) return true;

        ZEFRA::EthernetBuffer& buf = *list[0];
        buf.len = 0;
        if (p_ == end_) return false;
        const uint8_t c = *p_++;
        if ((c & 3) == 0) {
            if (deadline != 0 && ZEFRA::clockDiff(deadline, now_) > 0) now_ = deadline;
            return true;
        }
        size_t n = 0;
        for (int i = 0; i < 2 && p_ != end_; ++i) n |= static_cast<size_t>(*p_++) << (8 * i);
        n = std::min(n, static_cast<size_t>(end_ - p_));
        std::vector<uint8_t> bytes(p_, p_ + n);
        p_ += n;

        const bool multicast = lastTo_.address[0] == 0xff;
        IP source = lastTo_;
        if ((c & 3) == 2) {
            source = address(0xEE, lastTo_.if_index, DISCOVERY_PORT);
        } else if (multicast) {
            source = address(static_cast<uint8_t>(0x10 + ((c >> 2) & 7)), lastTo_.if_index, DISCOVERY_PORT);
        }
        if ((c & 3) == 3) shape(bytes);

        auto& own = dynamic_cast<ZEFRA::UDPV6EBuffer&>(buf);
        own.alloc(static_cast<int>(bytes.size()), 0);
        if (!bytes.empty()) std::memcpy(own.data, bytes.data(), bytes.size());
        if (from != nullptr) *from = source;
        return true;
    }
    int get_sendbuffer_listcount() override { return 1; }
    bool member(const IP&) override { return true; }
    bool raw_connect(unsigned short) override { return true; }
    ZEFRA::EthernetBuffer* alloc(unsigned char* data, int size, bool) override
    {
        auto* b = new ZEFRA::UDPV6EBuffer();
        b->data = data;
        b->total = b->len = size;
        return b;
    }
    bool getIfList(ZEFRA::InterfaceMap& map, bool keep_loopback) override
    {
        map.clear();
        map[address(1, 2, 0)].name = "lab0";
        map[address(2, 3, 0)].name = "lab1";
        if (keep_loopback) {
            IP loopback;
            loopback.address[15] = 1;
            loopback.if_index = 1;
            map[loopback].name = "lo";
        }
        return true;
    }

private:
    // The header of the awaited answer over the first 16 bytes, the rest
    // the payload.
    void shape(std::vector<uint8_t>& b) const
    {
        if (b.size() < MESSAGE_HEADER_SIZE) b.resize(MESSAGE_HEADER_SIZE, 0);
        if (b.size() > MESSAGE_MAX_PAYLOAD + MESSAGE_HEADER_SIZE) b.resize(MESSAGE_MAX_PAYLOAD + MESSAGE_HEADER_SIZE);
        const uint16_t payload = static_cast<uint16_t>(b.size() - MESSAGE_HEADER_SIZE);
        b.resize(messageTotal(payload), 0);
        store16(&b[HEADER_MAGIC], MESSAGE_MAGIC);
        store16(&b[HEADER_LENGTH], lengthWord(payload));
        const uint16_t answer = lastRequest_ == PRELUDE_REQ ? FORMAT_ANS : static_cast<uint16_t>(lastRequest_ + 1);
        store16(&b[HEADER_MESSAGE], answer);
        store16(&b[HEADER_STATUS], static_cast<uint16_t>(load16(&b[HEADER_STATUS]) | STATUS_OK));
    }

    const uint8_t* p_;
    const uint8_t* const end_;
    IP lastTo_;
    uint16_t lastRequest_ = 0;
};

bool isLoopback(const IP& a)
{
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a.address, loopback, 16) == 0;
}

bool sameHost(const IP& a, const IP& b) { return std::memcmp(a.address, b.address, 16) == 0 && a.if_index == b.if_index; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    ZEFRA::ZefraClockNow = fakeNow;
    Find::Setting setting("fuzz");
    setting.muchId = (data[0] & 1) != 0 ? 0 : 0x10;
    setting.muchIds = {0x11};
    setting.usePrelude = (data[0] & 2) != 0;
    setting.useLoopback = (data[0] & 4) != 0;
    setting.protocolVersion = static_cast<uint16_t>(data[0] >> 4);
    const auto mode = static_cast<Find::MODE>(data[1] & 0x1F);
    const bool statusOne = (data[1] & 0x20) != 0;
    const bool restricted = (data[1] & 0x40) != 0;

    ScriptNet net(data + 2, size - 2);
    Find find(setting, net);
    if (restricted) {
        check(find.open(std::list<std::string>{"lab1"}));
    } else {
        check(find.open());
    }

    Find::FindTargetMap found;
    find.findTarget(found);
    std::set<IP> hosts;
    for (const auto& [key, target] : found) hosts.insert(key);

    Find::ConnectMap outputs;
    find.findTarget(found, outputs, mode);
    for (const auto& [key, o] : outputs) {
        check(hosts.count(o.address) == 1);
        check(sameHost(key, o.address));
        check(o.index >= 1);
        check(o.targetName == found[o.address].targetName);
    }

    Find::StatusMap states;
    find.findTarget(found, states);
    for (const auto& [key, s] : states) {
        check(s.index >= 1);
        bool ours = false;
        for (const IP& h : hosts) ours = ours || sameHost(h, key);
        check(ours);
    }

    for (const auto& [key, o] : outputs) {
        Find::StatusSort chain;
        Find::SortStatus(key, o.index, statusOne, states, chain);
        check(chain.size() <= states.size());
        for (const Find::StatusSortSt& e : chain) {
            check(states.count(e.address) == 1);
            check(chain.find(e.address) != chain.end());
            if (e.playTarget) {
                check(isLoopback(e.peer) && e.status == (statusOne ? 1 : 2) && sameHost(e.address, key));
            } else {
                check(e.status == 0 && !isLoopback(e.peer));
            }
        }
    }
    return 0;
}
