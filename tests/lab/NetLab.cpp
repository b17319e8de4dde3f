/*
 * Builds and tears down the lab. Each node is a namespace created with `ip netns` and named from a
 * shared base: the process id, a counter and the node's number. The node's interface is the end of
 * a veth pair, either joined straight to the other node or to a bridge in one extra namespace.
 * Every `ip` call runs as a child through command(); ipAt records the first failure in error_.
 * Work that must happen inside a node, such as writing its /proc settings and checking its
 * carrier, runs on a Thread that enters the node first. The destructor deletes every namespace
 * that namespaces_ recorded, including those of a build that failed part-way.
 */
#include "tests/lab/NetLab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace lab {

namespace {

constexpr const char* kPrefix = "vzlab";
constexpr const char* kNetnsDir = "/run/netns";

// Reads the interface's current flags and ORs `add` into them, so flags already set stay set. It
// acts in the calling thread's namespace through a throwaway datagram socket.
bool setFlags(const char* name, short add)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | add);
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    return ok;
}

bool isRunning(const char* name)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    // Both flags are required: IFF_UP only says the interface was switched on, while IFF_RUNNING
    // says the link has carrier.
    const bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_RUNNING);
    ::close(fd);
    return ok;
}

bool writeFile(const std::string& path, const char* text)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text, f) >= 0;
    // The text is buffered, so a write error may only appear when the file is closed; the result
    // of fclose is therefore checked as well.
    return std::fclose(f) == 0 && ok;
}

// Per thread, because a network namespace belongs to a thread; this is what makes privateNetwork
// idempotent per thread.
thread_local bool inside = false;
// Shared by every Lab in the process, so two labs built at the same time in one process still get
// different names.
std::atomic<unsigned> lab_counter{0};

// Used for the last group of the link-local address; for example, node 9 gives 10, which prints as
// "a" and yields fe80::1:a.
std::string hex(unsigned v)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", v);
    return text;
}

}  // namespace

bool privateNetwork()
{
    if (inside) return true;
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "netlab: cannot create a network namespace: %s (run as root)\n", std::strerror(errno));
        return false;
    }
    if (!setFlags("lo", IFF_UP)) {
        std::fprintf(stderr, "netlab: cannot bring up loopback: %s\n", std::strerror(errno));
        return false;
    }
    inside = true;
    return true;
}

