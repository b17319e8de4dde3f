#pragma once
// The software target: answers what a host asks on the discovery port 19642
// and on every output's stream port, as a network audio target would, with
// the faults its configuration asks for, and records every datagram it
// receives (target/TargetRecord.h).
//
// Where it listens (open):
//   interface "" or "lo"  every socket on ::1 (one target per namespace);
//   interface NAME        every socket on NAME's link-local address with its
//                         scope, plus one on the all-nodes group ff02::1 of
//                         NAME, port 19642, for the multicast discovery; its
//                         requests are answered from the link-local address.
// No port is shared (SO_REUSEADDR is off): a second target on the same
// address fails to open instead of taking half the first one's datagrams.
// Every answer leaves from the socket (address and port) the request came to
// and goes to the request's source, address, port and scope, and nowhere
// else.
//
// How a datagram is treated, in this order:
//   not a valid message                         recorded, not answered
//   an odd MessageID (an answer), or a request
//   from port 19642 (another target)            recorded, not answered
//   Silent / Echo / Refuse fault for its ID     as the fault says (a message
//                                               that takes no answer gets none)
//   no handler, or not for this port            echoed ("not supported")
//   otherwise                                   its handler's answer (a Wrong
//                                               fault then spoils one field)
// Requests are routed by a table (kRoutes in TargetServer.cpp): MessageID,
// answer MessageID, the ports it belongs to, the handler. A request on a
// stream port reaches its handler with that output's state, which keeps what
// the stream-session handshake agreed (Session).
//
// The stream of an output (CONNECT / CONNECTMS .. DISCONNECT) is played by
// its TargetStream (target/TargetStream.h): only the host that started it
// is heard; compact-framed data arrives on the output's own data port. A
// stream whose host sends nothing for the output's StreamTimeout is ended
// (reason "timeout", with a record line of action "timeout"), so that a
// host that vanished without its goodbye leaves the output free.
//
// Threads: one thread runs run(); stop() may be called from any thread and
// from a signal handler; controlItem(), announcedHost() and session() take a
// short lock and may be called from any thread. open() and close() must not
// overlap run(). open() lists interfaces, so it runs in the namespace the
// target is to serve in; the sockets keep that namespace.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/IPAddress.h"
#include "base/UDPV6.h"
#include "stream/ConnectionBuffer.h"
#include "target/TargetConfig.h"
#include "target/TargetRecord.h"
#include "target/TargetStream.h"

namespace TARGET {

class TargetServer {
public:
    explicit TargetServer(TargetConfig config);
    ~TargetServer();
    TargetServer(const TargetServer&) = delete;
    TargetServer& operator=(const TargetServer&) = delete;

    // Binds every socket (see above) and starts the record file (none when
    // recordPath is empty). False with error() when the interface has no
    // link-local address, a port is taken, or the file cannot be written.
    bool open(const std::string& interfaceName, const std::string& recordPath);
    // Serves until stop(). False (with error()) when waiting or receiving
    // fails; a failed send is only recorded.
    bool run();
    // Makes run() return soon; safe in a signal handler. Before run() starts
    // it makes run() return at once.
    void stop();
    void close();

    const std::string& error() const { return error_; }
    // The local address the target answers from, with port 19642.
    const ZEFRA::IPAddress& address() const { return local_; }
    const TargetConfig& config() const { return config_; }

    // The current value and kind of item `id` (from 1) of output `number`
    // (from 1); false when there is no such item.
    bool controlItem(uint16_t number, uint16_t id, uint64_t& value, uint16_t& kind) const;
    // The host name of the latest NOTISNAME_REQ or CONTROL_OPEN_REQ.
    std::string announcedHost() const;
    // REBOOT_REQs answered so far, and the option0 of the latest.
    uint32_t reboots() const { return reboots_.load(); }
    uint16_t rebootValue() const { return rebootValue_.load(); }
    // Entry `index` (from 1) of the settings list (sink: of the sink
    // settings list) as changed so far; false when there is none.
    bool setting(bool sink, uint16_t index, SettingConfig& out) const;
    // Finales taken for that list, and option1 of the latest (0: none).
    uint32_t finales(bool sink) const;
    uint16_t lastFinale(bool sink) const;
    // What transfer area `index` (from 0) has seen.
    struct TransferState {
        uint32_t accepted = 0;  // finishes answered as accepted
        uint32_t refused = 0;   // finishes answered as not accepted
        uint32_t losses = 0;    // slot arrivals dropped on purpose
        uint64_t bytes = 0;     // data length of the current (or last) transfer
        std::vector<uint8_t> data;  // of the last accepted transfer
    };
    bool transfer(uint16_t index, TransferState& out) const;

