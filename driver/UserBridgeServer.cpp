/*
 * Serves the user-space bridge: a thread polls a Unix seqpacket socket and its connected clients,
 * while the daemon's threads attach and detach nodes and raise events through controlRequest and
 * memoryRequest. Each node is a sealed memfd that holds a ring followed by a header; the daemon
 * maps only the page-aligned tail holding the header, and a client gets the memfd itself to play
 * or a read-only reopen to watch. One mutex guards the node table and the client list, taken by
 * each daemon-side method and each step of the server thread. start must succeed first, and stop
 * joins the thread, drops every client and node and unlinks the socket file while it is still this
 * server's.
 */
#include "driver/UserBridgeServer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "driver/BridgeDriver.h"

namespace {

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool socketAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so an empty path or one filling the
    // whole array is refused.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// bind() fails mostly for reasons of the folder the socket goes into; the
// text names the folder and what to change.
std::string bindError(const std::string& path)
{
    // errno is saved first, since building the strings below may change it.
    const int cause = errno;
    std::string text = "cannot create the bridge socket " + path + ": " + std::strerror(cause);
    const std::string folder = folderOf(path);
    if (cause == ENOENT || cause == ENOTDIR) {
        text += ". The folder " + folder +
                " does not exist; create it, or set BridgeSocket to a path in an existing folder (the service "
                "runs with /run/vizirora)";
    } else if (cause == EACCES || cause == EPERM || cause == EROFS) {
        text += ". The daemon's user may not create files in " + folder +
                "; give it that folder, or set BridgeSocket to a path in a folder it owns";
    }
    return text;
}

// The socket already there answers: another bridge is serving it.
bool socketInUse(const sockaddr_un& address)
{
    // Only a successful connect counts as a live server; any failure, a refused connection to a
    // stale file included, counts as free.
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    return live;
}

}  // namespace

UserBridgeServer::~UserBridgeServer() { stop(); }

bool UserBridgeServer::resolveGroup(const std::string& text, gid_t& group)
{
    // An empty text is never a group, not even as a number.
    if (text.empty()) return false;
    std::vector<char> buffer(4096);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int result = getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer grows fourfold, 4096 to 16384 to 65536
        // and so on, and stops growing at 1 MiB.
        if (result == ERANGE && buffer.size() < (size_t(1) << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (result == 0 && found != nullptr) {
            group = found->gr_gid;
            return true;
        }
        break;
    }
    // A number names the group directly, whether or not it has a name.
    if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    group = static_cast<gid_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool UserBridgeServer::start(const Settings& wanted, std::string& error)
{
    if (isRunning()) {
        error = "the bridge is already running";
        return false;
    }
    sockaddr_un address;
    if (!socketAddress(wanted.socketPath, address)) {
        error = "bridge socket path is empty or longer than " + std::to_string(sizeof(address.sun_path) - 1) +
                " bytes: \"" + wanted.socketPath + "\"; set BridgeSocket to a shorter path";
        return false;
    }

    struct stat existing {};
    // A socket file left at the path is removed unless a live server answers on it; any other kind
    // of file there fails the start.
    if (lstat(wanted.socketPath.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = "bridge socket path " + wanted.socketPath +
                    " exists and is not a socket; remove that file or set BridgeSocket to another path";
            return false;
        }
        if (socketInUse(address)) {
            error = "bridge socket " + wanted.socketPath +
                    " is in use: another vizirora-host is serving it. Stop that daemon (vizirora-host kill) or "
                    "set BridgeSocket to another path";
            return false;
        }
        unlink(wanted.socketPath.c_str());
    }

    // Non-blocking, so that the accept4 loop returns at once when no peer is waiting.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = systemError("bridge socket");
        return false;
    }
    // Nobody can connect before listen(), so the file's mode and group are
    // right before the first peer can knock.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = bindError(wanted.socketPath);
        close(fd);
        return false;
    }
    // Only root may give the file to root; otherwise -1 keeps the owner, and chown just sets the
    // group, which the daemon's user may do only as a member of it.
    const uid_t owner = geteuid() == 0 ? 0 : static_cast<uid_t>(-1);
    struct stat created {};
    if (chown(wanted.socketPath.c_str(), owner, wanted.group) != 0 || chmod(wanted.socketPath.c_str(), 0660) != 0 ||
        lstat(wanted.socketPath.c_str(), &created) != 0) {
        error = systemError("cannot give the bridge socket " + wanted.socketPath + " its group and mode 0660") +
                "; the daemon's user must be root or a member of BridgeGroup";
        close(fd);
        unlink(wanted.socketPath.c_str());
        return false;
    }
    // At most 16 connections wait to be accepted; the thread takes up to 64 of them per pass.
    if (listen(fd, 16) != 0) {
        error = systemError("bridge socket listen");
        close(fd);
        unlink(wanted.socketPath.c_str());
        return false;
    }
    // The eventfd is how stop wakes a poll that may be waiting without a timeout.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        error = systemError("bridge eventfd");
        close(fd);
        unlink(wanted.socketPath.c_str());
        return false;
    }

    // Members change only after every step has succeeded, so a failed start leaves none of them
    // altered.
    settings = wanted;
    // Device and inode identify this very file, so that stop unlinks only it.
    socketDevice = created.st_dev;
    socketInode = created.st_ino;
    listenFd = fd;
    wakeFd = wake;
    // Reset so that a restarted server neither stops at once nor reports an earlier kill.
    stopping.store(false);
    killed.store(false);
    thread = std::thread(&UserBridgeServer::run, this);
    VZLOG(6, "bridge socket " << settings.socketPath << " group " << settings.group);
    return true;
}

