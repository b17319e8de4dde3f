// The "vizirora" PCM type: playback into one node of the user-space bridge.
//
//   pcm.name { type vizirora  node N | "Target Name:Output Name"
//              [socket "/run/vizirora/bridge.sock"] }
//
// The hardware parameters are what the node publishes. hw_params chooses
// the stream and prepare opens it; a blocking PCM's prepare waits until the
// daemon has connected the target, a non-blocking one's returns at once and
// the stream starts as the daemon's wake-ups arrive, the writes held
// meanwhile (PcmNode): a player that changes format at a track's end does
// not stand still while the daemon ends the last stream and connects the
// next. A start that fails is an I/O error of the next call. start and
// stop set and clear the run bit; the daemon's reads move the hardware
// pointer. Two poll descriptors wake the application: the
// bridge socket (the daemon read something or changed its status) and an
// eventfd kept readable exactly while a card's poll would return (room for
// avail_min frames; while draining, the last frame read; an underrun at
// once), so a poll never spins and never sleeps while there is something
// to do. A drain ends once the daemon has read the last frame written, as
// a card's does when the device has taken it; without blocking, on the
// wake-up that finds it so. The delay counts, beside the ring, what the
// daemon has read ahead and not yet sent, as a card's counts its FIFO.
// S24_LE (24 bits in 32) is packed into the node's three-byte samples.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>

#include "alsa/AlsaFormats.h"
#include "alsa/PcmNode.h"
#include "alsa/PluginArgs.h"

namespace {

struct VizPcm {
    snd_pcm_ioplug_t io{};
    PcmNode node;
    std::string name;
    int roomFd = -1;
    bool roomSignalled = false;
    snd_pcm_uframes_t availMin = 1;
    // S24_LE: the application's samples are four bytes, the node's three.
    bool loose24 = false;
    // ALSA's application pointer as the ring has it.
    snd_pcm_uframes_t appl = 0;
    snd_pcm_uframes_t boundary = snd_pcm_uframes_t(1) << 62;
    // hw_params' choice, opened by the next prepare.
    StreamFormat format;
    uint32_t periodFrames = 0;
    uint32_t bufferFrames = 0;
    bool configured = false;
    // The last start failed (said through SNDERR); until the next prepare.
    bool startFailed = false;
};

VizPcm* self(snd_pcm_ioplug_t* io) { return static_cast<VizPcm*>(io->private_data); }

// Whether a poll must return now, as a sound card's would: while running,
// prepared or paused, when there is room for avail_min frames; while
// draining, only once everything written has been read (a player that
// drains without blocking polls until then, and must sleep meanwhile); in
// any other state (an underrun, a stream not set up) at once, so that the
// player learns of it.
bool wantsWake(VizPcm* p)
{
    // Events a delay query read off the socket: poll_revents takes them.
    if (!p->node.streamOpen() || p->node.eventsKept()) return true;
    switch (p->io.state) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_PAUSED: return p->node.roomFrames() >= p->availMin;
    case SND_PCM_STATE_DRAINING: return p->node.pendingFrames() == 0;
    default: return true;
    }
}

// The eventfd is readable exactly while a poll must return.
void updateRoom(VizPcm* p)
{
    const bool room = wantsWake(p);
    if (room == p->roomSignalled) return;
    if (room) {
        const uint64_t one = 1;
        if (write(p->roomFd, &one, sizeof(one)) == sizeof(one)) p->roomSignalled = true;
    } else {
        uint64_t count = 0;
        if (read(p->roomFd, &count, sizeof(count)) == sizeof(count)) p->roomSignalled = false;
    }
}

// Moves a starting stream on; false once its start failed.
bool pump(VizPcm* p)
{
    if (p->startFailed) return false;
    std::string error;
    if (p->node.pumpStart(error) >= 0) return true;
    SNDERR("vizirora: %s", error.c_str());
    p->startFailed = true;
    return false;
}