    // What the stream-session handshake of one output has agreed so far. The
    // stream itself (CONNECT, stream data, status reports, DISCONNECT) starts
    // from here: the prepared format and latency and the host that asked.
    struct Session {
        uint16_t latency = 0;          // last granted by LATENCY_REQ (100 us units)
        uint64_t prepared = 0;         // pre word of the last accepted CONNECTPRE_REQ, as answered; 0: none
        ZEFRA::IPAddress preparedBy;   // the sender of that CONNECTPRE_REQ
        std::string hostName;          // of the last HOSTNAME_REQ
        uint64_t hostId = 0;
        uint32_t hostNames = 0;        // HOSTNAME_REQs taken

        // The stream (CONNECT .. DISCONNECT), as of the last packet taken.
        bool streaming = false;
        ZEFRA::IPAddress streamHost;   // who started it; only it is heard
        uint64_t streamFormat = 0;     // CONNECT's format word
        int framing = 0;               // VELANTO::FRAMING_*
        uint32_t streams = 0;          // streams started
        uint16_t nextSequence = 0;     // next in order
        uint64_t capturedBytes = 0;    // of the current (or last) stream
        uint64_t capturedPackets = 0;
        uint64_t gapsGivenUp = 0;
        uint32_t resendRequests = 0;
        uint32_t repeatedRequests = 0; // of them, for a hole asked for before
        uint32_t reports = 0;          // status reports sent
        uint32_t foreign = 0;          // stream messages from someone else
        uint32_t timeouts = 0;         // streams ended because their host fell silent
        uint32_t takeovers = 0;        // streams ended by a new one from their host's address
    };
    // A copy of output `number`'s (from 1) session; false when there is no
    // such output.
    bool session(uint16_t number, Session& out) const;

private:
    struct Endpoint;
    struct OutputState {
        const OutputConfig* config = nullptr;
        std::vector<ControlItemConfig> items;  // current values, under stateMutex_
        Session session;                       // written under stateMutex_
        std::unique_ptr<TargetStream> stream;
        ZEFRA::UDPV6* control = nullptr;  // the stream port's socket
        // Fault state of the current stream.
        std::vector<uint16_t> dropOnce;
        std::vector<bool> dropped;  // by sequence number (random drops)
        std::mt19937 random{1};
        uint32_t dataCount = 0;
        bool silent = false;
        ZEFRA::Clock lastHeard = 0;  // the last datagram of the stream's host
        // A start request from the stream's host address on another port,
        // held until the stream is heard again (refused) or has been
        // silent for TAKEOVER_SILENCE (taken over); see mayStart.
        struct Held {
            bool active = false;
            std::vector<uint8_t> bytes;  // the whole datagram
            ZEFRA::IPAddress source;
            Endpoint* endpoint = nullptr;
            ZEFRA::Clock heard = 0;  // lastHeard when it was held
        } held;
        ZEFRA::MACAddress hostMac;  // raw framing: the stream host's source MAC
        bool rawOpen = false;       // a raw Ethernet endpoint listens
    };

    struct Endpoint {
        std::unique_ptr<ZEFRA::UDPV6> socket;
        uint16_t port = 0;
        OutputState* output = nullptr;  // null: the discovery port
        bool multicast = false;         // the all-nodes discovery listener
        bool data = false;              // the output's compact-framing data port
        int rawFd = -1;                 // the output's raw Ethernet listener (no socket)
    };