void UserBridgeServer::stop()
{
    if (!isRunning()) return;
    // The flag is set before the write, so the thread sees it whether it wakes on the eventfd or
    // has already passed its poll.
    stopping.store(true);
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof(one)) < 0) {
        // The counter cannot overflow with one write; the thread also sees
        // the flag at its next wake-up.
    }
    if (thread.joinable()) thread.join();

    // The thread is joined before the lock is taken, so nothing else touches the tables; clients
    // go first, so detaching the nodes sends events to nobody.
    std::lock_guard<std::mutex> guard(lock);
    while (!clients.empty()) dropClient(clients.size() - 1);
    while (!nodes.empty()) detachNode(nodes.begin()->first);
    close(listenFd);
    close(wakeFd);
    listenFd = -1;
    wakeFd = -1;
    // Only our own socket file: a later bridge may have replaced it.
    struct stat current {};
    if (lstat(settings.socketPath.c_str(), &current) == 0 && current.st_dev == socketDevice &&
        current.st_ino == socketInode) {
        unlink(settings.socketPath.c_str());
    }
}

// ---- daemon side -------------------------------------------------------

int UserBridgeServer::controlRequest(unsigned long request, unsigned long arg)
{
    // The startup request only checks that its argument is zero.
    if (request == BR_REQUEST_STARTUP) {
        if (arg == 0) return 0;
        errno = EINVAL;
        return -1;
    }
    if (request == BR_REQUEST_KILL) {
        if (arg != BR_KILL) {
            errno = EINVAL;
            return -1;
        }
        killed.store(true);
        VZLOG(5, "bridge kill");
        return 0;
    }
    // A node request carries the node number in its low byte and BR_REQUEST_BASE in the rest, so
    // BR_REQUEST_BASE | 3 addresses node 3.
    if ((request & ~0xFFul) != BR_REQUEST_BASE) {
        errno = EINVAL;
        return -1;
    }
    const int node = static_cast<int>(request & 0xFF);
    std::lock_guard<std::mutex> guard(lock);
    // Number 0 is the daemon's own: a nonzero arg is the ring size of a new node, and 0 detaches
    // every node.
    if (node == 0) {
        if (arg != 0) return attachNode(arg);
        while (!nodes.empty()) detachNode(nodes.begin()->first);
        return 0;
    }
    // Any other number accepts only BR_DETACH, and only for a node that exists.
    if (arg != BR_DETACH || nodes.count(node) == 0) {
        errno = EINVAL;
        return -1;
    }
    detachNode(node);
    return 0;
}