// False (and the PCM in XRUN) when the daemon read past what was written.
bool follow(VizPcm* p)
{
    if (p->node.update()) return true;
    snd_pcm_ioplug_set_state(&p->io, SND_PCM_STATE_XRUN);
    return false;
}

// ALSA moves its application pointer back (rewind) or ahead (forward)
// without a word to the plugin: the ring follows here, taking back frames
// the daemon has not read or adding silence. Frames the daemon has already
// read cannot be taken back; that is an underrun.
bool followAppl(VizPcm* p)
{
    if (!p->node.streamOpen() || p->io.appl_ptr == p->appl) return true;
    snd_pcm_sframes_t diff = static_cast<snd_pcm_sframes_t>(p->io.appl_ptr - p->appl);
    const snd_pcm_sframes_t half = static_cast<snd_pcm_sframes_t>(p->boundary / 2);
    if (diff > half) diff -= static_cast<snd_pcm_sframes_t>(p->boundary);
    if (diff < -half) diff += static_cast<snd_pcm_sframes_t>(p->boundary);
    const uint32_t wanted = static_cast<uint32_t>(std::min<snd_pcm_sframes_t>(diff < 0 ? -diff : diff, UINT32_MAX));
    const uint32_t done = diff < 0 ? p->node.unwrite(wanted) : p->node.writeSilence(wanted);
    p->appl = diff < 0 ? (p->appl + p->boundary - done) % p->boundary : (p->appl + done) % p->boundary;
    if (done == wanted) return true;
    snd_pcm_ioplug_set_state(&p->io, SND_PCM_STATE_XRUN);
    return false;
}

int vizStart(snd_pcm_ioplug_t* io)
{
    self(io)->node.run(true);
    return 0;
}

int vizStop(snd_pcm_ioplug_t* io)
{
    self(io)->node.run(false);
    return 0;
}

snd_pcm_sframes_t vizPointer(snd_pcm_ioplug_t* io)
{
    VizPcm* p = self(io);
    if (!pump(p)) return -EIO;
    if (!p->node.streamOpen()) return 0;
    if (io->state == SND_PCM_STATE_XRUN) return -EPIPE;
    if (!followAppl(p) || !follow(p)) return -EPIPE;
    updateRoom(p);
    // A position within the buffer could not show a whole buffer read
    // between two looks; up to the boundary it can.
    return static_cast<snd_pcm_sframes_t>(p->node.framesRead() % p->boundary);
}

// Frames written and not yet heard: those in the ring and those the daemon
// has read ahead and not yet sent. The daemon's share is asked at most once
// a period: players ask for the delay far more often.
int vizDelay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delayp)
{
    VizPcm* p = self(io);
    if (!pump(p)) return -EIO;
    *delayp = 0;
    if (!p->node.streamOpen()) return 0;
    if (io->state == SND_PCM_STATE_XRUN) return -EPIPE;
    if (!followAppl(p) || !follow(p)) return -EPIPE;
    const uint64_t frames = uint64_t(p->node.pendingFrames()) + p->node.daemonHeldFrames(p->node.periodTime());
    updateRoom(p);
    *delayp = static_cast<snd_pcm_sframes_t>(frames);
    return 0;
}

snd_pcm_sframes_t vizTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                              snd_pcm_uframes_t size)
{
    VizPcm* p = self(io);
    if (!pump(p)) return -EIO;
    if (!io->nonblock && p->node.starting()) {
        // A blocking writer waits for the start as it would for room, and
        // learns of a start that fails from this write, not only from a
        // drain whose result many players ignore.
        std::string error;
        if (!p->node.finishStart(error)) {
            SNDERR("vizirora: %s", error.c_str());
            p->startFailed = true;
            return -EIO;
        }
    }
    if (!p->node.streamOpen()) return -EBADFD;
    if (!followAppl(p)) return -EPIPE;
    // Interleaved: the frames are one contiguous run from the first area.
    const uint8_t* data =
        static_cast<const uint8_t*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
    const uint32_t frames = static_cast<uint32_t>(std::min<snd_pcm_uframes_t>(size, UINT32_MAX));
    const uint32_t took = p->node.write(data, frames);
    p->appl = (p->appl + took) % p->boundary;
    updateRoom(p);
    return took;
}

int vizHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    VizPcm* p = self(io);
    StreamFormat format;
    if (!nodeFormatOf(io->format, format.sample)) {
        SNDERR("vizirora: node %d cannot carry %s", p->node.number(), snd_pcm_format_name(io->format));
        return -EINVAL;
    }
    format.rate = io->rate;
    format.channels = io->channels;
    const BridgeNodeInfo info = p->node.info();
    std::string error;
    if (!checkStreamFormat(format, info.formatMask, info.rateMask, info.channelMask, info.node, error)) {
        SNDERR("vizirora: %s", error.c_str());
        return -EINVAL;
    }
    // A stream of other parameters ends here; prepare opens the new one.
    p->node.endStream();
    p->startFailed = false;
    p->format = format;
    p->loose24 = io->format == SND_PCM_FORMAT_S24_LE;
    p->periodFrames = static_cast<uint32_t>(io->period_size);
    p->bufferFrames = static_cast<uint32_t>(io->buffer_size);
    p->configured = true;
    return 0;
}

int vizHwFree(snd_pcm_ioplug_t* io)
{
    VizPcm* p = self(io);
    p->node.endStream();
    p->configured = false;
    updateRoom(p);
    return 0;
}

int vizSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    VizPcm* p = self(io);
    snd_pcm_uframes_t value = 1;
    if (snd_pcm_sw_params_get_avail_min(params, &value) == 0) p->availMin = value == 0 ? 1 : value;
    if (snd_pcm_sw_params_get_boundary(params, &value) == 0 && value != 0) p->boundary = value;
    updateRoom(p);
    return 0;
}

int vizPrepare(snd_pcm_ioplug_t* io)
{
    VizPcm* p = self(io);
    if (!p->configured) return -EBADFD;
    p->startFailed = false;
    p->node.looseSamples(p->loose24);
    if (p->node.streamOpen()) {
        p->node.restart();
    } else {
        std::string error;
        // The first step at once: a daemon that has nothing to end sends
        // no wake-up before the stream is asked for.
        if (!p->node.beginStream(p->format, p->periodFrames, p->bufferFrames, error) ||
            p->node.pumpStart(error) < 0) {
            SNDERR("vizirora: %s", error.c_str());
            return -EIO;
        }
    }
    p->appl = 0;
    updateRoom(p);
    return 0;
}

int vizDrain(snd_pcm_ioplug_t* io)
{
    VizPcm* p = self(io);
    if (!pump(p)) return -EIO;
    if (!p->node.streamOpen()) return 0;
    if (!followAppl(p)) return -EPIPE;
    // A stream drained before it was started plays what it holds first.
    p->node.run(true);
    if (io->nonblock) {
        p->node.update();
        updateRoom(p);
        return p->node.pendingFrames() == 0 ? 0 : -EAGAIN;
    }
    std::string error;
    const bool drained = p->node.drain(error);
    // ALSA may wait in poll once more before it sees the stream empty; the
    // daemon has nothing left to notify, so the room must show.
    updateRoom(p);
    if (!drained) {
        SNDERR("vizirora: %s", error.c_str());
        return -EIO;
    }
    return 0;
}

int vizPause(snd_pcm_ioplug_t* io, int enable)
{
    self(io)->node.run(enable == 0);
    return 0;
}

int vizPollCount(snd_pcm_ioplug_t*) { return 2; }

int vizPollDescriptors(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned int space)
{
    VizPcm* p = self(io);
    if (space < 2) return -EINVAL;
    pfd[0] = pollfd{p->node.socketDescriptor(), POLLIN, 0};
    pfd[1] = pollfd{p->roomFd, POLLIN, 0};
    return 2;
}

