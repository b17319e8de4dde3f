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
    VelantoAsioBridge::AliveNodeSt* node = nullptr;
    std::atomic<bool> done{false};
};

}  // namespace

// ---------------------------------------------------------------- the node

VelantoAsioBridge::AliveNodeSt::AliveNodeSt(ZEFRA::EthernetSocket* stream_, ZEFRA::EthernetSocket* control_,
                                            ZEFRA::EthernetSocket* raw_)
    : SyncMemDrv(*stream_, *control_, raw_), stream(stream_), control(control_), raw(raw_)
{
}

VelantoAsioBridge::AliveNodeSt::~AliveNodeSt()
{
    SyncMemDrv::close();
    // The session's sockets are these; its threads are joined by close
    // (and again by the base destructors, which find nothing left to do).
    delete stream;
    delete control;
    delete raw;
    stream = control = raw = nullptr;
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

bool VelantoAsioBridge::nodeIdle(const AliveNodeSt* node) const
{
    return node->getState() == VELANTO::Sync::STATE_IDLE;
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

bool VelantoAsioBridge::singleServing() const
{
    const ZEFRA::IPAddress& wanted = settings.singleTarget;
    const bool single = !wanted.is_unspecified() || wanted.getPort() != 0 || wanted.if_index != 0;
    return single && !nodes.empty();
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
    const ZEFRA::IPAddress& wanted = settings.singleTarget;
    const bool single = !wanted.is_unspecified() || wanted.getPort() != 0 || wanted.if_index != 0;

    if (!finding.targetsOk) {
        VZLOG(3, "Scan Error");
        missed = true;
        return false;
    }
    refreshMtuCache(finding);

    VELANTO::Find::ConnectMap& connect = finding.connect;
    if (!finding.outputsOk) {
        VZLOG(6, "Scan Mis 1");
        missed = true;
        return true;
    }
    bool searchingSingle = false;
    if (nodes.empty() && single) {
        // Matched against the configured target every time (output number
        // in the port position), never against an address an earlier scan
        // detected: that one carries the stream port, and a search after a
        // failed add would never match again.
        auto match = connect.end();
        for (auto it = connect.begin(); it != connect.end(); ++it) {
            if (std::memcmp(it->first.address, wanted.address, sizeof(wanted.address)) != 0) continue;
            if (it->second.index != wanted.getPort()) continue;
            if (wanted.if_index != 0 && it->first.if_index != wanted.if_index) continue;
            match = it;
            break;
        }
        if (match == connect.end()) {
            VZLOG(6, "search singleMode");
            return true;
        }
        singleServed = match->first;
        VZLOG(6, "detect singleMode " << singleServed.get_full_str());
        searchingSingle = true;
    }

    VELANTO::Find::StatusMap& status = finding.status;
    if (!finding.statesOk) {
        VZLOG(6, "Scan Mis 2");
        missed = true;
        return true;
    }
    // An output of a target that discovery did not finish asking is
    // unknown, not gone: neither missed nor dropped.
    const auto unasked = [&finding](const ZEFRA::IPAddress& output) {
        for (const ZEFRA::IPAddress& target : finding.cutShort) {
            if (std::memcmp(target.address, output.address, sizeof(output.address)) == 0 &&
                target.if_index == output.if_index)
                return true;
        }
        return false;
    };

    std::set<ZEFRA::IPAddress> lostList;

    // Outputs that no longer answer: an idle node gets a few scans'
    // grace, a busy one is left alone.
    for (auto it = statusCache.begin(); it != statusCache.end();) {
        const ZEFRA::IPAddress& address = it->first;
        if ((single && address == singleServed) || connect.count(address) || unasked(address)) {
            ++it;
            continue;
        }
        const auto node = nodes.find(address);
        if (node != nodes.end() && !nodeIdle(node->second)) {
            ++it;
            continue;
        }
        if (node != nodes.end() && node->second->miss >= 1) {
            --node->second->miss;
            missed = true;
            VZLOG(6, "Scan Mis 3 " << node->second->miss << " " << address.get_full_str());
            ++it;
            continue;
        }
        lostList.insert(address);
        it = statusCache.erase(it);
    }

    // Outputs that answer: new, changed or confirmed.
    std::vector<std::pair<ZEFRA::IPAddress, VELANTO::Find::TargetConnectInfo>> adding;
    for (const auto& entry : connect) {
        const ZEFRA::IPAddress& address = entry.first;
        if (searchingSingle && address != singleServed) continue;
        // Its state was not asked: neither new nor changed yet.
        if (status.count(address) == 0 && unasked(address)) continue;
        VELANTO::Find::StatusSort chain;
        VELANTO::Find::SortStatus(address, entry.second.index, true, status, chain);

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
        AliveNodeSt* alive = node->second;
        if (!sameChain(chain, cached->second)) {
            if (!nodeIdle(alive)) continue;
            if (alive->miss >= 1) {
                --alive->miss;
                missed = true;
                VZLOG(6, "Scan Mis 4 " << alive->miss << " " << address.get_full_str());
                continue;
            }
            cached->second = chain;
            lostList.insert(address);
            adding.emplace_back(address, entry.second);
            continue;
        }
        if (alive->miss != MISS_START) VZLOG(6, "Scan Rec  " << alive->miss << " " << address.get_full_str());
        alive->miss = MISS_START;
    }

    // Nodes to drop: gone, changed, or lost by the main loop.
    lostList.insert(lost.begin(), lost.end());
    lost.clear();
    dropLostNodes(lostList);

    // Nodes to add.
    for (const auto& entry : adding) addNode(entry.first, entry.second, searchingSingle);
    return true;
}

void VelantoAsioBridge::dropLostNodes(std::set<ZEFRA::IPAddress>& lostList)
{
    for (const auto& address : lostList) {
        const auto it = nodes.find(address);
        if (it == nodes.end()) continue;
        AliveNodeSt* node = it->second;
        nodes.erase(it);
        deleteNode(address, node);
    }
}

void VelantoAsioBridge::deleteNode([[maybe_unused]] const ZEFRA::IPAddress& address, AliveNodeSt* node)
{
    VZLOG(6, "lost node:" << node->getMemNo() << " " << address.get_full_str());
    auto record = std::make_shared<DeleteRecord>();
    record->driver = &driver;
    record->node = node;
    const bool attached = controlOpen;
    teardowns->fetch_add(1);
    std::thread([record, attached, running = teardowns] {
        AliveNodeSt* doomed = record->node;
        const int number = doomed->getMemNo();
        doomed->close();
        if (attached) record->driver->controlRequest(bridgeRequest(number), BR_DETACH);
        delete doomed;
        record->done.store(true);
        running->fetch_sub(1);
    }).detach();

    for (int check = 0; check < DELETE_CHECKS && !record->done.load(); ++check) usleep(DELETE_CHECK_US);
    if (!record->done.load()) VZLOG(4, "delete node: timeout");
}

void VelantoAsioBridge::discardNode(const ZEFRA::IPAddress& address, AliveNodeSt* node)
{
    nodes.erase(address);
    delete node;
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
    auto* node = new AliveNodeSt(stream.release(), control.release(), raw.release());
    nodes[address] = node;
    node->setKeep(stay);
    node->miss = MISS_START;
    node->setCpuPool(&cpu);
    node->setBridgeDriver(&driver);

    const std::string profileName = info.targetName + ":" + info.outputName;
    auto profile = settings.profiles.find(profileName);
    if (profile != settings.profiles.end()) {
        VZLOG(6, "detect profie : " << profileName);
    } else {
        VZLOG(6, "default profie");
        profile = settings.profiles.find(std::string());
    }
    node->setProfile(profile != settings.profiles.end() ? profile->second : AlsaProfile());
    node->profile.dump();
    node->periodMax = settings.periodMax;
    node->periodMin = settings.periodMin;
    node->periodSizeMax = settings.periodSizeMax;
    node->periodSizeMin = settings.periodSizeMin;
    node->syncBufferCount = settings.syncBufferCount;
    node->alsaUnderrun = settings.alsaUnderrun;
    node->unInitMemDet = settings.unInitMemDet;
    node->disConnectDelay = settings.disConnectDelay;

    const AlsaProfile& p = node->profile;
    if (!node->open(static_cast<VELANTO::Sync::THRED_MODE>(p.ThredMode | VELANTO::Sync::NOSTATUSREQ), p.InfoCycle,
                    static_cast<unsigned short>(address.if_index & 0xFFFF), hostName, static_cast<unsigned long>(-1),
                    -1, cpu.getCpuOther(), cpu.getRengOther(),
                    static_cast<VELANTO::Sync::MSMODE>(VELANTO::Sync::MS_MODE1 | VELANTO::Sync::MS_DDS))) {
        VZLOG(3, "Socket Err");
        discardNode(address, node);
        return;
    }

    uint32_t mtu = MTU_START;
    const auto known = mtuCache.find(mtuKey(address));
    if (known != mtuCache.end()) {
        mtu = known->second;
    } else {
        find->measSendMTU(address, mtu);
    }
    const auto chain = statusCache.find(address);
    const VELANTO::Find::StatusSort noChain;
    if (!node->setSink(address, chain != statusCache.end() ? chain->second : noChain, p.LatencyBuffer, false, mtu)) {
        VZLOG(3, "setSink Err");
        discardNode(address, node);
        return;
    }

    const uint64_t ring = node->ringBytes();
    const int number = ring > 0 ? driver.controlRequest(BR_REQUEST_BASE, static_cast<unsigned long>(ring)) : -1;
    if (number < 0) {
        VZLOG(3, "Add Bridge  Err");
        discardNode(address, node);
        return;
    }
    VZLOG(6, "Add Bridge  " << number);

    if (!node->openMem(number, info.targetName, info.outputName, cpu.getCpuOther(), cpu.getRengOther(), &exitFlag)) {
        discardNode(address, node);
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
    if (exitFlagSet()) return;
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
        AliveNodeSt* node = entry.second;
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
        for (const auto& entry : nodes) left += ending(entry.second) ? 1 : 0;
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
        AliveNodeSt* node = entry.second;
        node->close();
        if (controlOpen) driver.controlRequest(bridgeRequest(node->getMemNo()), BR_DETACH);
        delete node;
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
