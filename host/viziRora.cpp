#include "host/viziRora.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "base/Log.h"
#include "host/CreateSocket.h"

namespace {

// Two chains name the same outputs in the same order: only where an entry
// is, what feeds it and its number count, not its state or names.
bool sameChain(const VELANTO::Find::StatusSort& a, const VELANTO::Find::StatusSort& b)
{
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        if (i->address != j->address || i->peer != j->peer || i->index != j->index) return false;
    }
    return true;
}

// What a node's teardown thread and the scan share. Owned jointly, so
// whichever of the two finishes last frees it, also when the scan has
// stopped waiting.
struct DeleteRecord {
    BridgeDriver* driver = nullptr;
    std::unique_ptr<VelantoAsioBridge::AliveNodeSt> node;
    std::atomic<bool> done{false};
};

// An output of a target that discovery did not finish asking is unknown,
// not gone: neither missed nor dropped.
bool unasked(const VelantoAsioBridge::ScanFinding& finding, const ZEFRA::IPAddress& output)
{
    for (const ZEFRA::IPAddress& target : finding.cutShort) {
        if (std::memcmp(target.address, output.address, sizeof(output.address)) == 0 &&
            target.if_index == output.if_index)
            return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- the node

VelantoAsioBridge::AliveNodeSt::AliveNodeSt(std::unique_ptr<ZEFRA::EthernetSocket> streamTransport,
                                            std::unique_ptr<ZEFRA::EthernetSocket> controlTransport,
                                            std::unique_ptr<ZEFRA::EthernetSocket> rawTransport)
    : SyncMemDrv(*streamTransport, *controlTransport, rawTransport.get()),
      streamSocket(std::move(streamTransport)),
      controlSocket(std::move(controlTransport)),
      rawSocket(std::move(rawTransport))
{
}

VelantoAsioBridge::AliveNodeSt::~AliveNodeSt()
{
    // The session's sockets go right after this; its threads are joined by
    // close (and again by the base destructors, which find nothing left to
    // do).
    SyncMemDrv::close();
}

// ---------------------------------------------------------------- manager

VELANTO::Find::Setting VelantoAsioBridge::discoverySetting(const std::string& hostName)
{
    VELANTO::Find::Setting setting(hostName);
    setting.muchId = 0;
    return setting;
}

VELANTO::Find::Limits VelantoAsioBridge::discoveryLimits()
{
    VELANTO::Find::Limits limits;
    limits.targets = 64;
    limits.outputs = 256;
    limits.targetTime = 2 * ZEFRA::CLOCK_SECOND;
    limits.giveUpSilent = true;
    limits.notifyTogether = true;
    limits.drainFirst = true;
    return limits;
}

VelantoAsioBridge::VelantoAsioBridge(const std::string& hostName_, BridgeDriver& driver_)
    : hostName(hostName_), driver(driver_)
{
    transport.reset(_createSocket(false));
    find = std::make_unique<VELANTO::Find>(discoverySetting(hostName), *transport);
    find->setLimits(discoveryLimits());
}

VelantoAsioBridge::~VelantoAsioBridge()
{
    stopScan();
    shutdown();
    find.reset();
    transport.reset();
}

bool VelantoAsioBridge::openControl()
{
    startProblem.clear();
    if (!driver.openControl()) {
        startProblem = driver.lastError();
        if (startProblem.empty()) startProblem = "cannot open " + driver.describe();
        VZLOG(3, "meme open error Err");
        VZLOG(3, "" << startProblem);
        VZLOG(3, "bridge.Initial Err");
        return false;
    }
    controlOpen = true;
    if (driver.controlRequest(BR_REQUEST_STARTUP, 0) < 0) {
        const int cause = errno;
        startProblem = driver.describe() + " refused the start-up request: " + std::strerror(cause) +
                       ". Another daemon may hold it, or the driver is of another version";
        VZLOG(3, "" << startProblem);
        VZLOG(3, "bridge.Initial Err");
        return false;
    }
    return true;
}

std::string VelantoAsioBridge::discoveryProblem(const std::vector<std::string>& names)
{
    ifaddrs* list = nullptr;
    const bool listed = getifaddrs(&list) == 0;
    std::string problem;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        if (if_nametoindex(name.c_str()) == 0) {
            problem = "Interface: there is no network interface named \"" + name +
                      "\" on this machine (ip link lists them); correct the Interface setting, or leave it out to "
                      "search every interface";
            break;
        }
        bool ipv6 = false;
        for (const ifaddrs* a = listed ? list : nullptr; a != nullptr && !ipv6; a = a->ifa_next) {
            ipv6 = a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6 && a->ifa_name != nullptr &&
                   name == a->ifa_name;
        }
        if (!ipv6) {
            problem = "Interface: the network interface \"" + name +
                      "\" has no IPv6 address; targets are found over IPv6 link-local multicast, so bring the "
                      "interface up with IPv6 enabled or remove it from the Interface setting";
            break;
        }
    }
    if (listed) freeifaddrs(list);
    if (problem.empty()) {
        problem = "cannot open target discovery (the IPv6 UDP socket or the interface list) on " +
                  std::string(names.empty() ? "every interface" : "the Interface setting's interfaces");
    }
    return problem;
}

bool VelantoAsioBridge::openDiscovery()
{
    startProblem.clear();
    const std::list<std::string> names(settings.interfaces.begin(), settings.interfaces.end());
    if (!find->open(names)) {
        startProblem = discoveryProblem(settings.interfaces);
        VZLOG(3, "Socket Err");
        VZLOG(3, "" << startProblem);
        VZLOG(3, "bridge.Start Err");
        return false;
    }
    return true;
}

ZEFRA::IPAddress VelantoAsioBridge::mtuKey(ZEFRA::IPAddress address)
{
    address.setPort(0);
    return address;
}

bool VelantoAsioBridge::nodeIdle(const AliveNodeSt& node) const
{
    return node.getState() == VELANTO::Sync::STATE_IDLE;
}

void VelantoAsioBridge::refreshMtuCache(const ScanFinding& finding)
{
    std::set<ZEFRA::IPAddress> present;
    for (const auto& entry : finding.found) present.insert(mtuKey(entry.first));
    for (auto it = mtuCache.begin(); it != mtuCache.end();) {
        it = present.count(it->first) ? std::next(it) : mtuCache.erase(it);
    }
    for (const auto& entry : finding.mtus) {
        if (present.count(entry.first) != 0) mtuCache.emplace(entry.first, entry.second);
    }
}

bool VelantoAsioBridge::singleConfigured() const
{
    const ZEFRA::IPAddress& wanted = settings.singleTarget;
    return !wanted.is_unspecified() || wanted.getPort() != 0 || wanted.if_index != 0;
}

bool VelantoAsioBridge::singleServing() const
{
    return singleConfigured() && !nodes.empty();
}

void VelantoAsioBridge::discover(ScanFinding& finding, const std::set<ZEFRA::IPAddress>& measured)
{
    // Who answers at all.
    VZLOG(7, "SCAN Target interval");
    finding.targetsOk = find->findTarget(finding.found);
    if (!finding.targetsOk) return;

    // Every target's send MTU, measured once while it answers.
    for (const auto& entry : finding.found) {
        const ZEFRA::IPAddress key = mtuKey(entry.first);
        if (measured.count(key) != 0 || finding.mtus.count(key) != 0 || find->cancelled()) continue;
        uint32_t mtu = MTU_START;
        if (find->measSendMTU(entry.first, mtu)) finding.mtus[key] = mtu;
    }

    // Their outputs, and their outputs' states.
    finding.outputsOk =
        find->findTarget(finding.found, finding.connect, VELANTO::Find::MODE_OPTION0 | VELANTO::Find::MODE_KIND1);
    if (finding.outputsOk) finding.statesOk = find->findTarget(finding.found, finding.status);
    finding.cutShort = find->cutShort();
    finding.cancelled = find->cancelled();
}

bool VelantoAsioBridge::scan(bool& missed, bool)
{
    missed = false;
    // The discovery object serves one scan at a time.
    stopScan();
    {
        std::lock_guard<std::mutex> hold(scanLock);
        // A single target, once served, is served for good.
        if (singleServing()) {
            VZLOG(7, "SCAN Target singlemode cancel");
            return true;
        }
    }
    ScanFinding finding;
    std::set<ZEFRA::IPAddress> measured;
    for (const auto& entry : mtuCache) measured.insert(entry.first);
    {
        std::lock_guard<std::mutex> hold(scanLock);
        discover(finding, measured);
    }
    return apply(finding, missed);
}

bool VelantoAsioBridge::startScan()
{
    if (scanRunning()) return true;
    if (singleServing()) {
        VZLOG(7, "SCAN Target singlemode cancel");
        return false;
    }
    std::set<ZEFRA::IPAddress> measured;
    for (const auto& entry : mtuCache) measured.insert(entry.first);
    scanFinding = std::make_unique<ScanFinding>();
    scanDone.store(false);
    scanThread = std::thread([this, measured = std::move(measured), finding = scanFinding.get()] {
        {
            std::lock_guard<std::mutex> hold(scanLock);
            discover(*finding, measured);
        }
        scanDone.store(true);
    });
    return true;
}

bool VelantoAsioBridge::takeScan(bool& result, bool& missed)
{
    if (!scanRunning() || !scanDone.load()) return false;
    scanThread.join();
    std::unique_ptr<ScanFinding> finding = std::move(scanFinding);
    result = finding->cancelled || apply(*finding, missed);
    return true;
}

void VelantoAsioBridge::stopScan()
{
    if (!scanRunning()) return;
    find->cancel();
    scanThread.join();
    scanFinding.reset();
    find->resume();
}

bool VelantoAsioBridge::apply(ScanFinding& finding, bool& missed)
{
    std::lock_guard<std::mutex> hold(scanLock);
    missed = false;
    if (!finding.targetsOk) {
        VZLOG(3, "Scan Error");
        missed = true;
        return false;
    }
    refreshMtuCache(finding);

    if (!finding.outputsOk) {
        VZLOG(6, "Scan Mis 1");
        missed = true;
        return true;
    }
    const bool searchingSingle = nodes.empty() && singleConfigured();
    if (searchingSingle && !findSingle(finding.connect)) return true;
    if (!finding.statesOk) {
        VZLOG(6, "Scan Mis 2");
        missed = true;
        return true;
    }

    std::set<ZEFRA::IPAddress> dropping;
    Adding adding;
    expire(finding, dropping, missed);
    reconcile(finding, searchingSingle, dropping, adding, missed);

    // Nodes to drop: gone, changed, or lost by the main loop.
    dropping.insert(lost.begin(), lost.end());
    lost.clear();
    dropLostNodes(dropping);

    // Nodes to add.
    for (const auto& entry : adding) addNode(entry.first, entry.second, searchingSingle);
    return true;
}

bool VelantoAsioBridge::findSingle(const VELANTO::Find::ConnectMap& connect)
{
    // Matched against the configured target every time (output number in
    // the port position), never against an address an earlier scan
    // detected: that one carries the stream port, and a search after a
    // failed add would never match again.
    const ZEFRA::IPAddress& wanted = settings.singleTarget;
    for (const auto& entry : connect) {
        const ZEFRA::IPAddress& output = entry.first;
        if (std::memcmp(output.address, wanted.address, sizeof(wanted.address)) != 0) continue;
        if (entry.second.index != wanted.getPort()) continue;
        if (wanted.if_index != 0 && output.if_index != wanted.if_index) continue;
        singleServed = output;
        VZLOG(6, "detect singleMode " << singleServed.get_full_str());
        return true;
    }
    VZLOG(6, "search singleMode");
    return false;
}

bool VelantoAsioBridge::spendMiss(AliveNodeSt& node, bool& missed, [[maybe_unused]] const char* what,
                                  [[maybe_unused]] const ZEFRA::IPAddress& address)
{
    if (node.miss < 1) return false;
    --node.miss;
    missed = true;
    VZLOG(6, what << node.miss << " " << address.get_full_str());
    return true;
}

void VelantoAsioBridge::expire(const ScanFinding& finding, std::set<ZEFRA::IPAddress>& dropping, bool& missed)
{
    // An idle node gets a few scans' grace, a busy one is left alone.
    const bool single = singleConfigured();
    for (auto it = statusCache.begin(); it != statusCache.end();) {
        const ZEFRA::IPAddress& address = it->first;
        if ((single && address == singleServed) || finding.connect.count(address) || unasked(finding, address)) {
            ++it;
            continue;
        }
        const auto node = nodes.find(address);
        if (node != nodes.end() && (!nodeIdle(*node->second) || spendMiss(*node->second, missed, "Scan Mis 3 ", address))) {
            ++it;
            continue;
        }
        dropping.insert(address);
        it = statusCache.erase(it);
    }
}

void VelantoAsioBridge::reconcile(const ScanFinding& finding, bool searchingSingle,
                                  std::set<ZEFRA::IPAddress>& dropping, Adding& adding, bool& missed)
{
    const bool single = singleConfigured();
    for (const auto& entry : finding.connect) {
        const ZEFRA::IPAddress& address = entry.first;
        if (searchingSingle && address != singleServed) continue;
        // Its state was not asked: neither new nor changed yet.
        if (finding.status.count(address) == 0 && unasked(finding, address)) continue;
        VELANTO::Find::StatusSort chain;
        VELANTO::Find::SortStatus(address, entry.second.index, true, finding.status, chain);

        const auto node = nodes.find(address);
        const auto cached = statusCache.find(address);
        // Without a node the output is (re-)added whatever the cache says: a
        // node that failed to be added, or that the main loop lost, is
        // tried again while its target keeps answering unchanged.
        if (cached == statusCache.end() || node == nodes.end()) {
            statusCache[address] = chain;
            adding.emplace_back(address, entry.second);
            continue;
        }
        if (single && address == singleServed) continue;
        AliveNodeSt& alive = *node->second;
        if (!sameChain(chain, cached->second)) {
            if (!nodeIdle(alive) || spendMiss(alive, missed, "Scan Mis 4 ", address)) continue;
            cached->second = chain;
            dropping.insert(address);
            adding.emplace_back(address, entry.second);
            continue;
        }
        if (alive.miss != MISS_START) VZLOG(6, "Scan Rec  " << alive.miss << " " << address.get_full_str());
        alive.miss = MISS_START;
    }
}

void VelantoAsioBridge::dropLostNodes(std::set<ZEFRA::IPAddress>& dropping)
{
    for (const auto& address : dropping) {
        const auto it = nodes.find(address);
        if (it == nodes.end()) continue;
        std::unique_ptr<AliveNodeSt> node = std::move(it->second);
        nodes.erase(it);
        deleteNode(address, std::move(node));
    }
}

void VelantoAsioBridge::deleteNode([[maybe_unused]] const ZEFRA::IPAddress& address, std::unique_ptr<AliveNodeSt> node)
{
    VZLOG(6, "lost node:" << node->getMemNo() << " " << address.get_full_str());
    auto record = std::make_shared<DeleteRecord>();
    record->driver = &driver;
    record->node = std::move(node);
    const bool attached = controlOpen;
    teardowns->fetch_add(1);
    std::thread([record, attached, running = teardowns] {
        const int number = record->node->getMemNo();
        record->node->close();
        if (attached) record->driver->controlRequest(bridgeRequest(number), BR_DETACH);
        record->node.reset();
        record->done.store(true);
        running->fetch_sub(1);
    }).detach();

    for (int check = 0; check < DELETE_CHECKS && !record->done.load(); ++check) usleep(DELETE_CHECK_US);
    if (!record->done.load()) VZLOG(4, "delete node: timeout");
}

void VelantoAsioBridge::discardNode(const ZEFRA::IPAddress& address)
{
    nodes.erase(address);
}

void VelantoAsioBridge::addNode(const ZEFRA::IPAddress& address, const VELANTO::Find::TargetConnectInfo& info,
                                bool stay)
{
    VZLOG(5, "TargetName : " << ZEFRA::OutsideText{info.targetName} << ":" << ZEFRA::OutsideText{info.outputName}
                             << (stay ? " (stay)" : ""));

    // Created one by one, so a throw from the second or third leaves
    // nothing behind.
    std::unique_ptr<ZEFRA::EthernetSocket> raw(_createSocket(true));
    std::unique_ptr<ZEFRA::EthernetSocket> control(_createSocket(false));
    std::unique_ptr<ZEFRA::EthernetSocket> stream(_createSocket(false));
    std::unique_ptr<AliveNodeSt>& slot = nodes[address];
    slot = std::make_unique<AliveNodeSt>(std::move(stream), std::move(control), std::move(raw));
    AliveNodeSt& node = *slot;
    configureNode(node, info, stay);
    startNode(address, node, info);
}

void VelantoAsioBridge::configureNode(AliveNodeSt& node, const VELANTO::Find::TargetConnectInfo& info, bool stay)
{
    node.setKeep(stay);
    node.miss = MISS_START;
    node.setCpuPool(&cpu);
    node.setBridgeDriver(&driver);

    const std::string profileName = info.targetName + ":" + info.outputName;
    auto profile = settings.profiles.find(profileName);
    if (profile != settings.profiles.end()) {
        VZLOG(6, "detect profie : " << profileName);
    } else {
        VZLOG(6, "default profie");
        profile = settings.profiles.find(std::string());
    }
    node.setProfile(profile != settings.profiles.end() ? profile->second : AlsaProfile());
    node.profile.dump();
    node.setNodeSettings(settings);
}

void VelantoAsioBridge::startNode(const ZEFRA::IPAddress& address, AliveNodeSt& node,
                                  const VELANTO::Find::TargetConnectInfo& info)
{
    const AlsaProfile& p = node.profile;
    if (!node.open(static_cast<VELANTO::Sync::THRED_MODE>(p.ThredMode | VELANTO::Sync::NOSTATUSREQ), p.InfoCycle,
                   static_cast<unsigned short>(address.if_index & 0xFFFF), hostName, static_cast<unsigned long>(-1),
                   -1, cpu.getCpuOther(), cpu.getRengOther(),
                   static_cast<VELANTO::Sync::MSMODE>(VELANTO::Sync::MS_MODE1 | VELANTO::Sync::MS_DDS))) {
        VZLOG(3, "Socket Err");
        discardNode(address);
        return;
    }
    // Set on every start, as the mode is, so a node that starts again takes
    // its profile's current value.
    node.setKernelPacing(p.KernelPacing, p.KernelPacingTrust);

    uint32_t mtu = MTU_START;
    const auto known = mtuCache.find(mtuKey(address));
    if (known != mtuCache.end()) {
        mtu = known->second;
    } else {
        find->measSendMTU(address, mtu);
    }
    const auto chain = statusCache.find(address);
    const VELANTO::Find::StatusSort noChain;
    if (!node.setSink(address, chain != statusCache.end() ? chain->second : noChain, p.LatencyBuffer, false, mtu)) {
        VZLOG(3, "setSink Err");
        discardNode(address);
        return;
    }

    const uint64_t ring = node.ringBytes();
    const int number = ring > 0 ? driver.controlRequest(BR_REQUEST_BASE, static_cast<unsigned long>(ring)) : -1;
    if (number < 0) {
        VZLOG(3, "Add Bridge  Err");
        discardNode(address);
        return;
    }
    VZLOG(6, "Add Bridge  " << number);

    if (!node.openMem(number, info.targetName, info.outputName, cpu.getCpuOther(), cpu.getRengOther(), &exitFlag)) {
        discardNode(address);
        driver.controlRequest(bridgeRequest(number), BR_DETACH);
        return;
    }
    VZLOG(6, "add node:" << address.get_full_str() << " " << number);
}

bool VelantoAsioBridge::workNodes()
{
    for (const auto& entry : nodes) {
        // A node that failed waits for the scan under way to drop it; worked
        // on meanwhile it would fail again, pass after pass.
        if (lost.count(entry.first) != 0) continue;
        if (!entry.second->work()) {
            lost.insert(entry.first);
            return true;
        }
    }
    return false;
}

void VelantoAsioBridge::mainLoop(const std::atomic<uint8_t>& exitTargets)
{
    ZEFRA::Clock lastScan = ZEFRA::ZefraClockNow() - SCAN_INTERVAL;
    // A stop asked during the start ends it before the first scan.
    if (exitFlagSet() || exitTargets.load() != 0) return;
    bool due = true;
    while (true) {
        bool missed = false;
        // A node that failed wants a scan now; one already under way
        // may have asked before the failure, so another follows it.
        if (workNodes()) due = true;
        const ZEFRA::Clock now = ZEFRA::ZefraClockNow();
        if (ZEFRA::clockDiff(now, lastScan) >= static_cast<int64_t>(SCAN_INTERVAL)) due = true;
        bool result = true;
        if (takeScan(result, missed)) {
            if (!result) break;
            // A scan that ended early (a stage missed) dropped no node: the
            // failed ones still wait, so another scan follows.
            if (!lost.empty()) due = true;
        }
        if (due && !scanRunning()) {
            lastScan = now;
            due = false;
            startScan();
        }
        if (exitTargets.load() != 0) break;
        // A kill through the user-space bridge: with no node streaming no
        // request would fail to tell, so the loop asks.
        if (driver.killRequested()) {
            VZLOG(5, "stop asked through the bridge");
            break;
        }
        usleep(LOOP_SLEEP_US);
        if (exitFlagSet()) break;
    }
    stopScan();
}

bool VelantoAsioBridge::exitFlagSet() const
{
    // Node threads set the byte; a relaxed atomic read keeps this thread's
    // poll free of a data race.
    return std::atomic_ref<bool>(const_cast<bool&>(exitFlag)).load(std::memory_order_relaxed);
}

int VelantoAsioBridge::endStreams()
{
    auto ending = [](const AliveNodeSt* node) {
        const uint32_t state = node->getState();
        return state == VELANTO::Sync::STATE_STREAMING || state == VELANTO::Sync::STATE_DISCONNECTING;
    };
    int asked = 0;
    for (auto& entry : nodes) {
        AliveNodeSt* node = entry.second.get();
        if (!ending(node)) continue;
        // Without waiting: every node's goodbye runs on its own worker at
        // the same time, so the limit holds for all of them together.
        node->SyncBuffer::disconnect(false);
        ++asked;
    }
    if (asked == 0) return 0;
    VZLOG(6, "shutdown: ending " << asked << " stream(s)");
    const ZEFRA::Clock start = ZEFRA::ZefraClockNow();
    const ZEFRA::Clock limit = static_cast<ZEFRA::Clock>(STREAM_END_LIMIT_US) * ZEFRA::CLOCK_MICROSECOND;
    for (;;) {
        int left = 0;
        for (const auto& entry : nodes) left += ending(entry.second.get()) ? 1 : 0;
        if (left == 0) return 0;
        if (ZEFRA::ZefraClockNow() - start >= limit) {
            VZLOG(4, "shutdown: " << left << " stream(s) did not end in time");
            return left;
        }
        usleep(STREAM_END_CHECK_US);
    }
}

void VelantoAsioBridge::shutdown()
{
    stopScan();
    std::lock_guard<std::mutex> hold(scanLock);
    if (find) find->close();
    endStreams();
    for (auto& entry : nodes) {
        AliveNodeSt& node = *entry.second;
        node.close();
        if (controlOpen) driver.controlRequest(bridgeRequest(node.getMemNo()), BR_DETACH);
        entry.second.reset();
    }
    nodes.clear();
    // A teardown the scan stopped waiting for still talks to the driver;
    // the control side stays open until it is done.
    for (int check = 0; check < DELETE_CHECKS && teardowns->load() > 0; ++check) usleep(DELETE_CHECK_US);
    if (controlOpen) {
        driver.controlRequest(BR_REQUEST_BASE, 0);
        driver.closeControl();
        controlOpen = false;
    }
}