int vizPollRevents(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned int nfds, unsigned short* revents)
{
    VizPcm* p = self(io);
    (void)pfd;
    (void)nfds;
    // Everything queued at once, so that a backlog of notifications does
    // not wake the application once for each.
    unsigned events = 0;
    for (int i = 0; i < 64; ++i) {
        const unsigned got = p->node.takeEvents();
        if (got == 0) break;
        events |= got;
    }
    if ((events & (BRIDGE_EVENT_DETACHED | BRIDGE_EVENT_LOST)) != 0) {
        // The application only learns that the device is gone; the why
        // goes where ALSA reports errors.
        SNDERR("vizirora: %s", p->node.goneText(events).c_str());
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        *revents = POLLERR;
        return 0;
    }
    if (io->state == SND_PCM_STATE_XRUN || !pump(p) || !followAppl(p) || !follow(p)) {
        *revents = POLLERR;
        return 0;
    }
    if (io->state == SND_PCM_STATE_DRAINING && p->node.pendingFrames() == 0) {
        // A card's drain ends by itself when the last frame has played, and
        // a player that drains without blocking waits for that state
        // change; ALSA makes it for a plugin only from inside another
        // drain call, which such a player need not make again.
        p->node.run(false);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SETUP);
    }
    updateRoom(p);
    *revents = p->roomSignalled ? POLLOUT : 0;
    return 0;
}

int vizClose(snd_pcm_ioplug_t* io)
{
    VizPcm* p = self(io);
    p->node.close();
    if (p->roomFd >= 0) ::close(p->roomFd);
    delete p;
    return 0;
}

const snd_pcm_ioplug_callback_t CALLBACKS = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = vizStart;
    c.stop = vizStop;
    c.pointer = vizPointer;
    c.delay = vizDelay;
    c.transfer = vizTransfer;
    c.close = vizClose;
    c.hw_params = vizHwParams;
    c.hw_free = vizHwFree;
    c.sw_params = vizSwParams;
    c.prepare = vizPrepare;
    c.drain = vizDrain;
    c.pause = vizPause;
    c.poll_descriptors_count = vizPollCount;
    c.poll_descriptors = vizPollDescriptors;
    c.poll_revents = vizPollRevents;
    return c;
}();

// The node's ring holds the application's buffer rounded up to whole
// periods and a spare period (see PcmNode): at most two periods more than
// the buffer. With at least periodMin periods in the buffer, a buffer of
// R x periodMin / (periodMin + 2) always leaves room for them.
unsigned largestBuffer(const BridgeNodeInfo& info, uint32_t periodMin)
{
    return static_cast<unsigned>(uint64_t(info.ringBytes) * periodMin / (periodMin + 2));
}

