#pragma once
// Random packet loss on the link between two nodes of a lab, both ways, for
// tests of what a stream does when datagrams go missing on the way (data,
// resends, resend requests and reports alike).
//
//   lab::Lab net;
//   targettest::LinkLoss loss(net, 0, 1, 3);   // 3 % each way
//   ASSERT_TRUE(loss.ok()) << loss.error();
//   ... stream ...
//   loss.stop();                               // a clean link from now on
//   EXPECT_GT(loss.dropped(), 0);
//
// It asks the kernel's network emulator first (a netem queue on each node's
// lab interface, each one losing what leaves its node); a kernel without it
// gets the same from the packet filter instead: in node b, ip6tables drops
// that share of the UDP datagrams coming in and going out. Everything stays
// inside the lab's namespaces and goes with them.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/NetLab.h"

namespace targettest {

class LinkLoss {
public:
    LinkLoss(const lab::Lab& net, size_t a, size_t b, double percent) : net_(net), a_(a), b_(b)
    {
        char p[32];
        std::snprintf(p, sizeof(p), "%.3f", percent);
        const std::string share = p;
        const auto netem = [&](size_t n) {
            return lab::command({"ip", "netns", "exec", net[n].ns, "tc", "qdisc", "add", "dev", net[n].ifname, "root",
                                 "netem", "loss", share + "%"},
                                true) == 0;
        };
        if (netem(a) && netem(b)) {
            how_ = "netem";
            return;
        }
        // Half made: nothing of it may stay.
        for (size_t n : {a, b})
            lab::command({"ip", "netns", "exec", net[n].ns, "tc", "qdisc", "del", "dev", net[n].ifname, "root"}, true);
        std::snprintf(p, sizeof(p), "%.5f", percent / 100.0);
        for (const char* chain : {"INPUT", "OUTPUT"}) {
            if (lab::command({"ip", "netns", "exec", net[b].ns, "ip6tables", "-A", chain, "-p", "udp", "-m",
                              "statistic", "--mode", "random", "--probability", p, "-j", "DROP"},
                             true) != 0) {
                error_ = "neither netem nor ip6tables can drop packets in the lab (tc's netem is missing from "
                         "the kernel and ip6tables from the machine: scripts/deps.sh installs iptables)";
                return;
            }
        }
        how_ = "ip6tables";
    }

    bool ok() const { return !how_.empty(); }
    const std::string& error() const { return error_; }
    // "netem" or "ip6tables".
    const std::string& how() const { return how_; }

    // Ends the loss; dropped() keeps the count it had.
    void stop()
    {
        if (how_.empty()) return;
        stoppedAt_ = dropped();
        if (how_ == "netem") {
            for (size_t n : {a_, b_})
                lab::command({"ip", "netns", "exec", net_[n].ns, "tc", "qdisc", "del", "dev", net_[n].ifname, "root"},
                             true);
        } else {
            for (const char* chain : {"INPUT", "OUTPUT"})
                lab::command({"ip", "netns", "exec", net_[b_].ns, "ip6tables", "-F", chain}, true);
        }
        how_ += " (stopped)";
    }

    // Datagrams dropped so far, both ways; -1 when the counters cannot be
    // read.
    long dropped() const
    {
        if (stoppedAt_ != NOT_STOPPED) return stoppedAt_;
        long sum = 0;
        if (how_ == "netem") {
            for (size_t n : {a_, b_}) {
                const long d = firstNumberAfter(
                    output("ip netns exec " + net_[n].ns + " tc -s qdisc show dev " + net_[n].ifname), "dropped ");
                if (d < 0) return -1;
                sum += d;
            }
            return sum;
        }
        if (how_ != "ip6tables") return -1;
        for (const char* chain : {"INPUT", "OUTPUT"}) {
            // "-L -v -x": the rule's line starts with its exact packet count.
            const std::string text =
                output("ip netns exec " + net_[b_].ns + " ip6tables -L " + chain + " -v -x -n");
            const size_t drop = text.find(" DROP ");
            if (drop == std::string::npos) return -1;
            const size_t start = text.rfind('\n', drop);
            sum += std::strtol(text.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
        }
        return sum;
    }

private:
    static std::string output(const std::string& command)
    {
        std::string text;
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        if (!pipe) return text;
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) text.append(buffer, n);
        return text;
    }

    static long firstNumberAfter(const std::string& text, const std::string& word)
    {
        const size_t at = text.find(word);
        if (at == std::string::npos) return -1;
        return std::strtol(text.c_str() + at + word.size(), nullptr, 10);
    }

    const lab::Lab& net_;
    size_t a_;
    size_t b_;
    static constexpr long NOT_STOPPED = -2;
    std::string how_;
    std::string error_;
    long stoppedAt_ = NOT_STOPPED;
};

}  // namespace targettest
