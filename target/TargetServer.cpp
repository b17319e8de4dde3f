/*
 * Serves a software target over UDP on IPv6. It listens on the discovery port, on each output's
 * stream port, on an optional data port and, when serving on an interface, on raw Ethernet
 * sockets. run() polls all of these and a wake pipe. drain() reads datagrams, and handle() applies
 * the configured fault, looks the MessageID up in kRoutes, and calls a handler that builds the
 * answer in tx_. send() writes the record line and then sends. open() must come before run(), and
 * stop() may come from another thread. Values that other threads read (sessions, control items,
 * settings, transfer results) change only under stateMutex_.
 */
#include "target/TargetServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Clock.h"
#include "base/CRC16.h"
#include "base/Socket.h"
#include "stream/Format.h"
#include "target/MessageNames.h"

namespace TARGET {

using VELANTO::ConnectionBuffer;
using VELANTO::MessageID;
using VELANTO::StatusID;

namespace {

// The datagram size an MTU probe is counted with: IPv6 and UDP headers.
constexpr uint32_t IP_UDP_HEADERS = 48;
// Big enough for any UDP datagram, so that a probe is judged by its real
// size and never cut.
constexpr uint64_t RECEIVE_SIZE = 65536;
// Datagrams taken from one socket before the others get their turn.
constexpr int DRAIN_BURST = 32;
// Bit 15 of CONTROL_VALUE_REQ's option0 marks a write. The low 15 bits are the item number, so
// 0x8002 writes item 2 and 0x0002 only reads it.
constexpr uint16_t CONTROL_WRITE = 0x8000;
// How long a stream must have heard nothing before a new stream from its
// host's address (another port: a restarted daemon, a node made anew) takes
// the output. A live host sends every cycle (1 ms by default, tens of ms at
// the longest) and a link reorders by milliseconds, so 500 ms of silence
// means the old sender is gone; the new stream then starts at once instead
// of after StreamTimeout.
constexpr ZEFRA::Clock TAKEOVER_SILENCE = 500 * ZEFRA::CLOCK_MILLISECOND;

// Compares the address bytes and the interface index but not the port. mayStart uses it to tell a
// new stream from the same host address on another port apart from a different host.
bool sameAddress(const ZEFRA::IPAddress& a, const ZEFRA::IPAddress& b)
{
    return std::memcmp(a.address, b.address, sizeof(a.address)) == 0 && a.if_index == b.if_index;
}

// Casts a computed number such as request + 1 to a MessageID for the answer header.
MessageID id(uint16_t v) { return static_cast<MessageID>(v); }

}  // namespace

// One row per request the target knows; every other request is echoed.
const TargetServer::Route TargetServer::kRoutes[] = {
    {VELANTO::FIND_REQ, VELANTO::FIND_ANS, AT_DISCOVERY, &TargetServer::onFind},
    {VELANTO::NOTISNAME_REQ, VELANTO::NOTISNAME_ANS, AT_DISCOVERY, &TargetServer::onNotisName},
    {VELANTO::PRELUDE_REQ, VELANTO::FORMAT_ANS, AT_DISCOVERY | AT_STREAM, &TargetServer::onPrelude},
    {VELANTO::PORT_REQ, VELANTO::PORT_ANS, AT_DISCOVERY, &TargetServer::onPort},
    {VELANTO::OUTPUT_REQ, VELANTO::OUTPUT_ANS, AT_DISCOVERY, &TargetServer::onOutput},
    {VELANTO::STATUS_REQ, VELANTO::STATUS_ANS, AT_DISCOVERY, &TargetServer::onStatus},
    {VELANTO::MEASMTU_REQ, VELANTO::MEASMTU_ANS, AT_DISCOVERY, &TargetServer::onMeasMtu},
    {VELANTO::SYNCHRO_CHANNEL_REQ, VELANTO::SYNCHRO_CHANNEL_ANS, AT_STREAM, &TargetServer::onSynchroChannel},
    // The stream-session handshake, asked on the output's stream port.
    {VELANTO::FORMAT_REQ, VELANTO::FORMAT_ANS, AT_STREAM, &TargetServer::onFormat},
    {VELANTO::PARAMETER_REQ, VELANTO::PARAMETER_ANS, AT_STREAM, &TargetServer::onParameter},
    {VELANTO::LATENCY_REQ, VELANTO::LATENCY_ANS, AT_STREAM, &TargetServer::onLatency},
    {VELANTO::DATASIZE_REQ, VELANTO::DATASIZE_ANS, AT_STREAM, &TargetServer::onDataSize},
    {VELANTO::CONNECTPRE_REQ, VELANTO::CONNECTPRE_ANS, AT_STREAM, &TargetServer::onConnectPre},
    {VELANTO::HOSTNAME_REQ, VELANTO::HOSTNAME_ANS, AT_STREAM, &TargetServer::onHostName},
    // The stream, on the output's stream port.
    {VELANTO::CONNECT_REQ, VELANTO::CONNECT_ANS, AT_STREAM, &TargetServer::onConnect},
    {VELANTO::CONNECTMS_REQ, VELANTO::CONNECTMS_ANS, AT_STREAM, &TargetServer::onConnectMs},
    {VELANTO::SYNCHRO_DATA, VELANTO::SYNCHRO_DATA, AT_STREAM, &TargetServer::onSynchroData},
    {VELANTO::SYNCHRO_STATUS_REQ, VELANTO::SYNCHRO_STATUS_ANS, AT_STREAM, &TargetServer::onSynchroStatus},
    {VELANTO::DISCONNECT_REQ, VELANTO::DISCONNECT_ANS, AT_STREAM, &TargetServer::onDisconnect},
    // The host asks the log address (port 19642) for the target's log lines.
    {VELANTO::TARGETLOG_REQ, VELANTO::TARGETLOG_ANS, AT_DISCOVERY | AT_STREAM, &TargetServer::onTargetLog},
    {VELANTO::CONTROL_OPEN_REQ, VELANTO::CONTROL_OPEN_ANS, AT_STREAM, &TargetServer::onControlOpen},
    {VELANTO::CONTROL_ITEM_REQ, VELANTO::CONTROL_ITEM_ANS, AT_STREAM, &TargetServer::onControlItem},
    {VELANTO::CONTROL_VALUE_REQ, VELANTO::CONTROL_VALUE_ANS, AT_STREAM, &TargetServer::onControlValue},
    // What the target tells about itself, asked on the discovery port.
    {VELANTO::INFORMATION_REQ, VELANTO::INFORMATION_ANS, AT_DISCOVERY, &TargetServer::onInformation},
    {VELANTO::ALTERNATE_REQ, VELANTO::ALTERNATE_ANS, AT_DISCOVERY, &TargetServer::onAlternate},
    {VELANTO::ICON_REQ, VELANTO::ICON_ANS, AT_DISCOVERY, &TargetServer::onIcon},
    {VELANTO::ICON_REQ + 2, VELANTO::ICON_ANS + 2, AT_DISCOVERY, &TargetServer::onIcon},
    {VELANTO::ICON_REQ + 4, VELANTO::ICON_ANS + 4, AT_DISCOVERY, &TargetServer::onIcon},
    // Maintenance, asked on the discovery port (the target's control address).
    {VELANTO::FWVERSION_REQ, VELANTO::FWVERSION_ANS, AT_DISCOVERY, &TargetServer::onFirmwareText},
    {VELANTO::FWURL_REQ, VELANTO::FWURL_ANS, AT_DISCOVERY, &TargetServer::onFirmwareText},
    {VELANTO::REBOOT_REQ, VELANTO::REBOOT_ANS, AT_DISCOVERY, &TargetServer::onReboot},
    {VELANTO::TARGETSETTING_REQ, VELANTO::TARGETSETTING_ANS, AT_DISCOVERY, &TargetServer::onSetting},
    {VELANTO::TARGETSETTING_SET_REQ, VELANTO::TARGETSETTING_SET_ANS, AT_DISCOVERY, &TargetServer::onSettingValue},
    {VELANTO::SINKSETTING_REQ, VELANTO::SINKSETTING_ANS, AT_DISCOVERY, &TargetServer::onSetting},
    {VELANTO::SINKSETTING_SET_REQ, VELANTO::SINKSETTING_SET_ANS, AT_DISCOVERY, &TargetServer::onSettingValue},
    {VELANTO::TRANSFER_REQ, VELANTO::TRANSFER_ANS, AT_DISCOVERY, &TargetServer::onTransfer},
    {VELANTO::TRANSFERDATA_REQ, VELANTO::TRANSFERDATA_ANS, AT_DISCOVERY, &TargetServer::onTransferData},
    {VELANTO::TRANSFERFINISH_REQ, VELANTO::TRANSFERFINISH_ANS, AT_DISCOVERY, &TargetServer::onTransferFinish},
};

// A linear search over kRoutes that returns the first row whose request matches. A null result
// makes handle() echo the request.
const TargetServer::Route* TargetServer::findRoute(uint16_t request)
{
    for (const auto& route : kRoutes) {
        if (route.request == request) return &route;
    }
    return nullptr;
}

// outputs_[i].config points into config_.outputs, so that vector must not be resized after
// construction. Items, settings lists and loss lists are copied because requests change the copies
// (CONTROL_VALUE_REQ, settings changes, lost arrivals) while config_ keeps the file's values. The
// session latency starts at the configured default.
TargetServer::TargetServer(TargetConfig config) : config_(std::move(config))
{
    outputs_.resize(config_.outputs.size());
    for (size_t i = 0; i < outputs_.size(); ++i) {
        outputs_[i].config = &config_.outputs[i];
        outputs_[i].items = config_.outputs[i].items;
        outputs_[i].session.latency = config_.outputs[i].latency;
        const OutputConfig& c = config_.outputs[i];
        StreamSettings settings;
        settings.capturePath = c.capturePath;
        settings.form = static_cast<ReportForm>(c.reportForm);
        settings.clockPpm = c.clockPpm;
        settings.targetLevel = c.targetLevel;
        outputs_[i].stream = std::make_unique<TargetStream>(settings);
    }
    lists_[0].entries = config_.settings;
    lists_[1].entries = config_.sinkSettings;
    areas_.resize(config_.transferAreas.size());
    for (size_t i = 0; i < areas_.size(); ++i) areas_[i].lose = config_.transferAreas[i].lose;
}

TargetServer::~TargetServer() { close(); }

// Closes everything opened so far, so a failed open() leaves no socket bound, and keeps the reason
// for the caller.
bool TargetServer::fail(const std::string& what)
{
    error_ = what;
    close();
    return false;
}

// Opens a non-blocking UDPv6 socket with a receive size large enough for any datagram. Discovery
// endpoints carry no output, and data endpoints are marked with the data flag so that drain()
// sends their datagrams to handleCompact().
bool TargetServer::bindEndpoint(const ZEFRA::IPAddress& at, uint16_t port, OutputState* output, bool multicast,
                                bool data)
{
    Endpoint e;
    e.data = data;
    e.socket = std::make_unique<ZEFRA::UDPV6>();
    e.port = port;
    e.output = output;
    e.multicast = multicast;
    ZEFRA::IPAddress where = at;
    where.setPort(port);
    e.socket->setReceiveSize(RECEIVE_SIZE);
    if (!e.socket->open(ZEFRA::Socket::UDP_V6) || !e.socket->setBlocking(false)) {
        return fail("cannot open a socket: " + std::string(std::strerror(e.socket->getLastError())));
    }
    // A port shared with another socket would lose datagrams to it: a second
    // target on the same address must fail to start instead.
    const int off = 0;
    ::setsockopt(e.socket->getDescriptor(), SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off));
    bool bound = false;
    int error = 0;
    if (multicast) {
        // The group with the interface as its scope: the kernel then
        // delivers only what arrived on that interface. (bindV6 gives a
        // scope to unicast link-local addresses only.)
        sockaddr_in6 group{};
        group.sin6_family = AF_INET6;
        // The group address and the port bytes are copied as IPAddress stores them, and the
        // interface index becomes the scope.
        std::memcpy(&group.sin6_addr, at.address, 16);
        std::memcpy(&group.sin6_port, where.port, 2);
        group.sin6_scope_id = at.if_index;
        bound = ::bind(e.socket->getDescriptor(), reinterpret_cast<const sockaddr*>(&group), sizeof(group)) == 0;
        error = errno;
    } else {
        bound = e.socket->bindV6(where, 1000);
        error = e.socket->getLastError();
    }
    if (!bound) return fail("cannot bind " + where.get_full_str() + ": " + std::strerror(error));
    // The endpoint is added only once it is bound, so endpoints_.front() is the first socket
    // bound, which open() makes the discovery socket.
    endpoints_.push_back(std::move(e));
    return true;
}