int UserBridgeServer::attachNode(uint64_t ringBytes)
{
    // A ring size is refused when it is zero, above RING_LIMIT or not aligned as bridgeRingAligned
    // requires.
    if (ringBytes == 0 || ringBytes > RING_LIMIT || !bridgeRingAligned(ringBytes)) {
        VZLOG(3, "bridge attach refused, ring size " << ringBytes);
        errno = EINVAL;
        return -1;
    }
    // The lowest free number from NODE_FIRST up is taken, so a number freed by a detach is the
    // next one handed out.
    int number = NODE_FIRST;
    while (number <= NODE_LAST && nodes.count(number) != 0) ++number;
    if (number > NODE_LAST) {
        errno = ENOSPC;
        return -1;
    }

    // The memory holds the ring and, after it, the header.
    const size_t bytes = ringBytes + BRIDGE_HEADER_BYTES;
    const int memfd = memfd_create("vizirora-bridge-node", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) return -1;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Only the tail from the page holding the ring's end is mapped: with 4096-byte pages a ring of
    // 65536 bytes gives a view from offset 65536, with the header at its start.
    const size_t viewOffset = ringBytes & ~(page - 1);
    const size_t viewBytes = bytes - viewOffset;
    void* view = MAP_FAILED;
    // Mode 0400 before anyone else holds it: a client's descriptor,
    // reopened through /proc, could otherwise come back writable (a
    // memfd starts at 0777). The daemon's own descriptor keeps its
    // read/write open and is not affected.
    if (ftruncate(memfd, static_cast<off_t>(bytes)) == 0 && fchmod(memfd, 0400) == 0 &&
        fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
        view = mmap(nullptr, viewBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, static_cast<off_t>(viewOffset));
    }
    if (view == MAP_FAILED) {
        // errno is kept across close, so the caller sees the step that failed.
        const int saved = errno;
        close(memfd);
        errno = saved;
        return -1;
    }
    // The entry is created only after every step succeeded; it stays unattached until BR_ATTACH
    // arrives as a memory request.
    Node& node = nodes[number];
    node.memfd = memfd;
    node.ringBytes = static_cast<uint32_t>(ringBytes);
    node.view = static_cast<uint8_t*>(view);
    node.viewBytes = viewBytes;
    // The header lies at ringBytes in the memfd, which is ringBytes - viewOffset into the view.
    node.header = reinterpret_cast<BridgeHeader*>(node.view + (ringBytes - viewOffset));
    VZLOG(6, "bridge attach node " << number << " ring " << ringBytes);
    return number;
}

void UserBridgeServer::detachNode(int number)
{
    auto found = nodes.find(number);
    if (found == nodes.end()) return;
    // The event goes out while clients still list the node as open, since sendEvent reaches only
    // those; the lists are then cleared directly, without releaseNode, as the node itself goes.
    sendEvent(number, BRIDGE_OP_EVENT_DETACHED);
    for (Client& client : clients) {
        client.open.erase(std::remove(client.open.begin(), client.open.end(), number), client.open.end());
    }
    Node& node = found->second;
    munmap(node.view, node.viewBytes);
    close(node.memfd);
    nodes.erase(found);
    VZLOG(6, "bridge detach node " << number);
}

int UserBridgeServer::memoryDescriptor(int number)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = nodes.find(number);
    if (found == nodes.end()) {
        errno = ENOENT;
        return -1;
    }
    // Each call makes a new close-on-exec duplicate that the caller owns and closes; the node
    // keeps its own descriptor.
    return fcntl(found->second.memfd, F_DUPFD_CLOEXEC, 0);
}

