/*
 * Discovers targets and their outputs over a Connection in stages. open picks the interfaces
 * discovery multicasts on. findTarget(found) multicasts FIND_REQ in several passes, caps a flood,
 * announces the host name and keeps the targets whose id is accepted. The ConnectMap and StatusMap
 * overloads then take each found target through askEachTarget, asking ports or statuses one output
 * number at a time under the time, silence and output limits. SortStatus finally orders a
 * StatusMap into a chain by source; cutShort_, outputsOverLimit_ and silent_ are cleared at each
 * discovery, while known_ stays across them.
 */
#include "stream/Find.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/Log.h"

namespace VELANTO {

namespace {

constexpr uint8_t LOOPBACK_V6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Compares the 16 address bytes only, so ::1 is loopback on any port or interface.
bool isLoopback(const ZEFRA::IPAddress& a) { return std::memcmp(a.address, LOOPBACK_V6, 16) == 0; }

bool sameAddress(const ZEFRA::IPAddress& a, const ZEFRA::IPAddress& b)
{
    // Unlike operator==, port and interface index play no part.
    return std::memcmp(a.address, b.address, 16) == 0;
}

// Address, port and interface index all 0.
bool isEmpty(const ZEFRA::IPAddress& a) { return a == ZEFRA::IPAddress(); }

// The kind a PORT_REQ asks for; 0 when mode names none.
uint16_t kindOf(Find::MODE mode)
{
    // The first set bit wins in the order 1, 2, 4, so a mode naming kinds 1 and 2 asks for kind 1.
    if ((mode & Find::MODE_KIND1) != 0) return 1;
    if ((mode & Find::MODE_KIND2) != 0) return 2;
    if ((mode & Find::MODE_KIND4) != 0) return 4;
    return 0;
}

// Whether an overview answer's advertised kinds (its option2) offer kind.
bool kindOffered(uint16_t kind, uint16_t advertised)
{
    switch (kind) {
    // A target that advertises no kinds counts as offering kind 1 and nothing else.
    case 1: return advertised == 0 || (advertised & 1) != 0;
    case 2: return (advertised & 2) != 0;
    case 4: return (advertised & 4) != 0;
    default: return false;
    }
}

constexpr const char* MY_ADDRESS = "[myaddress]";

}  // namespace

// ---------------------------------------------------------------- StatusSort

Find::StatusSort::iterator Find::StatusSort::find(const ZEFRA::IPAddress& address)
{
    // Uses full equality, so the port and interface index must match too.
    return std::find_if(begin(), end(), [&](const StatusSortSt& e) { return e.address == address; });
}

Find::StatusSort::const_iterator Find::StatusSort::find(const ZEFRA::IPAddress& address) const
{
    return std::find_if(begin(), end(), [&](const StatusSortSt& e) { return e.address == address; });
}

// ---------------------------------------------------------------------- Find

Find::Find(const Setting& setting) : Connection(), setting_(setting) {}

Find::Find(const Setting& setting, ZEFRA::EthernetSocket& socket) : Connection(socket), setting_(setting) {}

Find::~Find() { close(); }

bool Find::open(const std::list<ZEFRA::IPAddress>& interfaces)
{
    VZLOG(6, "Velanto Find Library ReleaseNo : " << RELEASE_NO);
    // Closing first lets a second open rebuild the interface selection from scratch.
    close();
    ifList_.clear();
    for (const ZEFRA::IPAddress& a : interfaces) {
        // An address without an interface index names no interface.
        if (a.if_index == 0) continue;
        IfEntry entry;
        entry.address = a;
        // Every kept interface is given an MTU of 1500.
        entry.mtu = 1500;
        entry.if_index = a.if_index;
        ifList_.push_back(entry);
    }
    // The remembered list is made for the loopback choice discovery lists
    // with, so a plain listing returns it.
    ifListLoopback_ = setting_.useLoopback;
    // The connection forgets its list at the first refreshing listing, and
    // every discovery pass refreshes; the selection is therefore kept here
    // as well and discovery multicasts on it.
    selected_ = ifList_;
    ZEFRA::IPAddress local;
    return Connection::open(local);
}

bool Find::open(const std::list<std::string>& names)
{
    ZEFRA::InterfaceMap map;
    if (!getSocket().getIfList(map, setting_.useLoopback)) {
        VZLOG(3, "error getMyLocalAddresV6 Find::open");
        return false;
    }
    std::list<ZEFRA::IPAddress> addresses;
    bool allFound = true;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        // Only the first map entry with that name is taken, so each name adds one address.
        auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.second.name == name; });
        if (it == map.end()) {
            VZLOG(3, "not much interface " << name);
            allFound = false;
            continue;
        }
        VZLOG(6, "much interface " << name << " " << it->first << " ifno:" << it->first.if_index);
        addresses.push_back(it->first);
    }
    // A single unknown name fails the whole open before any socket is opened; empty names are
    // skipped without failing.
    if (!allFound) return false;
    return open(addresses);
}

