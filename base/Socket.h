#pragma once
// One operating-system socket of the kinds the system needs, with the option
// set the streaming protocol relies on. Used by one thread at a time, except
// that one thread may send while another receives on the same descriptor.
// Failures are results (false, or 0 for the tri-state waits); the errno of a
// failed bind, connect, send or socket creation is kept in last_error.

#include <sys/select.h>
#include <sys/types.h>

#include <cstdint>
#include <set>

#include "base/Buffer.h"
#include "base/Clock.h"
#include "base/IPAddress.h"

struct sockaddr_in6;
struct mmsghdr;

namespace ZEFRA {

class EthernetBuffer;

class Socket {
public:
    enum Type : int32_t {
        TCP_V4 = 0,
        UDP_V4 = 1,
        TCP_V6 = 2,
        UDP_V6 = 3,
        TCP_V6_DUAL = 4,
        UDP_V6_DUAL = 5,
        RAW_PACKET = 6,
    };

    // Most datagrams one system call sends or receives; longer lists take
    // several calls. The call's message headers live on the caller's stack,
    // so nothing is allocated per list.
    static constexpr uint32_t SEND_BATCH = 64;
    static constexpr uint32_t RECEIVE_BATCH = 16;

    Socket();
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Life cycle and options.
    bool open(Type type);
    bool is_open() const { return descriptor_ != -1; }
    bool is_open_raw(uint16_t index);
    int close();
    bool shutdown();
    int getDescriptor() const { return descriptor_; }
    bool setBlocking(bool flag);
    bool getBlocking() const { return blocking_; }
    bool setInterface(uint32_t index);
    // IPv6 datagram sockets: from now on only datagrams from peer's address
    // (any port; on peer's interface when it names one) reach the socket;
    // the kernel drops the rest before they take room in its queue. A
    // socket that talks to one host need not read what others send it.
    // False when the filter could not be set (the socket then hears all).
    bool hearOnly(const IPAddress& peer);
    // Removes the filter of hearOnly: every sender is heard again.
    bool hearAll();

    Type getType() const { return type_; }
    int32_t getLastError() const { return last_error_; }
    uint32_t getIfIndex() const { return if_index_; }
    uint64_t getReceiveSize() const { return receive_size_; }
    void setReceiveSize(uint64_t n) { receive_size_ = n; }

    // Binding, connecting, multicast.
    bool bindV6(IPAddress& addr, uint32_t backlog);
    bool bindV4(IPAddress addr);
    bool connectV6(const IPAddress& addr);
    bool connectV4(const IPAddress& addr);
    bool acceptV6(Socket& client, IPAddress& peer);
    int acceptV6(Socket& client, IPAddress& peer, Clock timeout);
    bool memberV6(const IPAddress& group);
    bool memberV4(const IPAddress& group, const IPAddress& interface_address);
    bool memberV4(const IPAddress& group);

    // Sending. retry: repeat until the whole datagram went out, switching a
    // non-blocking socket to blocking mode meanwhile (EAGAIN, ENOBUFS, short
    // send) and back to non-blocking afterwards, also when the send then
    // fails. The list forms check each payload lies inside its packet area.
    bool sendToV6(BufferCS_const data, const IPAddress& dest, bool retry);
    bool sendToV6(BufferCS_const data, bool retry, const sockaddr_in6& address);
    // The whole list in as few system calls as possible (a batch of up to
    // SEND_BATCH per call), in order; a packet the kernel took only in part
    // has its rest sent on its own, then the batch goes on with the next.
    // An invalid buffer ends the list with EINVAL after the packets before
    // it went out. launchNs, when given and a launch clock is set, holds
    // each datagram's launch time in nanoseconds of that clock (0: none).
    bool sendToV6(Array<EthernetBuffer*> list, const sockaddr_in6& address, const uint64_t* launchNs = nullptr);
    // Kernel pacing: the socket hands each datagram sent with a launch time
    // to the kernel with that time (SO_TXTIME), and a queueing discipline
    // that honours launch times holds it until then. clockid is the clock
    // the discipline reads. False (errno in last_error) when the kernel
    // refuses; the socket then sends as before.
    bool setLaunchClock(int clockid);
    bool hasLaunchClock() const { return launch_clock_ != -1; }
    int getLaunchClock() const { return launch_clock_; }
    bool sendToV4(BufferCS_const data, const IPAddress& dest, const IPAddress& interface_address, bool retry);
    bool sendToV4(BufferCS_const data, const IPAddress& dest, bool retry);
    bool sendRAW(BufferCS_const data);
    bool sendRAW(Array<EthernetBuffer*> list);
    bool send(BufferCS_const data);
    bool sendNoBlock(BufferCS_const data, uint64_t start, uint64_t& sent);

