// The "vizirora" control type: the node's volume as a playback volume and
// a mute switch, so that mixers and players reach the target's volume.
//
//   ctl.name { type vizirora  node N | "Target Name:Output Name"
//              [socket "/run/vizirora/bridge.sock"] }
//
// "Master Playback Volume", one channel, 1 .. 10,001 in the node's own units,
// which are linear in dB from -60 dB to 0 dB (the element carries that
// scale), and "Master Playback Switch" (on: sound). A node without volume
// control (volume 0) has neither. The node is only watched: a mixer can run
// beside the program that plays into it. A change goes to the daemon
// through the bridge; a value event is raised when an element differs from
// what this control last reported, looked at whenever the daemon signals
// the node.
//
// The targets know no mute, so a mute is the lowest volume, and the volume
// it replaced is kept in the header (muteState) where every mixer sees it:
// the switch and the volume stay independent as on any card, so a volume
// set while muted is kept for the unmute and shown, and the target stays
// at the lowest. A volume that the target took from elsewhere ends the
// mute: the switch reads on again and the kept volume is dropped.

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "alsa/PcmNode.h"
#include "alsa/PluginArgs.h"

namespace {

constexpr snd_ctl_ext_key_t VOLUME_KEY = 0;
constexpr snd_ctl_ext_key_t SWITCH_KEY = 1;
constexpr const char* ELEMENT_NAMES[] = {"Master Playback Volume", "Master Playback Switch"};

struct VizCtl {
    snd_ctl_ext_t ext{};
    BridgeClient client;
    BridgeNode node;
    bool hasVolume = false;
    // What this control last reported of each element.
    uint32_t reportedVolume = 0;
    bool reportedOn = true;
    // Linear in dB between the element's minimum and maximum.
    unsigned tlv[4] = {SND_CTL_TLVT_DB_MINMAX, 2 * sizeof(unsigned), static_cast<unsigned>(-6000), 0};
};

VizCtl* self(snd_ctl_ext_t* ext) { return static_cast<VizCtl*>(ext->private_data); }

// The elements as a mixer sees them.
struct Shown {
    uint32_t volume = BRIDGE_VOLUME_MIN;  // the kept volume while muted
    bool on = true;
    bool stale = false;  // muteState names a mute that has ended
};

Shown look(VizCtl* c)
{
    const BridgeHeader* head = c->node.header();
    const uint32_t volume = bridgeLoad(head->volume);
    const uint64_t word = bridgeLoad(head->muteState);
    const uint64_t kept = word & ~MUTE_STATE_MARK_MASK;
    Shown s;
    s.volume = std::clamp(volume, BRIDGE_VOLUME_MIN, BRIDGE_VOLUME_MAX);
    if ((word & MUTE_STATE_MARK_MASK) != MUTE_STATE_MARK) return s;
    if (volume == BRIDGE_VOLUME_MIN && kept >= BRIDGE_VOLUME_MIN && kept <= BRIDGE_VOLUME_MAX) {
        s.volume = static_cast<uint32_t>(kept);
        s.on = false;
    } else {
        s.stale = true;
    }
    return s;
}

// look(), and a kept volume of an ended mute dropped, so that a later
// lowest volume from elsewhere does not read as that mute again.
Shown lookAndTidy(VizCtl* c)
{
    const Shown s = look(c);
    if (s.stale) {
        std::string error;
        if (!c->client.dropMuteState(c->node.number(), error)) SNDERR("vizirora: %s", error.c_str());
    }
    return s;
}

int ctlCount(snd_ctl_ext_t* ext) { return self(ext)->hasVolume ? 2 : 0; }

int ctlList(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id)
{
    if (!self(ext)->hasVolume || offset > SWITCH_KEY) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, ELEMENT_NAMES[offset]);
    return 0;
}

snd_ctl_ext_key_t ctlFind(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id)
{
    if (!self(ext)->hasVolume) return SND_CTL_EXT_KEY_NOT_FOUND;
    const unsigned numid = snd_ctl_elem_id_get_numid(id);
    if (numid >= 1 && numid <= 2) return numid - 1;
    if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER) return SND_CTL_EXT_KEY_NOT_FOUND;
    for (snd_ctl_ext_key_t key : {VOLUME_KEY, SWITCH_KEY}) {
        if (std::strcmp(snd_ctl_elem_id_get_name(id), ELEMENT_NAMES[key]) == 0) return key;
    }
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