int UserBridgeServer::memoryRequest(int number, unsigned long command)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = nodes.find(number);
    if (found == nodes.end()) {
        errno = ENOENT;
        return -1;
    }
    switch (command) {
    // BR_ATTACH only marks the node attached; from then on clients can list, open and query it.
    case BR_ATTACH:
        found->second.attached = true;
        return 0;
    case BR_WAKEUP:
    case BR_NOTIFY:
        // After a kill, wake-ups and notifies fail with ESHUTDOWN instead of reaching clients.
        if (killed.load()) {
            errno = ESHUTDOWN;
            return -1;
        }
        sendEvent(number, command == BR_WAKEUP ? BRIDGE_OP_EVENT_WAKEUP : BRIDGE_OP_EVENT_NOTIFY);
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

// An event lost because a client's socket is full is not missed: the
// client has older events queued, and every event only says "read the
// header again".
void UserBridgeServer::sendEvent(int node, uint16_t op)
{
    // The event carries only its op and the node number; status and value are zero.
    const BridgeMessage event{BRIDGE_MAGIC, op, 0, node, 0, 0};
    for (const Client& client : clients) {
        if (std::find(client.open.begin(), client.open.end(), node) == client.open.end()) continue;
        if (send(client.fd, &event, sizeof(event), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            // full or gone; the server thread notices a gone client itself
        }
    }
}

// ---- server thread -----------------------------------------------------

void UserBridgeServer::run()
{
    std::vector<pollfd> polled;
    std::vector<uint64_t> ids;
    while (!stopping.load()) {
        polled.clear();
        ids.clear();
        // Slot 0 is the eventfd and slot 1 the listening socket; clients follow from slot 2 in
        // list order, their ids kept so each can be found again once the lock is released.
        polled.push_back({wakeFd, POLLIN, 0});
        polled.push_back({listenFd, POLLIN, 0});
        int timeout;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Silent clients past their deadline are hung up here; the timeout runs to the next
            // deadline, or is -1 to wait without limit.
            timeout = expireSilent();
            for (const Client& client : clients) {
                polled.push_back({client.fd, POLLIN, 0});
                ids.push_back(client.id);
            }
        }
        if (poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            VZLOG(3, "bridge poll error " << errno);
            return;
        }
        // Any event on the eventfd ends the loop, and so does the flag that stop sets before
        // writing to it.
        if (polled[0].revents != 0 || stopping.load()) break;
        if (polled[1].revents != 0) acceptClients();
        // Clients may have been hung up or dropped since the poll list was built, shifting their
        // slots, so each is looked up by id; one no longer there is skipped.
        for (size_t i = 0; i < ids.size(); ++i) {
            if (polled[i + 2].revents == 0) continue;
            std::lock_guard<std::mutex> guard(lock);
            for (size_t index = 0; index < clients.size(); ++index) {
                if (clients[index].id != ids[i]) continue;
                // false means the peer closed, or a failed reply already closed its descriptor.
                if (!serveClient(clients[index])) dropClient(index);
                break;
            }
        }
    }
}

int UserBridgeServer::expireSilent()
{
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (size_t index = 0; index < clients.size();) {
        const Client& client = clients[index];
        // A client that has sent any request never expires; only a silent one is held to its
        // deadline.
        if (client.spoke) {
            ++index;
        } else if (client.deadline <= now) {
            VZLOG_LIMITED(closedLog, 4,
                          "bridge client uid " << client.uid << " closed: no request within "
                                               << settings.firstRequestLimit.count() << " ms");
            hangUp(index, -ETIMEDOUT);
        } else {
            next = std::min(next, client.deadline);
            ++index;
        }
    }
    if (next == std::chrono::steady_clock::time_point::max()) return -1;
    // Rounded up, so that the wake-up finds the deadline passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::min<long long>(left, 60000));
}

long UserBridgeServer::oldestSilent(uid_t uid, bool anyUser) const
{
    // Clients are kept in the order they came.
    for (size_t index = 0; index < clients.size(); ++index) {
        const Client& client = clients[index];
        if (client.spoke || (!anyUser && client.uid != uid)) continue;
        // A request already queued is not silence: it is served on this
        // pass, so the client keeps its place.
        char byte;
        // A non-blocking one-byte peek tells whether a packet waits, and leaves that byte in the
        // socket.
        if (recv(client.fd, &byte, sizeof(byte), MSG_PEEK | MSG_DONTWAIT) > 0) continue;
        return static_cast<long>(index);
    }
    return -1;
}

void UserBridgeServer::hangUp(size_t index, int status)
{
    // status is a negative errno, such as -ETIMEDOUT for a silent client or -ECONNABORTED for one
    // pushed out for a newcomer.
    const BridgeMessage refused{BRIDGE_MAGIC, BRIDGE_OP_REFUSED, 0, -1, status, 0};
    if (send(clients[index].fd, &refused, sizeof(refused), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // the peer learns it from the hang-up alone
    }
    dropClient(index);
}

void UserBridgeServer::acceptClients()
{
    // A bounded batch per pass: a peer that keeps connecting must not keep
    // the thread from the requests of the clients it has.
    for (unsigned batch = 0; batch < 64; ++batch) {
        // A failure, EAGAIN when no more peers wait, ends the batch.
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        std::string who;
        uid_t uid = 0;
        int refusal = 0;
        uint64_t refusalValue = 0;
        // Credentials are checked before the lock is taken; a refused peer still gets a refusal
        // message below.
        if (!peerAllowed(fd, uid, who)) {
            refusal = EACCES;
            VZLOG_LIMITED(refusedLog, 4, "bridge peer refused " << who);
        }
        std::lock_guard<std::mutex> guard(lock);
        if (refusal == 0) {
            // A user at its own limit makes room by hanging up its oldest silent client; when all
            // its clients have spoken, the newcomer is refused with EDQUOT and the limit as value.
            const size_t ofUser = static_cast<size_t>(
                std::count_if(clients.begin(), clients.end(), [uid](const Client& c) { return c.uid == uid; }));
            if (ofUser >= settings.maxClientsPerUser) {
                const long silent = oldestSilent(uid, false);
                if (silent >= 0) {
                    VZLOG_LIMITED(closedLog, 4, "bridge client uid " << uid << " closed: silent, its user's slot taken");
                    hangUp(static_cast<size_t>(silent), -ECONNABORTED);
                } else {
                    refusal = EDQUOT;
                    refusalValue = settings.maxClientsPerUser;
                    VZLOG_LIMITED(refusedLog, 4,
                                  "bridge peer refused, " << ofUser << " connections of its user already " << who);
                }
            }
        }
        // The total limit works the same way, except that any user's oldest silent client can be
        // pushed out; with none, the newcomer gets EUSERS.
        if (refusal == 0 && clients.size() >= settings.maxClients) {
            const long silent = oldestSilent(uid, true);
            if (silent >= 0) {
                VZLOG_LIMITED(closedLog, 4,
                              "bridge client uid " << clients[static_cast<size_t>(silent)].uid
                                                   << " closed: silent, all slots taken");
                hangUp(static_cast<size_t>(silent), -ECONNABORTED);
            } else {
                refusal = EUSERS;
                VZLOG_LIMITED(refusedLog, 4, "bridge peer refused, too many clients " << who);
            }
        }
        if (refusal != 0) {
            // The refusal goes as a negative errno, like every other status the server sends.
            const BridgeMessage refused{BRIDGE_MAGIC, BRIDGE_OP_REFUSED, 0, -1, -refusal, refusalValue};
            if (send(fd, &refused, sizeof(refused), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
                // the peer learns it from the hang-up alone
            }
            close(fd);
            continue;
        }
        Client client;
        client.fd = fd;
        // Ids grow by one per client, so node.player can name its client by id; a player of 0
        // means nobody plays.
        client.id = nextClientId++;
        client.uid = uid;
        // A new client must send a request before firstRequestLimit passes, or expireSilent hangs
        // it up.
        client.deadline = std::chrono::steady_clock::now() + settings.firstRequestLimit;
        clients.push_back(std::move(client));
        VZLOG(7, "bridge peer " << who);
    }
}

bool UserBridgeServer::peerAllowed(int fd, uid_t& uid, std::string& who) const
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // SO_PEERCRED gives the pid, uid and gid the peer had when it connected; without them the peer
    // is refused.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
        who = "without credentials";
        return false;
    }
    uid = credentials.uid;
    who = "pid " + std::to_string(credentials.pid) + " uid " + std::to_string(credentials.uid) + " gid " +
          std::to_string(credentials.gid);
    // Root and peers whose primary group is the bridge group pass at once; others need it among
    // their supplementary groups.
    if (credentials.uid == 0 || credentials.gid == settings.group) return true;

    std::vector<gid_t> groups(64);
    // On ERANGE, bytes holds the size needed; the vector grows to it and the call is tried once
    // more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), settings.group) != groups.end();
        }
        if (errno != ERANGE) return false;
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    return false;
}