// Binds in a fixed order: the discovery socket, the all-nodes group (interface only), each
// output's stream port and data port, then the raw sockets. It then truncates the captures,
// creates the wake pipe and writes the record header. Any failure goes through fail() and leaves
// nothing open.
bool TargetServer::open(const std::string& interfaceName, const std::string& recordPath)
{
    close();
    error_.clear();

    ZEFRA::IPAddress at;
    ifIndex_ = 0;
    // A zeroed address with the last byte 1 is ::1, the loopback address. ifIndex_ stays 0 there,
    // which later code reads as loopback.
    if (interfaceName.empty() || interfaceName == "lo") {
        at.address[15] = 1;
    } else {
        ZEFRA::InterfaceMap map;
        // The first interface entry whose name matches gives the link-local address and the
        // interface index.
        ZEFRA::Socket::getMyLocalAddresV6(map, false);
        bool found = false;
        for (const auto& entry : map) {
            if (entry.second.name == interfaceName) {
                at = entry.first;
                found = true;
                break;
            }
        }
        if (!found) return fail("interface " + interfaceName + " has no link-local IPv6 address");
        ifIndex_ = at.if_index;
    }
    local_ = at;
    local_.setPort(DISCOVERY_PORT);

    if (!bindEndpoint(at, DISCOVERY_PORT, nullptr, false)) return false;
    if (ifIndex_ != 0) {
        // The link-local socket never sees the multicast discovery; a
        // socket bound to the all-nodes group of the interface does.
        ZEFRA::IPAddress allNodes;
        allNodes.set_V6_str("ff02::1");
        allNodes.if_index = ifIndex_;
        if (!bindEndpoint(allNodes, DISCOVERY_PORT, nullptr, true)) return false;
    }
    for (auto& output : outputs_) {
        if (!bindEndpoint(at, output.config->port, &output, false)) return false;
        // The socket just bound is the output's stream-port socket. sendInfo() sends SYNCHRO_INFO
        // from it.
        output.control = endpoints_.back().socket.get();
        if (output.config->dataPort != 0 && !bindEndpoint(at, output.config->dataPort, &output, false, true))
            return false;
    }
    if (ifIndex_ != 0) {
        for (auto& output : outputs_) {
            // Raw sockets are bound only with an interface index, because loopback has no
            // EtherType listener to give.
            if (output.config->etherType != 0 && !bindRaw(output)) return false;
        }
    }
    // All buffers are tied to the discovery socket. info_ is kept apart from tx_ so that a log
    // line or SYNCHRO_INFO sent while a handler runs never overwrites the answer being built.
    discovery_ = endpoints_.front().socket.get();
    rx_ = std::make_unique<ConnectionBuffer>(*discovery_);
    tx_ = std::make_unique<ConnectionBuffer>(*discovery_);
    rxTrailer_ = std::make_unique<ConnectionBuffer>(*discovery_, VELANTO::FRAMING_TRAILER);
    rxPrefix_ = std::make_unique<ConnectionBuffer>(*discovery_, VELANTO::FRAMING_PREFIX);
    info_ = std::make_unique<ConnectionBuffer>(*discovery_);
    // Log forwarding is off after each open() until a host turns it on with TARGETLOG_REQ.
    logging_ = false;

    // Every run starts with empty captures.
    for (const auto& output : outputs_) {
        const std::string& path = output.config->capturePath;
        if (path.empty()) continue;
        // Opening with "w" and closing at once empties both the capture file and its ".streams"
        // file.
        for (const std::string& file : {path, path + ".streams"}) {
            FILE* f = std::fopen(file.c_str(), "w");
            if (f == nullptr) return fail("cannot write " + file + ": " + std::strerror(errno));
            std::fclose(f);
        }
    }

    // A non-blocking pipe lets stop() write without blocking and lets run() read it empty.
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return fail("cannot create a pipe: " + std::string(std::strerror(errno)));

    if (!recordPath.empty()) {
        record_ = std::fopen(recordPath.c_str(), "w");
        if (record_ == nullptr) return fail("cannot write " + recordPath + ": " + std::strerror(errno));
        // The header is written and flushed before any datagram can be recorded.
        std::fprintf(record_, "%s\n", TargetRecord::header());
        std::fflush(record_);
    }
    // start_ is the zero of every time_us in the record.
    start_ = std::chrono::steady_clock::now();
    return true;
}

// Reads the interface's MAC once through the first socket's descriptor and shares it among all
// outputs. It then opens an AF_PACKET socket that receives only the output's EtherType on that
// interface.
bool TargetServer::bindRaw(OutputState& output)
{
    if (mac_.is_empty()) {
        // The interface's own address: the raw frames of the stream are
        // addressed to it and the host learns it from CONNECTMS_ANS.
        ifreq request{};
        if (::if_indextoname(ifIndex_, request.ifr_name) == nullptr ||
            ::ioctl(endpoints_.front().socket->getDescriptor(), SIOCGIFHWADDR, &request) != 0)
            return fail("cannot read the interface's hardware address: " + std::string(std::strerror(errno)));
        mac_.set(reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data));
    }
    const uint16_t type = output.config->etherType;
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(type));
    if (fd < 0) return fail("cannot open a raw socket: " + std::string(std::strerror(errno)));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(type);
    at.sll_ifindex = static_cast<int>(ifIndex_);
    Endpoint e;
    e.rawFd = fd;
    // The raw endpoint's port field holds the EtherType, which record lines and error texts show.
    e.port = type;
    e.output = &output;
    // Added before bind so that, if the bind fails, the close() inside fail() still closes this
    // descriptor.
    endpoints_.push_back(std::move(e));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0)
        return fail("cannot bind the raw socket: " + std::string(std::strerror(errno)));
    // One frame buffer serves all raw endpoints, since they are drained one after another on a
    // single thread.
    frame_.resize(RECEIVE_SIZE);
    output.rawOpen = true;
    return true;
}

// Closes the raw descriptors by hand, ends any running stream with reason "close", and releases
// the sockets and buffers. Descriptors are reset to -1 and record_ to null, so a second call does
// nothing more. The destructor, fail() and the start of open() all rely on that.
void TargetServer::close()
{
    for (auto& e : endpoints_) {
        if (e.rawFd >= 0) ::close(e.rawFd);
        e.rawFd = -1;
    }
    for (auto& output : outputs_) {
        if (output.stream->active()) output.stream->end("close", ZEFRA::ZefraClockNow());
        output.control = nullptr;
        output.rawOpen = false;
    }
    endpoints_.clear();
    discovery_ = nullptr;
    rx_.reset();
    tx_.reset();
    rxTrailer_.reset();
    rxPrefix_.reset();
    info_.reset();
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (record_ != nullptr) std::fclose(record_);
    record_ = nullptr;
}

// The atomic flag is set first, so the woken loop sees it. One byte in the pipe ends a poll() that
// is waiting.
void TargetServer::stop()
{
    stopping_.store(true);
    if (wake_[1] >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
}

// fds is built once and matches endpoints_ by index, with the pipe last, so endpoints_ must not
// change while run() is in it.
bool TargetServer::run()
{
    if (endpoints_.empty() || wake_[0] < 0) {
        error_ = "not open";
        return false;
    }
    std::vector<pollfd> fds(endpoints_.size() + 1);
    for (size_t i = 0; i < endpoints_.size(); ++i) {
        const Endpoint& e = endpoints_[i];
        fds[i] = {e.rawFd >= 0 ? e.rawFd : e.socket->getDescriptor(), POLLIN, 0};
    }
    fds.back() = {wake_[0], POLLIN, 0};

    while (!stopping_.load()) {
        const int idle = endIdleStreams();
        const int held = decideHeld();
        // Waits until the sooner of the next stream timeout and the next held-request decision, or
        // with no limit (-1) when neither is pending. For example, 2500 and 120 wait 120 ms.
        const int n = ::poll(fds.data(), fds.size(), idle < 0 ? held : held < 0 ? idle : std::min(idle, held));
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = "waiting failed: " + std::string(std::strerror(errno));
            return false;
        }
        // The pipe is read empty so that one stop() byte does not keep poll() returning.
        if (fds.back().revents != 0) {
            char bytes[64];
            while (::read(wake_[0], bytes, sizeof(bytes)) > 0) {
            }
        }
        for (size_t i = 0; i < endpoints_.size() && !stopping_.load(); ++i) {
            if (fds[i].revents & (POLLERR | POLLNVAL)) {
                error_ = "socket on port " + std::to_string(endpoints_[i].port) + " failed";
                return false;
            }
            // A failing read ends run() with error_ already set by drain().
            if ((fds[i].revents & POLLIN) && !drain(endpoints_[i])) return false;
        }
    }
    return true;
}