bool Find::open(uint16_t ifIndex)
{
    // Index 0 opens with no selection, and discovery then multicasts through the connection's own
    // interface listing.
    if (ifIndex == 0) return open(std::list<ZEFRA::IPAddress>());
    ZEFRA::InterfaceMap map;
    if (!getSocket().getIfList(map, setting_.useLoopback)) {
        VZLOG(3, "error getMyLocalAddresV6 Find::open");
        return false;
    }
    std::list<ZEFRA::IPAddress> addresses;
    bool found = false;
    for (const auto& [address, info] : map) {
        const bool carries = address.if_index == ifIndex;
        found = found || carries;
        // Every address carrying the index is collected; ::1 is added only when loopback is in
        // use.
        if (carries || (setting_.useLoopback && isLoopback(address))) addresses.push_back(address);
    }
    // ::1 rides along with the chosen interface; alone it does not stand
    // for an index nobody carries.
    if (!found) return false;
    return open(addresses);
}

bool Find::open(const ZEFRA::IPAddress& address)
{
    ZEFRA::IPAddress bare = address;
    bare.if_index = 0;
    // Only address and port decide emptiness: an address that holds nothing but an interface index
    // opens with no selection.
    if (isEmpty(bare)) return open(std::list<ZEFRA::IPAddress>());
    return open(std::list<ZEFRA::IPAddress>{address});
}

bool Find::open() { return open(std::list<ZEFRA::IPAddress>()); }

void Find::close() { Connection::close(); }

bool Find::accepts(uint64_t id) const
{
    // muchId 0 accepts every id, and id 0 is accepted whatever the setting; otherwise the id must
    // be muchId or appear in muchIds.
    if (setting_.muchId == 0 || id == 0) return true;
    if (id == setting_.muchId) return true;
    return std::find(setting_.muchIds.begin(), setting_.muchIds.end(), id) != setting_.muchIds.end();
}

uint64_t Find::muchID(uint64_t id)
{
    if (setting_.muchId == 0 || id == 0) {
        VZLOG(7, "Find Target: " << id);
        return id;
    }
    if (accepts(id)) {
        VZLOG(7, "Terget Producst : " << id);
        return id;
    }
    VZLOG(6, "Find Skip : " << id);
    // All ones marks an id that is not accepted.
    return ~uint64_t{0};
}

bool Find::versionAccepted(uint16_t version) const
{
    // protocolVersion 0 accepts every version; otherwise versions above it are refused.
    if (setting_.protocolVersion == 0 || version <= setting_.protocolVersion) return true;
    VZLOG(6, "Velanto Find protocol version not much : " << static_cast<uint32_t>(setting_.protocolVersion) << "<"
                                                          << static_cast<uint32_t>(version));
    return false;
}

bool Find::exchange(ConnectionBuffer& request, const ZEFRA::IPAddress& target, MessageID answerId,
                    ConnectionBuffer& answer)
{
    request.update();
    request.setTo(target);
    AckOutcome outcome = AckOutcome::Silent;
    const bool ok = sendAck(request, target, answerId, answer, ANSWER_TIMEOUT, outcome);
    // A send that succeeded but stayed silent counts one silence; keepAsking compares this counter
    // against its snapshot.
    if (ok && outcome == AckOutcome::Silent) ++silences_;
    return ok;
}

bool Find::drain()
{
    // Enough for a full socket buffer of small datagrams; a flood that
    // outpaces it leaves the rest to the windows, which drop it.
    constexpr int DRAIN_MAX = 4096;
    ConnectionBuffer junk(getSocket());
    // Each receive waits 0, so the loop ends at the first empty read, on a receive error or after
    // DRAIN_MAX packets.
    for (int i = 0; i < DRAIN_MAX; ++i) {
        ZEFRA::IPAddress source;
        if (!receive(junk, source, 0)) return false;
        if (junk.empty()) break;
    }
    return true;
}

