// The "vizirora" control type: the node's volume as one playback volume
// element, so that mixers and players reach the target's volume.
//
//   ctl.name { type vizirora  node N | "Target Name:Output Name"
//              [socket "/run/vizirora/bridge.sock"] }
//
// "Master Playback Volume", one channel, 1 .. 10,001 in the node's own units,
// which are linear in dB from -60 dB to 0 dB (the element carries that
// scale). A node without volume control (volume 0) has no element. The node
// is only watched: a mixer can run beside the program that plays into it.
// A change goes to the daemon through the bridge; a value event is raised
// when the node's volume differs from what this control last reported,
// looked at whenever the daemon signals the node.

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

constexpr const char* ELEMENT_NAME = "Master Playback Volume";

struct VizCtl {
    snd_ctl_ext_t ext{};
    BridgeClient client;
    BridgeNode node;
    bool hasVolume = false;
    uint32_t reported = 0;
    // Linear in dB between the element's minimum and maximum.
    unsigned tlv[4] = {SND_CTL_TLVT_DB_MINMAX, 2 * sizeof(unsigned), static_cast<unsigned>(-6000), 0};
};

VizCtl* self(snd_ctl_ext_t* ext) { return static_cast<VizCtl*>(ext->private_data); }

uint32_t currentVolume(VizCtl* c)
{
    const uint32_t volume = bridgeLoad(c->node.header()->volume);
    return std::clamp(volume, BRIDGE_VOLUME_MIN, BRIDGE_VOLUME_MAX);
}

int ctlCount(snd_ctl_ext_t* ext) { return self(ext)->hasVolume ? 1 : 0; }

int ctlList(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id)
{
    if (!self(ext)->hasVolume || offset != 0) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, ELEMENT_NAME);
    return 0;
}

snd_ctl_ext_key_t ctlFind(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id)
{
    if (!self(ext)->hasVolume) return SND_CTL_EXT_KEY_NOT_FOUND;
    if (snd_ctl_elem_id_get_numid(id) == 1) return 0;
    if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER) return SND_CTL_EXT_KEY_NOT_FOUND;
    if (std::strcmp(snd_ctl_elem_id_get_name(id), ELEMENT_NAME) != 0) return SND_CTL_EXT_KEY_NOT_FOUND;
    return 0;
}

int ctlAttribute(snd_ctl_ext_t*, snd_ctl_ext_key_t key, int* type, unsigned int* acc, unsigned int* count)
{
    if (key != 0) return -EINVAL;
    *type = SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE | SND_CTL_EXT_ACCESS_TLV_READ;
    *count = 1;
    return 0;
}

int ctlIntegerInfo(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep)
{
    if (key != 0) return -EINVAL;
    *imin = BRIDGE_VOLUME_MIN;
    *imax = BRIDGE_VOLUME_MAX;
    *istep = 1;
    return 0;
}

int ctlRead(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value)
{
    if (key != 0) return -EINVAL;
    VizCtl* c = self(ext);
    c->reported = currentVolume(c);
    *value = c->reported;
    return 0;
}

int ctlWrite(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value)
{
    if (key != 0) return -EINVAL;
    VizCtl* c = self(ext);
    const uint32_t wanted = static_cast<uint32_t>(std::clamp<long>(*value, BRIDGE_VOLUME_MIN, BRIDGE_VOLUME_MAX));
    if (wanted == currentVolume(c)) return 0;
    std::string error;
    if (!c->client.setVolume(c->node.number(), wanted, error)) {
        SNDERR("vizirora: %s", error.c_str());
        return -EIO;
    }
    c->reported = wanted;
    return 1;
}

void ctlSubscribe(snd_ctl_ext_t* ext, int subscribe) { ext->subscribed = subscribe; }

int ctlReadEvent(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned int* mask)
{
    VizCtl* c = self(ext);
    const unsigned events = c->client.waitEvent(c->node.number(), 0);
    if ((events & (BRIDGE_EVENT_DETACHED | BRIDGE_EVENT_LOST)) != 0) return -ENODEV;
    if (!c->hasVolume || !ext->subscribed || currentVolume(c) == c->reported) return -EAGAIN;
    c->reported = currentVolume(c);
    snd_ctl_elem_id_clear(id);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, ELEMENT_NAME);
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
    const std::string& nodeName = args.node;
    const std::string& socketPath = args.socketPath;

    VizCtl* c = new (std::nothrow) VizCtl;
    if (c == nullptr) return -ENOMEM;
    std::string error;
    int number = -1;
    if (!c->client.connect(socketPath, error) || !resolveNode(c->client, nodeName, number, error) ||
        !c->node.open(c->client, number, false, error)) {
        SNDERR("vizirora: %s", error.c_str());
        delete c;
        return -ENODEV;
    }
    const BridgeNodeInfo info = c->node.info();
    c->hasVolume = info.volume != BRIDGE_VOLUME_NONE;
    c->reported = c->hasVolume ? currentVolume(c) : 0;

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