// Ends streams whose host has been silent for StreamTimeout and returns the milliseconds until the
// next one could end, or -1. For example, with 3000 ms and the last datagram 2999.2 ms ago, 0.8 ms
// is left and rounds up to 1.
int TargetServer::endIdleStreams()
{
    const ZEFRA::Clock at = ZEFRA::ZefraClockNow();
    int64_t wait = -1;  // ms until the next stream falls silent for good
    for (OutputState& out : outputs_) {
        const OutputConfig& c = *out.config;
        if (!out.stream->active() || c.streamTimeoutMs == 0) continue;
        const auto limit = static_cast<int64_t>(c.streamTimeoutMs) * static_cast<int64_t>(ZEFRA::CLOCK_MILLISECOND);
        const int64_t left = limit - ZEFRA::clockDiff(at, out.lastHeard);
        if (left > 0) {
            // Rounded up, so that the wake-up finds the time passed.
            const int64_t ms = (left + static_cast<int64_t>(ZEFRA::CLOCK_MILLISECOND) - 1) /
                               static_cast<int64_t>(ZEFRA::CLOCK_MILLISECOND);
            wait = wait < 0 ? ms : std::min(wait, ms);
            continue;
        }
        // The host went away without its goodbye: the output is free for
        // the next one.
        endStream(out, "timeout", ACTION_TIMEOUT, at);
    }
    return static_cast<int>(wait);
}

// The host is read before the stream ends so that the record line names it. An action other than
// ACTION_TIMEOUT counts as a takeover. The record line carries only time, port, source and action;
// the header fields stay 0.
void TargetServer::endStream(OutputState& out, const char* reason, const char* action, ZEFRA::Clock at)
{
    const OutputConfig& c = *out.config;
    const ZEFRA::IPAddress host = out.stream->host();
    out.stream->end(reason, at);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (std::strcmp(action, ACTION_TIMEOUT) == 0)
            ++out.session.timeouts;
        else
            ++out.session.takeovers;
    }
    snapshot(out);
    forwardLog("output " + std::to_string(c.number) + " " + out.stream->lastEvent());
    if (record_ != nullptr) {
        TargetRecord r;
        r.timeUs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
        r.port = c.port;
        r.source = host.get_full_str();
        r.action = action;
        std::fprintf(record_, "%s\n", r.toLine().c_str());
        std::fflush(record_);
    }
}

// Same host and port, or no stream, starts. A different address or interface is refused. The same
// address on another port starts after 500 ms of silence (ending the old stream as a takeover);
// otherwise it is held. decideHeld replays a held request only once it is decided, so a replay
// never returns Hold, and it is refused when the old stream was heard after the hold.
TargetServer::StartVerdict TargetServer::mayStart(OutputState& out, const ZEFRA::IPAddress& source)
{
    const TargetStream& st = *out.stream;
    // The held request itself, handled again: it is decided now, one way
    // or the other (a request from anyone else leaves it held).
    const bool replay = out.held.active && out.held.source == source;
    if (replay) out.held.active = false;
    if (!st.active() || st.host() == source) return StartVerdict::Start;
    // A second host may not take over a running stream, silent or not.
    if (!sameAddress(st.host(), source)) return StartVerdict::Refuse;
    const ZEFRA::Clock at = ZEFRA::ZefraClockNow();
    if (ZEFRA::clockDiff(at, out.lastHeard) >= static_cast<int64_t>(TAKEOVER_SILENCE)) {
        endStream(out, "takeover", ACTION_TAKEOVER, at);
        return StartVerdict::Start;
    }
    // Its own host is still feeding the stream: not taken over.
    if (replay && out.lastHeard != out.held.heard) return StartVerdict::Refuse;
    return StartVerdict::Hold;
}

// The datagram is copied because rx_ is reused by the next receive. heard marks when the old
// stream last spoke, and the endpoint lets the replay leave from the same socket. An output holds
// one request, and a newer hold replaces it.
void TargetServer::hold(OutputState& out, const Request& r)
{
    OutputState::Held& h = out.held;
    h.active = true;
    h.bytes.assign(r.bytes, r.bytes + r.size);
    h.source = r.source;
    h.heard = out.lastHeard;
    h.endpoint = handling_;
    if (h.endpoint == nullptr) h.active = false;
}

// Replays held requests whose outcome can now be known: the stream ended, it was heard again, or
// it has been silent for 500 ms. For the others it returns the milliseconds left. It runs before
// poll(), so rx_ holds no unhandled datagram when a replay reuses it.
int TargetServer::decideHeld()
{
    int64_t wait = -1;
    for (OutputState& out : outputs_) {
        OutputState::Held& h = out.held;
        if (!h.active) continue;
        const int64_t silence = ZEFRA::clockDiff(ZEFRA::ZefraClockNow(), out.lastHeard);
        const bool decided = !out.stream->active() || out.lastHeard != h.heard ||
                             silence >= static_cast<int64_t>(TAKEOVER_SILENCE);
        if (!decided) {
            const int64_t left = static_cast<int64_t>(TAKEOVER_SILENCE) - silence;
            const int64_t ms = (left + static_cast<int64_t>(ZEFRA::CLOCK_MILLISECOND) - 1) /
                               static_cast<int64_t>(ZEFRA::CLOCK_MILLISECOND);
            wait = wait < 0 ? ms : std::min(wait, ms);
            continue;
        }
        // The request is handled again as it came, and now decided.
        auto& packet = rx_->packet();
        // A held request larger than rx_'s free space is given up without a reply or record.
        if (h.bytes.size() > static_cast<size_t>(packet.total - packet.offset)) {
            h.active = false;
            continue;
        }
        std::memcpy(packet.data + packet.offset, h.bytes.data(), h.bytes.size());
        packet.len = static_cast<int32_t>(h.bytes.size());
        const ZEFRA::IPAddress source = h.source;
        handle(*h.endpoint, source);
        rx_->clear();
    }
    return static_cast<int>(wait);
}

// Takes at most 32 datagrams from one socket and then returns, so a busy socket cannot starve the
// others; poll() reports it again. A data port reads into the buffer of the running stream's
// framing. An empty buffer means the non-blocking socket had nothing more.
bool TargetServer::drain(Endpoint& endpoint)
{
    if (endpoint.rawFd >= 0) return drainRaw(endpoint);
    for (int k = 0; k < DRAIN_BURST; ++k) {
        ZEFRA::IPAddress source;
        ConnectionBuffer* rx = rx_.get();
        if (endpoint.data) {
            rx = endpoint.output->stream->framing() == VELANTO::FRAMING_PREFIX ? rxPrefix_.get() : rxTrailer_.get();
        }
        if (!endpoint.socket->receive(rx->packet(), source, 0)) {
            error_ = "receiving on port " + std::to_string(endpoint.port) + " failed: " +
                     std::strerror(endpoint.socket->getLastError());
            return false;
        }
        if (rx->empty()) return true;
        if (endpoint.data) {
            handleCompact(endpoint, source, *rx);
        } else {
            handle(endpoint, source);
        }
    }
    return true;
}

// The checks run in order. Invalid messages are only recorded. Odd MessageIDs and datagrams from
// port 19642 are ignored. Faults come before routing, so they also hit unknown requests, which a
// Refuse fault answers as request + 1. A known request on a port its row does not allow is echoed.
// Only then does the handler run.
void TargetServer::handle(Endpoint& endpoint, const ZEFRA::IPAddress& source)
{
    const ConnectionBuffer& message = *rx_;
    const auto& packet = message.packet();
    const uint32_t size = packet.len > 0 ? static_cast<uint32_t>(packet.len) : 0;
    // Answers to multicast requests leave from the link-local address.
    ZEFRA::UDPV6& socket = endpoint.multicast ? *discovery_ : *endpoint.socket;

    const char* action = ACTION_ANSWERED;
    const uint16_t request = message.valid() ? message.getMessage() : 0;
    const Route* route = findRoute(request);
    const Fault fault = config_.faultFor(request);
    const uint8_t where = endpoint.output == nullptr ? AT_DISCOVERY : AT_STREAM;
    // pending tells send() which datagram it answers, so the record line is written and flushed
    // before the answer leaves.
    PendingRecord pending{endpoint.port, &source, size, false};
    pending_ = &pending;

    if (!message.valid()) {
        action = ACTION_INVALID;
    } else if ((request & 1) != 0 || source.getPort() == DISCOVERY_PORT) {
        action = ACTION_IGNORED;
    } else if (fault == Fault::Silent) {
        action = ACTION_SILENT;
    } else if ((fault == Fault::Echo || fault == Fault::Refuse) && route != nullptr && route->answer == request) {
        // A message that takes no answer (stream data) gets none this way
        // either.
        action = ACTION_IGNORED;
    } else if (fault == Fault::Echo) {
        buildEcho(message);
        action = send(socket, source, ACTION_ECHOED);
    } else if (fault == Fault::Refuse) {
        buildRefusal(route != nullptr ? route->answer : static_cast<uint16_t>(request + 1));
        action = send(socket, source, ACTION_REFUSED);
    } else if (route == nullptr || (route->where & where) == 0) {
        buildEcho(message);
        action = send(socket, source, ACTION_ECHOED);
    } else {
        const Request r{message, packet.data + packet.offset, size, source, endpoint.output};
        // hold() reads handling_ to know which endpoint a held request must be replayed on.
        handling_ = &endpoint;
        const Reply reply = (this->*(route->handler))(r, *tx_);
        handling_ = nullptr;
        switch (reply) {
        case Reply::Answer:
            if (fault == Fault::Wrong) {
                // The Wrong fault changes only a normal answer. Refusals, echoes and drops from
                // the handler go out unchanged.
                spoil(route->answer, size);
                action = send(socket, source, ACTION_WRONG);
            } else {
                action = send(socket, source, ACTION_ANSWERED);
            }
            break;
        case Reply::Refuse:
            buildRefusal(route->answer);
            action = send(socket, source, ACTION_REFUSED);
            break;
        case Reply::Echo:
            buildEcho(message);
            action = send(socket, source, ACTION_ECHOED);
            break;
        case Reply::Drop: action = ACTION_DROPPED; break;
        case Reply::Ignore: action = ACTION_IGNORED; break;
        case Reply::Silent: action = ACTION_SILENT; break;
        case Reply::Captured: action = ACTION_CAPTURED; break;
        case Reply::Reported: action = ACTION_REPORTED; break;
        case Reply::Held: action = ACTION_HELD; break;
        }
    }
    pending_ = nullptr;
    // If no send() wrote the line (nothing sent), it is written here, so each handled datagram
    // gets one line, plus a sendfail line when sending fails.
    if (!pending.written) record(endpoint.port, source, message, size, action);
}