bool Find::notisNameAll(const std::vector<ZEFRA::IPAddress>& targets, std::set<ZEFRA::IPAddress>& answered)
{
    answered.clear();
    ConnectionBuffer request(getSocket());
    request.set(NOTISNAME_REQ, STATUS_OK, setting_.hostId);
    request.set_str(setting_.hostName);
    request.update();
    ConnectionBuffer answer(getSocket());
    // The set drops duplicate addresses, so the round loop ends once each distinct target has
    // answered.
    const std::set<ZEFRA::IPAddress> asked(targets.begin(), targets.end());
    // Each round resends only to the targets still unanswered, for at most SEND_ACK_SENDS rounds.
    for (int sends = 0; sends < SEND_ACK_SENDS && answered.size() < asked.size(); ++sends) {
        for (const ZEFRA::IPAddress& target : asked) {
            if (answered.count(target) != 0) continue;
            request.setTo(target);
            if (!send(request)) return false;
        }
        // One window for the whole round, fixed when it starts: packets
        // keep arriving or not, it ends on time.
        const ZEFRA::Clock deadline = ZEFRA::ZefraClockNow() + ANSWER_TIMEOUT;
        for (;;) {
            const int64_t left = ZEFRA::clockDiff(deadline, ZEFRA::ZefraClockNow());
            const ZEFRA::Clock wait = left > 0 ? static_cast<ZEFRA::Clock>(left) : 0;
            ZEFRA::IPAddress source;
            if (!receive(answer, source, wait)) return false;
            if (!answer.empty() && answer.valid() && asked.count(source) != 0) {
                const MessageID id = answer.getMessage();
                // A NOTISNAME_REQ from an asked address also counts as an answer; packets from
                // other addresses are ignored.
                if (id == NOTISNAME_ANS || id == NOTISNAME_REQ) answered.insert(source);
            }
            // The wait is 0 only once the deadline has passed, so the window ends after one last
            // poll.
            if (wait == 0 || answered.size() == asked.size()) break;
        }
    }
    return true;
}

bool Find::stopAsking(const ZEFRA::IPAddress& target, ZEFRA::Clock start)
{
    bool stop = cancel_.load() || silent_.count(target) != 0;
    if (!stop && limits_.targetTime != 0) {
        stop = ZEFRA::clockDiff(ZEFRA::ZefraClockNow(), start) >= static_cast<int64_t>(limits_.targetTime);
        if (stop) VZLOG(6, "Velanto Find time up : " << target);
    }
    // Every stopped target is recorded as cut short, whether the cause is cancellation, silence or
    // the time limit.
    if (stop) cutShort_.insert(target);
    return stop;
}

bool Find::prelude(const ZEFRA::IPAddress& target)
{
    if (!setting_.usePrelude) return true;
    ConnectionBuffer request(getSocket());
    request.set(PRELUDE_REQ, STATUS_NONE, uint64_t{0});
    ConnectionBuffer answer(getSocket());
    // The answer's content is not read; only whether the exchange succeeded matters.
    return exchange(request, target, FORMAT_ANS, answer);
}

bool Find::NotisName(const ZEFRA::IPAddress& target)
{
    ConnectionBuffer request(getSocket());
    request.set(NOTISNAME_REQ, STATUS_OK, setting_.hostId);
    request.set_str(setting_.hostName);
    ConnectionBuffer answer(getSocket());
    return exchange(request, target, NOTISNAME_ANS, answer);
}