    // What arrived, for the handlers.
    struct Request {
        const VELANTO::ConnectionBuffer& message;
        const uint8_t* bytes;  // the whole datagram
        uint32_t size;
        const ZEFRA::IPAddress& source;
        OutputState* output;  // null on the discovery port
    };

    enum class Reply { Answer, Refuse, Echo, Drop, Ignore, Silent, Captured, Reported, Held };
    using Handler = Reply (TargetServer::*)(const Request&, VELANTO::ConnectionBuffer& answer);

    static constexpr uint8_t AT_DISCOVERY = 1;
    static constexpr uint8_t AT_STREAM = 2;
    struct Route {
        uint16_t request;
        uint16_t answer;
        uint8_t where;
        Handler handler;
    };
    static const Route kRoutes[];
    static const Route* findRoute(uint16_t id);

    bool fail(const std::string& what);
    bool bindEndpoint(const ZEFRA::IPAddress& at, uint16_t port, OutputState* output, bool multicast,
                      bool data = false);
    // Receives what is waiting on one endpoint (a bounded number of
    // datagrams, so that no port starves the others).
    bool drain(Endpoint& endpoint);
    // Ends every stream whose host has sent nothing for its output's
    // StreamTimeout (reason "timeout", on record); the milliseconds until
    // the next running stream would fall silent, -1 when none runs.
    int endIdleStreams();
    // Ends out's running stream for reason, with a record line of action
    // (no datagram of its own: the stream port, the host as source).
    void endStream(OutputState& out, const char* reason, const char* action, ZEFRA::Clock at);
    // What a start request from source gets: Start when no stream runs or
    // the stream is source's own, or when source is on the stream's host
    // address (another port: the host's daemon or node was made anew) and
    // the stream has heard nothing for TAKEOVER_SILENCE, which ends it then
    // ("takeover"). From that address before that: Hold, and the request
    // is decided again (decideHeld) once the stream is heard (Refuse) or the
    // silence is reached. Any other address: Refuse.
    enum class StartVerdict { Start, Hold, Refuse };
    StartVerdict mayStart(OutputState& out, const ZEFRA::IPAddress& source);
    // Keeps the request being handled as out's held start request.
    void hold(OutputState& out, const Request& r);
    // Replays every held start request whose stream was heard again, ended,
    // or reached the silence; the milliseconds until the next one would
    // reach it, -1 when none waits.
    int decideHeld();
    // The endpoint whose request is being handled (for hold), else null.
    Endpoint* handling_ = nullptr;
    void handle(Endpoint& endpoint, const ZEFRA::IPAddress& source);
    bool bindRaw(OutputState& output);
    bool drainRaw(Endpoint& endpoint);
    // A record line for compact or raw stream data (no header of its own).
    void recordData(uint16_t port, const std::string& source, uint8_t tag, uint32_t payload, uint32_t size,
                    const char* action);
    // A datagram on an output's data port, in the running stream's compact
    // framing.
    void handleCompact(Endpoint& endpoint, const ZEFRA::IPAddress& source, const VELANTO::ConnectionBuffer& m);
    // One stream data packet from source; the record action.
    Reply takeData(OutputState& out, const ZEFRA::IPAddress& source, uint16_t sequence, bool infoRequest,
                   const uint8_t* payload, uint32_t n);
    // Sends a SYNCHRO_INFO (resend request or status report) to the stream's
    // host from the output's socket.
    bool sendInfo(OutputState& out, bool resend, uint16_t o0, uint16_t o1, uint16_t o2);
    void snapshot(OutputState& out);
    void startStream(OutputState& out);
    // Forwards a log line to the host that asked for them (TARGETLOG_REQ).
    void forwardLog(const std::string& line);
    uint16_t phaseBits(const OutputState& out) const;
    // Lays the answer into the packet and sends it to source from socket.
    const char* send(ZEFRA::UDPV6& socket, const ZEFRA::IPAddress& source, const char* action);
    // The request handle() is answering: send() puts it on record before the
    // answer leaves, so whoever holds an answer finds its request on record.
    struct PendingRecord {
        uint16_t port;
        const ZEFRA::IPAddress* source;
        uint32_t size;
        bool written;
    };
    PendingRecord* pending_ = nullptr;
    void buildEcho(const VELANTO::ConnectionBuffer& request);
    void buildRefusal(uint16_t answerId);
    // The request's size tells a DATASIZE probe (payload: spoil the sum) from
    // the plain request.
    void spoil(uint16_t answerId, uint32_t requestSize);
    void record(uint16_t port, const ZEFRA::IPAddress& source, const VELANTO::ConnectionBuffer& message,
                uint32_t size, const char* action);
    const OutputConfig* outputByNumber(uint16_t number) const;

