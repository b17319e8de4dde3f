// Packets from the bridge's socket as any peer might send them, over a
// socket pair of this process.
#include "bridge/BridgePacket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Counts the entries in /proc/self/fd. The total includes fixed extras, such as the directory's
// own descriptor, so tests compare counts before and after rather than absolute values.
size_t openDescriptors()
{
    size_t count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count;
}

class BridgePacketTest : public ::testing::Test {
protected:
    // SOCK_SEQPACKET keeps packet boundaries, so each send is exactly one packet for receive. The
    // pair is blocking, so receive must read without waiting for the empty case to give EAGAIN.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0); }
    void TearDown() override
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }

    // Sends bytes from the peer's end with copies of count descriptors.
    void send(const std::vector<uint8_t>& bytes, int count = 0)
    {
        // Passed descriptors are dups of the peer's end and are closed after sendmsg, so any copy
        // still open afterwards belongs to the receiver.
        std::vector<int> passed;
        for (int i = 0; i < count; ++i) passed.push_back(dup(ends[1]));
        iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // The buffer always holds at least one int, but msg_control stays null when nothing is
        // passed.
        std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * (count == 0 ? 1 : count)));
        if (count != 0) {
            header.msg_control = control.data();
            header.msg_controllen = CMSG_SPACE(sizeof(int) * count);
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            // cmsg_len takes the exact CMSG_LEN, while msg_controllen takes the padded CMSG_SPACE
            // of the whole buffer.
            c->cmsg_len = CMSG_LEN(sizeof(int) * count);
            std::memcpy(CMSG_DATA(c), passed.data(), sizeof(int) * count);
        }
        // A seqpacket send goes out whole, so the count sent must equal the packet size.
        ASSERT_EQ(sendmsg(ends[1], &header, 0), static_cast<ssize_t>(bytes.size()));
        for (int fd : passed) ::close(fd);
    }

    static std::vector<uint8_t> message(uint32_t magic, uint16_t op, size_t extra = 0)
    {
        // Brace initialization follows BridgeMessage's field order; the first test checks op, node
        // 3 and value 7 after receive.
        const BridgeMessage m{magic, op, 0, 3, 0, 7};
        // Bytes after the message are 0x5A, so the extra area can be checked byte by byte.
        std::vector<uint8_t> bytes(sizeof(m) + extra, 0x5A);
        std::memcpy(bytes.data(), &m, sizeof(m));
        return bytes;
    }

    int ends[2] = {-1, -1};
};

TEST_F(BridgePacketTest, OnlyAWholePacketWithTheMagicIsAMessage)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool whole;
        size_t extra;
    };
    // The cases straddle BRIDGE_PACKET_MAX: exactly the maximum is whole and one byte more is not.
    // A packet shorter than a BridgeMessage, or one with another magic, is not whole either.
    const Case cases[] = {
        {"a message", message(BRIDGE_MAGIC, BRIDGE_OP_REPLY), true, 0},
        {"a message and a list", message(BRIDGE_MAGIC, BRIDGE_OP_REPLY, 3 * sizeof(BridgeListEntry)), true,
         3 * sizeof(BridgeListEntry)},
        {"the largest packet", message(BRIDGE_MAGIC, BRIDGE_OP_REPLY, BRIDGE_PACKET_MAX - sizeof(BridgeMessage)),
         true, BRIDGE_PACKET_MAX - sizeof(BridgeMessage)},
        {"one byte too many", message(BRIDGE_MAGIC, BRIDGE_OP_REPLY, BRIDGE_PACKET_MAX + 1 - sizeof(BridgeMessage)),
         false, 0},
        {"far too large", message(BRIDGE_MAGIC, BRIDGE_OP_REPLY, 3 * BRIDGE_PACKET_MAX), false, 0},
        {"short", std::vector<uint8_t>(sizeof(BridgeMessage) - 1, 0), false, 0},
        {"another magic", message(BRIDGE_MAGIC ^ 1, BRIDGE_OP_REPLY), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.bytes);
        BridgePacket packet;
        // A rejected packet is still consumed with a positive count, so each case reads only its
        // own packet.
        ASSERT_GT(packet.receive(ends[0]), 0);
        EXPECT_EQ(packet.whole, c.whole);
        if (!c.whole) continue;
        EXPECT_EQ(packet.message.op, BRIDGE_OP_REPLY);
        EXPECT_EQ(packet.message.node, 3);
        EXPECT_EQ(packet.message.value, 7u);
        ASSERT_EQ(packet.extraBytes(), c.extra);
        for (size_t i = 0; i < c.extra; ++i) ASSERT_EQ(packet.extra()[i], 0x5A) << i;
    }
}

TEST_F(BridgePacketTest, TheFirstDescriptorIsKeptAndNoneLeaks)
{
    const size_t before = openDescriptors();
    struct Case {
        int count;
        bool whole;  // more than the control buffer takes is a truncated packet
    };
    // Four descriptors fit receive's control buffer and nine do not, which marks the packet not
    // whole.
    const Case cases[] = {{0, true}, {1, true}, {3, true}, {4, true}, {9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        send(message(BRIDGE_MAGIC, BRIDGE_OP_REPLY), c.count);
        {
            BridgePacket packet;
            ASSERT_GT(packet.receive(ends[0]), 0);
            EXPECT_EQ(packet.whole, c.whole);
            // Only the first descriptor is kept, so the open count rises by one at most, whatever
            // count was sent.
            EXPECT_EQ(packet.descriptor >= 0, c.count != 0);
            if (packet.descriptor >= 0) {
                EXPECT_NE(fcntl(packet.descriptor, F_GETFD) & FD_CLOEXEC, 0);
            }
            EXPECT_EQ(openDescriptors(), before + (c.count != 0 ? 1 : 0));
            // A descriptor taken is the caller's; one left is closed with the packet.
            if (c.count == 1) {
                // takeDescriptor hands over ownership and leaves -1, so the packet does not close
                // the descriptor a second time.
                const int taken = packet.takeDescriptor();
                EXPECT_EQ(packet.descriptor, -1);
                ::close(taken);
            }
        }
        // Once the packet is out of scope, the count is back to its starting value, whether the
        // descriptor was taken or left with the packet.
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(BridgePacketTest, NothingThereAndAHangUpAreToldApart)
{
    BridgePacket packet;
    // With nothing sent, receive returns -1 with EAGAIN.
    EXPECT_EQ(packet.receive(ends[0]), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(ends[1]);
    // Setting -1 keeps TearDown from closing this end a second time.
    ends[1] = -1;
    // After the peer hangs up, receive returns 0 and there is no packet.
    EXPECT_EQ(packet.receive(ends[0]), 0);
    EXPECT_FALSE(packet.whole);
}

}  // namespace