// Finalises tx_ for the destination and writes the record line once per request before sending. If
// the send fails, a second line with ACTION_SENDFAIL follows the one that recorded the intended
// action.
const char* TargetServer::send(ZEFRA::UDPV6& socket, const ZEFRA::IPAddress& source, const char* action)
{
    tx_->setTo(source);
    tx_->update();
    if (pending_ != nullptr && !pending_->written) {
        record(pending_->port, *pending_->source, *rx_, pending_->size, action);
        pending_->written = true;
    }
    if (socket.send(&tx_->packet())) return action;
    // The line above already told what was meant; this one that it failed.
    if (pending_ != nullptr) record(pending_->port, *pending_->source, *rx_, pending_->size, ACTION_SENDFAIL);
    return ACTION_SENDFAIL;
}

void TargetServer::buildEcho(const ConnectionBuffer& request)
{
    // The request's header without its payload: its own MessageID is what
    // says "not supported".
    tx_->_clear();
    tx_->resize(0);
    tx_->set(request.getMessage(), VELANTO::STATUS_NONE, request.getOption0(), request.getOption1(),
             request.getOption2(), request.getOption3());
}

// The answer ID with STATUS_NONE, zero options and no payload is what marks the request as
// refused.
void TargetServer::buildRefusal(uint16_t answerId)
{
    tx_->_clear();
    tx_->resize(0);
    tx_->set(id(answerId), VELANTO::STATUS_NONE);
}

// update() comes first so that the getters read the header the handler built. For example,
// PORT_ANS for output 3 goes out with option0 4, and MEASMTU_ANS with its sum plus 1 in option3.
void TargetServer::spoil(uint16_t answerId, uint32_t requestSize)
{
    // The handler's answer with one field naming something else; the payload
    // stays as built. A probe's answer gets a wrong sum, which is what the
    // host checks it by.
    tx_->update();
    const ConnectionBuffer& a = *tx_;
    uint16_t o[4] = {a.getOption0(), a.getOption1(), a.getOption2(), a.getOption3()};
    const bool dataSizeProbe = answerId == VELANTO::DATASIZE_ANS && requestSize > VELANTO::MESSAGE_HEADER_SIZE;
    if (answerId == VELANTO::MEASMTU_ANS || dataSizeProbe) {
        o[3] = static_cast<uint16_t>(o[3] + 1);
    } else {
        o[0] = static_cast<uint16_t>(o[0] + 1);
    }
    tx_->set(a.getMessage(), a.getStatus(), o[0], o[1], o[2], o[3]);
}

// The header fields are read from rx_, and payload is the length word's count while bytes is the
// datagram's real size.
void TargetServer::record(uint16_t port, const ZEFRA::IPAddress& source, const ConnectionBuffer& message,
                          uint32_t size, const char* action)
{
    if (record_ == nullptr) return;
    TargetRecord r;
    r.timeUs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
    r.port = port;
    r.source = source.get_full_str();
    r.message = message.getMessage();
    r.name = messageName(r.message);
    r.status = message.getStatus();
    r.option[0] = message.getOption0();
    r.option[1] = message.getOption1();
    r.option[2] = message.getOption2();
    r.option[3] = message.getOption3();
    r.payload = message.size_data();
    r.bytes = size;
    r.action = action;
    std::fprintf(record_, "%s\n", r.toLine().c_str());
    std::fflush(record_);
}

// Output numbers count from 1. A number of 0 or above the count gives null.
const OutputConfig* TargetServer::outputByNumber(uint16_t number) const
{
    if (number == 0 || number > config_.outputs.size()) return nullptr;
    return &config_.outputs[number - 1u];
}

// Reads the runtime items that CONTROL_VALUE_REQ writes, not the configured ones, under the lock,
// because it is called from outside the serving thread.
bool TargetServer::controlItem(uint16_t number, uint16_t item, uint64_t& value, uint16_t& kind) const
{
    if (number == 0 || number > outputs_.size()) return false;
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto& items = outputs_[number - 1u].items;
    if (item == 0 || item > items.size()) return false;
    value = items[item - 1u].value;
    kind = items[item - 1u].kind;
    return true;
}

std::string TargetServer::announcedHost() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return announcedHost_;
}

// Copies the whole session under the lock, so the caller sees one consistent state.
bool TargetServer::session(uint16_t number, Session& out) const
{
    if (number == 0 || number > outputs_.size()) return false;
    std::lock_guard<std::mutex> lock(stateMutex_);
    out = outputs_[number - 1u].session;
    return true;
}

// ------------------------------------------------------------------ handlers

TargetServer::Reply TargetServer::onFind(const Request&, ConnectionBuffer& answer)
{
    answer._clear();
    // The 64-bit product ID goes in the options and the target name is the payload.
    answer.set(VELANTO::FIND_ANS, VELANTO::STATUS_OK, config_.productId);
    answer.set_str(config_.name);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onNotisName(const Request& r, ConnectionBuffer& answer)
{
    std::string host;
    r.message.get_str(host);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The announced host name is kept for announcedHost(), which another thread may read.
        announcedHost_ = host;
    }
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::NOTISNAME_ANS, VELANTO::STATUS_OK);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onPrelude(const Request&, ConnectionBuffer& answer)
{
    answer._clear();
    answer.resize(0);
    // Any prelude, on either port, gets a FORMAT_ANS with an all-zero 64-bit option.
    answer.set(VELANTO::FORMAT_ANS, VELANTO::STATUS_OK, uint64_t{0});
    return Reply::Answer;
}

