#pragma once
// The bridge manager: the daemon's discovery object, the table of nodes (one
// per target output it serves) and the scan that keeps that table in step
// with the targets that answer.
//
// Threads: the node table, the caches and every node belong to the main
// thread: the main loop (each node's work every 10 ms), the part of a scan
// that reconciles the table (apply) and the shutdown. The network part of
// the main loop's scans (discover: who answers, their MTU, outputs and
// states) runs on a scan thread of its own, started by the loop every 20 s
// or at once after a node failed, so that no peer on the link can hold up
// node work or a new stream, however slowly it answers. The scan thread
// touches only the discovery object and the finding it fills; the loop
// joins it when it says it is done (an atomic flag) and applies the
// finding. While it runs nobody else uses the discovery object; shutdown
// cancels it (Find::cancel) and joins it first. scan() runs both parts on
// the calling thread, one after the other.
//
// A scan that drops a node hands the node's teardown to a short-lived
// detached thread and waits for it up to 10 s; that thread touches only its
// node and the driver. Node threads (notify, buffer, worker) only ever set
// the exit flag, a byte that goes from 0 to 1 once. The scan lock is held
// by each part of a scan.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "driver/BridgeDriver.h"
#include "host/BridgeSettings.h"
#include "host/syncConfig.h"
#include "host/syncMem.h"
#include "stream/Find.h"

class VelantoAsioBridge {
public:
    // One node: a target output served through one driver node, with the
    // three transports it owns.
    struct AliveNodeSt : public SyncMemDrv {
        // -1 until the node enters the table, then the scans a target may
        // miss (or answer changed) while its node is idle.
        int miss = -1;

        AliveNodeSt(std::unique_ptr<ZEFRA::EthernetSocket> streamTransport,
                    std::unique_ptr<ZEFRA::EthernetSocket> controlTransport,
                    std::unique_ptr<ZEFRA::EthernetSocket> rawTransport);
        // Closes the node, then the transports go.
        ~AliveNodeSt();
        AliveNodeSt(const AliveNodeSt&) = delete;
        AliveNodeSt& operator=(const AliveNodeSt&) = delete;

    private:
        // The session's sockets: they outlive its threads, which close()
        // joins before they go.
        std::unique_ptr<ZEFRA::EthernetSocket> streamSocket;
        std::unique_ptr<ZEFRA::EthernetSocket> controlSocket;
        std::unique_ptr<ZEFRA::EthernetSocket> rawSocket;
    };
    // The node table: one node per output (its stream address).
    using NodeTable = std::map<ZEFRA::IPAddress, std::unique_ptr<AliveNodeSt>>;

    // Main loop pass period, and the interval between scans.
    static constexpr unsigned LOOP_SLEEP_US = 10000;
    static constexpr ZEFRA::Clock SCAN_INTERVAL = 20 * ZEFRA::CLOCK_SECOND;
    // How long a scan waits for a node's teardown: 1,000 checks 10 ms apart.
    static constexpr int DELETE_CHECKS = 1000;
    static constexpr unsigned DELETE_CHECK_US = 10000;
    // The miss counter of a node in the table.
    static constexpr int MISS_START = 3;
    // The MTU a measurement starts from.
    static constexpr uint32_t MTU_START = 1500;

    // Discovery on its own transport (_createSocket(false), which throws its
    // text when the socket cannot be had), accepting every product and
    // presenting the host under hostName. driver: the seam every device
    // request goes through; not owned, it must outlive the manager.
    VelantoAsioBridge(const std::string& hostName, BridgeDriver& driver);
    // shutdown(); then the discovery transport goes.
    ~VelantoAsioBridge();
    VelantoAsioBridge(const VelantoAsioBridge&) = delete;
    VelantoAsioBridge& operator=(const VelantoAsioBridge&) = delete;

    // The discovery settings of both the find mode and the daemon: every
    // product accepted, the host's ID all ones.
    static VELANTO::Find::Setting discoverySetting(const std::string& hostName);

    // The control device and its start-up request, with the start-up's
    // logs; false when the daemon cannot start (the caller reports it,
    // startError() says why).
    bool openControl();
    // Discovery on the configured interfaces; false logs "Socket Err" and
    // leaves the reason in startError().
    bool openDiscovery();
    // Why the last openControl or openDiscovery failed, in words that name
    // the device, socket, group or interface and what to change.
    const std::string& startError() const { return startProblem; }

