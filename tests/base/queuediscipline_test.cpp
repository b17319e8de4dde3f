/*
 * Checks three things: how launchClockOf turns a root qdisc kind and its child kinds into the
 * clock that launch times follow, how QueueDisciplineDump parses a netlink qdisc dump fed one
 * datagram at a time, and how readQueueDisciplines asks the running kernel. The hand-made replies
 * are built by the small helpers below from a netlink header, a tcmsg and rtattr attributes, then
 * joined into datagrams and fed through an exact-size copy. A dump answers MORE until the
 * NLMSG_DONE of its own sequence number arrives and DONE after it. It answers FAILED, with error()
 * set, once a malformed message or an error reply is seen, and it stays failed. The kernel tests
 * read loopback and a lab namespace whose root qdisc is changed with tc between reads.
 */
#include "base/QueueDiscipline.h"

#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/support/Files.h"

using ZEFRA::launchClockOf;
using ZEFRA::LaunchClock;
using ZEFRA::QueueDisciplineDump;
using ZEFRA::QueueDisciplines;
using ZEFRA::readQueueDisciplines;

namespace {

using testsupport::openDescriptors;

using Bytes = std::vector<uint8_t>;

// Turns the enum into text so that a failed comparison prints names rather than numbers; "?"
// covers any value outside the three listed.
const char* clockName(LaunchClock c)
{
    switch (c) {
    case LaunchClock::None: return "None";
    case LaunchClock::Monotonic: return "Monotonic";
    case LaunchClock::Tai: return "Tai";
    }
    return "?";
}

// Renders the root and children for failure messages, e.g. root "mq" with two fq children gives
// "root 'mq' children { fq fq }".
std::string describe(const QueueDisciplines& q)
{
    std::string s = "root '" + q.root + "' children {";
    for (const auto& c : q.children) s += " " + c;
    return s + " }";
}

// ---------------------------------------------------------------------------
// Which clock a set of qdiscs honours

struct ClockCase {
    // Becomes the suffix of the generated test name through the lambda passed to
    // INSTANTIATE_TEST_SUITE_P, so each name must be a valid, unique identifier.
    const char* name;
    QueueDisciplines q;
    LaunchClock expected;
};

class LaunchClockTable : public ::testing::TestWithParam<ClockCase> {};

TEST_P(LaunchClockTable, AnswersTheClockTheQdiscsHonour)
{
    const ClockCase& c = GetParam();
    // Compares names rather than enum values so that a mismatch reads as "Tai" against "None",
    // followed by the qdisc set that produced it.
    EXPECT_EQ(clockName(launchClockOf(c.q)), std::string(clockName(c.expected))) << describe(c.q);
}

// The table shows the rules: a plain fq root means Monotonic and a plain etf root means Tai, while
// every other single root, and an empty root, means None. Children are consulted only under mq or
// mqprio, where all of them must be fq (Monotonic) or all must be etf (Tai); a mix, any other
// kind, or no children at all gives None.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LaunchClockTable,
    ::testing::Values(ClockCase{"fq", {"fq", {}}, LaunchClock::Monotonic},
                      ClockCase{"etf", {"etf", {}}, LaunchClock::Tai},
                      ClockCase{"noqueue", {"noqueue", {}}, LaunchClock::None},
                      ClockCase{"pfifo_fast", {"pfifo_fast", {}}, LaunchClock::None},
                      ClockCase{"fq_codel", {"fq_codel", {}}, LaunchClock::None},
                      ClockCase{"tbf", {"tbf", {}}, LaunchClock::None},
                      ClockCase{"htb", {"htb", {}}, LaunchClock::None},
                      ClockCase{"none_found", {"", {}}, LaunchClock::None},
                      // Children count only below a multiqueue root.
                      ClockCase{"htb_over_fq", {"htb", {"fq"}}, LaunchClock::None},
                      ClockCase{"fq_codel_named_alike", {"fq_codel", {"fq"}}, LaunchClock::None},
                      ClockCase{"mq_fq_fq", {"mq", {"fq", "fq"}}, LaunchClock::Monotonic},
                      ClockCase{"mq_etf", {"mq", {"etf"}}, LaunchClock::Tai},
                      ClockCase{"mq_empty", {"mq", {}}, LaunchClock::None},
                      ClockCase{"mq_fq_pfifo_fast", {"mq", {"fq", "pfifo_fast"}}, LaunchClock::None},
                      ClockCase{"mq_pfifo_fast_fq", {"mq", {"pfifo_fast", "fq"}}, LaunchClock::None},
                      ClockCase{"mq_fq_etf", {"mq", {"fq", "etf"}}, LaunchClock::None},
                      ClockCase{"mq_fq_codel", {"mq", {"fq_codel", "fq_codel"}}, LaunchClock::None},
                      ClockCase{"mqprio_etf_etf", {"mqprio", {"etf", "etf"}}, LaunchClock::Tai},
                      ClockCase{"mqprio_fq", {"mqprio", {"fq"}}, LaunchClock::Monotonic}),
    [](const ::testing::TestParamInfo<ClockCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Replies made by hand: what this kernel cannot produce (multiqueue roots)
// and what no kernel should send (malformed lengths).

constexpr uint32_t SEQ = 1;
// The interface the dump is asked about; messages built for IFINDEX - 1 and IFINDEX + 1 stand for
// other interfaces sharing the same dump and must be ignored.
constexpr int IFINDEX = 7;

// Grows the vector and copies n bytes to its end; with n of zero nothing is copied, so a null p is
// allowed for empty data.
void append(Bytes& out, const void* p, size_t n)
{
    const size_t at = out.size();
    out.resize(at + n);
    if (n != 0) std::memcpy(out.data() + at, p, n);
}

// Rounds the size up to the 4-byte netlink alignment with zero bytes, e.g. 43 bytes become 44; an
// aligned size is left unchanged.
void pad(Bytes& out) { out.resize(NLMSG_ALIGN(out.size()), 0); }

// Writes the current total size into nlmsg_len, the first field of the header at offset 0, so it
// must run after every part of the message has been appended.
void setLength(Bytes& message)
{
    const auto len = static_cast<uint32_t>(message.size());
    std::memcpy(&message[0], &len, sizeof(len));
}

// The length stays zero here and is filled in by setLength; NLM_F_MULTI marks the message as one
// part of a multi-part dump reply.
Bytes header(uint16_t type, uint32_t seq)
{
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_MULTI;
    h.nlmsg_seq = seq;
    Bytes out(sizeof(h));
    std::memcpy(out.data(), &h, sizeof(h));
    return out;
}

void attribute(Bytes& message, uint16_t type, const void* data, size_t n)
{
    rtattr a{};
    a.rta_type = type;
    // RTA_LENGTH counts the 4-byte attribute header plus the data but not the padding, e.g. kind
    // "fq" with its zero gives n = 3, rta_len = 7, and the message grows by 8 after pad.
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(n));
    append(message, &a, sizeof(a));
    append(message, data, n);
    pad(message);
}

// An RTM_NEWQDISC message as the kernel lays it out: the kind (with its
// terminating zero), then an options attribute the reader must step over.
Bytes qdisc(int ifindex, uint32_t parent, uint32_t handle, const std::string& kind, uint32_t seq = SEQ)
{
    // Builds an RTM_NEWQDISC message on the given interface with the given parent and handle.
    Bytes m = header(RTM_NEWQDISC, seq);
    tcmsg tc{};
    tc.tcm_family = AF_UNSPEC;
    tc.tcm_ifindex = ifindex;
    tc.tcm_parent = parent;
    tc.tcm_handle = handle;
    append(m, &tc, sizeof(tc));
    // Keeps the first attribute on an aligned offset after the tcmsg.
    pad(m);
    // The size + 1 carries the terminating zero along, as the kernel sends it.
    attribute(m, TCA_KIND, kind.c_str(), kind.size() + 1);
    const uint32_t options[3] = {1, 2, 3};
    // The values are arbitrary; the attribute only has to be stepped over after the kind has been
    // found.
    attribute(m, TCA_OPTIONS, options, sizeof(options));
    setLength(m);
    return m;
}

// The NLMSG_DONE payload is an int result; zero ends the dump normally, while a negative errno
// ends it with that error, as in dump_ended_by_error.
Bytes done(uint32_t seq = SEQ, int result = 0)
{
    Bytes m = header(NLMSG_DONE, seq);
    append(m, &result, sizeof(result));
    setLength(m);
    return m;
}

// The nlmsgerr error field carries a negative errno, and the dump reports it back as positive
// through error(), e.g. -EPERM becomes EPERM.
Bytes failure(int error, uint32_t seq = SEQ)
{
    Bytes m = header(NLMSG_ERROR, seq);
    nlmsgerr e{};
    e.error = error;
    append(m, &e, sizeof(e));
    setLength(m);
    return m;
}

// Concatenates whole messages into one datagram; every builder leaves its message at a 4-byte
// multiple, so each part after the first still starts aligned.
Bytes join(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds one datagram from a buffer of exactly its size, so that a read past
// its end is a read past the allocation.
QueueDisciplineDump::Status feed(QueueDisciplineDump& dump, const Bytes& datagram)
{
    const Bytes exact(datagram);
    return dump.feed(exact.data(), exact.size());
}

TEST(QueueDisciplineDump, MultiqueueRootGathersItsQueuesChildrenOfThisInterfaceOnly)
{
    // The kernel's default multiqueue root has handle 0: and its queue n is
    // parent 0:n; an ingress qdisc and another interface's qdiscs share the dump.
    QueueDisciplineDump dump(IFINDEX, SEQ);
    // A noqueue on another interface, then this interface's mq root with handle 0:, then its queue
    // 1 as parent 0:1, built with TC_H_MAKE(0, 1).
    const Bytes first = join({qdisc(IFINDEX - 1, TC_H_ROOT, 0, "noqueue"), qdisc(IFINDEX, TC_H_ROOT, 0, "mq"),
                              qdisc(IFINDEX, TC_H_MAKE(0, 1), TC_H_MAKE(0x80010000U, 0), "fq")});
    // Queue 2 counts as a child, but the ingress qdisc under TC_H_INGRESS and the etf on IFINDEX +
    // 1 do not, even though that etf has parent 0:1.
    const Bytes second = join({qdisc(IFINDEX, TC_H_MAKE(0, 2), TC_H_MAKE(0x80020000U, 0), "fq"),
                               qdisc(IFINDEX, TC_H_INGRESS, TC_H_MAKE(0xFFFF0000U, 0), "ingress"),
                               qdisc(IFINDEX + 1, TC_H_MAKE(0, 1), 0, "etf"), done()});
    // No NLMSG_DONE arrives in the first datagram, so the dump asks for more.
    EXPECT_EQ(feed(dump, first), QueueDisciplineDump::MORE);
    EXPECT_EQ(feed(dump, second), QueueDisciplineDump::DONE);
    const QueueDisciplines q = dump.result();
    EXPECT_EQ(q.root, "mq");
    // Children gathered across both datagrams, listed in the order they arrived.
    EXPECT_EQ(q.children, (std::vector<std::string>{"fq", "fq"}));
    EXPECT_EQ(launchClockOf(q), LaunchClock::Monotonic);
}

TEST(QueueDisciplineDump, ChildrenFollowARootWithAHandleOfItsOwn)
{
    // "tc qdisc replace ... root handle 1: mqprio": queues are 1:1, 1:2; a
    // qdisc further down (below 10:) is no child of the root.
    QueueDisciplineDump dump(IFINDEX, SEQ);
    // The root has handle 1:, so its queues are the parents 1:1 and 1:2; the pfifo under 10:1 sits
    // below an etf and is no child of the root.
    EXPECT_EQ(feed(dump, join({qdisc(IFINDEX, TC_H_ROOT, 0x00010000U, "mqprio"),
                               qdisc(IFINDEX, 0x00010001U, 0x000A0000U, "etf"),
                               qdisc(IFINDEX, 0x00010002U, 0x000B0000U, "etf"),
                               qdisc(IFINDEX, 0x000A0001U, 0x000C0000U, "pfifo"), done()})),
              QueueDisciplineDump::DONE);
    const QueueDisciplines q = dump.result();
    EXPECT_EQ(q.root, "mqprio");
    EXPECT_EQ(q.children, (std::vector<std::string>{"etf", "etf"}));
    EXPECT_EQ(launchClockOf(q), LaunchClock::Tai);
}

TEST(QueueDisciplineDump, RepliesToOtherRequestsAreSkipped)
{
    QueueDisciplineDump dump(IFINDEX, SEQ);
    // Every message carrying SEQ + 1 is passed over, even its error and done, so the dump goes on
    // and only the tbf carrying SEQ counts.
    EXPECT_EQ(feed(dump, join({qdisc(IFINDEX, TC_H_ROOT, 0, "etf", SEQ + 1), failure(-EPERM, SEQ + 1),
                               done(SEQ + 1), qdisc(IFINDEX, TC_H_ROOT, 0, "tbf")})),
              QueueDisciplineDump::MORE);
    EXPECT_EQ(feed(dump, done()), QueueDisciplineDump::DONE);
    EXPECT_EQ(dump.result().root, "tbf");
}

TEST(QueueDisciplineDump, NothingCountsAfterTheEnd)
{
    QueueDisciplineDump dump(IFINDEX, SEQ);
    // The qdisc after done in the same datagram is ignored, and so is a later datagram.
    EXPECT_EQ(feed(dump, join({done(), qdisc(IFINDEX, TC_H_ROOT, 0, "fq")})), QueueDisciplineDump::DONE);
    EXPECT_EQ(feed(dump, qdisc(IFINDEX, TC_H_ROOT, 0, "fq")), QueueDisciplineDump::DONE);
    // Nothing was recorded before the end, so the root stays empty.
    EXPECT_EQ(dump.result().root, "");
}

TEST(QueueDisciplineDump, KindFillingItsAttributeWithoutZeroIsReadWithinIt)
{
    // Built by hand rather than with qdisc() so that the kind attribute can lack its terminating
    // zero.
    Bytes m = header(RTM_NEWQDISC, SEQ);
    tcmsg tc{};
    tc.tcm_ifindex = IFINDEX;
    tc.tcm_parent = TC_H_ROOT;
    append(m, &tc, sizeof(tc));
    // Three bytes: header 16 + tcmsg 20 + attribute header 4 + 3 gives 43, and pad adds one zero
    // byte to reach 44.
    attribute(m, TCA_KIND, "etfX", 3);  // "etf" with no zero, then the padding
    m.back() = 'X';                     // ... which is not zero either
    setLength(m);
    QueueDisciplineDump dump(IFINDEX, SEQ);
    EXPECT_EQ(feed(dump, join({m, done()})), QueueDisciplineDump::DONE);
    // The reader must stop at rta_len, which gives "etf", rather than scan on to a zero byte.
    EXPECT_EQ(dump.result().root, "etf");
}

struct FailureCase {
    const char* name;
    Bytes datagram;
    // The expected positive errno reported by error().
    int error;
};

class DumpFailureTable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DumpFailureTable, FailsWithoutReadingPastTheDatagram)
{
    const FailureCase& c = GetParam();
    QueueDisciplineDump dump(IFINDEX, SEQ);
    EXPECT_EQ(feed(dump, c.datagram), QueueDisciplineDump::FAILED);
    // strerror puts the reported error into words when the values differ.
    EXPECT_EQ(dump.error(), c.error) << std::strerror(dump.error());
    // A failed dump stays failed.
    EXPECT_EQ(feed(dump, done()), QueueDisciplineDump::FAILED);
}

// Replaces only nlmsg_len; the bytes and the datagram size stay the same, so the stated length and
// the real one disagree.
Bytes withLength(Bytes m, uint32_t len)
{
    std::memcpy(&m[0], &len, sizeof(len));
    return m;
}

// The qdisc message with its kind attribute's length replaced.
Bytes withKindLength(uint16_t len)
{
    // NLMSG_LENGTH(sizeof(tcmsg)), 16 + 20 = 36, is the offset of the first attribute, TCA_KIND,
    // whose first two bytes are rta_len.
    Bytes m = qdisc(IFINDEX, TC_H_ROOT, 0, "fq");
    std::memcpy(&m[NLMSG_LENGTH(sizeof(tcmsg))], &len, sizeof(len));
    return m;
}

// A qdisc message cut to n bytes, its length saying so.
Bytes cut(size_t n)
{
    // Truncates the bytes and makes the stated length match, so only the inner structure is short.
    Bytes m = qdisc(IFINDEX, TC_H_ROOT, 0, "fq");
    m.resize(n);
    return withLength(m, static_cast<uint32_t>(n));
}

std::vector<FailureCase> failureCases()
{
    // Among the cases: a stated length of 15 is below the 16-byte header; 8 trailing zero bytes
    // are too few for another header; a cut at 32 leaves the tcmsg 4 bytes short; a cut at 38
    // leaves only 2 of the 4 attribute header bytes; a kind length of qlen passes the message end;
    // and an error message cut to NLMSG_LENGTH(2) = 18 cannot hold an nlmsgerr.
    const Bytes q = qdisc(IFINDEX, TC_H_ROOT, 0, "fq");
    const auto qlen = static_cast<uint32_t>(q.size());
    return {
        {"message_longer_than_datagram", withLength(q, qlen + 4), EBADMSG},
        {"message_far_longer_than_datagram", withLength(q, 0xFFFFFFF0U), EBADMSG},
        {"message_shorter_than_its_header", withLength(q, sizeof(nlmsghdr) - 1), EBADMSG},
        {"datagram_cut_mid_message", Bytes(q.begin(), q.end() - 4), EBADMSG},
        {"trailing_bytes_after_messages", join({q, Bytes(8, 0)}), EBADMSG},
        {"qdisc_message_without_whole_tcmsg", cut(NLMSG_LENGTH(sizeof(tcmsg)) - 4), EBADMSG},
        {"attribute_header_cut", cut(NLMSG_LENGTH(sizeof(tcmsg)) + 2), EBADMSG},
        {"attribute_longer_than_message", withKindLength(static_cast<uint16_t>(qlen)), EBADMSG},
        {"attribute_shorter_than_its_header", withKindLength(2), EBADMSG},
        {"error_message_cut", withLength(failure(-EPERM), NLMSG_LENGTH(2)), EBADMSG},
        {"error_reported", join({q, failure(-EPERM)}), EPERM},
        {"dump_ended_by_error", join({q, done(SEQ, -EINTR)}), EINTR},
    };
}

// Each case runs as its own test, named after the case.
INSTANTIATE_TEST_SUITE_P(Malformed, DumpFailureTable, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// The kernel's own answers, in the test's private namespaces. This kernel
// offers none of the qdiscs that honour launch times, so these show the
// reading, not a positive answer.

TEST(ReadQueueDisciplines, LoopbackHasNoQueue)
{
    const int lo = static_cast<int>(if_nametoindex("lo"));
    ASSERT_GT(lo, 0);
    QueueDisciplines q;
    // Stale values show that a successful read replaces both the root and the children.
    q.root = "stale";
    q.children = {"stale"};
    std::string error;
    ASSERT_TRUE(readQueueDisciplines(lo, q, &error)) << error;
    EXPECT_EQ(q.root, "noqueue");
    EXPECT_TRUE(q.children.empty()) << describe(q);
    EXPECT_EQ(launchClockOf(q), LaunchClock::None);
}

TEST(ReadQueueDisciplines, FollowsTheRootTheOperatorSets)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    const auto ifindex = static_cast<int>(net[0].ifindex);
    // Runs tc against node 0's namespace through -n, from the test's own namespace.
    const auto tc = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"tc", "-n", net[0].ns};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab::command(argv);
    };
    const auto read = [&](QueueDisciplines& q, std::string& error) {
        bool ok = false;
        // The read must run inside node 0, because ifindex names an interface only within that
        // namespace.
        EXPECT_TRUE(net.run(0, [&] { ok = readQueueDisciplines(ifindex, q, &error); }));
        return ok;
    };
    QueueDisciplines q;
    std::string error;

    // A veth pair starts without a queue.
    ASSERT_TRUE(read(q, error)) << error;
    EXPECT_EQ(q.root, "noqueue");
    EXPECT_TRUE(q.children.empty()) << describe(q);

    // A classless root: the dump finds no child under it.
    ASSERT_EQ(tc({"qdisc", "replace", "dev", net[0].ifname, "root", "tbf", "rate", "100mbit", "burst", "32kbit",
                  "latency", "50ms"}),
              0);
    ASSERT_TRUE(read(q, error)) << error;
    EXPECT_EQ(q.root, "tbf");
    EXPECT_TRUE(q.children.empty()) << describe(q);
    EXPECT_EQ(launchClockOf(q), LaunchClock::None);

    // The other interface of the namespace keeps its own.
    bool ok = false;
    QueueDisciplines lo;
    // The index of lo is looked up inside node 0 as well; it keeps noqueue whatever is set on the
    // lab interface.
    ASSERT_TRUE(net.run(0, [&] { ok = readQueueDisciplines(static_cast<int>(if_nametoindex("lo")), lo, &error); }));
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(lo.root, "noqueue");

    // A classful root with a qdisc on one of its classes: the child's parent
    // is the class 1:10, not the root's handle 1: itself.
    ASSERT_EQ(tc({"qdisc", "replace", "dev", net[0].ifname, "root", "handle", "1:", "htb", "default", "10"}), 0);
    ASSERT_EQ(tc({"class", "add", "dev", net[0].ifname, "parent", "1:", "classid", "1:10", "htb", "rate", "10mbit"}), 0);
    ASSERT_EQ(tc({"qdisc", "add", "dev", net[0].ifname, "parent", "1:10", "handle", "10:", "tbf", "rate", "1mbit",
                  "burst", "32kbit", "latency", "50ms"}),
              0);
    ASSERT_TRUE(read(q, error)) << error;
    EXPECT_EQ(q.root, "htb");
    // Only tbf counts as a child, because the test expects the dump to follow parents that are
    // classes of the root's handle 1:, here 1:10.
    EXPECT_EQ(q.children, std::vector<std::string>{"tbf"});
    EXPECT_EQ(launchClockOf(q), LaunchClock::None);
}

TEST(ReadQueueDisciplines, UnknownInterfaceFailsNamingTheIndex)
{
    // 999999 names no interface, while 0 and -1 are not valid indexes at all; each one must fail.
    for (int ifindex : {999999, 0, -1}) {
        QueueDisciplines q;
        q.root = "kept";
        std::string error;
        EXPECT_FALSE(readQueueDisciplines(ifindex, q, &error)) << ifindex;
        // The error text must contain the index as written, e.g. "-1".
        EXPECT_NE(error.find(std::to_string(ifindex)), std::string::npos) << error;
        // A failed read leaves the result untouched.
        EXPECT_EQ(q.root, "kept");
        // The same failure also holds when no error string is passed.
        EXPECT_FALSE(readQueueDisciplines(ifindex, q));
    }
}

TEST(ReadQueueDisciplines, LeavesNoDescriptorBehind)
{
    // Twenty successful reads and twenty failing ones must leave the count of open descriptors
    // where it started.
    const int before = openDescriptors();
    QueueDisciplines q;
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(readQueueDisciplines(static_cast<int>(if_nametoindex("lo")), q));
        EXPECT_FALSE(readQueueDisciplines(999999, q));
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