bool UserBridgeServer::serveClient(Client& client)
{
    // One byte more than a request, so that a longer packet shows as one.
    alignas(BridgeMessage) uint8_t packet[sizeof(BridgeMessage) + 1];
    // Room for up to 16 passed descriptors, which the loop below closes.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 16)];
    iovec part{packet, sizeof(packet)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(client.fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // 0 is the peer's orderly close, which drops it; a call that would block or was interrupted
    // keeps the client.
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // Any packet, even a malformed one, counts as speaking and lifts the first-request deadline.
    client.spoke = true;

    // Nothing is ever to be sent to the server: descriptors are closed.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            close(passed);
        }
    }

    BridgeMessage request;
    // A longer packet shows as one byte too many or as MSG_TRUNC, a shorter one as too few bytes;
    // each is answered with -EINVAL.
    if (static_cast<size_t>(got) != sizeof(request) || (message.msg_flags & MSG_TRUNC) != 0) {
        return sendReply(client, -1, -EINVAL, 0);
    }
    std::memcpy(&request, packet, sizeof(request));
    if (request.magic != BRIDGE_MAGIC) return sendReply(client, -1, -EINVAL, 0);
    handleRequest(client, request);
    // A failed reply closes the descriptor and sets it to -1, which makes run drop the client.
    return client.fd >= 0;
}