bool Find::getPort(const ZEFRA::IPAddress& target, MODE mode, uint16_t& count, uint16_t& second, Bitmap* bitmap1,
                   Bitmap* bitmap2)
{
    count = 0;
    second = 0;
    // Bitmaps start with every bit set, so any early return leaves every output number to be
    // asked.
    if (bitmap1 != nullptr) bitmap1->fill(0xFF);
    if (bitmap2 != nullptr) bitmap2->fill(0xFF);

    if (!prelude(target)) return false;
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    // The first request names no kind; a nonzero option2 in the answer leads to a second request
    // naming the wanted kind.
    request.set(PORT_REQ, STATUS_NONE, 0, 0, 0, 1);
    if (!exchange(request, target, PORT_ANS, answer)) return false;
    // An empty answer is success with count and second left at 0.
    if (answer.empty()) return true;

    const uint16_t kind = kindOf(mode);
    if (answer.getOption2() != 0) {
        // The target offers several kinds: ask again for the one wanted.
        request.set(PORT_REQ, STATUS_NONE, 0, 0, kind, 1);
        if (!exchange(request, target, PORT_ANS, answer)) return false;
        if (answer.empty()) return true;
    }
    // With a mode that names no kind, the asked kind is 0, which is never offered, so the call
    // ends with count 0.
    if (!kindOffered(kind, answer.getOption2())) return true;

    if ((mode & MODE_OPTION0) != 0) count = answer.getOption0();
    if ((mode & MODE_OPTION1) != 0) second = answer.getOption1();
    // The bitmaps are taken only when the data is exactly both tables; any other length keeps them
    // all set.
    if (answer.size_data() == 2 * BITMAP_SIZE) {
        const uint8_t* data = answer.get_data();
        if (bitmap1 != nullptr) std::memcpy(bitmap1->data(), data, BITMAP_SIZE);
        if (bitmap2 != nullptr) std::memcpy(bitmap2->data(), data + BITMAP_SIZE, BITMAP_SIZE);
    }
    return true;
}

bool Find::getPort(const ZEFRA::IPAddress& target, MODE mode, uint16_t index, ZEFRA::IPAddress& output,
                   uint16_t& version, std::string& outputName, SynchroNodeInfo& nodeInfo)
{
    output = ZEFRA::IPAddress();
    nodeInfo = SynchroNodeInfo();
    if (!prelude(target)) return false;

    const uint16_t kind = kindOf(mode);
    if (kind == 0) return false;
    ConnectionBuffer request(getSocket());
    // The output number goes into option0 or option1 as the mode says; a mode naming neither fails
    // without sending.
    if ((mode & MODE_OPTION0) != 0) {
        request.set(PORT_REQ, STATUS_NONE, index, 0, kind, 1);
    } else if ((mode & MODE_OPTION1) != 0) {
        request.set(PORT_REQ, STATUS_NONE, 0, index, kind, 1);
    } else {
        return false;
    }
    ConnectionBuffer answer(getSocket());
    if (!exchange(request, target, PORT_ANS, answer)) return false;

    if (!answer.empty() && answer.getOption2() != 0) {
        // Version and name are returned even when the version is refused, but output then stays
        // empty.
        version = answer.getOption3();
        answer.get_str(outputName);
        if (versionAccepted(version)) {
            output = target;
            // option2 is the output's port, set on the target's address.
            output.setPort(answer.getOption2());
        }
    }

    // Kind 4 outputs are not asked for a synchro channel, and their nodeInfo stays default.
    if (!isEmpty(output) && (mode & MODE_KIND4) == 0) {
        request.set(SYNCHRO_CHANNEL_REQ, STATUS_NONE);
        if (!exchange(request, output, SYNCHRO_CHANNEL_ANS, answer)) return false;
        if (!answer.empty()) {
            nodeInfo.option0 = answer.getOption0();
            nodeInfo.option1 = answer.getOption1();
            nodeInfo.option2 = answer.getOption2();
            nodeInfo.option3 = answer.getOption3();
        }
    }
    return true;
}

bool Find::getStatus(const ZEFRA::IPAddress& target, uint16_t& count)
{
    count = 0;
    if (!prelude(target)) return false;
    ConnectionBuffer request(getSocket());
    request.set(STATUS_REQ, STATUS_NONE, 0, 0, 0, 1);
    ConnectionBuffer answer(getSocket());
    const bool ok = exchange(request, target, STATUS_ANS, answer);
    if (ok && !answer.empty()) count = answer.getOption0();
    return ok;
}

bool Find::getStatus(const ZEFRA::IPAddress& target, uint16_t index, ZEFRA::IPAddress& output, uint16_t& version,
                     std::string& outputName, ZEFRA::IPAddress& peer, uint16_t& status)
{
    output = ZEFRA::IPAddress();
    status = 0;
    if (!prelude(target)) return false;
    ConnectionBuffer request(getSocket());
    request.set(STATUS_REQ, STATUS_NONE, index, 0, 0, 1);
    ConnectionBuffer answer(getSocket());
    const bool ok = exchange(request, target, STATUS_ANS, answer);
    // An empty answer is success with output empty and status 0.
    if (!ok || answer.empty()) return ok;

    version = answer.getOption3();
    answer.get_add_str(peer, outputName);
    if (versionAccepted(version)) {
        output = target;
        output.setPort(answer.getOption2());
        status = answer.getOption1();
    }
    return ok;
}