    // One scan; missed is set when a discovery step failed or a target
    // missed. False only when the first discovery query fails.
    bool scan(bool& missed, bool);

    // Bounds on every discovery run of the daemon: at most 64 answering
    // addresses, the host's name told to all at once (a flood of answers
    // from addresses that do not answer it costs one set of windows), at
    // most 256 outputs per target, 2 s per target and stage, and a target
    // that leaves an exchange unanswered is given up until the next scan.
    static VELANTO::Find::Limits discoveryLimits();

    // What the network part of a scan found.
    struct ScanFinding {
        // Stage results: stage 1 false is a socket error (the daemon ends),
        // the others make the scan a miss.
        bool targetsOk = false;
        bool outputsOk = false;
        bool statesOk = false;
        VELANTO::Find::FindTargetMap found;
        VELANTO::Find::ConnectMap connect;
        VELANTO::Find::StatusMap status;
        // Send MTUs measured for targets not in the cache (port cleared);
        // a failed measurement has no entry.
        std::map<ZEFRA::IPAddress, uint32_t> mtus;
        // Targets (control addresses) whose outputs were not all asked.
        std::set<ZEFRA::IPAddress> cutShort;
        // Cancelled at shutdown: nothing to apply.
        bool cancelled = false;
    };
    // The network part: the three discovery stages and the MTU of new
    // targets (those not in measured). Touches only the discovery object.
    void discover(ScanFinding& finding, const std::set<ZEFRA::IPAddress>& measured);
    // The table part, on the main thread: the finding reconciled with the
    // caches and the node table, nodes dropped and added. The result and
    // missed as scan()'s.
    bool apply(ScanFinding& finding, bool& missed);

    // The main loop's scan on the scan thread: started when none runs
    // (false when a single target is served and no scan is due), taken in
    // when done. takeScan: true with the scan's result in result when the
    // scan thread had finished and its finding was applied.
    bool startScan();
    bool takeScan(bool& result, bool& missed);
    bool scanRunning() const { return scanThread.joinable(); }
    // Cancels a running scan thread and joins it; its finding is dropped.
    void stopScan();

    // The main loop until a signal (exitTargets), a node's driver failure
    // (the exit flag) or a failed scan. The first pass scans.
    void mainLoop(const std::atomic<uint8_t>& exitTargets);
    // One pass's node work: every node in address order until the first
    // whose work fails, which goes into the lost set. Nodes already in the
    // lost set are passed over until a scan drops them. True when one
    // failed.
    bool workNodes();

    // How long an orderly shutdown waits, for all nodes together, for the
    // targets to acknowledge the end of their streams.
    static constexpr auto STREAM_END_LIMIT_US = 1000000u;
    static constexpr unsigned STREAM_END_CHECK_US = 5000;

    // Every streaming node says goodbye to its target (the disconnect
    // exchange), all at once, and this waits until they are done or the
    // limit has passed; a target left out would keep the output reserved
    // and refuse the next host for a while. Nodes that are not streaming
    // are left alone. Returns how many streams were still ending at the
    // limit (they are then cut off by the close that follows).
    int endStreams();
    // Discovery closed, every node's stream ended (endStreams), every node
    // closed, detached and deleted, the driver's shutdown request, control
    // closed. Teardowns a scan stopped
    // waiting for get up to 10 s more before the control side closes under
    // them. Repeating it does nothing.
    void shutdown();

    // ---- state (main thread)

    // Settings (profiles, period limits, switches, interfaces, single
    // target) as read from the settings file, and the CPUs they allot; the
    // daemon fills them before the first scan.
    BridgeSettings& config() { return settings; }
    OccupiedCPU& cpuPool() { return cpu; }
    const NodeTable& nodeTable() const { return nodes; }
    // Send MTUs of the targets that answer (port cleared).
    const std::map<ZEFRA::IPAddress, uint32_t>& measuredMtus() const { return mtuCache; }
    // Every output's chain as the last scan found it.
    const std::map<ZEFRA::IPAddress, VELANTO::Find::StatusSort>& cachedChains() const { return statusCache; }
    // Nodes whose work failed, for the next scan to drop.
    const std::set<ZEFRA::IPAddress>& lostNodes() const { return lost; }
    void markLost(const ZEFRA::IPAddress& address) { lost.insert(address); }
    bool exitFlagSet() const;

