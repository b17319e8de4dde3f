#pragma once
// The bridge manager: the daemon's discovery object, the table of nodes (one
// per target output it serves) and the scan that keeps that table in step
// with the targets that answer.
//
// Threads: everything here runs on the main thread: the main loop (each
// node's work, then a scan every 20 s or at once after a node failed), the
// scan and the shutdown. A scan that drops a node hands the node's teardown
// to a short-lived detached thread and waits for it up to 10 s; that thread
// touches only its node and the driver. Node threads (notify, buffer,
// worker) only ever set the exit flag, a byte that goes from 0 to 1 once.
// The scan lock is held for a whole scan.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "host/BridgeDriver.h"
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
        ZEFRA::EthernetSocket* stream = nullptr;
        ZEFRA::EthernetSocket* control = nullptr;
        ZEFRA::EthernetSocket* raw = nullptr;

        // Takes ownership of the three transports.
        AliveNodeSt(ZEFRA::EthernetSocket* stream, ZEFRA::EthernetSocket* control, ZEFRA::EthernetSocket* raw);
        // Closes the node, then deletes the transports.
        ~AliveNodeSt();
        AliveNodeSt(const AliveNodeSt&) = delete;
        AliveNodeSt& operator=(const AliveNodeSt&) = delete;
    };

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

    // The main loop until a signal (exitTargets), a node's driver failure
    // (the exit flag) or a failed scan. The first pass scans.
    void mainLoop(const std::atomic<uint8_t>& exitTargets);
    // One pass's node work: every node in address order until the first
    // whose work fails, which goes into the lost set. True when one failed.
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

    // ---- state

    std::map<ZEFRA::IPAddress, uint32_t> mtuCache;
    std::map<ZEFRA::IPAddress, VELANTO::Find::StatusSort> statusCache;
    // Settings (profiles, period limits, switches, interfaces, single
    // target) as read from the settings file.
    BridgeSettings settings;
    OccupiedCPU cpu;
    std::map<ZEFRA::IPAddress, AliveNodeSt*> nodes;
    // Nodes whose work failed, for the next scan to drop.
    std::set<ZEFRA::IPAddress> lost;
    std::string hostName;
    // The single target's output as discovery found it (its stream
    // address); all zero until found. The configured one stays in
    // settings.singleTarget.
    ZEFRA::IPAddress singleServed;
    // Set by node threads on a driver failure; ends the main loop. Nodes
    // get it as a volatile byte; this thread reads it atomically.
    bool exitFlag = false;
    bool exitFlagSet() const;

    bool controlIsOpen() const { return controlOpen; }
    VELANTO::Find& discovery() { return *find; }

private:
    // Steps of the scan.
    void refreshMtuCache(const VELANTO::Find::FindTargetMap& found);
    bool nodeIdle(const AliveNodeSt* node) const;
    void dropLostNodes(std::set<ZEFRA::IPAddress>& lostList);
    void deleteNode(const ZEFRA::IPAddress& address, AliveNodeSt* node);
    void addNode(const ZEFRA::IPAddress& address, const VELANTO::Find::TargetConnectInfo& info, bool stay);
    // Removes node from the table and deletes it (a node that never
    // attached, or failed to open).
    void discardNode(const ZEFRA::IPAddress& address, AliveNodeSt* node);
    static ZEFRA::IPAddress mtuKey(ZEFRA::IPAddress address);

    // Why discovery could not open on these interface names.
    static std::string discoveryProblem(const std::vector<std::string>& names);

    BridgeDriver& driver;
    std::string startProblem;
    bool controlOpen = false;
    std::unique_ptr<ZEFRA::EthernetSocket> transport;
    std::unique_ptr<VELANTO::Find> find;
    std::mutex scanLock;
    // Node teardowns still running on their threads; shared with them, as
    // a thread the scan stopped waiting for may end after the manager.
    std::shared_ptr<std::atomic<int>> teardowns = std::make_shared<std::atomic<int>>(0);
};
