// Discovery against a network that answers with arbitrary bytes.
//
// The first two bytes choose the settings and the mode; the rest is the
// script of fuzz/ScriptedNet.h, where a packet from the peer of a multicast
// request comes from target (c >> 2) & 7 on that link and a shaped packet is
// the awaited answer (selector & 3: 0, 3 accepted, 1 refused, 2 the request
// echoed).
//
// The end of the input is a socket error, so every run ends. The whole
// pipeline runs (every stage, then a chain for every output), and its
// results must hang together: every output and state belongs to a found
// target, every chain entry is a state, and direct outputs are the only ones
// marked for play.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/UDPV6.h"
#include "fuzz/ScriptedNet.h"
#include "stream/Find.h"

using namespace VELANTO;
using IP = ZEFRA::IPAddress;

namespace {

using fuzznet::check;

// Two links and, when asked for, the loopback.
void listInterfaces(fuzznet::ScriptedNet& net)
{
    net.interfaces[fuzznet::linkAddress(1, 2, 0)].name = "lab0";
    net.interfaces[fuzznet::linkAddress(2, 3, 0)].name = "lab1";
    IP loopback;
    loopback.address[15] = 1;
    loopback.if_index = 1;
    net.loopbackInterfaces[loopback].name = "lo";
}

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
    fuzznet::useScriptClock();
    Find::Setting setting("fuzz");
    setting.muchId = (data[0] & 1) != 0 ? 0 : 0x10;
    setting.muchIds = {0x11};
    setting.usePrelude = (data[0] & 2) != 0;
    setting.useLoopback = (data[0] & 4) != 0;
    setting.protocolVersion = static_cast<uint16_t>(data[0] >> 4);
    const auto mode = static_cast<Find::MODE>(data[1] & 0x1F);
    const bool statusOne = (data[1] & 0x20) != 0;
    const bool restricted = (data[1] & 0x40) != 0;

    fuzznet::ScriptedNet net(data + 2, size - 2);
    listInterfaces(net);
    // An answer to a multicast comes from one of eight targets on that link.
    net.pickSource = [&net](IP& source, uint8_t c) {
        if ((c & 3) != 2 && net.lastTo().address[0] == 0xff)
            source = fuzznet::linkAddress(static_cast<uint8_t>(0x10 + ((c >> 2) & 7)), net.lastTo().if_index,
                                          DISCOVERY_PORT);
    };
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