bool Find::findTarget(FindTargetMap& found)
{
    found.clear();
    cutShort_.clear();
    outputsOverLimit_.clear();
    silent_.clear();
    // A cancel before the run starts gives success with nothing found.
    if (cancel_.load()) return true;
    std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>> answers;
    ConnectionBuffer request(getSocket());
    request.set(FIND_REQ, STATUS_NONE);
    request.update();
    request.setTo(ZEFRA::IPAddress());
    // Every pass collects into the same map keyed by address, so a target that answers in several
    // passes keeps one entry.
    for (int pass = 0; pass < FIND_PASSES; ++pass) {
        if (limits_.drainFirst && !drain()) return false;
        const bool ok = selected_.empty() ? sendMulti(request, FIND_ANS, answers, setting_.useLoopback)
                                          : sendMulti(request, FIND_ANS, answers, selected_);
        if (!ok) return false;
    }
    if (limits_.targets != 0 && answers.size() > limits_.targets) {
        // Too many to be targets: a flood. Those known from earlier runs
        // stay, the rest in address order up to the limit.
        VZLOG(4, "Velanto Find too many answers : " << answers.size());
        std::vector<ZEFRA::IPAddress> order;
        for (const auto& entry : answers)
            if (known_.count(entry.first) != 0) order.push_back(entry.first);
        for (const auto& entry : answers)
            if (known_.count(entry.first) == 0) order.push_back(entry.first);
        // Example: with a limit of 2 and answers from A, B and C where only C is known, the order
        // is C, A, B and B is erased.
        for (size_t i = limits_.targets; i < order.size(); ++i) answers.erase(order[i]);
    }
    std::set<ZEFRA::IPAddress> answered;
    if (limits_.notifyTogether) {
        std::vector<ZEFRA::IPAddress> addresses;
        for (const auto& entry : answers) addresses.push_back(entry.first);
        if (!notisNameAll(addresses, answered)) return false;
        // Only the targets that answered this notification are remembered for the next flood.
        known_ = answered;
    }
    for (const auto& [address, answer] : answers) {
        if (limits_.notifyTogether) {
            // Together, unanswered targets are just skipped; one at a time, a failed NotisName
            // ends the whole run.
            if (answered.count(address) == 0) continue;
        } else if (!NotisName(address)) {
            return false;
        }
        // Targets whose find answer is empty are notified but not kept.
        if (!answer || answer->empty()) continue;
        const uint64_t id = answer->getOption();
        muchID(id);
        if (!accepts(id)) continue;
        FindTargetSt& entry = found[address];
        entry.id = id;
        answer->get_str(entry.targetName);
    }
    return true;
}

bool Find::keepAsking(const ZEFRA::IPAddress& target, ZEFRA::Clock start, uint64_t& silences)
{
    // A changed counter means some exchange since the last check went unanswered; only with
    // giveUpSilent is the target then marked silent, which stopAsking acts on.
    if (limits_.giveUpSilent && silences_ != silences) {
        VZLOG(6, "Velanto Find silent target given up : " << target);
        silent_.insert(target);
    }
    silences = silences_;
    return !stopAsking(target, start);
}

namespace {

// What an output entry of stage 2 or 3 takes from its target and its answer.
template <class Entry>
void describeOutput(Entry& entry, const Find::FindTargetSt& info, uint32_t index, uint16_t version,
                    const std::string& outputName)
{
    entry.id = info.id;
    // Narrowing is lossless because outputsToAsk never asks beyond the 16-bit count.
    entry.index = static_cast<uint16_t>(index);
    entry.version = version;
    entry.targetName = info.targetName;
    entry.outputName = outputName;
}

}  // namespace

bool Find::askEachTarget(const FindTargetMap& found, const TargetQuestions& ask)
{
    for (const auto& item : found) {
        // Named, not bound: goOn captures it.
        const ZEFRA::IPAddress& target = item.first;
        const ZEFRA::Clock start = ZEFRA::ZefraClockNow();
        // A target already stopped is skipped before anything is sent to it.
        if (stopAsking(target, start)) continue;
        uint64_t silences = silences_;
        // After every exchange with a bound: a silent target is given up.
        const std::function<bool()> goOn = [&] { return keepAsking(target, start, silences); };
        if (!NotisName(target)) return false;
        if (!goOn()) continue;
        // A false from ask ends the whole walk; a false goOn inside it only ends that target.
        if (!ask(target, item.second, goOn)) return false;
    }
    return true;
}