// option0 takes precedence over option1 as the output number, and 0 in both asks for the overview.
// For an output, kind 0 is always accepted. Without advertised kinds only kind 1 is, and with
// Kinds=2,4 (mask 6) kinds 2 and 4 are accepted while 1 is refused. Kind 3 is never accepted.
TargetServer::Reply TargetServer::onPort(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t o0 = r.message.getOption0();
    const uint16_t o1 = r.message.getOption1();
    const uint16_t kind = r.message.getOption2();
    const auto count = static_cast<uint16_t>(config_.outputs.size());
    answer._clear();

    // The output number travels in option0 or in option1; none is the
    // overview.
    const uint16_t number = o0 != 0 ? o0 : o1;
    if (number == 0) {
        // The count goes in both options, so that a host reading either
        // finds it.
        answer.set(VELANTO::PORT_ANS, VELANTO::STATUS_OK, count, count, config_.kinds, config_.protocolVersion);
        // The bitmap is either empty or 1024 bytes, so the overview's payload is 0 or 1024 bytes.
        answer.resize(static_cast<uint16_t>(config_.bitmap.size()));
        if (!config_.bitmap.empty()) std::memcpy(answer.get_data(), config_.bitmap.data(), config_.bitmap.size());
        return Reply::Answer;
    }

    // A kind this target does not offer has no outputs. Without advertised
    // kinds only the plain kind 1 is offered.
    const bool kindOffered = kind == 0 || ((kind == 1 || kind == 2 || kind == 4) &&
                                           (config_.kinds == 0 ? kind == 1 : (config_.kinds & kind) != 0));
    const OutputConfig* out = outputByNumber(number);
    if (!kindOffered || out == nullptr) return Reply::Refuse;
    // Options 0 and 1 are returned as asked, so the host finds its output number where it put it.
    answer.set(VELANTO::PORT_ANS, VELANTO::STATUS_OK, o0, o1, out->port, out->version);
    answer.set_str(out->name);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onOutput(const Request&, ConnectionBuffer& answer)
{
    answer._clear();
    answer.set(VELANTO::OUTPUT_ANS, VELANTO::STATUS_OK);
    answer.set_str(config_.outputText);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onStatus(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t number = r.message.getOption0();
    answer._clear();
    // Option0 0 asks for the number of outputs only, with no payload.
    if (number == 0) {
        answer.resize(0);
        answer.set(VELANTO::STATUS_ANS, VELANTO::STATUS_OK, static_cast<uint16_t>(config_.outputs.size()), 0, 0, 0);
        return Reply::Answer;
    }
    const OutputConfig* out = outputByNumber(number);
    if (out == nullptr) return Reply::Refuse;
    answer.set(VELANTO::STATUS_ANS, VELANTO::STATUS_OK, number, out->status, out->port, out->version);
    // The payload holds the peer address record followed by the output's name.
    answer.set_add_str(out->peer, out->name);
    return Reply::Answer;
}

// MeasMtu 0 means no support, so the probe is echoed. Otherwise the datagram plus 48 header bytes
// must fit: with MeasMtu 1500, a 1452-byte datagram is answered and a 1453-byte one is dropped.
// The answer carries the 16-bit byte sum in option3, option1 as asked, and the datagram's size as
// four little-endian payload bytes.
TargetServer::Reply TargetServer::onMeasMtu(const Request& r, ConnectionBuffer& answer)
{
    if (config_.measMtu == 0) return Reply::Echo;
    if (r.size + IP_UDP_HEADERS > config_.measMtu) return Reply::Drop;
    // Everything after the header counts, whatever the length word says: a
    // probe's size is exact, not rounded to the message grid.
    uint16_t sum = 0;
    for (uint32_t i = VELANTO::MESSAGE_HEADER_SIZE; i < r.size; ++i) sum = static_cast<uint16_t>(sum + r.bytes[i]);
    answer._clear();
    answer.set(VELANTO::MEASMTU_ANS, VELANTO::STATUS_OK, 0, r.message.getOption1(), 0, sum);
    answer.resize(4);
    uint8_t* p = answer.get_data();
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(r.size >> (8 * i));
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onSynchroChannel(const Request& r, ConnectionBuffer& answer)
{
    // r.output is set because this route is allowed only on a stream port.
    const auto& o = r.output->config->synchroChannel;
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::SYNCHRO_CHANNEL_ANS, VELANTO::STATUS_OK, o[0], o[1], o[2], o[3]);
    return Reply::Answer;
}

// ------------------------------------------------------- session handshake

namespace {

constexpr uint64_t CHANNEL_BYTE = 0xFF;
constexpr uint64_t PCM_AREA = 0xFF00;
constexpr uint64_t DSD_AREA = 0xF0000;
constexpr uint64_t SIGNED_TYPES = VELANTO::PCM_S8 | VELANTO::PCM_S16 | VELANTO::PCM_S24 | VELANTO::PCM_S32 |
                                  VELANTO::PCM_S64;
constexpr uint64_t FLOAT_TYPES = VELANTO::PCM_F32 | VELANTO::PCM_F64;
constexpr uint64_t SPEED_BASE = 0x700000000ull;    // bits 32-34
constexpr uint64_t SPEED_MULT = 0xFFF800000000ull;  // bits 35-47
constexpr uint64_t SPEED_WORD = 0xFFFF00000000ull;  // bits 32-47
constexpr uint64_t PRE_CODE = 0xFF00;
// The latency a pre word asks for sits in bits 16-31, which onConnectPre reads and replaces.
constexpr uint64_t PRE_LATENCY = 0xFFFF0000;

// True for exactly one set bit: 8 passes, while 6 and 0 do not.
bool oneBit(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// What the first FORMAT_REQ (option 0) learns: which PCM and DSD types there
// are, and which of the two DSD bit orders to ask about.
uint64_t formatOverview(const OutputConfig& c)
{
    // Combines the PCM type bits of the PCM word and the DSD type bits of both DSD words, and adds
    // a flag for each DSD word that is configured, so the host knows which bit order it may ask
    // for.
    uint64_t a = (c.formatPCM & PCM_AREA) | ((c.formatDSDlsb | c.formatDSDmsb) & DSD_AREA);
    if (c.formatDSDlsb != 0) a |= VELANTO::DSD_LSB;
    if (c.formatDSDmsb != 0) a |= VELANTO::DSD_MSB;
    return a;
}

// Whether a pre word (channel byte, pre-format code, speed word) names a
// format one of the support words covers: its single channel, a type of
// its code, and its rate bits.
bool preFits(const OutputConfig& c, uint64_t pre)
{
    uint64_t support = 0;
    uint64_t types = 0;
    // The pre-format code chooses which support word and which type bits apply, and an unknown
    // code never fits.
    switch (pre & PRE_CODE) {
    case VELANTO::PRE_SIGNED:
        support = c.formatPCM;
        types = SIGNED_TYPES;
        break;
    case VELANTO::PRE_FLOAT:
        support = c.formatPCM;
        types = FLOAT_TYPES;
        break;
    case VELANTO::PRE_DSD1:
    case VELANTO::PRE_DSD4:
        support = c.formatDSDlsb | c.formatDSDmsb;
        types = DSD_AREA;
        break;
    default: return false;
    }
    const uint64_t channel = pre & CHANNEL_BYTE;
    const uint64_t speed = pre & SPEED_WORD;
    const uint64_t base = speed & SPEED_BASE;
    const uint64_t mult = speed & SPEED_MULT;
    // One base with one multiplier, or 8 kHz, which has none.
    const bool rate = oneBit(base) && (base == VELANTO::BASE_8000 ? mult == 0 : oneBit(mult));
    // The support word must offer a type of the code, the pre word must name exactly one channel
    // bit and that bit must be supported, the rate must be well formed, and every speed bit must
    // lie inside the support word.
    return (support & types) != 0 && oneBit(channel) && (support & channel) != 0 && rate && (speed & ~support) == 0;
}

}  // namespace

// Option 0 gets the overview. An ask with only PCM-area bits gets the PCM word. Exactly DSD_LSB or
// DSD_MSB gets that word. Anything else, or a family whose word is 0, is refused.
TargetServer::Reply TargetServer::onFormat(const Request& r, ConnectionBuffer& answer)
{
    const OutputConfig& c = *r.output->config;
    const uint64_t ask = r.message.getOption();
    uint64_t word = 0;
    if (ask == 0) {
        // An overview of 0 is a target without formats; the host gives up.
        word = formatOverview(c);
    } else if ((ask & ~PCM_AREA) == 0) {
        word = c.formatPCM;
    } else if (ask == VELANTO::DSD_LSB) {
        word = c.formatDSDlsb;
    } else if (ask == VELANTO::DSD_MSB) {
        word = c.formatDSDmsb;
    } else {
        return Reply::Refuse;
    }
    // Asked for a family it lacks: the overview never points there.
    if (ask != 0 && word == 0) return Reply::Refuse;
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::FORMAT_ANS, VELANTO::STATUS_OK, word);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onParameter(const Request& r, ConnectionBuffer& answer)
{
    // The request carries the host's current format, which is not chosen yet
    // when it asks: the parameters are the target's, whatever it says.
    const auto& p = r.output->config->parameter;
    answer._clear();
    answer.resize(0);
    // Option3 is always 0, and the request's options are not read.
    answer.set(VELANTO::PARAMETER_ANS, VELANTO::STATUS_OK, p[0], p[1], p[2], 0);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onLatency(const Request& r, ConnectionBuffer& answer)
{
    const OutputConfig& c = *r.output->config;
    // No request: the target's own latency. A request above the largest gets
    // the largest, which the host learns from the same answer.
    const uint16_t asked = r.message.getOption0();
    // With Latency 100 and LatencyMax 2000, an ask of 0 grants 100, an ask of 500 grants 500, and
    // an ask of 3000 grants 2000. The grant is kept in the session for CONNECTPRE and CONNECT.
    const uint16_t granted = asked == 0 ? c.latency : std::min(asked, c.latencyMax);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        r.output->session.latency = granted;
    }
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::LATENCY_ANS, VELANTO::STATUS_OK, granted, c.latencyHw, c.latencyMax, 0);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onDataSize(const Request& r, ConnectionBuffer& answer)
{
    const OutputConfig& c = *r.output->config;
    // Probes are cut off like MTU probes: the datagram plus 48 must not exceed DataSizeMtu, or it
    // is dropped.
    if (r.size + IP_UDP_HEADERS > c.dataSizeMtu) return Reply::Drop;
    // One answer serves the size negotiation and the large-datagram probe
    // alike: the sizes in options 0-2, the sum of every byte after the header
    // in option3 (0 for a bare request), and the payload with the datagram's
    // size and then max, both little-endian u32.
    uint16_t sum = 0;
    for (uint32_t i = VELANTO::MESSAGE_HEADER_SIZE; i < r.size; ++i) sum = static_cast<uint16_t>(sum + r.bytes[i]);
    answer._clear();
    answer.set(VELANTO::DATASIZE_ANS, VELANTO::STATUS_OK, c.dataSizeMin, c.cycleBytes, c.dataSizeReq, sum);
    answer.resize(8);
    uint8_t* p = answer.get_data();
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(r.size >> (8 * i));
        p[4 + i] = static_cast<uint8_t>(c.dataSizeMax >> (8 * i));
    }
    return Reply::Answer;
}

// A pre word that fits no support word is refused. Otherwise the answer returns it with bits 16-31
// replaced by the granted latency: an ask of 0 after LATENCY granted 500 gives 500, and an ask of
// 3000 with LatencyMax 2000 gives 2000. The result and its source are kept in the session.
TargetServer::Reply TargetServer::onConnectPre(const Request& r, ConnectionBuffer& answer)
{
    const OutputConfig& c = *r.output->config;
    const uint64_t pre = r.message.getOption();
    if (!preFits(c, pre)) return Reply::Refuse;
    // The latency asked, at most the largest; none asked: the one granted
    // last.
    const auto asked = static_cast<uint16_t>((pre & PRE_LATENCY) >> 16);
    uint64_t prepared = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        Session& s = r.output->session;
        const uint16_t granted = asked == 0 ? s.latency : std::min(asked, c.latencyMax);
        prepared = (pre & ~PRE_LATENCY) | (uint64_t{granted} << 16);
        s.prepared = prepared;
        s.preparedBy = r.source;
    }
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::CONNECTPRE_ANS, VELANTO::STATUS_OK, prepared);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onHostName(const Request& r, ConnectionBuffer& answer)
{
    std::string name;
    r.message.get_str(name);  // bounded by the datagram
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        Session& s = r.output->session;
        s.hostName = std::move(name);
        // The 64-bit option is kept as the host's ID, and every request is counted, repeats
        // included.
        s.hostId = r.message.getOption();
        ++s.hostNames;
    }
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::HOSTNAME_ANS, VELANTO::STATUS_OK);
    return Reply::Answer;
}

// -------------------------------------------------------------- the stream

namespace {

ZEFRA::Clock now() { return ZEFRA::ZefraClockNow(); }

}  // namespace

uint16_t TargetServer::phaseBits(const OutputState& out) const
{
    return out.config->invertPhase ? VELANTO::STATUS_PHASE_INVERTED : 0;
}

// Copies the stream's counters into the session under the lock, so that session() readers never
// see half an update.
void TargetServer::snapshot(OutputState& out)
{
    const TargetStream& st = *out.stream;
    std::lock_guard<std::mutex> lock(stateMutex_);
    Session& s = out.session;
    s.streaming = st.active();
    s.nextSequence = st.next();
    s.capturedBytes = st.bytesCaptured();
    s.capturedPackets = st.packetsCaptured();
    s.gapsGivenUp = st.gapsGivenUp();
}

// Resets the per-stream fault state. The DropData list is copied so each stream drops it once
// more. The random-drop bitmap has 65536 entries only when DropRandom is set. Seeding with 1
// repeats the same drop pattern in each stream. lastHeard starts now so the timeout counts from
// the start.
void TargetServer::startStream(OutputState& out)
{
    const OutputConfig& c = *out.config;
    out.dropOnce = c.dropData;
    out.dropped.assign(c.dropRandom != 0 ? 65536 : 0, false);
    out.random.seed(1);
    out.dataCount = 0;
    out.silent = false;
    out.lastHeard = now();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        Session& s = out.session;
        s.streamHost = out.stream->host();
        s.framing = out.stream->framing();
        ++s.streams;
        s.resendRequests = 0;
        s.reports = 0;
    }
    snapshot(out);
    forwardLog("output " + std::to_string(c.number) + " " + out.stream->lastEvent());
}

