#pragma once
// Remote control of the outputs of a chain: the host announces itself to each
// output (CONTROL_OPEN_REQ), learns the controllable items the output offers
// (CONTROL_ITEM_REQ), keeps a table of their values (CONTROL_VALUE_REQ reads)
// and writes new ones (CONTROL_VALUE_REQ writes).
//
// Two item kinds mean something to the host:
//   kind 1  play item: value = the output's play format, status bit 0x0002
//           set while the output plays
//   kind 2  volume item: the low 16 bits of value are the volume, signed
// Items of other kinds stay in the table and are left alone.
//
// Every exchange is a sendAck with a 30 ms answer time-out (three sends). An
// operation fails on a socket error, on a missing answer where one is needed
// (item count, items, values) and on a value answer for another item;
// nothing is retried beyond sendAck's own sends.
//
// A control object belongs to one thread (its bridge node's); nothing locks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "stream/Connection.h"
#include "stream/Find.h"

namespace VELANTO {

class Control {
public:
    struct Setting {
        std::string hostName;     // sent in CONTROL_OPEN_REQ
        uint64_t hostId = ~0ull;  // sent in CONTROL_OPEN_REQ
    };

    // One controllable item of one output.
    struct ControlItem {
        ZEFRA::IPAddress address;  // the output's stream address; the item's messages go there
        uint16_t id = 0;           // number at that output, from 1
        uint16_t status = 0;       // StatusID of the latest value answer
        uint64_t value = 0;        // 48 bits: options 1-3 of the latest value answer
        uint16_t kind = 0;         // option1 of the item's CONTROL_ITEM_ANS
        bool volumeTarget = false;
        bool playTarget = false;
    };

    static constexpr uint16_t KIND_PLAY = 1;
    static constexpr uint16_t KIND_VOLUME = 2;
    // StatusID bit of a play item while its output plays.
    static constexpr uint16_t STATUS_PLAY = 0x0002;
    static constexpr ZEFRA::Clock ANSWER_TIMEOUT = 30 * ZEFRA::CLOCK_MILLISECOND;
    // The table holds at most this many items; items a target counts beyond
    // the room left are not taken. Every position then fits setValue's short
    // index, and every item number stays below bit 15 of option0, which marks
    // a write: reading item 0x8000 + n would otherwise write 0 to item n.
    static constexpr size_t MAX_ITEMS = 0x7FFF;
    static constexpr uint16_t WRITE_FLAG = 0x8000;

    // On a connection with its own socket, opened by open().
    explicit Control(const Setting& setting);
    // On a socket created and opened elsewhere (shared with the rest of the
    // daemon); open() and close() leave it alone.
    Control(const Setting& setting, ZEFRA::EthernetSocket& socket);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Opens an own socket on any local address, port chosen by the system.
    bool open();
    void close();

    // Rebuilds the item table from the chain, in chain order, and reads every
    // value. Items appended before a failure stay, without fresh values.
    bool connect(const Find::StatusSort& chain);
    // The same for one output: volume target, not a play target.
    bool connect(ZEFRA::IPAddress output);
    // Reads every item's value again, in table order; the first failure ends
    // it and later items keep their values.
    bool update();
    // Writes the item at table position index (from 0) and stores the value
    // and status the target answers with. An index outside the table sends
    // nothing and gives false.
    bool setValue(short index, uint64_t value);

    // Play format of the first play item of a play target: bits 0-15 of its
    // value stay, bits 16-47 move to 32-63. 0 when there is none.
    uint64_t getPlayFormat() const;
    // playing = every play item of a play target reports playing. False (and
    // playing left true) when there is no such item.
    bool getPlay(bool& playing) const;
    // Writes volume to the volume items of volume targets and 0 to the other
    // volume items, from the last item of the table to the first; the first
    // failure ends the walk with false. The volume is sign-extended to 48
    // bits.
    bool setVolume(short volume);
    // The stored volume of the first volume item of a volume target, nothing
    // sent. False (volume untouched) when there is none.
    bool getVolume(short& volume) const;

    const std::vector<ControlItem>& items() const { return items_; }

private:
    // Outcome of one exchange: the socket failed, or the answer is there or not.
    enum class Answer { Failed, Absent, Present };

    Answer exchange(ConnectionBuffer& request, const ZEFRA::IPAddress& to, MessageID answerId,
                    ConnectionBuffer& answer);
    // Opens one output and appends its items.
    bool connectOutput(const ZEFRA::IPAddress& address, bool volumeTarget, bool playTarget);

    Connection connection_;
    std::string hostName_;
    uint64_t hostId_;
    std::vector<ControlItem> items_;
};

}  // namespace VELANTO
