#pragma once
// A bridge socket that behaves as an older server in front of the real
// one: every packet passes unchanged both ways, descriptors with it, except
// the request for what the daemon holds, which it turns down itself as a
// server that does not know that request does (a REPLY with the node as
// asked, status -EINVAL, value 0). Each request still gets exactly one
// reply, in order, with the server's events passed on between them.
// Plain POSIX sockets, so the client code under test is not also the code
// that tests it.
//
// Threads: one of its own accepts and forwards, for every connection; the
// counts may be read from any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class BridgeProxy {
public:
    // Listens at path; each connection there gets one of its own to the
    // bridge at upstreamPath.
    BridgeProxy(const std::string& upstreamPath, const std::string& path);
    ~BridgeProxy();
    BridgeProxy(const BridgeProxy&) = delete;
    BridgeProxy& operator=(const BridgeProxy&) = delete;

    bool listening() const { return worker.joinable(); }
    const std::string& path() const { return ownPath; }
    // Requests for what the daemon holds that were turned down.
    unsigned refusedHeld() const { return refused.load(); }
    // Client connections open now.
    unsigned clients() const { return openLinks.load(); }

private:
    // One client connection and the proxy's own to the bridge; waiting
    // holds the requests not yet answered, oldest first: for each, the
    // node of a refusal still to send behind the earlier replies, or none
    // for a request the bridge answers.
    struct Link {
        int client = -1;
        int upstream = -1;
        std::deque<std::optional<int32_t>> waiting;
    };

    void run();
    void accept();
    // False once the link is to be closed.
    bool fromClient(Link& link);
    bool fromUpstream(Link& link);
    // Sends the refusals that are now at the front of waiting.
    bool answerInOrder(Link& link);
    void close(Link& link);

    std::string upstreamPath;
    std::string ownPath;
    int listenFd = -1;
    int wakeFd = -1;
    std::vector<std::unique_ptr<Link>> links;
    std::atomic<unsigned> refused{0};
    std::atomic<unsigned> openLinks{0};
    std::thread worker;
};