uint32_t Find::outputsToAsk(const ZEFRA::IPAddress& target, uint16_t count)
{
    // 32 bits: a count of 0xFFFF must not wrap the caller's loop.
    const uint32_t asked = limits_.outputs != 0 ? std::min<uint32_t>(count, limits_.outputs) : count;
    if (asked < count) {
        cutShort_.insert(target);
        outputsOverLimit_[target] = count;
    }
    return asked;
}

bool Find::findTarget(const FindTargetMap& found, ConnectMap& outputs, MODE mode)
{
    outputs.clear();
    // One bitmap serves every target; getPort refills it before each target's outputs are asked.
    Bitmap bitmap;
    return askEachTarget(found, [&](const ZEFRA::IPAddress& target, const FindTargetSt& info,
                                    const std::function<bool()>& goOn) {
        return askOutputs(target, info, mode, bitmap, outputs, goOn);
    });
}

bool Find::askOutputs(const ZEFRA::IPAddress& target, const FindTargetSt& info, MODE mode, Bitmap& bitmap,
                      ConnectMap& outputs, const std::function<bool()>& goOn)
{
    uint16_t count = 0;
    uint16_t second = 0;
    if (!getPort(target, mode, count, second, &bitmap, nullptr)) return false;
    // A stop after the port question ends this target only and leaves the run going.
    if (!goOn()) return true;

    ConnectionBuffer request(getSocket());
    request.set(OUTPUT_REQ, STATUS_NONE);
    ConnectionBuffer answer(getSocket());
    if (!exchange(request, target, OUTPUT_ANS, answer)) return false;
    if (!goOn()) return true;
    std::string outputText;
    answer.get_str(outputText);
    // Only the first placeholder is replaced, by the target's own IPv6 address in brackets.
    if (const size_t at = outputText.find(MY_ADDRESS); at != std::string::npos) {
        std::string mine;
        target.get_V6_str(mine);
        outputText.replace(at, std::strlen(MY_ADDRESS), "[" + mine + "]");
    }

    std::vector<ZEFRA::IPAddress> mine;  // entries this target produced
    const uint32_t asked = outputsToAsk(target, count);
    if (asked < count) VZLOG(6, "Velanto Find outputs cut : " << target << " " << count << ">" << asked);
    for (uint32_t i = 1; i <= asked; ++i) {
        // The tables cover numbers up to 0xFFF; beyond that every number
        // is asked, and the table is not read.
        const bool tabled = i <= 0xFFF && count <= 0xFFF;
        // Example: number 10 is bit 2 of byte 1; a clear bit skips the number with nothing sent
        // and no goOn check.
        if (tabled && (bitmap[i >> 3] >> (i & 7) & 1) == 0) continue;
        ZEFRA::IPAddress output;
        uint16_t version = 0;
        std::string outputName;
        SynchroNodeInfo nodeInfo;
        if (!getPort(target, mode, static_cast<uint16_t>(i), output, version, outputName, nodeInfo))
            return false;
        const bool more = goOn();
        if (isEmpty(output)) {
            if (!more) break;
            continue;
        }

        // Entries are keyed by the output's address and port; a later answer with the same key
        // replaces the entry entirely.
        TargetConnectInfo& entry = outputs[output];
        entry = TargetConnectInfo();
        describeOutput(entry, info, i, version, outputName);
        entry.outputText = outputText;
        entry.address = target;
        entry.nodeInfo = nodeInfo;
        if (std::find(mine.begin(), mine.end(), output) == mine.end()) mine.push_back(output);
        // Once one target has produced two distinct outputs, all of its outputs are marked
        // multiport.
        if (mine.size() > 1) {
            for (const ZEFRA::IPAddress& key : mine) outputs[key].multiport = true;
        }
        VZLOG(7, "Velanto Find Sink Out: " << ZEFRA::OutsideText{info.targetName} << " " << i << " " << static_cast<uint32_t>(version)
                                           << " [" << target.if_index << "]");
        // The output just answered is kept before the walk stops.
        if (!more) break;
    }
    return true;
}

