/*
 * Adapts the bridge driver seam to an in-process bridge server. Control and memory requests go to
 * the server, a memory descriptor is a duplicate of the node's memfd, and a mapping is a plain
 * shared mmap of it. The node list file is rewritten when the server starts and after the requests
 * that attach, detach or wake a node, and it is removed before the server stops. kill reaches a
 * running daemon through a client connection on the configured socket.
 */
#include "driver/UserBridgeDriver.h"

#include <sys/mman.h>
#include <unistd.h>

#include "bridge/BridgeClient.h"

// The node list takes its path from the configuration and lists devices that play through the same
// socket the server will serve.
UserBridgeDriver::UserBridgeDriver(const BridgeDriverConfig& wanted)
    : config(wanted), nodeList(bridgeAlsaListPath(wanted), wanted.socketPath)
{
}

UserBridgeDriver::~UserBridgeDriver() { closeControl(); }

bool UserBridgeDriver::openControl()
{
    // A second call while the server runs starts nothing and leaves error as it was.
    if (server.isRunning()) return true;
    UserBridgeServer::Settings settings;
    settings.socketPath = config.socketPath;
    // The group is resolved before the server starts, so an unknown name never leaves a socket
    // file behind.
    if (!UserBridgeServer::resolveGroup(config.group, settings.group)) {
        error = "unknown bridge group \"" + config.group + "\": no such group on this machine. Set " +
                BRIDGE_GROUP_KEY + " to an existing group whose members may play (default " + BRIDGE_GROUP_DEFAULT +
                ")";
        return false;
    }
    // The reason is logged once, by whoever reports the failed start.
    if (!server.start(settings, error)) return false;
    error.clear();
    // Replaces whatever an earlier run left there.
    updateNodeList();
    return true;
}

std::string UserBridgeDriver::describe() const
{
    return "the user-space bridge on " + config.socketPath + " (group " + config.group + ")";
}

bool UserBridgeDriver::killRequested() const { return server.killRequested(); }

void UserBridgeDriver::closeControl()
{
    // The list goes while the server still runs, before stop() drops its nodes; a server never
    // started touches no file.
    if (server.isRunning()) nodeList.remove();
    server.stop();
}

void UserBridgeDriver::updateNodeList()
{
    std::vector<NamedNode> nodes;
    for (UserBridgeServer::NodeNames& n : server.attachedNames()) {
        nodes.push_back({n.node, std::move(n.target), std::move(n.output)});
    }
    nodeList.update(nodes);
}

int UserBridgeDriver::controlRequest(unsigned long request, unsigned long arg)
{
    if (!server.isRunning()) return -1;
    const int result = server.controlRequest(request, arg);
    // A new node is not attached (nor named) before its BR_ATTACH; a
    // detach (and the shutdown) drops nodes.
    if ((request & ~0xFFul) == BR_REQUEST_BASE && arg == BR_DETACH) updateNodeList();
    return result;
}

int UserBridgeDriver::openMemory(int node)
{
    // An invalid node number or a stopped server gives -1 without asking the server; otherwise the
    // result is a fresh duplicate of the node's memfd, which closeMemory closes.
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
    const int result = server.memoryRequest(node, command);
    // BR_NOTIFY comes with every period and never changes a name.
    if (command == BR_ATTACH || command == BR_WAKEUP) updateNodeList();
    return result;
}

uint8_t* UserBridgeDriver::mapMemory(int fd, size_t bytes)
{
    // Takes any descriptor openMemory returned and maps bytes of it from offset 0, shared and
    // read/write; a failure becomes nullptr.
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
    std::string ignored;
    // No reachable daemon means there is nothing to kill; errors from connect and kill are
    // discarded.
    if (!client.connect(config.socketPath, ignored)) return;
    client.kill(ignored);
}