void UserBridgeServer::handleRequest(Client& client, const BridgeMessage& request)
{
    const int number = request.node;
    auto found = nodes.find(number);
    // Clients see a node only once it is attached; isOpen is whether this client has opened it.
    const bool attached = found != nodes.end() && found->second.attached;
    const bool isOpen = std::find(client.open.begin(), client.open.end(), number) != client.open.end();
    bool ok = true;
    switch (request.op) {
    case BRIDGE_OP_HELLO:
        // The reply to HELLO carries the protocol version in value.
        ok = sendReply(client, -1, 0, BRIDGE_PROTOCOL_VERSION);
        break;
    case BRIDGE_OP_LIST:
        // replyList and replyOpen send their own replies and close the client themselves when that
        // fails.
        replyList(client);
        return;
    case BRIDGE_OP_OPEN_PLAY:
    case BRIDGE_OP_OPEN_WATCH:
        if (!attached) {
            ok = sendReply(client, number, -ENOENT, 0);
        } else if (isOpen) {
            ok = sendReply(client, number, -EALREADY, 0);
        } else {
            replyOpen(client, request, request.op == BRIDGE_OP_OPEN_PLAY);
            return;
        }
        break;
    case BRIDGE_OP_CLOSE:
        if (!isOpen) {
            ok = sendReply(client, number, -EBADF, 0);
        } else {
            releaseNode(client, number);
            ok = sendReply(client, number, 0, 0);
        }
        break;
    case BRIDGE_OP_SET_VOLUME:
        if (!attached) {
            ok = sendReply(client, number, -ENOENT, 0);
        } else if (request.value < BRIDGE_VOLUME_MIN || request.value > BRIDGE_VOLUME_MAX) {
            ok = sendReply(client, number, -ERANGE, 0);
        } else if (bridgeLoad(found->second.header->volume) == BRIDGE_VOLUME_NONE) {
            ok = sendReply(client, number, -ENOTSUP, 0);
        } else {
            // The value is stored in the shared header and echoed in the reply.
            bridgeStore(found->second.header->volume, static_cast<uint32_t>(request.value));
            ok = sendReply(client, number, 0, request.value);
        }
        break;
    case BRIDGE_OP_SET_MUTE_STATE:
    case BRIDGE_OP_DROP_MUTE_STATE:
        ok = replyMuteState(client, request, attached ? &found->second : nullptr);
        break;
    case BRIDGE_OP_QUERY_HELD:
        // The held amount is told only to a client that has the node open.
        ok = replyHeld(client, number, attached ? &found->second : nullptr, isOpen);
        break;
    case BRIDGE_OP_KILL:
        // A client's kill sets the same flag as the daemon's kill request.
        killed.store(true);
        VZLOG(5, "bridge kill by a client");
        ok = sendReply(client, -1, 0, 0);
        break;
    default:
        ok = sendReply(client, number, -EINVAL, 0);
        break;
    }
    // serveClient sees the -1 and run then drops the client.
    if (!ok) {
        close(client.fd);
        client.fd = -1;
    }
}