// The verdict may hold the request or end an old stream first. The stream starts in full framing
// with the session's latency. The answer puts the stream port in option0 and the phase bit in the
// status.
TargetServer::Reply TargetServer::onConnect(const Request& r, ConnectionBuffer& answer)
{
    OutputState& out = *r.output;
    switch (mayStart(out, r.source)) {
    case StartVerdict::Refuse: return Reply::Refuse;
    case StartVerdict::Hold: hold(out, r); return Reply::Held;
    case StartVerdict::Start: break;
    }
    const uint64_t format = r.message.getOption();
    uint16_t latency = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        latency = out.session.latency;
        out.session.streamFormat = format;
    }
    std::string error;
    if (!out.stream->start(r.source, format, latency, VELANTO::FRAMING_FULL, now(), error)) {
        forwardLog("output " + std::to_string(out.config->number) + " connect refused: " + error);
        return Reply::Refuse;
    }
    startStream(out);
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::CONNECT_ANS, static_cast<StatusID>(VELANTO::STATUS_OK | phaseBits(out)), out.config->port,
               0, 0, 0);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onConnectMs(const Request& r, ConnectionBuffer& answer)
{
    OutputState& out = *r.output;
    switch (mayStart(out, r.source)) {
    case StartVerdict::Refuse: return Reply::Refuse;
    case StartVerdict::Hold: hold(out, r); return Reply::Held;
    case StartVerdict::Start: break;
    }
    // The framing is chosen by status bits. Full framing belongs to CONNECT_REQ and is refused
    // here.
    const uint16_t selector = r.message.getStatus() & VELANTO::STATUS_FRAMING_MASK;
    const bool raw = selector == VELANTO::FRAMING_ETHER;
    if (selector == VELANTO::FRAMING_FULL) return Reply::Refuse;
    // The raw framing needs a listener (an EtherType on an interface) and
    // the host's MAC, which the payload carries after 8 zero bytes; without
    // either it is refused, so the host finds out at the start and not by a
    // silent stream.
    constexpr uint32_t MAC_AT = 8;
    // The raw framing needs an open raw socket and a payload long enough for the host's MAC at
    // bytes 8 to 13.
    if (raw && (!out.rawOpen || r.message.size_data() < MAC_AT + 6)) return Reply::Refuse;
    // Without a data port the compact framings are not offered: option1 0
    // tells the host to stream in full framing to the stream port.
    const uint16_t dataPort = raw ? out.config->etherType : out.config->dataPort;
    // With no data port (or EtherType), the stream runs in full framing and option1 0 tells the
    // host so. For example, compact asked with DataPort 0 gives FRAMING_FULL.
    const int framing = dataPort != 0 ? selector : VELANTO::FRAMING_FULL;
    if (raw) out.hostMac.set(r.message.get_data() + MAC_AT);
    const uint64_t format = r.message.getOption();
    uint16_t latency = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        latency = out.session.latency;
        out.session.streamFormat = format;
    }
    std::string error;
    if (!out.stream->start(r.source, format, latency, framing, now(), error)) {
        forwardLog("output " + std::to_string(out.config->number) + " connect refused: " + error);
        return Reply::Refuse;
    }
    startStream(out);
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::CONNECTMS_ANS, static_cast<StatusID>(VELANTO::STATUS_OK | phaseBits(out)), out.config->port,
               dataPort, raw ? out.config->subType : 0, 0);
    // A raw stream's answer carries the target's MAC as a 6-byte payload, with the EtherType in
    // option1 and the sub-type in option2.
    if (raw) {
        answer.resize(6);
        mac_.get(answer.get_data());
    }
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onSynchroData(const Request& r, ConnectionBuffer&)
{
    const ConnectionBuffer& m = r.message;
    const uint32_t n = m.size_data();  // bounded by the datagram
    // In full framing, option0 is the whole 16-bit sequence number.
    return takeData(*r.output, r.source, m.getOption0(), (m.getStatus() & VELANTO::STATUS_INFO_REQUEST) != 0,
                    m.get_data(), n);
}

// Datagrams on the data port count only while a compact stream runs. The 7-bit tag is widened to a
// sequence number by the stream. The record line rebuilds the tag and info bit as if the data had
// come in full framing.
void TargetServer::handleCompact(Endpoint& endpoint, const ZEFRA::IPAddress& source, const ConnectionBuffer& m)
{
    OutputState& out = *endpoint.output;
    const auto& packet = m.packet();
    const uint32_t size = packet.len > 0 ? static_cast<uint32_t>(packet.len) : 0;
    Reply reply = Reply::Ignore;
    // Only a running compact stream reads this port; anything else here is
    // not a packet of ours.
    if (m.valid() && out.stream->active() && out.stream->framing() != VELANTO::FRAMING_FULL) {
        const uint16_t sequence = out.stream->expandTag(static_cast<uint8_t>(m.getOption0()));
        reply = takeData(out, source, sequence, (m.getStatus() & VELANTO::STATUS_INFO_REQUEST) != 0, m.get_data(),
                         m.size_data());
    }
    const char* action = ACTION_IGNORED;
    switch (reply) {
    case Reply::Silent: action = ACTION_SILENT; break;
    case Reply::Drop: action = ACTION_DROPPED; break;
    case Reply::Captured: action = ACTION_CAPTURED; break;
    case Reply::Reported: action = ACTION_REPORTED; break;
    default: break;
    }
    // Recorded as the stream data it stands for: the tag's 7 bits in
    // option0, its info bit in the status.
    const bool info = (m.getStatus() & VELANTO::STATUS_INFO_REQUEST) != 0;
    const auto tag = static_cast<uint8_t>(m.getOption0() | (info ? 0x80 : 0));
    recordData(endpoint.port, source.get_full_str(), tag, m.size_data(), size, action);
}

// Reads up to 32 frames per turn. Frames this host sent itself are skipped without a record. The
// source handed to takeData is the stream's own host, so the host check there passes once the MAC
// checks here have.
bool TargetServer::drainRaw(Endpoint& endpoint)
{
    OutputState& out = *endpoint.output;
    for (int k = 0; k < DRAIN_BURST; ++k) {
        sockaddr_ll from{};
        socklen_t fromSize = sizeof(from);
        const ssize_t got = ::recvfrom(endpoint.rawFd, frame_.data(), frame_.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            error_ = "receiving raw frames failed: " + std::string(std::strerror(errno));
            return false;
        }
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        const auto len = static_cast<uint32_t>(got);
        const uint8_t* f = frame_.data();

        // Link header: destination, source, EtherType, sub-type (bit 7: the
        // short-frame extension follows, its first byte the payload length),
        // tag. Every length is checked against the frame.
        const char* action = ACTION_INVALID;
        uint8_t tag = 0;
        uint32_t payload = 0;
        ZEFRA::MACAddress source;
        if (len >= VELANTO::ETHER_HEADER_SIZE) {
            source.set(f + 6);
            ZEFRA::MACAddress destination;
            destination.set(f);
            const bool extension = (f[14] & 0x80) != 0;
            const uint32_t start = VELANTO::ETHER_HEADER_SIZE + (extension ? VELANTO::ETHER_EXTENSION_SIZE : 0);
            bool ok = len >= start && (f[14] & 0x7F) == out.config->subType;
            // With the extension, the payload length is its first byte and must not exceed what
            // follows the header. For example, with 200 bytes after it, 100 passes and 250 is
            // invalid.
            if (ok) payload = extension ? f[VELANTO::ETHER_HEADER_SIZE] : len - start;
            ok = ok && payload <= len - start;
            tag = f[15];
            if (!ok) {
                action = ACTION_INVALID;
            } else if (!(destination == mac_) || !out.stream->active() ||
                       out.stream->framing() != VELANTO::FRAMING_ETHER || !(source == out.hostMac)) {
                // A frame for another MAC, from another source MAC, or with no raw stream running
                // is counted as foreign.
                action = ACTION_IGNORED;
                std::lock_guard<std::mutex> lock(stateMutex_);
                ++out.session.foreign;
            } else {
                switch (takeData(out, out.stream->host(), out.stream->expandTag(tag & 0x7F), (tag & 0x80) != 0,
                                 f + start, payload)) {
                case Reply::Silent: action = ACTION_SILENT; break;
                case Reply::Drop: action = ACTION_DROPPED; break;
                case Reply::Captured: action = ACTION_CAPTURED; break;
                case Reply::Reported: action = ACTION_REPORTED; break;
                default: action = ACTION_IGNORED; break;
                }
            }
        }
        // The record's source is the sender's MAC text, which is an empty MAC for frames too short
        // to carry one.
        char mac[18];
        const uint8_t* m = source.bytes();
        std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        recordData(endpoint.port, mac, tag, payload, len, action);
    }
    return true;
}

// Bit 7 of the tag becomes the info-request status and the low 7 bits become option0, as in a
// full-framing data header.
void TargetServer::recordData(uint16_t port, const std::string& source, uint8_t tag, uint32_t payload, uint32_t size,
                              const char* action)
{
    if (record_ == nullptr) return;
    TargetRecord r;
    r.timeUs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
    r.port = port;
    r.source = source;
    r.message = VELANTO::SYNCHRO_DATA;
    r.name = messageName(r.message);
    r.status = (tag & 0x80) != 0 ? VELANTO::STATUS_INFO_REQUEST : 0;
    r.option[0] = tag & 0x7F;
    r.payload = payload;
    r.bytes = size;
    r.action = action;
    std::fprintf(record_, "%s\n", r.toLine().c_str());
    std::fflush(record_);
}

// A packet from anyone but the stream's host is foreign. lastHeard is updated before the silence
// check, so a silenced stream does not time out while its host keeps sending. With SilentAfter
// 100, packets 1 to 100 are taken and the 101st and all later ones are silent. Dropped packets
// still count toward dataCount.
TargetServer::Reply TargetServer::takeData(OutputState& out, const ZEFRA::IPAddress& source, uint16_t sequence,
                                           bool infoRequest, const uint8_t* payload, uint32_t n)
{
    TargetStream& st = *out.stream;
    const OutputConfig& c = *out.config;
    if (!st.active() || !(st.host() == source)) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++out.session.foreign;
        return Reply::Ignore;
    }
    out.lastHeard = now();
    if (out.silent) return Reply::Silent;
    ++out.dataCount;
    if (c.silentAfter != 0 && out.dataCount > c.silentAfter) {
        out.silent = true;
        forwardLog("output " + std::to_string(c.number) + " goes silent");
        return Reply::Silent;
    }
    // Each DropData entry is used up once, so a number listed twice is dropped twice.
    const auto once = std::find(out.dropOnce.begin(), out.dropOnce.end(), sequence);
    if (once != out.dropOnce.end()) {
        out.dropOnce.erase(once);
        return Reply::Drop;
    }
    // The bitmap indexed by the 16-bit sequence keeps random drops to one per sequence number.
    if (!out.dropped.empty() && !out.dropped[sequence] && out.random() % 1000 < c.dropRandom) {
        out.dropped[sequence] = true;
        return Reply::Drop;
    }

    const uint64_t repeated = st.repeatedRequests();
    const TargetStream::Outcome got = st.data(sequence, payload, n, now());
    bool sent = false;
    if (got.gaveUp) forwardLog("output " + std::to_string(c.number) + " " + st.lastEvent());
    if (got.resend) {
        sendInfo(out, true, 0, got.first, got.missing);
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++out.session.resendRequests;
        // The counter rises only if the stream's repeat count changed during this packet.
        if (st.repeatedRequests() != repeated) ++out.session.repeatedRequests;
        sent = true;
    }
    if (c.bogusResend != 0 && out.dataCount == c.bogusResend) {
        // Reaches half the sequence space back: no host keeps that much.
        sendInfo(out, true, 0, static_cast<uint16_t>(st.next() - 0x8000), 0x8000);
        sent = true;
    }
    if (infoRequest) {
        uint16_t o[3] = {};
        st.report(now(), o[0], o[1], o[2]);
        sendInfo(out, false, o[0], o[1], o[2]);
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++out.session.reports;
        sent = true;
    }
    snapshot(out);
    return sent ? Reply::Reported : Reply::Captured;
}

