#pragma once
// The seam between the daemon and the bridge driver: a control device, one
// memory device per node, one request family and one shared mapping per
// node. Two implementations sit behind it: the kernel driver's character
// devices (KernelBridgeDriver) and the user-space bridge
// (driver/UserBridgeDriver), chosen by the "Bridge" setting below.
//
// Requests keep the kernel driver's numbers, arguments and results whatever
// the implementation:
//   control  0                 arg 0          start-up; negative = failure
//   control  0x7800            arg R > 0      attach a node of R ring bytes;
//                                             >= 0 node number, < 0 refused
//   control  0x7800 | n        arg 0          detach node n (BR_DETACH)
//   control  0x7800            arg 0          shutdown, after every detach
//   control  0x78FF            arg 5          kill (BR_KILL)
//   memory n 0x7800 | n        BR_ATTACH 1    header filled; negative = failure
//   memory n 0x7800 | n        BR_WAKEUP 3    hostStatus changed; non-zero = stop
//   memory n 0x7800 | n        BR_NOTIFY 4    readPos advanced; non-zero = stop
// The node's mapping is R ring bytes followed by the BridgeHeader
// (driver/BridgeHeader.h).
//
// Threads: openControl and closeControl run on the main thread while no
// other call is in flight. Every other call may run on any thread at once
// with the others (the main thread attaches and detaches while node notify
// threads issue BR_NOTIFY); implementations keep that safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ZEFRA {
class FileInf;
}
struct BridgeHeldBytes;

constexpr unsigned long BR_REQUEST_STARTUP = 0;
constexpr unsigned long BR_REQUEST_BASE = 0x7800;
constexpr unsigned long BR_REQUEST_KILL = 0x78FF;

// Command arguments.
constexpr unsigned long BR_DETACH = 0;
constexpr unsigned long BR_ATTACH = 1;
constexpr unsigned long BR_WAKEUP = 3;
constexpr unsigned long BR_NOTIFY = 4;
constexpr unsigned long BR_KILL = 5;

// Node numbers travel in the low byte of the request.
constexpr int BR_NODE_LIMIT = 0x100;
constexpr bool bridgeNodeValid(int node) { return node >= 0 && node < BR_NODE_LIMIT; }
constexpr unsigned long bridgeRequest(int node) { return BR_REQUEST_BASE | static_cast<unsigned long>(node); }

class BridgeDriver {
public:
    virtual ~BridgeDriver() = default;

    // The control device (kernel) or the bridge server (user space). False
    // when it cannot be had; the daemon then cannot start.
    virtual bool openControl() = 0;
    // Nothing when not open.
    virtual void closeControl() = 0;
    // One request on the control device; -1 when it is not open.
    virtual int controlRequest(unsigned long request, unsigned long arg) = 0;

    // Node n's memory device: a descriptor, or -1 (also for a node number
    // outside 0..255).
    virtual int openMemory(int node) = 0;
    virtual void closeMemory(int fd) = 0;
    // Request 0x7800 | node with the command on the node's memory device.
    virtual int memoryRequest(int fd, int node, unsigned long command) = 0;
    // The node's whole mapping (R + 368 bytes), shared and writable;
    // nullptr on failure.
    virtual uint8_t* mapMemory(int fd, size_t bytes) = 0;
    virtual void unmapMemory(uint8_t* mapping, size_t bytes) = 0;

    // The "kill" command word: asks the running daemon, through its driver,
    // to stop. Quietly nothing when no driver (or no daemon) is there.
    virtual void kill() = 0;

    // Why the last openControl failed, in words a user can act on (what,
    // where, what to change); empty when it did not fail.
    virtual std::string lastError() const { return std::string(); }
    // Which driver this is and where it lives, for the start-up log.
    virtual std::string describe() const { return "the bridge driver"; }
    // Whether another process asked this daemon to stop through the
    // driver. The main loop polls it; a driver that reports a kill only
    // through failing node requests answers false.
    virtual bool killRequested() const { return false; }

    // Where node n's held amount (driver/BridgeHeldBytes.h) is counted,
    // from BR_ATTACH until unshareHeld with the same pointer (a node number
    // reused since is left alone). The driver only reads it. The kernel
    // driver has no way to pass it on and ignores it.
    virtual void shareHeld(int node, const BridgeHeldBytes* held)
    {
        (void)node;
        (void)held;
    }
    virtual void unshareHeld(int node, const BridgeHeldBytes* held)
    {
        (void)node;
        (void)held;
    }
};

// The settings that choose and place the driver. Keys of the settings
// file's global group; an empty or missing value takes the default:
//   Bridge       "auto" (default): the kernel driver when its control
//                device exists, else the user-space bridge;
//                "kernel": the kernel driver's devices (the driver is not
//                part of this project and must be installed separately);
//                "user": the user-space bridge served by the daemon itself
//   BridgeSocket the user-space bridge's socket path
//                (default "/run/vizirora/bridge.sock", in the service's
//                runtime folder)
//   BridgeGroup  the group (name or number) whose members may use that
//                socket besides root (default "audio")
//   BridgeAlsaList the file the user-space bridge keeps its nodes' ALSA
//                devices in, for ALSA's device lists; "disable": no such
//                file. Default: on the default socket
//                "/var/lib/alsa/conf.d/60-vizirora-nodes.conf" (the folder
//                ALSA keeps its generated configuration in), on any other
//                socket none, as that file is the machine's one daemon's
//                and a second daemon would overwrite its list
constexpr const char* BRIDGE_KEY = "Bridge";
constexpr const char* BRIDGE_SOCKET_KEY = "BridgeSocket";
constexpr const char* BRIDGE_GROUP_KEY = "BridgeGroup";
constexpr const char* BRIDGE_ALSA_LIST_KEY = "BridgeAlsaList";
constexpr const char* BRIDGE_KERNEL = "kernel";
constexpr const char* BRIDGE_USER = "user";
constexpr const char* BRIDGE_AUTO = "auto";
constexpr const char* BRIDGE_SOCKET_DEFAULT = "/run/vizirora/bridge.sock";
constexpr const char* BRIDGE_GROUP_DEFAULT = "audio";
constexpr const char* BRIDGE_ALSA_LIST_DEFAULT = "/var/lib/alsa/conf.d/60-vizirora-nodes.conf";
constexpr const char* BRIDGE_ALSA_LIST_NONE = "disable";

struct BridgeDriverConfig {
    enum class Kind { Auto, Kernel, User };
    Kind kind = Kind::Auto;
    std::string socketPath = BRIDGE_SOCKET_DEFAULT;
    std::string group = BRIDGE_GROUP_DEFAULT;
    // As written: empty for the default, BRIDGE_ALSA_LIST_NONE for none.
    std::string alsaList;
};

// The node list file config asks for, the default resolved; empty: none.
std::string bridgeAlsaListPath(const BridgeDriverConfig& config);

// Reads the keys from inf's selected group. A "Bridge" value other than the
// three words leaves config unchanged and gives false with error set, so a
// misspelt choice is never taken for the default.
bool readBridgeDriverConfig(const ZEFRA::FileInf& inf, BridgeDriverConfig& config, std::string& error);

// The same from a settings file's global group. A file that cannot be read
// gives the defaults and true, as the daemon runs on defaults without one.
bool loadBridgeDriverConfig(const std::string& settingsPath, BridgeDriverConfig& config, std::string& error);