bool UserBridgeServer::replyMuteState(Client& client, const BridgeMessage& request, Node* node)
{
    // A mute state is either 0 or the mark in the MUTE_STATE_MARK_MASK bits with an in-range
    // volume in the rest.
    const uint64_t kept = request.value & ~MUTE_STATE_MARK_MASK;
    const bool wellFormed = request.value == 0 || ((request.value & MUTE_STATE_MARK_MASK) == MUTE_STATE_MARK &&
                                                   kept >= BRIDGE_VOLUME_MIN && kept <= BRIDGE_VOLUME_MAX);
    if (node == nullptr) return sendReply(client, request.node, -ENOENT, 0);
    // Only a set is checked for form; a drop ignores the value.
    if (request.op == BRIDGE_OP_SET_MUTE_STATE && !wellFormed) return sendReply(client, request.node, -ERANGE, 0);
    BridgeHeader* header = node->header;
    if (bridgeLoad(header->volume) == BRIDGE_VOLUME_NONE) return sendReply(client, request.node, -ENOTSUP, 0);
    if (request.op == BRIDGE_OP_SET_MUTE_STATE) {
        bridgeStore(header->muteState, request.value);
    } else if (bridgeLoad(header->volume) != BRIDGE_VOLUME_MIN) {
        bridgeStore(header->muteState, uint64_t(0));
    }
    return sendReply(client, request.node, 0, bridgeLoad(header->muteState));
}

// The amount tells when another's audio leaves the daemon, much as the
// ring's positions do: only those who have the node open learn it.
bool UserBridgeServer::replyHeld(Client& client, int number, const Node* node, bool isOpen)
{
    if (node == nullptr) return sendReply(client, number, -ENOENT, 0);
    if (!isOpen) return sendReply(client, number, -EBADF, 0);
    // The count comes from the object the daemon shared with shareHeld, or is 0 when none is
    // shared.
    return sendReply(client, number, 0, node->held == nullptr ? 0 : node->held->held());
}

void UserBridgeServer::shareHeld(int number, const BridgeHeldBytes* held)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = nodes.find(number);
    // An unknown node is ignored; a later share replaces an earlier one.
    if (found != nodes.end()) found->second.held = held;
}

void UserBridgeServer::unshareHeld(int number, const BridgeHeldBytes* held)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = nodes.find(number);
    // Only the very object shared is cleared, so an old unshare cannot clear one shared after it.
    if (found != nodes.end() && found->second.held == held) found->second.held = nullptr;
}