    // Receiving into spans.
    bool receiveFromV6(BufferCS into, uint64_t& count, IPAddress& from);
    // Datagrams already waiting, read without blocking in one system call:
    // datagram i into into[i] (cut to its size as recvfrom cuts), its length
    // into counts[i], its sender into from[i], for i below the result. Reads
    // at most n and at most RECEIVE_BATCH. The result is 0 when nothing
    // waits, -1 on an error (its errno in last_error).
    int receiveWaitingV6(const BufferCS* into, uint64_t* counts, IPAddress* from, uint32_t n);
    bool receiveFromV4(BufferCS into, uint64_t& count, IPAddress& from);
    bool receive(BufferCS into, uint64_t& count);
    bool receiveOff(BufferCS into, uint64_t start, uint64_t& count);
    // Receiving into Buffers: sized to receive_size first, then to what came,
    // without reallocating when it shrinks. With receive_size 0 the buffer is
    // taken as it is; an empty one then receives nothing and gives false.
    // receiveOff reads at most receive_size bytes after start (with 0, what
    // the valid size leaves after start) and keeps the bytes before start
    // whatever happens.
    bool receiveFromV6(Buffer& into, IPAddress& from);
    bool receiveFromV4(Buffer& into, IPAddress& from);
    bool receive(Buffer& into);
    bool receiveOff(Buffer& into, uint64_t start);

    // Waiting for readability: 0 error, 1 time-out, 2 readable.
    int wait(Clock timeout);
    int wait() { return wait(0); }

    // Local interface listings; each clears and fills the map.
    static bool getMyAddresV6(InterfaceMap& map);
    static bool getMyAddresV4(InterfaceMap& map);
    static bool getMyLocalAddresV6(InterfaceMap& map, bool keep_loopback);
    static uint32_t getLoopbackIfno();

    // Waits on several sockets at once. select watches descriptors below 1024
    // only: set ignores others (like closed sockets and duplicates), and wait
    // on such a socket reports an error.
    class Waiter {
    public:
        using fbsType = fd_set;

        Waiter();
        ~Waiter();
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        void set(const Socket& s);
        void clear(const Socket& s);
        void clear();
        bool empty() const { return sockets_.empty(); }
        int wait(Clock timeout);
        bool check(const Socket& s) const;

        static fbsType* fbsNew();
        static void fbsDelere(fbsType* set);
        static int fbsSetup(fbsType* set, const std::set<int>& descriptors, int start);
        static bool fbsCheck(const fbsType* set, const Socket& s);
        static int fbsSelect(fbsType* read, fbsType* write, int highest, Clock timeout);

    private:
        fbsType* readfds_;
        std::set<int> sockets_;
    };

protected:
    // One datagram (or the rest of one) to a prepared address, with the retry
    // rule when retry is set.
    bool sendDatagram(const uint8_t* data, uint64_t size, const void* address, uint32_t address_len, bool retry);
    // count prepared messages to one address with sendDatagram's retry rule.
    bool sendBatch(mmsghdr* messages, uint32_t count, const sockaddr_in6& address);
    // Sizes into for a receive; the result is how many bytes may be read.
    uint64_t prepareReceive(Buffer& into) const;
    bool finishReceive(Buffer& into, ssize_t n, int error, bool zero_is_closed);
    // One datagram and its sender, for either address family: v4Sender
    // stores an IPv6 sender as it came (a dual socket's mapped IPv4 senders
    // included) but keeps if_index; otherwise the sender's scope is taken.
    // The result is recvfrom's; error is its errno (0 when it succeeded).
    ssize_t receiveDatagram(uint8_t* data, uint64_t size, IPAddress& from, bool v4Sender, int& error);
    bool receiveFrom(BufferCS into, uint64_t& count, IPAddress& from, bool v4Sender);
    bool receiveFrom(Buffer& into, IPAddress& from, bool v4Sender);

    int descriptor_ = -1;
    Type type_ = TCP_V4;
    uint64_t receive_size_ = 1500;
    bool blocking_ = true;
    int32_t last_error_ = 0;
    uint32_t if_index_ = 0;
    int launch_clock_ = -1;
};

}  // namespace ZEFRA
