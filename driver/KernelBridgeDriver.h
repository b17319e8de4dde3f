#pragma once
// The kernel driver behind the seam: "/dev/velanto-alsa" for control,
// "/dev/velanto-alsa_%d" per node, ioctl for every request and mmap for the
// node's mapping. The system calls go through a table so that a test can
// put a recorder in their place; the default table calls the system.
//
// Threads: the control descriptor is written only by openControl and
// closeControl (main thread, nothing else in flight); every other call only
// reads it and may run on any thread at once.

#include <sys/types.h>

#include <string>

#include "driver/BridgeDriver.h"

struct KernelBridgeSyscalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, unsigned long arg);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);

    // The real system calls.
    static const KernelBridgeSyscalls& system();
};

constexpr const char* KERNEL_BRIDGE_CONTROL_DEVICE = "/dev/velanto-alsa";
// Followed by the node number in decimal.
constexpr const char* KERNEL_BRIDGE_MEMORY_DEVICE = "/dev/velanto-alsa_";

class KernelBridgeDriver : public BridgeDriver {
public:
    explicit KernelBridgeDriver(const KernelBridgeSyscalls& syscalls = KernelBridgeSyscalls::system());
    // Closes the control device if still open.
    ~KernelBridgeDriver() override;
    KernelBridgeDriver(const KernelBridgeDriver&) = delete;
    KernelBridgeDriver& operator=(const KernelBridgeDriver&) = delete;

    // Opens the control device read/write; true at once when already open.
    bool openControl() override;
    void closeControl() override;
    int controlRequest(unsigned long request, unsigned long arg) override;
    int openMemory(int node) override;
    void closeMemory(int fd) override;
    int memoryRequest(int fd, int node, unsigned long command) override;
    // mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0).
    uint8_t* mapMemory(int fd, size_t bytes) override;
    void unmapMemory(uint8_t* mapping, size_t bytes) override;
    // Opens the control device, issues 0x78FF with BR_KILL, closes it; no
    // device, no request. The daemon's own control descriptor is not used.
    void kill() override;
    std::string lastError() const override { return error; }
    std::string describe() const override;

private:
    const KernelBridgeSyscalls sys;
    int control = -1;
    std::string error;
};
