#pragma once
// Whether an interface's egress queueing disciplines send each packet at the
// launch time its sender gave (SO_TXTIME), so the stream worker knows before
// it opens a stream whether the kernel can pace the packets for it or the
// worker must pace them itself. Any thread may call; the answer describes the
// calling thread's network namespace at the moment of the call, and nothing
// keeps it true afterwards (an operator may replace a qdisc at any time).
//
// The kernel's reply is treated as untrusted input: no length it states is
// followed beyond the bytes actually received.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZEFRA {

struct QueueDisciplines {
    std::string root;                   // kind of the interface's root qdisc ("noqueue", "fq", "mq", "tbf", ...), empty if none found
    std::vector<std::string> children;  // kinds of the qdiscs directly below the root (an mq root's per-queue qdiscs, a
                                        // classful root's leaf qdiscs), in the kernel's order
};

// Reads the egress qdiscs of interface ifindex with one dump over a routing
// netlink socket. An existing interface with no qdisc listed gives an empty
// root and true. False, with an errno-style text in *error when given, when
// no interface has that index, or the socket, the request or the reply fails.
bool readQueueDisciplines(int ifindex, QueueDisciplines& out, std::string* error = nullptr);

enum class LaunchClock { None, Monotonic, Tai };

// The clock the launch times must be given in for the qdiscs to honour them:
// an "fq" root honours CLOCK_MONOTONIC ones, an "etf" root CLOCK_TAI ones,
// and a multiqueue root ("mq", "mqprio") the clock its children all agree on,
// when it has at least one. Everything else sends packets as they come: None.
LaunchClock launchClockOf(const QueueDisciplines& q);

// The reply side of readQueueDisciplines, one received datagram at a time:
// readQueueDisciplines feeds what the socket gives it, and tests and the
// fuzz target feed bytes of their own.
class QueueDisciplineDump {
public:
    enum Status { MORE, DONE, FAILED };

    // Keeps the qdiscs of ifindex from replies to the request numbered seq;
    // messages of other requests are skipped.
    QueueDisciplineDump(int ifindex, uint32_t seq) : ifindex_(ifindex), seq_(seq) {}

    // MORE while the dump goes on, DONE at its end, FAILED (errno in error())
    // on an error message or a malformed datagram. Once DONE or FAILED,
    // further datagrams change nothing.
    Status feed(const void* data, size_t size);
    int error() const { return error_; }

    // The root (the qdisc attached at the root of egress) and its children
    // among the qdiscs fed so far.
    QueueDisciplines result() const;

private:
    struct Entry {
        uint32_t parent = 0;
        uint32_t handle = 0;
        std::string kind;
    };

    Status fail(int e);
    bool take(const uint8_t* message, size_t length);

    int ifindex_;
    uint32_t seq_;
    Status status_ = MORE;
    int error_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace ZEFRA
