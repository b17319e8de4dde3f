// Remote control of a chain of outputs whose targets answer with arbitrary
// datagrams: connect (announce, count, items, values), the volume and play
// readings, a volume write and a fresh read of every value.
//
// Input: three bytes of settings (chain length and which entries are volume
// and play targets, the volume to write), then the script of
// fuzz/ScriptedNet.h; a shaped packet is the awaited answer (selector & 3:
// 0 and 3 granted, 1 refused, 2 the request echoed), and selector >> 2
// replaces option0 for the first 8 values (a small item count, or the item
// a value answer names).
//
// The item table is replayed here from the exchanges as the targets saw them
// and must be what the control object holds after every operation, with the
// same result; the readings follow from the table by their own rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/ScriptedNet.h"
#include "stream/Control.h"

using namespace VELANTO;
using fuzznet::check;
using fuzznet::ExchangeLog;
using fuzznet::IP;

namespace {

constexpr uint64_t HOST_ID = 0x0123456789ABCDEFull;
constexpr uint64_t VALUE_BITS = (uint64_t{1} << 48) - 1;

// Walks the exchanges of one operation in the order the control object must
// have made them; a missing or different exchange means the operation ended
// there (it failed, or it must have).
class Replay {
public:
    explicit Replay(const ExchangeLog& log) : log_(log) {}

    // The next exchange, when it is the request asked for.
    const ExchangeLog::Exchange* next(uint16_t id, const IP& to, uint64_t option)
    {
        if (at_ >= log_.list.size()) return nullptr;
        const ExchangeLog::Exchange& e = log_.list[at_];
        check(e.asked.id == id && fuzznet::sameEndpoint(e.peer, to) && e.asked.option == option);
        check(e.asked.status == (id == CONTROL_OPEN_REQ ? STATUS_OK : 0));
        ++at_;
        return &e;
    }
    bool done() const { return at_ == log_.list.size(); }

    bool connect(const Find::StatusSort& chain, std::vector<Control::ControlItem>& items)
    {
        items.clear();
        for (const Find::StatusSortSt& entry : chain) {
            const ExchangeLog::Exchange* open = next(CONTROL_OPEN_REQ, entry.address, HOST_ID);
            if (open == nullptr) return false;
            check(std::string(open->asked.payload.begin(), open->asked.payload.end()) == "fuzz host");
            const ExchangeLog::Exchange* count = next(CONTROL_ITEM_REQ, entry.address, 0);
            if (count == nullptr || !count->answered) return false;
            const size_t wanted = count->answer.o[0];
            const size_t last = std::min(wanted, Control::MAX_ITEMS - items.size());
            for (size_t i = 1; i <= last; ++i) {
                const ExchangeLog::Exchange* item = next(CONTROL_ITEM_REQ, entry.address, i);
                if (item == nullptr || !item->answered) return false;
                Control::ControlItem c;
                c.address = entry.address;
                c.id = static_cast<uint16_t>(i);
                c.kind = item->answer.o[1];
                c.volumeTarget = entry.volumeTarget;
                c.playTarget = entry.playTarget;
                items.push_back(c);
            }
        }
        return update(items);
    }

    bool update(std::vector<Control::ControlItem>& items)
    {
        for (Control::ControlItem& item : items) {
            if (!value(item, item.id)) return false;
        }
        return true;
    }

    bool setVolume(short volume, std::vector<Control::ControlItem>& items)
    {
        const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(volume)) & VALUE_BITS;
        for (size_t i = items.size(); i-- > 0;) {
            Control::ControlItem& item = items[i];
            if (item.kind != Control::KIND_VOLUME) continue;
            const uint64_t written = item.volumeTarget ? wide : 0;
            if (!value(item, static_cast<uint64_t>(item.id | Control::WRITE_FLAG) | (written << 16))) return false;
        }
        return true;
    }

private:
    bool value(Control::ControlItem& item, uint64_t option)
    {
        const ExchangeLog::Exchange* e = next(CONTROL_VALUE_REQ, item.address, option);
        if (e == nullptr || !e->answered || e->answer.o[0] != item.id) return false;
        item.value = e->answer.option >> 16;
        item.status = e->answer.status;
        return true;
    }

