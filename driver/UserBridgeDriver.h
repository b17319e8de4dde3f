#pragma once
// The daemon's side of the user-space bridge behind the driver seam. The
// control device is the bridge server (driver/UserBridgeServer.h), started
// by openControl and stopped by closeControl; a node's memory device is a
// descriptor of the node's memfd, mapped like the kernel driver's device.
// kill() is the "kill" command word of another process: it connects to the
// running daemon's socket as a client and asks for the kill.
// While the server runs, the node list file (driver/NodeListFile.h) follows
// the attached nodes: written at start, checked after every attach, detach
// and wake-up (the moments a node comes, goes or has its names), removed
// at closeControl.
//
// Threads: as the seam says; the server guards its own tables.

#include <string>

#include "driver/NodeListFile.h"
#include "driver/UserBridgeServer.h"
#include "driver/BridgeDriver.h"

class UserBridgeDriver : public BridgeDriver {
public:
    explicit UserBridgeDriver(const BridgeDriverConfig& config);
    ~UserBridgeDriver() override;

    // Resolves the group and starts the server; false (with lastError())
    // when the group is unknown or the socket cannot be served.
    bool openControl() override;
    void closeControl() override;
    int controlRequest(unsigned long request, unsigned long arg) override;
    int openMemory(int node) override;
    void closeMemory(int fd) override;
    int memoryRequest(int fd, int node, unsigned long command) override;
    uint8_t* mapMemory(int fd, size_t bytes) override;
    void unmapMemory(uint8_t* mapping, size_t bytes) override;
    void kill() override;
    std::string lastError() const override { return error; }
    std::string describe() const override;
    bool killRequested() const override;
    void shareHeld(int node, const BridgeHeldBytes* held) override { server.shareHeld(node, held); }
    void unshareHeld(int node, const BridgeHeldBytes* held) override { server.unshareHeld(node, held); }

private:
    void updateNodeList();

    BridgeDriverConfig config;
    UserBridgeServer server;
    NodeListFile nodeList;
    std::string error;
};