void UserBridgeServer::replyOpen(Client& client, const BridgeMessage& request, bool play)
{
    Node& node = nodes.at(request.node);
    int status = 0;
    int fd = -1;
    if (play) {
        // One player per node: another client's claim gives -EBUSY, while the player gets the
        // daemon's read/write memfd itself.
        if (node.player != 0 && node.player != client.id) {
            status = -EBUSY;
        } else {
            fd = node.memfd;
        }
    } else {
        // A fresh read-only open of the same memory: the watcher can map it
        // for reading only.
        const std::string self = "/proc/self/fd/" + std::to_string(node.memfd);
        // Reopened through /proc, the descriptor has read access only; a failure becomes the
        // reply's status.
        fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) status = -errno;
    }
    bool ok;
    if (status != 0) {
        ok = sendReply(client, request.node, status, 0);
    } else {
        // The ring size goes as value and the descriptor as SCM_RIGHTS; the node counts as open,
        // and the play claim as taken, only after the send succeeded.
        ok = sendReply(client, request.node, 0, node.ringBytes, fd);
        if (ok) {
            client.open.push_back(request.node);
            if (play) node.player = client.id;
        }
    }
    // A watcher's reopened descriptor served only for sending and is closed; the player's memfd
    // belongs to the node and stays open.
    if (!play && fd >= 0) close(fd);
    if (!ok) {
        close(client.fd);
        client.fd = -1;
    }
}

std::vector<UserBridgeServer::NodeNames> UserBridgeServer::attachedNames()
{
    std::vector<NodeNames> names;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [number, node] : nodes) {
        if (!node.attached) continue;
        const BridgeHeader* h = node.header;
        // Names are read from the shared header up to BRIDGE_NAME_BYTES, so a name without a NUL
        // is cut at that length.
        names.push_back({number, std::string(h->targetName, strnlen(h->targetName, BRIDGE_NAME_BYTES)),
                         std::string(h->outputName, strnlen(h->outputName, BRIDGE_NAME_BYTES))});
    }
    return names;
}

void UserBridgeServer::replyList(Client& client)
{
    // The reply header is copied in last, once its count is known; at most BRIDGE_LIST_MAX
    // attached nodes follow it as entries.
    uint8_t packet[BRIDGE_PACKET_MAX];
    BridgeMessage reply{BRIDGE_MAGIC, BRIDGE_OP_REPLY, 0, -1, 0, 0};
    size_t bytes = sizeof(reply);
    for (const auto& [number, node] : nodes) {
        if (!node.attached || reply.count >= BRIDGE_LIST_MAX) continue;
        const BridgeListEntry entry{number, node.ringBytes};
        std::memcpy(packet + bytes, &entry, sizeof(entry));
        bytes += sizeof(entry);
        ++reply.count;
    }
    std::memcpy(packet, &reply, sizeof(reply));
    // A short or failed send closes the client.
    if (send(client.fd, packet, bytes, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(bytes)) {
        close(client.fd);
        client.fd = -1;
    }
}

// A reply that cannot go out at once means the client is not reading its
// socket; it is dropped rather than let it stall the server.
bool UserBridgeServer::sendReply(Client& client, int node, int status, uint64_t value, int fd)
{
    // status is 0 or a negative errno; node is -1 for replies about no node.
    BridgeMessage reply{BRIDGE_MAGIC, BRIDGE_OP_REPLY, 0, node, status, value};
    iovec part{&reply, sizeof(reply)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    // At most one descriptor goes along, as SCM_RIGHTS; the client receives its own copy, and the
    // caller's fd stays open.
    if (fd >= 0) {
        std::memset(control, 0, sizeof(control));
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    // A partial send, or one that would block, counts as a failure.
    return sendmsg(client.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(reply));
}

// The player letting go ends its stream for the daemon, as an application
// closing the device does, even when it vanished without closing.
void UserBridgeServer::releaseNode(Client& client, int number)
{
    client.open.erase(std::remove(client.open.begin(), client.open.end(), number), client.open.end());
    auto found = nodes.find(number);
    // Only the current player's release ends the stream: the claim is cleared and driverFlags in
    // the header set to 0, while a watcher's release leaves both alone.
    if (found == nodes.end() || found->second.player != client.id) return;
    found->second.player = 0;
    bridgeStore(found->second.header->driverFlags, uint32_t(0));
}

void UserBridgeServer::dropClient(size_t index)
{
    Client& client = clients[index];
    while (!client.open.empty()) releaseNode(client, client.open.back());
    if (client.fd >= 0) close(client.fd);
    // Erasing shifts later clients down one slot, which is why run finds clients by id.
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
}
