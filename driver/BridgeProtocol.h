#pragma once
// What passes over the user-space bridge's socket (SOCK_SEQPACKET, one
// message per packet, little-endian like the host). A client sends
// requests and gets exactly one REPLY (or REFUSED) for each, in order;
// between them the server may push EVENT messages about the nodes the
// client has open. A node's memory travels as a descriptor (SCM_RIGHTS)
// with the reply to OPEN_PLAY (read/write) or OPEN_WATCH (read-only).
//
// Request fields: op, node (where one is named), value (SET_VOLUME's
// volume, SET_MUTE_STATE's word). Reply fields: status 0 or a negative errno value, node as
// asked, value = HELLO's protocol version, OPEN's ring size R (the mapping
// is R + 368 bytes), QUERY_HELD's bytes, count = LIST entries following the message.
//
// REFUSED's status says why the server hangs up: -EACCES (not root nor in
// the bridge's group), -EUSERS (every slot is taken), -EDQUOT (this user
// holds the most connections one user may have; value = that number),
// -ETIMEDOUT (no first request within the server's time limit),
// -ECONNABORTED (no request yet, and the slot went to a newer connection).
// A client sends its first request right after connecting.

#include <cstdint>

constexpr uint32_t BRIDGE_MAGIC = 0x52425A56;  // "VZBR"
constexpr uint32_t BRIDGE_PROTOCOL_VERSION = 1;

enum BridgeOp : uint16_t {
    BRIDGE_OP_HELLO = 1,
    BRIDGE_OP_LIST = 2,
    BRIDGE_OP_OPEN_PLAY = 3,   // one player per node at a time
    BRIDGE_OP_OPEN_WATCH = 4,  // any number of watchers
    BRIDGE_OP_CLOSE = 5,       // ends this client's play or watch of node
    BRIDGE_OP_SET_VOLUME = 6,  // the user changes the node's volume
    BRIDGE_OP_KILL = 7,        // make the daemon's next wake-up or notify fail
    // Mixers' mute (driver/BridgeHeader.h, muteState): value is the word to
    // store, 0 or MUTE_STATE_MARK | a volume; refused for a node without
    // volume control. Watchers map the header read-only, so the bridge
    // writes it for them.
    BRIDGE_OP_SET_MUTE_STATE = 8,
    // Clears muteState unless the node's volume is still the minimum: the
    // kept volume of a mute that a volume from elsewhere has ended. Checked
    // and cleared in one step, so a mute that another mixer makes meanwhile
    // (it lowers the volume first) stays.
    BRIDGE_OP_DROP_MUTE_STATE = 9,
    // What the daemon holds of the node's audio (driver/BridgeHeldBytes.h):
    // value = bytes of the stream's format read from the ring and not yet
    // sent; 0 while no stream runs. Only for a node this client has open
    // (to play or to watch, -EBADF otherwise), as the ring's positions are.
    // An older server answers -EINVAL: it does not count them.
    BRIDGE_OP_QUERY_HELD = 10,

    BRIDGE_OP_REPLY = 0x100,
    BRIDGE_OP_REFUSED = 0x101,  // sent once before the server hangs up
    BRIDGE_OP_EVENT_WAKEUP = 0x200,  // hostStatus changed
    BRIDGE_OP_EVENT_NOTIFY = 0x201,  // readPos advanced
    BRIDGE_OP_EVENT_DETACHED = 0x202,  // the node is gone; close it
};

struct BridgeMessage {
    uint32_t magic;
    uint16_t op;
    uint16_t count;
    int32_t node;
    int32_t status;
    uint64_t value;
};
static_assert(sizeof(BridgeMessage) == 24);

struct BridgeListEntry {
    int32_t node;
    uint32_t ringBytes;
};
static_assert(sizeof(BridgeListEntry) == 8);

// The largest packet either side accepts: a LIST reply naming every node.
constexpr unsigned BRIDGE_LIST_MAX = 256;
constexpr unsigned BRIDGE_PACKET_MAX = sizeof(BridgeMessage) + BRIDGE_LIST_MAX * sizeof(BridgeListEntry);
