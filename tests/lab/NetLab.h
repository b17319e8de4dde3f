#pragma once
// The private network lab of the test suite. Nothing a test sends may reach
// the machine's own interfaces, so every test that touches the network first
// moves into network namespaces of its own.
//
// Typical use:
//
//   int main(...) { lab::privateNetwork(); ... }      // or in a test's SetUp
//   lab::Lab net;                                      // two namespaces, one link
//   ASSERT_TRUE(net.ok()) << net.error();
//   lab::Thread peer(net[1].ns, [&] { ...receive on net[1].ifindex... });
//   net.run(0, [&] { ...send to net[1].link_local % net[0].ifindex... });
//
// Network namespaces belong to threads, so code runs inside a node through a
// thread that enters the node's namespace first (Thread, Lab::run). Sockets
// keep the namespace they were created in; a socket opened inside a node may
// be used from any thread afterwards. Interface listings and lookups by name
// (getifaddrs, if_nametoindex) read the calling thread's namespace, so code
// that lists interfaces runs inside the node.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lab {

// Moves the calling thread (and every thread it starts afterwards) into a new,
// empty network namespace whose loopback interface is up. Call it from the
// test's main thread before any other thread exists. Idempotent per thread.
// Returns false (with a reason on stderr) when namespaces are not permitted.
bool privateNetwork();

// Moves the calling thread into the named namespace (one made by `ip netns`).
bool enterNamespace(const std::string& name);

// Runs a program (searched in PATH) with the given arguments and waits for it;
// no shell is involved. The exit status, or -1 when it could not run. With
// quiet its output is discarded.
int command(const std::vector<std::string>& argv, bool quiet = false);

// Deletes lab namespaces left behind by test processes that no longer run
// (a crashed test cannot run its destructors). Namespaces of running
// processes are never touched.
void removeLeftovers();

// One node of the lab: a namespace with one lab interface.
struct Node {
    std::string ns;                   // namespace name, for `ip -n` / enterNamespace
    std::string ifname;               // the lab interface inside ns
    uint32_t ifindex = 0;             // its index inside ns
    std::string link_local;           // its only link-local address, e.g. "fe80::1:2"
    std::array<uint8_t, 16> link_local_bytes{};
    std::string ipv4;                 // "10.77.0.N" with Options::ipv4, else empty
    std::array<uint8_t, 6> mac{};     // the hardware address set on the interface
    int mtu = 0;
};

struct Options {
    int nodes = 2;      // two: one veth pair; more: every node on one bridge
    int mtu = 1500;     // of every lab interface
    bool ipv4 = false;  // also give node i the address 10.77.0.(i+1)/24
};

// Namespaces joined on one link, torn down by the destructor (also when a test
// fails half-way). Each node's interface has exactly one link-local address,
// fe80::1:(i+1) as hexadecimal, usable at once (no duplicate address
// detection), a fixed MAC 02:5a:00:00:00:(i+1) and the given MTU; the
// namespace's loopback is up as well. Two nodes are joined directly by a veth
// pair; more nodes hang on a bridge in an extra namespace that only switches.
// Names contain the process id and a counter, so tests running at the same
// time never meet.
class Lab {
public:
    explicit Lab(Options options = Options());
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    size_t size() const { return nodes_.size(); }
    const Node& node(size_t i) const { return nodes_.at(i); }
    const Node& operator[](size_t i) const { return nodes_.at(i); }

    // Runs f on a thread inside node i's namespace and waits for it. False
    // (f not called) when the namespace could not be entered.
    bool run(size_t i, const std::function<void()>& f) const;

    // `ip -n <node i> args...`; the exit status.
    int ip(size_t i, const std::vector<std::string>& args) const;

private:
    bool fail(const std::string& what);
    bool build(const Options& options);
    bool ipAt(const std::string& ns, const std::vector<std::string>& args);

    std::vector<Node> nodes_;
    std::vector<std::string> namespaces_;  // every namespace created, switch included
    bool ok_ = false;
    std::string error_;
};

// A thread running f inside the named namespace; joined by join() or the
// destructor, so a failing test never leaves it running.
class Thread {
public:
    Thread(const std::string& ns, std::function<void()> f);
    ~Thread() { join(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void join();
    // After join: whether the namespace was entered (and f therefore ran).
    bool entered() const { return entered_; }

private:
    bool entered_ = false;
    std::thread thread_;
};

}  // namespace lab