// Sent from the output's stream-port socket to the stream's host through info_, outside the answer
// path, so it gets no record line. Returns false while the output has no socket.
bool TargetServer::sendInfo(OutputState& out, bool resend, uint16_t o0, uint16_t o1, uint16_t o2)
{
    if (out.control == nullptr) return false;
    const auto status =
        static_cast<StatusID>(VELANTO::STATUS_OK | phaseBits(out) | (resend ? VELANTO::STATUS_RESEND : 0));
    info_->_clear();
    info_->resize(0);
    info_->set(VELANTO::SYNCHRO_INFO, status, o0, o1, o2, 0);
    info_->setTo(out.stream->host());
    info_->update();
    return out.control->send(&info_->packet());
}

// Only the stream's host is answered, and its request counts as hearing from it for the timeout.
TargetServer::Reply TargetServer::onSynchroStatus(const Request& r, ConnectionBuffer& answer)
{
    OutputState& out = *r.output;
    TargetStream& st = *out.stream;
    if (!st.active() || !(st.host() == r.source)) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++out.session.foreign;
        return Reply::Ignore;
    }
    out.lastHeard = now();
    if (out.silent) return Reply::Silent;
    uint16_t o[3] = {};
    st.report(now(), o[0], o[1], o[2]);
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::SYNCHRO_STATUS_ANS, static_cast<StatusID>(VELANTO::STATUS_OK | phaseBits(out)), o[0], o[1],
               o[2], 0);
    return Reply::Answer;
}

// A silenced stream gets no answer and keeps running. With no stream, the request is still
// answered, so the host's repeats end.
TargetServer::Reply TargetServer::onDisconnect(const Request& r, ConnectionBuffer& answer)
{
    OutputState& out = *r.output;
    TargetStream& st = *out.stream;
    if (st.active()) {
        if (!(st.host() == r.source)) {
            std::lock_guard<std::mutex> lock(stateMutex_);
            ++out.session.foreign;
            return Reply::Ignore;
        }
        if (out.silent) return Reply::Silent;
        st.end("disconnect", now());
        snapshot(out);
        forwardLog("output " + std::to_string(out.config->number) + " " + st.lastEvent());
    }
    // The host repeats its request until it hears the answer: a repeat after
    // the stream ended is answered the same.
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::DISCONNECT_ANS, VELANTO::STATUS_OK);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onTargetLog(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t what = r.message.getOption0();
    // Option0 0 turns forwarding off and 1 turns it on toward the asker. Any other value is
    // refused.
    if (what > 1) return Reply::Refuse;
    logging_ = what == 1;
    if (logging_) logHost_ = r.source;
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::TARGETLOG_ANS, VELANTO::STATUS_OK, what, 0, 0, 0);
    return Reply::Answer;
}

// Log lines go from the discovery socket as TARGETLOG_ANS with option0 2 and the line as text.
void TargetServer::forwardLog(const std::string& line)
{
    if (!logging_ || discovery_ == nullptr) return;
    info_->_clear();
    info_->set(VELANTO::TARGETLOG_ANS, VELANTO::STATUS_OK, 2, 0, 0, 0);
    info_->set_str(line);
    info_->setTo(logHost_);
    info_->update();
    discovery_->send(&info_->packet());
}

TargetServer::Reply TargetServer::onControlOpen(const Request& r, ConnectionBuffer& answer)
{
    std::string host;
    r.message.get_str(host);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        announcedHost_ = host;
    }
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::CONTROL_OPEN_ANS, VELANTO::STATUS_OK);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onControlItem(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t item = r.message.getOption0();
    const auto& items = r.output->items;  // only this thread changes them
    answer._clear();
    answer.resize(0);
    if (item == 0) {
        // Item 0 asks for the number of items.
        answer.set(VELANTO::CONTROL_ITEM_ANS, VELANTO::STATUS_OK, static_cast<uint16_t>(items.size()), 0, 0, 0);
        return Reply::Answer;
    }
    if (item > items.size()) return Reply::Refuse;
    answer.set(VELANTO::CONTROL_ITEM_ANS, VELANTO::STATUS_OK, item, items[item - 1u].kind, 0, 0);
    return Reply::Answer;
}

// A write takes bits 16-63 of the 64-bit option, masked to 48 bits. The answer packs the value
// above the item number: value 5 for item 2 is 0x50002. A play item adds the playing bit when
// Playing is set.
TargetServer::Reply TargetServer::onControlValue(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t raw = r.message.getOption0();
    const auto item = static_cast<uint16_t>(raw & ~CONTROL_WRITE);
    auto& items = r.output->items;
    if (item == 0 || item > items.size()) return Reply::Refuse;
    ControlItemConfig& it = items[item - 1u];
    if ((raw & CONTROL_WRITE) != 0) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        it.value = (r.message.getOption() >> 16) & CONTROL_VALUE_MASK;
    }
    uint16_t status = VELANTO::STATUS_OK;
    if (it.kind == CONTROL_KIND_PLAY && r.output->config->playing) status |= VELANTO::STATUS_PLAYING;
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::CONTROL_VALUE_ANS, static_cast<StatusID>(status), (it.value << 16) | item);
    return Reply::Answer;
}

// ------------------------------------------------------- what it tells

TargetServer::Reply TargetServer::onInformation(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t item = r.message.getOption0();
    const uint16_t part = r.message.getOption1();
    const auto it = config_.information.find(item);
    if (it == config_.information.end()) return Reply::Refuse;
    const InformationConfig& info = it->second;
    // A part beyond the texts, or one configured as absent, is refused.
    if (part >= info.texts.size() || !info.texts[part].has_value()) return Reply::Refuse;
    answer._clear();
    answer.set(VELANTO::INFORMATION_ANS, VELANTO::STATUS_OK, item, part, info.parts, 0);
    answer.set_str(*info.texts[part]);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onAlternate(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t k = r.message.getOption0();
    answer._clear();
    if (k == 0) {
        answer.resize(0);
        answer.set(VELANTO::ALTERNATE_ANS, VELANTO::STATUS_OK, static_cast<uint16_t>(config_.alternates.size()), 0,
                   0, 0);
        return Reply::Answer;
    }
    if (k > config_.alternates.size()) return Reply::Refuse;
    const AlternateConfig& a = config_.alternates[k - 1u];
    // option0 is the configured number, normally K, so a different one names another alternate.
    answer.set(VELANTO::ALTERNATE_ANS, VELANTO::STATUS_OK, a.number, a.value, 0, 0);
    answer.set_str(a.first);
    answer.add_str(a.second);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onIcon(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t request = r.message.getMessage();
    // The three routed requests map to icon sets 0, 1 and 2, and the selector is the set above the
    // 16-bit icon number.
    const uint32_t set = (request - VELANTO::ICON_REQ) / 2u;
    const auto answerId = static_cast<uint16_t>(request + 1);
    const uint16_t number = r.message.getOption0();
    const auto it = config_.icons.find((set << 16) | number);
    if (it == config_.icons.end()) return Reply::Refuse;
    const IconConfig& icon = it->second;
    const uint16_t column = r.message.getOption1();
    const uint16_t row = r.message.getOption2();
    const uint16_t count = r.message.getOption3();
    answer._clear();

    if (column == 0 && row == 0) {
        answer.resize(0);
        answer.set(id(answerId), VELANTO::STATUS_OK, number, icon.width, icon.height, icon.kind);
        return Reply::Answer;
    }
    // Positions count from 1; one outside the icon names no pixels.
    if (column == 0 || row == 0 || column > icon.width || row > icon.height) return Reply::Refuse;
    const uint32_t x = column - 1u;
    const uint32_t y = row - 1u;
    const uint32_t from = y * icon.width + x;
    const uint32_t total = uint32_t{icon.width} * icon.height;
    // option3 0: the rest of the row; n + 1: n pixels on from (x, y), row
    // after row; never past the icon's last pixel.
    uint32_t pixels = count == 0 ? icon.width - x : count - 1u;
    if (pixels == 0) return Reply::Refuse;
    pixels = std::min(pixels, total - from);
    if (icon.slice != 0) pixels = std::min(pixels, icon.slice);
    const uint32_t b = icon.bytesPerPixel();
    // An answer holds at most 16384 bytes: 4096 pixels of four bytes or 16384 of one byte.
    pixels = std::min(pixels, ICON_ANSWER_MAX / b);
    answer.set(id(answerId), VELANTO::STATUS_OK, number, column, row, static_cast<uint16_t>(pixels));
    answer.resize(static_cast<uint16_t>(pixels * b));
    std::memcpy(answer.get_data(), icon.bytes.data() + size_t{from} * b, size_t{pixels} * b);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onFirmwareText(const Request& r, ConnectionBuffer& answer)
{
    const bool version = r.message.getMessage() == VELANTO::FWVERSION_REQ;
    answer._clear();
    answer.set(version ? VELANTO::FWVERSION_ANS : VELANTO::FWURL_ANS, VELANTO::STATUS_OK, 0, 0, 0, 0);
    answer.set_str(version ? config_.fwVersion : config_.fwURL);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onReboot(const Request& r, ConnectionBuffer& answer)
{
    // Nothing restarts: the target answers and keeps serving, as one that is
    // back before the host asks again would.
    const uint16_t value = r.message.getOption0();
    // Atomics let another thread read the count and the last value without the lock.
    rebootValue_.store(value);
    reboots_.fetch_add(1);
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::REBOOT_ANS, VELANTO::STATUS_OK, value, 0, 0, 0);
    return Reply::Answer;
}

bool TargetServer::setting(bool sink, uint16_t index, SettingConfig& out) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto& entries = lists_[sink ? 1 : 0].entries;
    if (index == 0 || index > entries.size()) return false;
    // Settings count from 1 here, and the entry is copied under the lock.
    out = entries[index - 1u];
    return true;
}

uint32_t TargetServer::finales(bool sink) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return lists_[sink ? 1 : 0].finales;
}

uint16_t TargetServer::lastFinale(bool sink) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return lists_[sink ? 1 : 0].lastFinale;
}