    Reply onFind(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onNotisName(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onPrelude(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onPort(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onOutput(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onStatus(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onMeasMtu(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onSynchroChannel(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onFormat(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onParameter(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onLatency(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onDataSize(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onConnectPre(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onHostName(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onSynchroData(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onConnect(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onConnectMs(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onDisconnect(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onSynchroStatus(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onTargetLog(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onControlOpen(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onControlItem(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onControlValue(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onInformation(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onAlternate(const Request& r, VELANTO::ConnectionBuffer& answer);
    // One handler for the three icon sets; the set follows from the MessageID.
    Reply onIcon(const Request& r, VELANTO::ConnectionBuffer& answer);
    // FWVERSION_REQ and FWURL_REQ: the configured text.
    Reply onFirmwareText(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onReboot(const Request& r, VELANTO::ConnectionBuffer& answer);
    // The list requests (count, descriptor) of either list.
    Reply onSetting(const Request& r, VELANTO::ConnectionBuffer& answer);
    // Value, value name, change and finale requests of either list.
    Reply onSettingValue(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onTransfer(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onTransferData(const Request& r, VELANTO::ConnectionBuffer& answer);
    Reply onTransferFinish(const Request& r, VELANTO::ConnectionBuffer& answer);

    struct SettingsList {
        std::vector<SettingConfig> entries;  // under stateMutex_
        uint32_t finales = 0;
        uint16_t lastFinale = 0;
    };
    SettingsList lists_[2];  // [0] the target's, [1] the sink's

    struct AreaState {
        std::vector<uint8_t> data;  // capacity bytes while a transfer runs
        uint64_t end = 0;           // one past the furthest byte written
        bool open = false;          // selected, not yet finished
        ZEFRA::IPAddress writer;    // who selected it; only it is heard
        std::vector<uint16_t> lose; // losses still to come
        bool lost = false;          // a slot of the current burst was lost
        uint16_t firstLost = 0;     // the earliest of them
        TransferState seen;         // under stateMutex_
    };
    std::vector<AreaState> areas_;

    TargetConfig config_;
    std::vector<OutputState> outputs_;
    std::vector<Endpoint> endpoints_;
    ZEFRA::UDPV6* discovery_ = nullptr;  // the unicast discovery socket
    ZEFRA::IPAddress local_;
    uint32_t ifIndex_ = 0;  // 0 on loopback
    std::unique_ptr<VELANTO::ConnectionBuffer> rx_;
    std::unique_ptr<VELANTO::ConnectionBuffer> tx_;
    // Compact data arrives into the buffer of its framing.
    std::unique_ptr<VELANTO::ConnectionBuffer> rxTrailer_;
    std::unique_ptr<VELANTO::ConnectionBuffer> rxPrefix_;
    std::unique_ptr<VELANTO::ConnectionBuffer> info_;  // SYNCHRO_INFO and log lines
    bool logging_ = false;
    ZEFRA::MACAddress mac_;         // the interface's, for the raw framing
    std::vector<uint8_t> frame_;    // one raw frame received
    ZEFRA::IPAddress logHost_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> reboots_{0};
    std::atomic<uint16_t> rebootValue_{0};
    FILE* record_ = nullptr;
    std::chrono::steady_clock::time_point start_;
    std::string error_;

    mutable std::mutex stateMutex_;
    std::string announcedHost_;
};

}  // namespace TARGET