    const ExchangeLog& log_;
    size_t at_ = 0;
};

bool same(const std::vector<Control::ControlItem>& a, const std::vector<Control::ControlItem>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const Control::ControlItem& x = a[i];
        const Control::ControlItem& y = b[i];
        if (!fuzznet::sameEndpoint(x.address, y.address) || x.id != y.id || x.status != y.status ||
            x.value != y.value || x.kind != y.kind || x.volumeTarget != y.volumeTarget || x.playTarget != y.playTarget)
            return false;
    }
    return true;
}

// The readings from a table, by their own rules.
void checkReadings(const Control& control, const std::vector<Control::ControlItem>& items)
{
    uint64_t format = 0;
    bool anyPlay = false;
    bool allPlaying = true;
    bool anyVolume = false;
    short volume = 0;
    for (const Control::ControlItem& item : items) {
        if (item.playTarget && item.kind == Control::KIND_PLAY) {
            if (!anyPlay) format = (item.value & 0xFFFF) | ((item.value >> 16) << 32);
            anyPlay = true;
            allPlaying = allPlaying && (item.status & Control::STATUS_PLAY) != 0;
        }
        if (!anyVolume && item.volumeTarget && item.kind == Control::KIND_VOLUME) {
            anyVolume = true;
            volume = static_cast<short>(item.value & 0xFFFF);
        }
    }
    check(control.getPlayFormat() == format);
    bool playing = false;
    check(control.getPlay(playing) == anyPlay && playing == (anyPlay ? allPlaying : true));
    short got = 0x5A5A;
    check(control.getVolume(got) == anyVolume && got == (anyVolume ? volume : 0x5A5A));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    fuzznet::useScriptClock();
    const size_t length = data[0] & 3;
    const short volume = static_cast<short>(static_cast<int8_t>(data[2]) * 129);

    fuzznet::ScriptedNet net(data + 3, size - 3);
    ExchangeLog log;
    net.onSend = [&](const IP& to, const uint8_t* p, size_t n) { log.sent(to, p, n); };
    net.onDeliver = [&](const IP& from, const fuzznet::Bytes& b) { log.delivered(from, b); };
    net.shape = [&](fuzznet::Bytes& b, uint8_t selector) {
        net.answerShape(b, selector);
        const uint16_t small = static_cast<uint16_t>(selector >> 2);
        if (small < 8) store16(&b[HEADER_OPTION0], small);
    };

    Find::StatusSort chain;
    for (size_t i = 0; i < length; ++i) {
        Find::StatusSortSt entry;
        entry.address = fuzznet::linkAddress(static_cast<uint8_t>(0x20 + i), 2, static_cast<uint16_t>(0x5000 + i));
        entry.volumeTarget = ((data[1] >> i) & 1) != 0;
        entry.playTarget = ((data[1] >> (4 + i)) & 1) != 0;
        chain.push_back(entry);
    }

    Control control(Control::Setting{"fuzz host", HOST_ID}, net);
    check(control.open());
    std::vector<Control::ControlItem> items;

    // Each operation against its replay: the same result, the same table,
    // nothing sent beyond what the replay walked. A transport failure shows
    // as the exchanges ending early, so it fails the operation as well.
    const auto step = [&](bool result, bool expected) {
        check(result == expected);
        check(same(control.items(), items));
        check(log.list.empty() || log.list.back().sends <= 3);
        checkReadings(control, items);
    };
    {
        Replay replay(log);
        const bool connected = control.connect(chain);
        step(connected, replay.connect(chain, items));
        check(replay.done());
        if (length == 0) check(connected && log.list.empty());
    }
    const size_t beforeVolume = log.list.size();
    {
        const bool written = control.setVolume(volume);
        ExchangeLog rest;
        rest.list.assign(log.list.begin() + static_cast<long>(beforeVolume), log.list.end());
        Replay replay(rest);
        step(written, replay.setVolume(volume, items));
        check(replay.done());
    }
    const size_t beforeUpdate = log.list.size();
    {
        const bool updated = control.update();
        ExchangeLog rest;
        rest.list.assign(log.list.begin() + static_cast<long>(beforeUpdate), log.list.end());
        Replay replay(rest);
        step(updated, replay.update(items));
        check(replay.done());
    }
    return 0;
}