bool enterNamespace(const std::string& name)
{
    const std::string path = std::string(kNetnsDir) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

int command(const std::vector<std::string>& argv, bool quiet)
{
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawnp searches PATH; with quiet, the file actions reopen standard output and standard
    // error onto /dev/null in the child only.
    const int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return -1;
    int status = 0;
    // A wait interrupted by a signal is retried. A child ended by a signal counts as -1, the same
    // as one that could not be run.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void removeLeftovers()
{
    DIR* dir = opendir(kNetnsDir);
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    const size_t prefix_len = std::strlen(kPrefix);
    while (const dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, kPrefix, prefix_len) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name + prefix_len, &end, 10);
        // Names are "vzlab<pid>-<counter>-..."; for example, "vzlab4242-0-1" gives pid 4242, with
        // end resting on the '-'. Names that do not match this form are ignored.
        if (end == e->d_name + prefix_len || *end != '-' || pid <= 0) continue;
        // Signal 0 only asks whether the process exists.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const auto& name : stale) command({"ip", "netns", "del", name}, true);
}

// ---------------------------------------------------------------------------

Thread::Thread(const std::string& ns, std::function<void()> f)
    : thread_([this, ns, f = std::move(f)] {
          // entered_ is written on the new thread; callers read it through entered() after join,
          // which orders that write before the read.
          entered_ = enterNamespace(ns);
          if (entered_) f();
      })
{
}

void Thread::join()
{
    if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------------------

Lab::Lab(Options options)
{
    ok_ = build(options);
}

Lab::~Lab()
{
    // Deleted in reverse order of creation, switch before nodes. Each deletion runs quietly
    // because a namespace may already be gone.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) command({"ip", "netns", "del", *it}, true);
}

bool Lab::fail(const std::string& what)
{
    // Only the first failure is kept, since later ones usually follow from it. It returns false so
    // that callers can write `return fail(...)`.
    if (error_.empty()) error_ = what;
    return false;
}

bool Lab::ipAt(const std::string& ns, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip", "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    if (command(argv) == 0) return true;
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return fail("netlab: failed: " + line);
}

int Lab::ip(size_t i, const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{"ip", "-n", nodes_.at(i).ns};
    argv.insert(argv.end(), args.begin(), args.end());
    return command(argv);
}

bool Lab::run(size_t i, const std::function<void()>& f) const
{
    Thread t(nodes_.at(i).ns, f);
    t.join();
    return t.entered();
}

bool Lab::build(const Options& options)
{
    // The upper bound keeps i + 1 within one byte for the MAC and within a valid last octet for
    // 10.77.0.(i+1).
    if (options.nodes < 2 || options.nodes > 200) return fail("netlab: nodes must be 2 to 200");
    removeLeftovers();

    // For example, pid 4242 building its second lab gives "vzlab4242-1-", so the nodes are
    // "vzlab4242-1-0" and so on and the switch is "vzlab4242-1-sw"; this is the form
    // removeLeftovers parses.
    const std::string base =
        std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(lab_counter.fetch_add(1)) + "-";
    auto addNamespace = [&](const std::string& name) {
        if (command({"ip", "netns", "add", name}) != 0) return fail("netlab: cannot create namespace " + name);
        // The name is recorded as soon as the namespace exists, so the destructor removes it even
        // when bringing up its loopback, or a later step, fails.
        namespaces_.push_back(name);
        return ipAt(name, {"link", "set", "lo", "up"});
    };

    for (int i = 0; i < options.nodes; ++i) {
        Node n;
        n.ns = base + std::to_string(i);
        n.ifname = "lab" + std::to_string(i);
        n.link_local = "fe80::1:" + hex(static_cast<unsigned>(i + 1));
        inet_pton(AF_INET6, n.link_local.c_str(), n.link_local_bytes.data());
        n.mac = {0x02, 0x5a, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)};
        n.mtu = options.mtu;
        if (options.ipv4) n.ipv4 = "10.77.0." + std::to_string(i + 1);
        if (!addNamespace(n.ns)) return false;
        nodes_.push_back(n);
    }

    if (options.nodes == 2) {
        // Created from this thread's namespace straight into the two nodes.
        const std::vector<std::string> argv{"ip",  "link", "add",      nodes_[0].ifname, "netns",
                                            nodes_[0].ns, "type", "veth", "peer", "name",
                                            nodes_[1].ifname, "netns", nodes_[1].ns};
        if (command(argv) != 0) return fail("netlab: cannot create the veth pair");
    } else {
        const std::string sw = base + "sw";
        if (!addNamespace(sw)) return false;
        // With STP off and no forward delay, ports forward at once instead of passing through
        // listening and learning. Without multicast snooping, multicast is flooded to every port,
        // which IPv6 neighbour discovery needs.
        if (!ipAt(sw, {"link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay", "0",
                       "mcast_snooping", "0"}))
            return false;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            const std::string port = "p" + std::to_string(i);
            if (!ipAt(sw, {"link", "add", port, "type", "veth", "peer", "name", nodes_[i].ifname, "netns",
                           nodes_[i].ns}))
                return false;
            // The switch's ports and bridge get no generated IPv6 addresses, so the switch
            // namespace only forwards frames and never sends from an address of its own.
            if (!ipAt(sw, {"link", "set", port, "addrgenmode", "none"})) return false;
            if (!ipAt(sw, {"link", "set", port, "mtu", std::to_string(options.mtu), "master", "br0", "up"}))
                return false;
        }
        if (!ipAt(sw, {"link", "set", "br0", "addrgenmode", "none"})) return false;
        if (!ipAt(sw, {"link", "set", "br0", "mtu", std::to_string(options.mtu), "up"})) return false;
    }

    for (auto& n : nodes_) {
        char mac[32];
        std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", n.mac[0], n.mac[1], n.mac[2], n.mac[3],
                      n.mac[4], n.mac[5]);
        // No automatic link-local address: the configured one is the only one.
        if (!ipAt(n.ns, {"link", "set", n.ifname, "addrgenmode", "none"})) return false;
        if (!ipAt(n.ns, {"link", "set", n.ifname, "address", mac, "mtu", std::to_string(n.mtu)})) return false;
        bool dad_off = false;
        const std::string ifname = n.ifname;
        // The index is recovered from the element's position in nodes_. The file is written from a
        // thread inside the node, because /proc/sys/net shows the settings of the namespace it is
        // opened from.
        run(static_cast<size_t>(&n - nodes_.data()), [&] {
            dad_off = writeFile("/proc/sys/net/ipv6/conf/" + ifname + "/accept_dad", "0");
        });
        if (!dad_off) return fail("netlab: cannot switch off duplicate address detection on " + n.ns);
        // nodad on the address itself as well, so the address is usable as soon as it is added
        // rather than staying tentative.
        if (!ipAt(n.ns, {"address", "add", n.link_local + "/64", "dev", n.ifname, "nodad"})) return false;
        if (!n.ipv4.empty() && !ipAt(n.ns, {"address", "add", n.ipv4 + "/24", "dev", n.ifname})) return false;
        if (!ipAt(n.ns, {"link", "set", n.ifname, "up"})) return false;
    }

    // Wait for carrier on every end, so the first datagram of a test is not
    // dropped by a link that is still coming up.
    for (size_t i = 0; i < nodes_.size(); ++i) {
        Node& n = nodes_[i];
        bool running = false;
        run(i, [&] {
            // if_nametoindex reads the calling thread's namespace, so the index is looked up
            // inside the node; 0 means the name was not found there.
            n.ifindex = if_nametoindex(n.ifname.c_str());
            // The carrier is polled every 5 ms for up to 10 s.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!(running = isRunning(n.ifname.c_str())) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        if (n.ifindex == 0) return fail("netlab: no interface " + n.ifname + " in " + n.ns);
        if (!running) return fail("netlab: " + n.ifname + " in " + n.ns + " did not come up");
    }
    return true;
}

}  // namespace lab