    bool controlIsOpen() const { return controlOpen; }
    VELANTO::Find& discovery() { return *find; }

private:
    // Steps of the scan (apply): find the single target, expire the outputs
    // that stopped answering, reconcile the ones that answer, then drop and
    // add nodes.
    using Adding = std::vector<std::pair<ZEFRA::IPAddress, VELANTO::Find::TargetConnectInfo>>;
    void refreshMtuCache(const ScanFinding& finding);
    bool singleConfigured() const;
    bool singleServing() const;
    // Finds the configured single target among the outputs; false while it
    // is not there (the scan then ends).
    bool findSingle(const VELANTO::Find::ConnectMap& connect);
    // Outputs in the cache that no longer answer: an idle node's grace is
    // counted down, then the output goes into dropping.
    void expire(const ScanFinding& finding, std::set<ZEFRA::IPAddress>& dropping, bool& missed);
    // Outputs that answer: new or changed ones into adding (changed ones
    // also into dropping), confirmed ones get their full grace back.
    void reconcile(const ScanFinding& finding, bool searchingSingle, std::set<ZEFRA::IPAddress>& dropping,
                   Adding& adding, bool& missed);
    // Whether an idle node with a miss left spends it (missed set) instead
    // of being replaced.
    bool spendMiss(AliveNodeSt& node, bool& missed, const char* what, const ZEFRA::IPAddress& address);
    bool nodeIdle(const AliveNodeSt& node) const;
    void dropLostNodes(std::set<ZEFRA::IPAddress>& dropping);
    void deleteNode(const ZEFRA::IPAddress& address, std::unique_ptr<AliveNodeSt> node);
    void addNode(const ZEFRA::IPAddress& address, const VELANTO::Find::TargetConnectInfo& info, bool stay);
    // The scan's settings for a new node (profile by name, period limits,
    // switches).
    void configureNode(AliveNodeSt& node, const VELANTO::Find::TargetConnectInfo& info, bool stay);
    // Opens the new node's session, binds it to its target and attaches it
    // to a driver node; a node that fails a step is discarded.
    void startNode(const ZEFRA::IPAddress& address, AliveNodeSt& node, const VELANTO::Find::TargetConnectInfo& info);
    // Removes the node from the table, which deletes it (a node that never
    // attached, or failed to open).
    void discardNode(const ZEFRA::IPAddress& address);
    static ZEFRA::IPAddress mtuKey(ZEFRA::IPAddress address);

    // Why discovery could not open on these interface names.
    static std::string discoveryProblem(const std::vector<std::string>& names);

    std::map<ZEFRA::IPAddress, uint32_t> mtuCache;
    std::map<ZEFRA::IPAddress, VELANTO::Find::StatusSort> statusCache;
    BridgeSettings settings;
    OccupiedCPU cpu;
    NodeTable nodes;
    std::set<ZEFRA::IPAddress> lost;
    std::string hostName;
    // The single target's output as discovery found it (its stream
    // address); all zero until found. The configured one stays in
    // settings.singleTarget.
    ZEFRA::IPAddress singleServed;
    // Set by node threads on a driver failure; ends the main loop. Nodes
    // get it as a volatile byte; this thread reads it atomically.
    bool exitFlag = false;

    BridgeDriver& driver;
    std::string startProblem;
    bool controlOpen = false;
    std::unique_ptr<ZEFRA::EthernetSocket> transport;
    std::unique_ptr<VELANTO::Find> find;
    std::mutex scanLock;
    // Node teardowns still running on their threads; shared with them, as
    // a thread the scan stopped waiting for may end after the manager.
    std::shared_ptr<std::atomic<int>> teardowns = std::make_shared<std::atomic<int>>(0);
    // The scan thread, its finding and its done flag (set by it last).
    std::thread scanThread;
    std::unique_ptr<ScanFinding> scanFinding;
    std::atomic<bool> scanDone{false};
};
