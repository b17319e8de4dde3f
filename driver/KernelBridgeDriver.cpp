/*
 * Serves the bridge seam with the kernel driver's character devices, passing each call straight to
 * open, close, ioctl, mmap or munmap through a KernelBridgeSyscalls table that defaults to the
 * real system calls. The control descriptor lives in control and is -1 while closed. Memory
 * devices are opened per node by appending the node number to the memory device path. kill uses a
 * descriptor of its own, independent of openControl.
 */
#include "driver/KernelBridgeDriver.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// ::open and ::ioctl take variable arguments, so these fixed-signature wrappers give them the
// table's shape; mmap and munmap go in directly.
int systemOpen(const char* path, int flags) { return ::open(path, flags); }
int systemClose(int fd) { return ::close(fd); }
int systemIoctl(int fd, unsigned long request, unsigned long arg) { return ::ioctl(fd, request, arg); }

}  // namespace

const KernelBridgeSyscalls& KernelBridgeSyscalls::system()
{
    // Built once, on the first call.
    static const KernelBridgeSyscalls table{systemOpen, systemClose, systemIoctl, ::mmap, ::munmap};
    return table;
}

KernelBridgeDriver::KernelBridgeDriver(const KernelBridgeSyscalls& syscalls) : sys(syscalls) {}

// Only the control descriptor is closed here; memory descriptors and mappings stay the caller's to
// release.
KernelBridgeDriver::~KernelBridgeDriver() { closeControl(); }

bool KernelBridgeDriver::openControl()
{
    // Already open: the descriptor is kept and no new device is opened.
    if (control >= 0) return true;
    control = sys.open(KERNEL_BRIDGE_CONTROL_DEVICE, O_RDWR);
    if (control >= 0) {
        error.clear();
        return true;
    }
    // Saved at once, before building the message can touch errno.
    const int cause = errno;
    error = std::string("cannot open the kernel bridge driver's control device ") + KERNEL_BRIDGE_CONTROL_DEVICE +
            ": " + std::strerror(cause);
    // These mean no device or no driver behind it, so the advice is to switch to the user-space
    // bridge; EACCES and EPERM get permission advice; any other cause gets strerror alone.
    if (cause == ENOENT || cause == ENODEV || cause == ENXIO) {
        error += std::string(". The kernel bridge driver is not loaded; it is not part of vizirora-host. Set ") +
                 BRIDGE_KEY + "=" + BRIDGE_AUTO + " or " + BRIDGE_KEY + "=" + BRIDGE_USER +
                 " to serve the nodes through the user-space bridge (played through the vizirora ALSA plugin)";
    } else if (cause == EACCES || cause == EPERM) {
        error += ". Run the daemon as a user allowed to open that device (the service's user, or root)";
    }
    return false;
}

std::string KernelBridgeDriver::describe() const
{
    return std::string("the kernel bridge driver (") + KERNEL_BRIDGE_CONTROL_DEVICE + ")";
}

void KernelBridgeDriver::closeControl()
{
    if (control < 0) return;
    sys.close(control);
    control = -1;
}

int KernelBridgeDriver::controlRequest(unsigned long request, unsigned long arg)
{
    if (control < 0) return -1;
    return sys.ioctl(control, request, arg);
}

int KernelBridgeDriver::openMemory(int node)
{
    // Checked before building the path: node 3 opens the memory device path with "3" appended,
    // while node 256 gives -1 without a system call.
    if (!bridgeNodeValid(node)) return -1;
    const std::string path = KERNEL_BRIDGE_MEMORY_DEVICE + std::to_string(node);
    return sys.open(path.c_str(), O_RDWR);
}

void KernelBridgeDriver::closeMemory(int fd)
{
    if (fd >= 0) sys.close(fd);
}

int KernelBridgeDriver::memoryRequest(int fd, int node, unsigned long command)
{
    if (fd < 0 || !bridgeNodeValid(node)) return -1;
    // The node rides in the request's low byte: node 5 sends request 0x7805 with command as the
    // argument.
    return sys.ioctl(fd, bridgeRequest(node), command);
}

uint8_t* KernelBridgeDriver::mapMemory(int fd, size_t bytes)
{
    void* mapping = sys.mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // MAP_FAILED becomes nullptr, the seam's failure value.
    return mapping == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapping);
}

void KernelBridgeDriver::unmapMemory(uint8_t* mapping, size_t bytes)
{
    if (mapping != nullptr) sys.munmap(mapping, bytes);
}

void KernelBridgeDriver::kill()
{
    // A fresh descriptor rather than control, so a process that never opened control can still
    // send the kill; no device means nothing is done, and the ioctl's result is ignored.
    const int fd = sys.open(KERNEL_BRIDGE_CONTROL_DEVICE, O_RDWR);
    if (fd < 0) return;
    sys.ioctl(fd, BR_REQUEST_KILL, BR_KILL);
    sys.close(fd);
}