bool TargetServer::transfer(uint16_t index, TransferState& out) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Transfer areas count from 0 here, unlike TRANSFER_REQ, which counts from 1.
    if (index >= areas_.size()) return false;
    out = areas_[index].seen;
    return true;
}

TargetServer::Reply TargetServer::onSetting(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t request = r.message.getMessage();
    const bool sink = request == VELANTO::SINKSETTING_REQ;
    const auto answerId = id(static_cast<uint16_t>(request + 1));
    const uint16_t index = r.message.getOption0();
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto& entries = lists_[sink ? 1 : 0].entries;
    answer._clear();
    // Index 0 asks for the number of entries. Any other index gets the type and range in the
    // options and the name as text.
    if (index == 0) {
        answer.resize(0);
        answer.set(answerId, VELANTO::STATUS_OK, static_cast<uint16_t>(entries.size()), 0, 0, 0);
        return Reply::Answer;
    }
    if (index > entries.size()) return Reply::Refuse;
    const SettingConfig& e = entries[index - 1u];
    answer.set(answerId, VELANTO::STATUS_OK, index, e.type, e.minimum, e.maximum);
    answer.set_str(e.name);
    return Reply::Answer;
}

// Option1 selects the mode: 0 and 2 read the value, 1 changes it, and 3 asks for a choice's name.
// Index 0 is the finale, counted for finales(). A change outside the range of a ranged type is
// refused and changes nothing.
TargetServer::Reply TargetServer::onSettingValue(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t request = r.message.getMessage();
    const bool sink = request == VELANTO::SINKSETTING_SET_REQ;
    const auto answerId = id(static_cast<uint16_t>(request + 1));
    const uint16_t index = r.message.getOption0();
    const uint16_t mode = r.message.getOption1();
    const uint16_t number = r.message.getOption2();
    std::lock_guard<std::mutex> lock(stateMutex_);
    SettingsList& list = lists_[sink ? 1 : 0];
    answer._clear();
    answer.resize(0);

    if (index == 0) {
        // The finale closes a series of changes: 1 with the flag, 2 without.
        if (mode != 1 && mode != 2) return Reply::Refuse;
        ++list.finales;
        list.lastFinale = mode;
        answer.set(answerId, VELANTO::STATUS_OK, 0, mode, 0, 0);
        return Reply::Answer;
    }
    if (index > list.entries.size()) return Reply::Refuse;
    SettingConfig& e = list.entries[index - 1u];

    switch (mode) {
    case 0:
    case 2:  // the variant asks the same value
        break;
    case 1: {
        // A change: the text for the text types, the number for the ranged
        // ones; a number outside the range changes nothing.
        if (e.isRanged() && !e.inRange(number)) return Reply::Refuse;
        std::string text;
        r.message.get_str(text);
        if (e.type == 4 || e.type == 6) e.valueText = text;
        if (e.type != 4) {
            e.value = number;
            // Choice types keep the position: with Minimum 10, a change to 12 gives selected 2. A
            // text entry (type 4) changes only its text, while choicetext (type 6) takes both.
            e.selected = e.hasChoices() ? static_cast<uint16_t>(number - e.minimum) : number;
        }
        break;
    }
    case 3: {
        if (!e.hasChoices() || !e.inRange(number)) return Reply::Refuse;
        const auto it = e.choices.find(number);
        answer.set(answerId, VELANTO::STATUS_OK, index, 3, number, 0);
        if (it != e.choices.end()) answer.set_str(it->second);
        return Reply::Answer;
    }
    default: return Reply::Refuse;
    }
    answer.set(answerId, VELANTO::STATUS_OK, index, e.value, 0, e.selected);
    if (e.type == 4 || e.type == 6) answer.set_str(e.valueText);
    return Reply::Answer;
}

TargetServer::Reply TargetServer::onTransfer(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t selected = r.message.getOption0();
    answer._clear();
    answer.resize(0);
    // Selection 0 asks for the number of areas and the burst limit.
    if (selected == 0) {
        answer.set(VELANTO::TRANSFER_ANS, VELANTO::STATUS_OK, static_cast<uint16_t>(areas_.size()),
                   config_.transferLimit, 0, 0);
        return Reply::Answer;
    }
    if (selected > areas_.size()) return Reply::Refuse;
    const TransferAreaConfig& c = config_.transferAreas[selected - 1u];
    AreaState& area = areas_[selected - 1u];
    // Selecting the area starts a transfer from its first slot; the host
    // that selected it is the only one heard until it finishes.
    area.data.assign(c.capacity(), 0);
    area.end = 0;
    area.open = true;
    area.writer = r.source;
    area.lost = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        area.seen.bytes = 0;
    }
    answer.set(VELANTO::TRANSFER_ANS, VELANTO::STATUS_OK, selected, static_cast<uint16_t>(c.slotSize - 1u),
               static_cast<uint16_t>(c.slots - 1u), static_cast<uint16_t>(c.sequences - 1u));
    return Reply::Answer;
}

// Bit 15 of option0 marks a burst's last slot, and the low 15 bits are the area, counted from 1.
// option1 is the slot number used for losses, while options 2 and 3 place the data. Data from
// anyone but the selecting host is ignored.
TargetServer::Reply TargetServer::onTransferData(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t option0 = r.message.getOption0();
    const bool last = (option0 & 0x8000u) != 0;
    const uint16_t selected = option0 & 0x7FFFu;
    const uint16_t slot = r.message.getOption1();
    const uint32_t inSequence = r.message.getOption2();
    const uint32_t sequence = r.message.getOption3();
    if (selected == 0 || selected > areas_.size()) return Reply::Ignore;
    const TransferAreaConfig& c = config_.transferAreas[selected - 1u];
    AreaState& area = areas_[selected - 1u];
    if (!area.open || !(r.source == area.writer)) return Reply::Ignore;

    // Never more than the datagram carried, never outside the area.
    const uint32_t n = std::min(r.message.size_data(), r.size);
    const bool fits = inSequence < c.slots && sequence < c.sequences && n <= c.slotSize;
    auto lose = std::find(area.lose.begin(), area.lose.end(), slot);
    if (lose != area.lose.end()) {
        area.lose.erase(lose);
        // The earliest lost slot is kept by 16-bit serial order: with firstLost 5, a loss of slot
        // 3 gives 3 - 5 = 0xFFFE, which is at least 0x8000, so slot 3 replaces it.
        if (!area.lost || static_cast<uint16_t>(slot - area.firstLost) >= 0x8000u) area.firstLost = slot;
        area.lost = true;
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++area.seen.losses;
    } else if (fits) {
        // With 8 slots of 1024 bytes, sequence 1 and in-sequence slot 2 land at (8 + 2) x 1024 =
        // 10240.
        const uint64_t offset = (uint64_t{sequence} * c.slots + inSequence) * c.slotSize;
        if (n > 0) std::memcpy(area.data.data() + offset, r.message.get_data(), n);
        area.end = std::max(area.end, offset + n);
        std::lock_guard<std::mutex> lock(stateMutex_);
        area.seen.bytes = area.end;
    }
    if (!last) return Reply::Captured;

    // The burst's last slot asks for the acknowledgement: the earliest slot
    // lost in it, else the last slot itself.
    answer._clear();
    answer.resize(0);
    if (!fits) return Reply::Refuse;
    answer.set(VELANTO::TRANSFERDATA_ANS, VELANTO::STATUS_OK, selected, area.lost ? area.firstLost : slot, 0, 0);
    // The loss mark is cleared once acknowledged, so the next burst starts clean.
    area.lost = false;
    return Reply::Answer;
}

// A finish from another host than the writer is refused and leaves the transfer open. Otherwise
// the CRC-16 of the bytes written so far is compared with option1, Refuse overrides it, and a
// failed file write turns acceptance off. The area is closed either way, and option2 is 0xFFFF for
// accepted and 0 for not.
TargetServer::Reply TargetServer::onTransferFinish(const Request& r, ConnectionBuffer& answer)
{
    const uint16_t selected = r.message.getOption0();
    const uint16_t crc = r.message.getOption1();
    if (selected == 0 || selected > areas_.size()) return Reply::Refuse;
    const TransferAreaConfig& c = config_.transferAreas[selected - 1u];
    AreaState& area = areas_[selected - 1u];
    if (area.open && !(r.source == area.writer)) return Reply::Refuse;

    // Without an open transfer there is nothing to check: not accepted.
    bool accepted = false;
    if (area.open) {
        ZEFRA::CRC16 sum;
        sum.update(ZEFRA::BufferCS_const(area.data.data(), static_cast<size_t>(area.end)));
        accepted = !c.refuse && sum.get() == crc;
    }
    if (accepted && !c.file.empty()) {
        FILE* f = std::fopen(c.file.c_str(), "wb");
        const size_t size = static_cast<size_t>(area.end);
        accepted = f != nullptr && std::fwrite(area.data.data(), 1, size, f) == size;
        if (f != nullptr && std::fclose(f) != 0) accepted = false;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!area.open) {
            ++area.seen.refused;
        } else if (accepted) {
            ++area.seen.accepted;
            // Only the written bytes, up to the highest end, are kept for transfer() readers.
            area.seen.data.assign(area.data.begin(), area.data.begin() + static_cast<std::ptrdiff_t>(area.end));
        } else {
            ++area.seen.refused;
        }
    }
    area.open = false;
    area.end = 0;
    area.data.clear();
    area.data.shrink_to_fit();
    answer._clear();
    answer.resize(0);
    answer.set(VELANTO::TRANSFERFINISH_ANS, VELANTO::STATUS_OK, selected, crc, accepted ? 0xFFFF : 0, 0);
    return Reply::Answer;
}

}  // namespace TARGET