bool Find::findTarget(const FindTargetMap& found, StatusMap& states)
{
    states.clear();
    return askEachTarget(found, [&](const ZEFRA::IPAddress& target, const FindTargetSt& info,
                                    const std::function<bool()>& goOn) {
        return askStates(target, info, states, goOn);
    });
}

bool Find::askStates(const ZEFRA::IPAddress& target, const FindTargetSt& info, StatusMap& states,
                     const std::function<bool()>& goOn)
{
    uint16_t count = 0;
    if (!getStatus(target, count)) return false;
    if (!goOn()) return true;
    const uint32_t asked = outputsToAsk(target, count);
    for (uint32_t i = 1; i <= asked; ++i) {
        ZEFRA::IPAddress output;
        uint16_t version = 0;
        std::string outputName;
        // The source is on the reporting target's link.
        ZEFRA::IPAddress peer;
        // The peer starts with the target's interface index before the answer fills it in.
        peer.if_index = target.if_index;
        uint16_t status = 0;
        if (!getStatus(target, static_cast<uint16_t>(i), output, version, outputName, peer, status)) return false;
        const bool more = goOn();
        if (isEmpty(output)) {
            if (!more) break;
            continue;
        }

        TargetStatusInfo& entry = states[output];
        describeOutput(entry, info, i, version, outputName);
        entry.status = status;
        entry.peer = peer;
        VZLOG(7, "Velanto Find Status: " << ZEFRA::OutsideText{outputName} << " " << i << " " << static_cast<uint32_t>(version)
                                         << " [" << peer.if_index << "]" << static_cast<uint32_t>(status));
        if (!more) break;
    }
    return true;
}

// Builds the chain in two steps. First come the entries fed directly, with status 1 or 2 as
// statusOne chooses, a loopback peer whose port equals index, and a key with the same address and
// interface as output; these are both volume and play targets. Then passes repeat, hanging each
// status 0 output that has a non-loopback peer after the chain entry for its source, until a pass
// adds nothing.
void Find::SortStatus(ZEFRA::IPAddress output, uint16_t index, bool statusOne, const StatusMap& states,
                      StatusSort& chain)
{
    chain.clear();
    auto entryOf = [](const ZEFRA::IPAddress& key, const TargetStatusInfo& s, bool volume, bool play) {
        StatusSortSt e;
        e.id = s.id;
        e.index = s.index;
        e.version = s.version;
        e.targetName = s.targetName;
        e.status = s.status;
        e.peer = s.peer;
        e.outputName = s.outputName;
        e.address = key;
        e.volumeTarget = volume;
        e.playTarget = play;
        return e;
    };

    const uint16_t directStatus = statusOne ? 1 : 2;
    for (const auto& [key, s] : states) {
        if (s.status != directStatus) continue;
        if (!isLoopback(s.peer) || s.peer.getPort() != index) continue;
        if (!sameAddress(key, output) || key.if_index != output.if_index) continue;
        chain.push_back(entryOf(key, s, true, true));
    }

    const bool outputIsLoopback = isLoopback(output);
    for (bool added = true; added;) {
        added = false;
        for (const auto& [key, s] : states) {
            if (s.status != 0 || isLoopback(s.peer)) continue;
            // Unless output is loopback, a non-loopback key must sit on output's interface.
            if (!outputIsLoopback && !isLoopback(key) && key.if_index != output.if_index) continue;
            // Each key enters the chain at most once, so the passes end.
            if (chain.find(key) != chain.end()) continue;
            // An output hangs on one source. Several chain entries with the
            // source's address and number only come from a device answering
            // under several ports; following each of them would copy the
            // output once per entry, and its own outputs once per copy, so
            // that a few dozen outputs could grow the chain exponentially.
            // The output goes after the first of them, once.
            const ZEFRA::IPAddress& source = s.peer;
            const auto o = std::find_if(chain.begin(), chain.end(), [&](const StatusSortSt& c) {
                // A source is matched by address bytes and by the entry's index equal to the
                // peer's port.
                return sameAddress(c.address, source) && c.index == source.getPort();
            });
            if (o == chain.end()) continue;
            // Inserting right after the source puts later dependents ahead of earlier ones:
            // outputs A then B of source S give S, B, A.
            chain.insert(std::next(o), entryOf(key, s, true, false));
            // A source that feeds others stops being a volume target, so Control::setVolume writes
            // 0 to its volume items.
            o->volumeTarget = false;
            added = true;
        }
    }
}

}  // namespace VELANTO