int ctlAttribute(snd_ctl_ext_t*, snd_ctl_ext_key_t key, int* type, unsigned int* acc, unsigned int* count)
{
    if (key == VOLUME_KEY) {
        *type = SND_CTL_ELEM_TYPE_INTEGER;
        *acc = SND_CTL_EXT_ACCESS_READWRITE | SND_CTL_EXT_ACCESS_TLV_READ;
    } else if (key == SWITCH_KEY) {
        *type = SND_CTL_ELEM_TYPE_BOOLEAN;
        *acc = SND_CTL_EXT_ACCESS_READWRITE;
    } else {
        return -EINVAL;
    }
    *count = 1;
    return 0;
}

int ctlIntegerInfo(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep)
{
    if (key != VOLUME_KEY) return -EINVAL;
    *imin = BRIDGE_VOLUME_MIN;
    *imax = BRIDGE_VOLUME_MAX;
    *istep = 1;
    return 0;
}

int ctlRead(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value)
{
    if (key != VOLUME_KEY && key != SWITCH_KEY) return -EINVAL;
    VizCtl* c = self(ext);
    const Shown s = lookAndTidy(c);
    if (key == VOLUME_KEY) {
        c->reportedVolume = s.volume;
        *value = s.volume;
    } else {
        c->reportedOn = s.on;
        *value = s.on ? 1 : 0;
    }
    return 0;
}

bool succeeded(bool ok, const std::string& error)
{
    if (!ok) SNDERR("vizirora: %s", error.c_str());
    return ok;
}

int writeVolume(VizCtl* c, uint32_t wanted)
{
    const Shown s = lookAndTidy(c);
    if (wanted == s.volume) return 0;
    std::string error;
    // While muted only the volume for the unmute changes.
    const bool ok = s.on ? c->client.setVolume(c->node.number(), wanted, error)
                         : c->client.setMuteState(c->node.number(), MUTE_STATE_MARK | wanted, error);
    if (!succeeded(ok, error)) return -EIO;
    c->reportedVolume = wanted;
    return 1;
}

int writeSwitch(VizCtl* c, bool on)
{
    const Shown s = lookAndTidy(c);
    if (on == s.on) return 0;
    const int node = c->node.number();
    std::string error;
    if (!on) {
        // The volume goes down before the mark appears: a mixer that looks
        // in between sees an unmuted lowest volume, never a mark beside
        // another volume, which it would take for an ended mute and drop.
        const bool lowered = bridgeLoad(c->node.header()->volume) == BRIDGE_VOLUME_MIN ||
                             c->client.setVolume(node, BRIDGE_VOLUME_MIN, error);
        if (!succeeded(lowered && c->client.setMuteState(node, MUTE_STATE_MARK | s.volume, error), error)) {
            return -EIO;
        }
    } else {
        if (!succeeded(c->client.setMuteState(node, 0, error), error)) return -EIO;
        if (s.volume != BRIDGE_VOLUME_MIN && !succeeded(c->client.setVolume(node, s.volume, error), error)) {
            return -EIO;
        }
    }
    c->reportedOn = on;
    c->reportedVolume = s.volume;
    return 1;
}

int ctlWrite(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value)
{
    VizCtl* c = self(ext);
    if (key == VOLUME_KEY) {
        return writeVolume(c, static_cast<uint32_t>(std::clamp<long>(*value, BRIDGE_VOLUME_MIN, BRIDGE_VOLUME_MAX)));
    }
    if (key == SWITCH_KEY) return writeSwitch(c, *value != 0);
    return -EINVAL;
}

void ctlSubscribe(snd_ctl_ext_t* ext, int subscribe) { ext->subscribed = subscribe; }

