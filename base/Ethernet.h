#pragma once
// The packet transport seen by every network user of the system: packets are
// EthernetBuffers moved in lists by an EthernetSocket, whose send_receive
// sends a list at an exact moment and receives meanwhile. Both classes are
// abstract; the IPv6 UDP implementation is UDPV6 / UDPV6EBuffer.
// A transport and its buffers belong to one thread at a time; only wait_mode
// may be changed from another thread while a call waits (setWaitMode).

#include <atomic>
#include <cstdint>

#include "base/Buffer.h"
#include "base/Clock.h"
#include "base/IPAddress.h"

namespace ZEFRA {

// One packet: header room followed by the payload, all inside data[0, total).
class EthernetBuffer {
public:
    uint8_t* data = nullptr;  // first byte of the packet area
    int32_t total = 0;        // header room + payload bytes
    int32_t offset = 0;       // header room; the payload starts at data + offset
    int32_t len = 0;          // payload length; 0 = empty (nothing received yet)
    // Who sent the payload now in this buffer: set by every receive that
    // fills it, so that each packet of a list received in one call can be
    // told apart by its sender. Meaningless while len is 0 and for packets
    // the owner built itself.
    IPAddress sender;

    EthernetBuffer() = default;
    EthernetBuffer(const EthernetBuffer&) = delete;
    EthernetBuffer& operator=(const EthernetBuffer&) = delete;

    virtual ~EthernetBuffer() = default;
    // Makes room for header + payload bytes. True when the packet area was
    // created, grown or released (data may have moved), false when the
    // existing area was reused.
    virtual bool alloc(int payload, int header) = 0;
    // Where the packet goes.
    virtual void setTo(const IPAddress& addr) = 0;
    // The interface a raw transport sends the packet on.
    virtual void raw_setTo(unsigned short index) = 0;
    // Completes the packet's own headers before sending, where the transport
    // needs that.
    virtual void calculate() = 0;
};

class EthernetSocket {
public:
    // How send_receive waits for a deadline:
    //   0 sleep (select / nanosleep) until the deadline, receiving meanwhile;
    //   1 sleep until 100 us before the deadline, then spin;
    //   2 as 1, yielding the processor on every pass;
    //   3 as 1, yielding once first;
    //   4 spin on the clock; 5 spin and yield on every pass; 6 yield once, spin.
    // Read again on every pass of a wait. Any other value waits as 0.
    int32_t wait_mode = 0;

    EthernetSocket() = default;
    EthernetSocket(const EthernetSocket&) = delete;
    EthernetSocket& operator=(const EthernetSocket&) = delete;

    // For a thread other than the one inside send_receive.
    void setWaitMode(int32_t mode) { std::atomic_ref<int32_t>(wait_mode).store(mode, std::memory_order_relaxed); }
    int32_t getWaitMode() { return std::atomic_ref<int32_t>(wait_mode).load(std::memory_order_relaxed); }

    // Receives one packet into buf (buf.len = 0 first) within timeout; a
    // timeout of 0 only polls. True with buf.len = 0 when nothing came.
    virtual bool receive(EthernetBuffer& buf, IPAddress& from, Clock timeout);
    virtual bool receive(EthernetBuffer& buf, Clock timeout);
    // Sends buf at once.
    virtual bool send(EthernetBuffer* buf);

    // Sends the list sends at the absolute time deadline (0 = now) and until
    // then receives into the empty buffers (len 0) of receives, in order;
    // each filled buffer's sender names who sent it, and from (may be null)
    // gets the sender of the latest packet received. With other given,
    // the receiving is done by other (no locking: other must not be in use
    // elsewhere). True when every send and receive succeeded; a failure ends
    // the call at once, later packets of the list are not sent.
    virtual bool send_receive(Array<EthernetBuffer*>& sends, Clock deadline, Array<EthernetBuffer*>& receives,
                              IPAddress* from, EthernetSocket* other) = 0;
    // How many packets one send list may hold.
    virtual int get_sendbuffer_listcount() = 0;
    virtual bool member(const IPAddress& group) = 0;
    // Raw transports: the interface index frames go out on.
    virtual bool raw_connect(unsigned short index) = 0;
    // A new packet buffer over caller-owned bytes (the caller deletes the
    // buffer, and keeps the bytes alive as long as it).
    virtual EthernetBuffer* alloc(unsigned char* data, int size, bool flag) = 0;
    // The local link-local addresses (and '::1' with keep_loopback).
    virtual bool getIfList(InterfaceMap& list, bool keep_loopback) = 0;

    virtual ~EthernetSocket() = default;

    // Fills the empty buffers (len 0) of receives, in order, with packets that
    // have already arrived, without waiting; each filled buffer's sender is
    // set. An empty datagram leaves its buffer empty and may end the call, so
    // fewer buffers filled than offered means the transport had no more (or
    // an empty datagram came). False when a read failed (the buffers filled
    // before it keep their packets). This implementation polls one packet at
    // a time through receive and stops at the first that brings nothing; a
    // transport that can take many in one step overrides it. Declared after
    // the destructor so that the operations above keep their places.
    virtual bool receiveAvailable(Array<EthernetBuffer*>& receives);

    // Kernel pacing. launchTimes asks the transport to hand each packet of
    // sendLaunched to the kernel with its launch time on clockid, the clock
    // the interface's queueing discipline reads; false where the transport
    // or the kernel cannot (this implementation never can). sendLaunched
    // sleeps until wake (0: not at all), then sends the list in as few
    // system calls as it can, sends[i] to leave at launches[i] (a time of
    // ZefraClockNow; one already past leaves at once); an empty list only
    // sleeps. False when a send failed or launch times are off.
    virtual bool launchTimes(int clockid);
    virtual bool sendLaunched(Array<EthernetBuffer*>& sends, const Clock* launches, Clock wake);
};

}  // namespace ZEFRA
