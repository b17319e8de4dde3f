/*
 * Keeps a table of an output chain's controllable items in step with the outputs over one
 * Connection. connect clears the table and calls connectOutput for each output, which announces
 * the host, asks item 0 for the item count and then items 1 upward for their kinds, appending
 * each; update then reads every item's value. setValue writes one item and stores what the output
 * answers, while the volume and play getters only read the stored table. Every request goes
 * through exchange, which maps sendAck's result to Failed, Absent or Present.
 */
#include "stream/Control.h"

#include "base/Log.h"

namespace VELANTO {

namespace {

constexpr int RELEASE_NO = 148;
// Keeps a value to the 48 bits of options 1-3 that setValue shifts it into; item 3 written with 5
// gives the option 0x58003, write bit included.
constexpr uint64_t VALUE_BITS = (uint64_t{1} << 48) - 1;

}  // namespace

Control::Control(const Setting& setting) : hostName_(setting.hostName), hostId_(setting.hostId) {}

Control::Control(const Setting& setting, ZEFRA::EthernetSocket& socket)
    : connection_(socket), hostName_(setting.hostName), hostId_(setting.hostId)
{
}

Control::~Control() { close(); }

bool Control::open()
{
    // The release number is only logged; the connection then opens on a default-constructed local
    // address.
    VZLOG(6, "Velanto Control Library ReleaseNo : " << RELEASE_NO);
    ZEFRA::IPAddress local;
    return connection_.open(local);
}

void Control::close() { connection_.close(); }

Control::Answer Control::exchange(ConnectionBuffer& request, const ZEFRA::IPAddress& to, MessageID answerId,
                                  ConnectionBuffer& answer)
{
    request.setTo(to);
    request.update();
    // Only sendAck returning false means Failed; a true return with an empty answer buffer is
    // taken as no answer and gives Absent.
    if (!connection_.sendAck(request, to, answerId, answer, ANSWER_TIMEOUT)) return Answer::Failed;
    return answer.empty() ? Answer::Absent : Answer::Present;
}

bool Control::connectOutput(const ZEFRA::IPAddress& address, bool volumeTarget, bool playTarget)
{
    ZEFRA::EthernetSocket& socket = connection_.getSocket();
    ConnectionBuffer answer(socket);
    {
        // The open answer says nothing we use; only a socket failure counts.
        ConnectionBuffer open(socket);
        open.set(CONTROL_OPEN_REQ, STATUS_OK, hostId_);
        open.set_str(hostName_);
        if (exchange(open, address, CONTROL_OPEN_ANS, answer) == Answer::Failed) return false;
    }

    ConnectionBuffer request(socket);
    // Item number 0 asks for the count, which comes back in option0; real items are numbered from
    // 1.
    request.set(CONTROL_ITEM_REQ, STATUS_NONE, 0, 0, 0, 0);
    if (exchange(request, address, CONTROL_ITEM_ANS, answer) != Answer::Present) return false;
    const uint16_t count = answer.getOption0();
    // items_.size() never exceeds MAX_ITEMS, so room cannot underflow; with 0x7FF0 items held and
    // 20 offered, room is 15 and 5 are logged as unused.
    const size_t room = MAX_ITEMS - items_.size();
    const uint16_t last = count < room ? count : static_cast<uint16_t>(room);
    if (last < count) {
        VZLOG(4, "Control items not used: " << (count - last) << " of " << count << " at " << address);
    }

    // last is at most 0x7FFF, so the 16-bit counter cannot wrap past it; a failure returns with
    // the items taken so far left in the table.
    for (uint16_t i = 1; i <= last; ++i) {
        request.set(CONTROL_ITEM_REQ, STATUS_NONE, i, 0, 0, 0);
        if (exchange(request, address, CONTROL_ITEM_ANS, answer) != Answer::Present) return false;
        ControlItem item;
        item.address = address;
        item.id = i;
        item.kind = answer.getOption1();
        item.volumeTarget = volumeTarget;
        item.playTarget = playTarget;
        items_.push_back(item);
    }
    return true;
}

bool Control::connect(const Find::StatusSort& chain)
{
    items_.clear();
    for (const auto& entry : chain) {
        if (!connectOutput(entry.address, entry.volumeTarget, entry.playTarget)) return false;
    }
    // Values are read only after every output has been opened and listed.
    return update();
}

bool Control::connect(ZEFRA::IPAddress output)
{
    items_.clear();
    if (!connectOutput(output, true, false)) return false;
    return update();
}

bool Control::update()
{
    if (items_.empty()) return true;
    ZEFRA::EthernetSocket& socket = connection_.getSocket();
    ConnectionBuffer request(socket);
    ConnectionBuffer answer(socket);
    for (ControlItem& item : items_) {
        request.set(CONTROL_VALUE_REQ, STATUS_NONE, item.id, 0, 0, 0);
        if (exchange(request, item.address, CONTROL_VALUE_ANS, answer) != Answer::Present) return false;
        // An answer for another item fails before anything is stored, so this item and later ones
        // keep their old values.
        if (answer.getOption0() != item.id) return false;
        // The upper 48 bits are the value; the shift drops option0, the item number.
        item.value = answer.getOption() >> 16;
        item.status = answer.getStatus();
    }
    return true;
}

// Positions come from the table, so another index is a caller's slip: it
// writes nothing anywhere and fails.
bool Control::setValue(short index, uint64_t value)
{
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return false;
    ControlItem& item = items_[static_cast<size_t>(index)];
    ZEFRA::EthernetSocket& socket = connection_.getSocket();
    ConnectionBuffer request(socket);
    ConnectionBuffer answer(socket);
    request.set(CONTROL_VALUE_REQ, STATUS_NONE,
                static_cast<uint64_t>(item.id | WRITE_FLAG) | ((value & VALUE_BITS) << 16));
    if (exchange(request, item.address, CONTROL_VALUE_ANS, answer) != Answer::Present) return false;
    // The answer must carry the plain item number; one that echoes the write bit fails.
    if (answer.getOption0() != item.id) return false;
    // The stored value is the one the output reports back, which can differ from the one written.
    item.value = answer.getOption() >> 16;
    item.status = answer.getStatus();
    return true;
}

uint64_t Control::getPlayFormat() const
{
    for (const ControlItem& item : items_) {
        if (!item.playTarget || item.kind != KIND_PLAY) continue;
        // Example: a stored value of 0x123456789ABC gives the format 0x1234567800009ABC.
        return (item.value & 0xFFFF) | (((item.value >> 16) & 0xFFFFFFFF) << 32);
    }
    return 0;
}

bool Control::getPlay(bool& playing) const
{
    // Starts true so that a single non-playing item is enough to clear it.
    playing = true;
    bool found = false;
    for (const ControlItem& item : items_) {
        if (!item.playTarget || item.kind != KIND_PLAY) continue;
        found = true;
        if ((item.status & STATUS_PLAY) == 0) playing = false;
    }
    return found;
}

bool Control::setVolume(short volume)
{
    // Sign-extended: -1 travels as 0xFFFF in options 1, 2 and 3.
    const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(volume));
    // The i-- > 0 form walks backwards and does nothing on an empty table; each position fits a
    // short because the table holds at most 0x7FFF items.
    for (size_t i = items_.size(); i-- > 0;) {
        if (items_[i].kind != KIND_VOLUME) continue;
        if (!setValue(static_cast<short>(i), items_[i].volumeTarget ? wide : 0)) return false;
    }
    return true;
}

bool Control::getVolume(short& volume) const
{
    for (const ControlItem& item : items_) {
        if (!item.volumeTarget || item.kind != KIND_VOLUME) continue;
        // The low 16 bits are read back as signed, so 0xFFFF gives -1.
        volume = static_cast<short>(static_cast<uint16_t>(item.value & 0xFFFF));
        return true;
    }
    return false;
}

}  // namespace VELANTO
