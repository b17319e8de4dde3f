/*
 * Gives the daemon its bridge-driver calls on top of an in-process UserBridgeServer: control and
 * memory requests go to the server, node memory is a descriptor from the server mapped shared
 * read/write, and kill asks a running daemon to stop through its socket.
 */
#include "bridge/UserBridgeDriver.h"

#include <sys/mman.h>
#include <unistd.h>

#include "base/Log.h"
#include "bridge/BridgeClient.h"

UserBridgeDriver::UserBridgeDriver(const BridgeDriverConfig& wanted) : config(wanted) {}

UserBridgeDriver::~UserBridgeDriver() { closeControl(); }

bool UserBridgeDriver::openControl()
{
    // Opening again while the server runs succeeds without doing anything.
    if (server.isRunning()) return true;
    UserBridgeServer::Settings settings;
    settings.socketPath = config.socketPath;
    if (!UserBridgeServer::resolveGroup(config.group, settings.group)) {
        error = "unknown bridge group " + config.group;
        VZLOG(3, "bridge: " << error);
        return false;
    }
    if (!server.start(settings, error)) {
        VZLOG(3, "bridge: " << error);
        return false;
    }
    return true;
}

void UserBridgeDriver::closeControl() { server.stop(); }

int UserBridgeDriver::controlRequest(unsigned long request, unsigned long arg)
{
    if (!server.isRunning()) return -1;
    return server.controlRequest(request, arg);
}

int UserBridgeDriver::openMemory(int node)
{
    // Like the other requests, fails with -1 until openControl has started the server.
    if (!bridgeNodeValid(node) || !server.isRunning()) return -1;
    return server.memoryDescriptor(node);
}

void UserBridgeDriver::closeMemory(int fd)
{
    if (fd >= 0) close(fd);
}

int UserBridgeDriver::memoryRequest(int fd, int node, unsigned long command)
{
    if (fd < 0 || !bridgeNodeValid(node) || !server.isRunning()) return -1;
    return server.memoryRequest(node, command);
}

uint8_t* UserBridgeDriver::mapMemory(int fd, size_t bytes)
{
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapping == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapping);
}

void UserBridgeDriver::unmapMemory(uint8_t* mapping, size_t bytes)
{
    if (mapping != nullptr) munmap(mapping, bytes);
}

void UserBridgeDriver::kill()
{
    BridgeClient client;
    // Kill reaches the daemon as an ordinary socket client; a failure only leaves its message in
    // error.
    if (!client.connect(config.socketPath, error)) return;
    client.kill(error);
}