// The node's capabilities as ALSA constraints; false with a message when
// it publishes nothing ALSA can open.
bool constrain(VizPcm* p, std::string& error)
{
    const BridgeNodeInfo info = p->node.info();
    snd_pcm_ioplug_t* io = &p->io;
    const std::string name = "node " + std::to_string(info.node);

    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned formats[std::size(ALSA_FORMATS)];
    unsigned formatCount = 0;
    for (const AlsaFormatPair& pair : ALSA_FORMATS) {
        if ((info.formatMask & (uint64_t(1) << sampleFormatInfo(pair.node).maskBit)) != 0) {
            formats[formatCount++] = static_cast<unsigned>(pair.alsa);
        }
    }
    unsigned rates[32];
    unsigned rateCount = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        const uint64_t rate = rateOfMaskBit(bit);
        if (rate != 0 && (info.rateMask & (uint64_t(1) << bit)) != 0) rates[rateCount++] = static_cast<unsigned>(rate);
    }
    unsigned channels[16];
    unsigned channelCount = 0;
    for (unsigned count = 1; count <= 16; ++count) {
        if (channelMaskBit(count) >= 0 && (info.channelMask & (uint64_t(1) << (count - 1))) != 0) {
            channels[channelCount++] = count;
        }
    }
    if (formatCount == 0) {
        error = name + " publishes no format ALSA can carry (" + describeFormatMask(info.formatMask) + ")";
        return false;
    }
    if (rateCount == 0 || channelCount == 0) {
        error = name + " publishes no " + (rateCount == 0 ? "rate" : "channel count");
        return false;
    }
    // The node's stream has one period more than the application's buffer.
    const uint32_t periodMin = std::max<uint32_t>(info.periodMin, 2) - 1;
    const uint32_t periodMax = info.periodMax == 0 ? 0 : info.periodMax - 1;
    const uint32_t sizeMin = std::max<uint32_t>(info.periodSizeMin, 1);
    const uint32_t sizeMax = std::min(info.periodSizeMax, info.ringBytes);
    const unsigned bufferMax = largestBuffer(info, periodMin);
    if (sizeMin > sizeMax || periodMin > periodMax || uint64_t(sizeMin) * periodMin > bufferMax) {
        error = name + " publishes period limits (" + std::to_string(info.periodSizeMin) + ".." +
                std::to_string(info.periodSizeMax) + " bytes, " + std::to_string(info.periodMin) + ".." +
                std::to_string(info.periodMax) + " periods) that fit no stream in its ring of " +
                std::to_string(info.ringBytes) + " bytes";
        return false;
    }
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
    if (err == 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, formatCount, formats);
    if (err == 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, rateCount, rates);
    if (err == 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_CHANNELS, channelCount, channels);
    if (err == 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, sizeMin, sizeMax);
    if (err == 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, periodMin, periodMax);
    if (err == 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, sizeMin * periodMin, bufferMax);
    }
    if (err != 0) {
        error = std::string("cannot set the constraints: ") + snd_strerror(err);
        return false;
    }
    return true;
}

}  // namespace

// ALSA finds the plugin by these two symbols alone.
#pragma GCC visibility push(default)
extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(vizirora)
{
    (void)root;
    PluginArgs args;
    if (!parsePluginArgs(conf, args)) return -EINVAL;
    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("vizirora: node %s plays only; it has no capture", args.node.c_str());
        return -ENOTSUP;
    }

    VizPcm* p = new (std::nothrow) VizPcm;
    if (p == nullptr) return -ENOMEM;
    p->roomFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::string error;
    if (p->roomFd < 0) {
        delete p;
        return -errno;
    }
    if (!p->node.open(args.socketPath, args.node, error)) {
        SNDERR("vizirora: %s", error.c_str());
        const int err = alsaOpenError(p->node.openError());
        ::close(p->roomFd);
        delete p;
        return err;
    }
    p->name = "vizirora node " + std::to_string(p->node.number());
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = p->name.c_str();
    p->io.callback = &CALLBACKS;
    p->io.private_data = p;
    p->io.mmap_rw = 0;
    p->io.poll_fd = p->roomFd;
    p->io.poll_events = POLLIN;
    p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;

    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        p->node.close();
        ::close(p->roomFd);
        delete p;
        return err;
    }
    // ALSA tells the plugin of a later snd_pcm_nonblock but not of the
    // mode the PCM was opened in: a player that opened it non-blocking
    // would otherwise find its drain blocking.
    p->io.nonblock = (mode & SND_PCM_NONBLOCK) != 0 ? 1 : 0;
    if (!constrain(p, error)) {
        SNDERR("vizirora: %s", error.c_str());
        snd_pcm_ioplug_delete(&p->io);  // closes through vizClose
        return -EINVAL;
    }
    updateRoom(p);
    *pcmp = p->io.pcm;
    return 0;
}

extern "C" {
SND_PCM_PLUGIN_SYMBOL(vizirora);
}
#pragma GCC visibility pop