int ctlReadEvent(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned int* mask)
{
    VizCtl* c = self(ext);
    const unsigned events = c->client.waitEvent(c->node.number(), 0);
    if ((events & (BRIDGE_EVENT_DETACHED | BRIDGE_EVENT_LOST)) != 0) return -ENODEV;
    if (!c->hasVolume || !ext->subscribed) return -EAGAIN;
    // One element per call; a mixer reads on until -EAGAIN.
    const Shown s = lookAndTidy(c);
    snd_ctl_ext_key_t changed;
    if (s.volume != c->reportedVolume) {
        c->reportedVolume = s.volume;
        changed = VOLUME_KEY;
    } else if (s.on != c->reportedOn) {
        c->reportedOn = s.on;
        changed = SWITCH_KEY;
    } else {
        return -EAGAIN;
    }
    snd_ctl_elem_id_clear(id);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, ELEMENT_NAMES[changed]);
    *mask = SND_CTL_EVENT_MASK_VALUE;
    return 1;
}

void ctlClose(snd_ctl_ext_t* ext)
{
    VizCtl* c = self(ext);
    c->node.close();
    c->client.disconnect();
    delete c;
}

const snd_ctl_ext_callback_t CALLBACKS = [] {
    snd_ctl_ext_callback_t c{};
    c.close = ctlClose;
    c.elem_count = ctlCount;
    c.elem_list = ctlList;
    c.find_elem = ctlFind;
    c.get_attribute = ctlAttribute;
    c.get_integer_info = ctlIntegerInfo;
    c.read_integer = ctlRead;
    c.write_integer = ctlWrite;
    c.subscribe_events = ctlSubscribe;
    c.read_event = ctlReadEvent;
    return c;
}();

// Connects, finds the node and opens it to watch.
BridgeError watchNode(VizCtl* c, const PluginArgs& args, int& number, std::string& error)
{
    if (!c->client.connect(args.socketPath, error)) return c->client.failure();
    const BridgeError found = resolveNode(c->client, args.node, number, error);
    if (found != BridgeError::NONE) return found;
    return c->node.open(c->client, number, false, error) ? BridgeError::NONE : c->client.failure();
}

// Cuts text to the field and terminates it (strncpy here draws g++'s
// stringop-truncation warning in optimised builds).
void copyText(char* to, size_t size, const std::string& text)
{
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), length);
    to[length] = '\0';
}

}  // namespace

// ALSA finds the plugin by these two symbols alone.
#pragma GCC visibility push(default)
extern "C" SND_CTL_PLUGIN_DEFINE_FUNC(vizirora)
{
    (void)root;
    PluginArgs args;
    if (!parsePluginArgs(conf, args)) return -EINVAL;
    VizCtl* c = new (std::nothrow) VizCtl;
    if (c == nullptr) return -ENOMEM;
    std::string error;
    int number = -1;
    const BridgeError failure = watchNode(c, args, number, error);
    if (failure != BridgeError::NONE) {
        SNDERR("vizirora: %s", error.c_str());
        delete c;
        return alsaOpenError(failure);
    }
    const BridgeNodeInfo info = c->node.info();
    c->hasVolume = info.volume != BRIDGE_VOLUME_NONE;
    if (c->hasVolume) {
        const Shown s = look(c);
        c->reportedVolume = s.volume;
        c->reportedOn = s.on;
    }

    c->ext.version = SND_CTL_EXT_VERSION;
    c->ext.card_idx = 0;
    copyText(c->ext.id, sizeof(c->ext.id), "vizirora" + std::to_string(number));
    copyText(c->ext.driver, sizeof(c->ext.driver), "vizirora");
    copyText(c->ext.name, sizeof(c->ext.name), info.outputName);
    copyText(c->ext.longname, sizeof(c->ext.longname), info.targetName + " " + info.outputName);
    copyText(c->ext.mixername, sizeof(c->ext.mixername), info.targetName);
    c->ext.poll_fd = c->client.descriptor();
    c->ext.callback = &CALLBACKS;
    c->ext.private_data = c;
    c->ext.tlv.p = c->tlv;

    const int err = snd_ctl_ext_create(&c->ext, name, mode);
    if (err < 0) {
        delete c;
        return err;
    }
    *handlep = c->ext.handle;
    return 0;
}

extern "C" {
SND_CTL_PLUGIN_SYMBOL(vizirora);
}
#pragma GCC visibility pop
