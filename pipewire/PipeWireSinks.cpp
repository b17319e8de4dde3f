#include "pipewire/PipeWireSinks.h"

#include <pthread.h>
#include <signal.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/Log.h"
#include "bridge/BridgeClient.h"
#include "pipewire/SinkFormat.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long opening a node may wait for the daemon to end an earlier stream
// and to connect the target, and how long a drain may see no progress.
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int STALL_TIMEOUT_MS = 2000;
// Periods of the node's ring while playing: about 160 ms at the default
// period, deep enough for the graph's cycle jitter on a busy machine.
constexpr uint32_t RING_PERIODS = 8;
// Silence after the audio beyond one ring when a stream ends: the daemon's
// own block buffer ahead of the target.
constexpr uint32_t TAIL_PERIODS = 8;
// While the sink drives the graph it sleeps until the daemon, reading at
// the target's pace, will have taken the ring down to its aim; a look
// sooner than this finds nothing to do, one later than the longest would
// let a target whose clock runs fast eat into the cushion.
constexpr SteadyClock::duration PACE_SHORTEST = std::chrono::milliseconds(1);
constexpr SteadyClock::duration PACE_LONGEST = std::chrono::milliseconds(50);
// After asking for a cycle it looks again this soon: the cycle's end
// (trigger_done) tells only then how much the cycle brought.
constexpr SteadyClock::duration PACE_AFTER_ASK = std::chrono::milliseconds(2);
// A cycle that has not ended after this many cycle times, and not before
// CYCLE_RETRY_LEAST, is asked for again: a graph cycle can be lost, and the
// graph must not stop for it. A cycle asked for again while it is only late
// (a player starved on a busy machine) runs without that player's audio,
// and a cycle of silence lands inside the sound.
constexpr int CYCLE_RETRY = 3;
constexpr SteadyClock::duration CYCLE_RETRY_LEAST = std::chrono::milliseconds(200);
// Until the first cycle tells, a cycle is taken to be the graph's default
// quantum.
constexpr uint32_t DEFAULT_CYCLE_FRAMES = 1024;
// Whether a sink can drive the graph, against other drivers in the same
// group: above the machine's fallback clocks, like a sound card.
constexpr const char* DRIVER_PRIORITY = "1500";

spa_audio_format spaFormat(SampleFormat format)
{
    switch (format) {
    case SampleFormat::S8: return SPA_AUDIO_FORMAT_S8;
    case SampleFormat::S16: return SPA_AUDIO_FORMAT_S16_LE;
    case SampleFormat::S24: return SPA_AUDIO_FORMAT_S24_LE;
    case SampleFormat::S32: return SPA_AUDIO_FORMAT_S32_LE;
    case SampleFormat::F32: return SPA_AUDIO_FORMAT_F32_LE;
    case SampleFormat::F64: return SPA_AUDIO_FORMAT_F64_LE;
    default: return SPA_AUDIO_FORMAT_UNKNOWN;
    }
}

bool sampleFormatOf(uint32_t spa, SampleFormat& format)
{
    for (SampleFormat f : {SampleFormat::S8, SampleFormat::S16, SampleFormat::S24, SampleFormat::S32,
                           SampleFormat::F32, SampleFormat::F64}) {
        if (uint32_t(spaFormat(f)) == spa) {
            format = f;
            return true;
        }
    }
    return false;
}

std::vector<uint32_t> channelPositions(unsigned channels)
{
    switch (channels) {
    case 1: return {SPA_AUDIO_CHANNEL_MONO};
    case 2: return {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
    case 4: return {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR};
    case 6:
        return {SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC,
                SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR};
    case 8:
        return {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
                SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR};
    default: {
        std::vector<uint32_t> aux;
        for (unsigned i = 0; i < channels; ++i) aux.push_back(SPA_AUDIO_CHANNEL_AUX0 + i);
        return aux;
    }
    }
}

// One EnumFormat object per channel count (each with its positions), the
// preferred count first; formats and rates as choices whose default is
// the preferred one.
std::vector<const spa_pod*> buildFormats(spa_pod_builder& b, const SinkOffer& offer)
{
    std::vector<const spa_pod*> params;
    for (unsigned channels : offer.channels) {
        spa_pod_frame object;
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_TYPE_audio);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);

        spa_pod_builder_prop(&b, SPA_FORMAT_AUDIO_format, 0);
        if (offer.formats.size() == 1) {
            spa_pod_builder_id(&b, spaFormat(offer.formats[0]));
        } else {
            spa_pod_frame choice;
            spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
            spa_pod_builder_id(&b, spaFormat(offer.formats[0]));
            for (SampleFormat f : offer.formats) spa_pod_builder_id(&b, spaFormat(f));
            spa_pod_builder_pop(&b, &choice);
        }

        spa_pod_builder_prop(&b, SPA_FORMAT_AUDIO_rate, 0);
        if (offer.rates.size() == 1) {
            spa_pod_builder_int(&b, static_cast<int32_t>(offer.rates[0]));
        } else {
            spa_pod_frame choice;
            spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
            spa_pod_builder_int(&b, static_cast<int32_t>(offer.rates[0]));
            for (uint32_t r : offer.rates) spa_pod_builder_int(&b, static_cast<int32_t>(r));
            spa_pod_builder_pop(&b, &choice);
        }

        spa_pod_builder_prop(&b, SPA_FORMAT_AUDIO_channels, 0);
        spa_pod_builder_int(&b, static_cast<int32_t>(channels));
        const std::vector<uint32_t> positions = channelPositions(channels);
        spa_pod_builder_prop(&b, SPA_FORMAT_AUDIO_position, 0);
        spa_pod_builder_array(&b, sizeof(uint32_t), SPA_TYPE_Id, static_cast<uint32_t>(positions.size()),
                              positions.data());
        params.push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object)));
    }
    return params;
}

bool sameNodes(const std::vector<BridgeNodeInfo>& a, const std::vector<BridgeNodeInfo>& b)
{
    const auto fields = [](const BridgeNodeInfo& n) {
        return std::tie(n.node, n.ringBytes, n.targetName, n.outputName, n.rateMask, n.formatMask, n.channelMask,
                        n.periodSizeMin, n.periodSizeMax, n.periodMin, n.periodMax, n.hostStatus, n.driverFlags,
                        n.volume, n.failReason);
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](const BridgeNodeInfo& x, const BridgeNodeInfo& y) { return fields(x) == fields(y); });
}

}  // namespace

// One sink and, while the graph streams into it, the node opened to play.
class Sink {
public:
    Sink(PipeWireSinks::State& owner, const BridgeNodeInfo& info, const std::string& name);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool connect(pw_core* core, std::string& error);
    const BridgeNodeInfo& info() const { return published; }
    // The node's volume as the bridge lists it now.
    void nodeVolume(uint32_t volume);

private:
    static void onState(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParam(void* data, uint32_t id, const spa_pod* param);
    static void onControl(void* data, uint32_t id, const pw_stream_control* control);
    static void onProcess(void* data);
    static void onTriggerDone(void* data);
    static void onPace(void* data, uint64_t expirations);
    static void onDaemonEvent(void* data, int fd, uint32_t mask);
    // Takes the node's events off the bridge socket; false when the node
    // went away (it is closed then).
    bool takeEvents();
    void setPacing(bool on);
    // Asks the graph for its next cycle when the daemon has read enough of
    // the ring for one more (or, with no node open, at the cycle's own
    // pace): the target's clock, through the daemon's reading, then paces
    // the graph and every application in it. Returns when to look again.
    SteadyClock::duration pace();
    void armPacer(SteadyClock::duration after);
    SteadyClock::duration cycleTime() const;

    // Writes the next buffer the graph filled into the node; false when
    // there is none.
    bool takeBuffer();
    void openNode();
    // Plays out what was written (the ring, the daemon's block buffer) and
    // closes the node.
    void closeNode(bool drain);
    void showVolume(uint32_t volume);
    bool hasVolume() const { return published.volume != BRIDGE_VOLUME_NONE; }

    PipeWireSinks::State& owner;
    BridgeNodeInfo published;
    std::string name;
    SinkOffer offer;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_stream_events events{};

    bool haveFormat = false;
    StreamFormat format;
    uint32_t lastRate = 0;  // of the last format; before the first, the preferred rate
    BridgeClient client;  // the player's own connection
    BridgeNode node;
    bool started = false;
    uint64_t dropped = 0;

    spa_source* pacer = nullptr;
    bool pacing = false;             // the pacer's timer is to be kept armed
    spa_source* readWatch = nullptr; // the daemon's reading, while a node is open
    bool driving = false;            // as last seen: the graph waits for this sink
    bool cycleAsked = false;         // a cycle was triggered and has not ended
    SteadyClock::time_point askedAt{};
    uint32_t cycleBytes = 0;         // what the last cycle brought; 0: not known yet

    uint32_t volume = 0;            // the node's, as last seen or set
    std::vector<float> shown;       // channelVolumes as last set or seen
    bool controlsReady = false;     // the stream takes controls
};

// The list thread's side: its own connection, so that a slow answer to the
// list request holds up no sink, and the back-off after a lost bridge.
class NodeLister {
public:
    // Reads the list once and hands it on when it changed; returns when to
    // read it again.
    SteadyClock::time_point step(PipeWireSinks::State& owner);

private:
    BridgeClient client;
    int retryMs = PipeWireSinks::RETRY_MIN_MS;
    bool warned = false;
    bool handed = false;  // last was handed on over this connection
    std::vector<BridgeNodeInfo> last;
};

struct PipeWireSinks::State {
    std::string socketPath;
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_core_events coreEvents{};
    std::map<int, std::unique_ptr<Sink>> sinks;
    int status = 0;
    std::string error;

    // The loop thread's own: the bridge as the list thread last told it,
    // and a connection for the mixer's volume changes.
    bool bridgeUp = false;
    BridgeClient control;

    // From the list thread to the loop thread, a mailbox rather than a
    // queue: only the newest list matters, handing it on never blocks or
    // fails, and the loop thread holds the mutex only to take it.
    spa_source* listEvent = nullptr;
    std::mutex mailMutex;
    std::vector<BridgeNodeInfo> mailNodes;
    bool mailFresh = false;  // mailNodes is a list not yet taken
    bool mailLost = false;   // the bridge went away since the last take

    std::thread listThread;
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool stopping = false;

    // On the list thread.
    void listLoop();
    void handList(const std::vector<BridgeNodeInfo>& nodes);
    void handLost();
    void stopLister();

    // On the loop thread.
    void takeMail();
    void apply(const std::vector<BridgeNodeInfo>& nodes);
    bool setVolume(int node, uint32_t volume, std::string& problem);
    void removeAll();
};

Sink::Sink(PipeWireSinks::State& owner_, const BridgeNodeInfo& info, const std::string& name_)
    : owner(owner_), published(info), name(name_), volume(info.volume)
{
    offer = sinkOffer(info.formatMask, info.rateMask, info.channelMask);
    if (!offer.empty()) lastRate = offer.rates.front();
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onState;
    events.param_changed = onParam;
    events.control_info = onControl;
    events.process = onProcess;
    events.trigger_done = onTriggerDone;
}

Sink::~Sink()
{
    closeNode(false);
    if (pacer != nullptr) pw_loop_destroy_source(pw_main_loop_get_loop(owner.loop), pacer);
    if (stream != nullptr) pw_stream_destroy(stream);
}

bool Sink::connect(pw_core* core, std::string& error)
{
    if (offer.empty()) {
        error = "node " + std::to_string(published.node) + " publishes no PCM format the graph carries";
        return false;
    }
    const std::string description = sinkDescription(published.targetName, published.outputName);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_CLASS, "Audio/Sink", PW_KEY_NODE_NAME, name.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, description.c_str(), PW_KEY_NODE_NICK,
                                             description.c_str(), nullptr);
    pw_properties_setf(props, "vizirora.node", "%d", published.node);
    pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, DRIVER_PRIORITY);
    stream = pw_stream_new(core, name.c_str(), props);
    if (stream == nullptr) {
        error = "PipeWire refused a stream for " + name;
        return false;
    }
    pw_stream_add_listener(stream, &listener, &events, this);
    pacer = pw_loop_add_timer(pw_main_loop_get_loop(owner.loop), onPace, this);
    if (pacer == nullptr) {
        error = "PipeWire gave no timer for " + name;
        return false;
    }
    std::vector<uint8_t> buffer(16384);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<uint32_t>(buffer.size()));
    std::vector<const spa_pod*> params = buildFormats(b, offer);
    // A driver: when the graph runs for this sink, its cycles come when
    // the sink asks for them (pace), not from the machine's clock, which
    // drifts from the target's.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DRIVER);
    const int res = pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params.data(),
                                      static_cast<uint32_t>(params.size()));
    if (res < 0) {
        error = "PipeWire refused to connect " + name + ": " + spa_strerror(res);
        return false;
    }
    return true;
}

void Sink::onState(void* data, pw_stream_state old, pw_stream_state state, const char* error)
{
    Sink& sink = *static_cast<Sink*>(data);
    VZLOG(7, "sink " << sink.name << ": " << pw_stream_state_as_string(old) << " -> "
                     << pw_stream_state_as_string(state) << (error != nullptr ? error : ""));
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        if (!sink.controlsReady) {
            sink.controlsReady = true;
            if (sink.hasVolume()) sink.showVolume(sink.volume);
        }
    }
    if (state == PW_STREAM_STATE_STREAMING) {
        sink.openNode();
        sink.setPacing(true);
    } else if (old == PW_STREAM_STATE_STREAMING) {
        sink.setPacing(false);
        // Buffers the graph filled before it paused the sink are the end of
        // the audio: they go to the node before the drain.
        while (sink.node.isOpen() && sink.takeBuffer()) {
        }
        sink.closeNode(true);
    }
}

void Sink::onParam(void* data, uint32_t id, const spa_pod* param)
{
    Sink& sink = *static_cast<Sink*>(data);
    if (id != SPA_PARAM_Format) return;
    sink.haveFormat = false;
    if (param == nullptr) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    spa_audio_info_raw raw{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_audio ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_audio_raw_parse(param, &raw) < 0) {
        return;
    }
    StreamFormat f;
    if (!sampleFormatOf(raw.format, f.sample)) return;
    f.rate = raw.rate;
    f.channels = raw.channels;
    sink.format = f;
    sink.haveFormat = true;
    VZLOG(6, "sink " << sink.name << ": format " << sampleFormatInfo(f.sample).name << " " << f.rate << " Hz "
                     << f.channels << " channels");
    if (f.rate != sink.lastRate) {
        VZLOG(6, "sink " << sink.name << ": rate " << f.rate << " Hz, was " << sink.lastRate << " Hz, as the graph runs");
    }
    sink.lastRate = f.rate;
}

void Sink::onControl(void* data, uint32_t id, const pw_stream_control* control)
{
    Sink& sink = *static_cast<Sink*>(data);
    if (!sink.hasVolume() || control == nullptr || control->n_values == 0) return;
    const std::vector<float> values(control->values, control->values + control->n_values);
    if (id == SPA_PROP_softVolumes) {
        // Anything but unity would apply the volume a second time, in software.
        if (std::any_of(values.begin(), values.end(), [](float v) { return v != 1.0f; })) {
            sink.showVolume(sink.volume);
        }
        return;
    }
    if (id != SPA_PROP_channelVolumes || values == sink.shown) return;
    // The mixer moved the sink: the largest channel is the node's volume,
    // and the graph must not also apply it.
    const uint32_t wanted = volumeOfAmplitude(*std::max_element(values.begin(), values.end()));
    sink.shown = values;
    if (wanted != sink.volume && sink.owner.bridgeUp) {
        std::string error;
        if (sink.owner.setVolume(sink.published.node, wanted, error)) {
            sink.volume = wanted;
            VZLOG(6, "sink " << sink.name << ": volume " << wanted);
        } else {
            VZLOG(4, "sink " << sink.name << ": " << error);
        }
    }
    sink.showVolume(sink.volume);
}

void Sink::nodeVolume(uint32_t now)
{
    if (!hasVolume() || now == volume || now == BRIDGE_VOLUME_NONE) return;
    volume = now;
    if (controlsReady) showVolume(now);
}

void Sink::showVolume(uint32_t v)
{
    const size_t channels = haveFormat ? format.channels : offer.channels.front();
    std::vector<float> amplitude(channels, amplitudeOfVolume(v));
    std::vector<float> unity(channels, 1.0f);
    shown = amplitude;
    pw_stream_set_control(stream, SPA_PROP_channelVolumes, static_cast<uint32_t>(channels), amplitude.data(),
                          SPA_PROP_softVolumes, static_cast<uint32_t>(channels), unity.data(), 0);
}

void Sink::onProcess(void* data) { static_cast<Sink*>(data)->takeBuffer(); }

void Sink::onTriggerDone(void* data) { static_cast<Sink*>(data)->cycleAsked = false; }

void Sink::onPace(void* data, uint64_t)
{
    Sink& sink = *static_cast<Sink*>(data);
    const SteadyClock::duration next = sink.pace();
    if (sink.pacing) sink.armPacer(next);
}

void Sink::setPacing(bool on)
{
    cycleAsked = false;
    driving = false;
    pacing = on;
    armPacer(on ? PACE_SHORTEST : SteadyClock::duration::zero());
}

// One shot each time (a zero time disarms): the next look is as far away
// as the ring's level allows, not at a fixed rate.
void Sink::armPacer(SteadyClock::duration after)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    timespec value{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    timespec none{0, 0};
    pw_loop_update_timer(pw_main_loop_get_loop(owner.loop), pacer, &value, &none, false);
}

SteadyClock::duration Sink::cycleTime() const
{
    const uint32_t frameBytes = std::max(format.frameBytes(), 1u);
    const uint64_t frames = cycleBytes != 0 ? cycleBytes / frameBytes : DEFAULT_CYCLE_FRAMES;
    return std::chrono::nanoseconds(frames * 1000000000ull / std::max(format.rate, 1u));
}

SteadyClock::duration Sink::pace()
{
    const bool now = pw_stream_is_driving(stream);
    if (now != driving) {
        driving = now;
        VZLOG(6, "sink " << name << (now ? ": drives the graph at the target's pace" : ": follows another driver"));
    }
    // Under another driver only a change back to driving is looked for.
    if (!driving) return cycleTime();
    const auto at = SteadyClock::now();
    if (cycleAsked && at - askedAt < std::max(CYCLE_RETRY * cycleTime(), CYCLE_RETRY_LEAST)) return PACE_AFTER_ASK;
    if (node.isOpen()) {
        // Half the ring ahead of the daemon: room for the graph's jitter
        // both ways. Before the start this fills it to where the node starts.
        const uint64_t unread = node.unreadBytes();
        const uint64_t aim = node.bufferBytes() / 2;
        if (unread >= aim) {
            // The daemon reads a period at a time and says so on the
            // bridge socket (onDaemonEvent): that is when to look again.
            // Without that word, as soon as reading at the stream's rate
            // would have taken the ring down to the aim.
            if (readWatch != nullptr) return PACE_LONGEST;
            const uint64_t bytesPerSecond = uint64_t(std::max(format.rate, 1u)) * std::max(format.frameBytes(), 1u);
            const auto until = std::chrono::nanoseconds((unread - aim) * 1000000000ull / bytesPerSecond);
            return std::clamp<SteadyClock::duration>(until, PACE_SHORTEST, PACE_LONGEST);
        }
    } else if (at - askedAt < cycleTime()) {
        // Nothing to play into: the graph still runs, on the machine's
        // clock, so that its applications do not stall.
        return std::max<SteadyClock::duration>(cycleTime() - (at - askedAt), PACE_SHORTEST);
    }
    cycleAsked = true;
    askedAt = at;
    pw_stream_trigger_process(stream);
    return node.isOpen() ? PACE_AFTER_ASK : cycleTime();
}

bool Sink::takeBuffer()
{
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr) return false;
    if (buffer->buffer->n_datas == 0) {
        pw_stream_queue_buffer(stream, buffer);
        return true;
    }
    spa_data& d = buffer->buffer->datas[0];
    if (node.isOpen() && d.data != nullptr && d.chunk != nullptr) {
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        size -= size % node.frameBytes();
        if (size != 0) cycleBytes = size;
        const uint8_t* bytes = static_cast<const uint8_t*>(d.data) + offset;
        const size_t took = node.writeSome(bytes, size);
        // The daemon reads nothing before the stream runs: it starts once
        // half the ring is there, a cushion for the graph's cycles.
        if (!started && (took < size || node.pendingBytes() >= node.bufferBytes() / 2)) {
            node.start();
            started = true;
        }
        if (took < size) {
            if (dropped == 0) VZLOG(4, "sink " << name << ": the node's ring is full, audio dropped");
            dropped += size - took;
        }
        takeEvents();
    }
    pw_stream_queue_buffer(stream, buffer);
    return true;
}

bool Sink::takeEvents()
{
    const unsigned got = client.waitEvent(node.number(), 0);
    if ((got & (BRIDGE_EVENT_DETACHED | BRIDGE_EVENT_LOST)) == 0) return true;
    VZLOG(5, "sink " << name << ": the node went away");
    closeNode(false);
    return false;
}

// The daemon has read from the ring (or the node changed): the moment the
// level may have fallen below its aim.
void Sink::onDaemonEvent(void* data, int, uint32_t mask)
{
    Sink& sink = *static_cast<Sink*>(data);
    if (!sink.takeEvents()) return;
    if ((mask & (SPA_IO_HUP | SPA_IO_ERR)) != 0) {
        // A socket in that state would wake the loop for ever.
        sink.closeNode(false);
        return;
    }
    if (sink.pacing) sink.armPacer(sink.pace());
}

void Sink::openNode()
{
    closeNode(false);
    if (!haveFormat) return;
    std::string error;
    bool ok = client.connect(owner.socketPath, error) && node.open(client, published.node, true, error);
    if (ok) {
        const BridgeNodeInfo now = node.info();
        const uint32_t periods = std::clamp(RING_PERIODS, std::max(now.periodMin, 1u), std::max(now.periodMax, 1u));
        ok = node.configure(format, 0, periods, CONNECT_TIMEOUT_MS, error) ||
             node.configure(format, 0, 0, CONNECT_TIMEOUT_MS, error);
    }
    ok = ok && node.waitConnected(CONNECT_TIMEOUT_MS, error);
    if (!ok) {
        VZLOG(3, "sink " << name << ": " << error);
        closeNode(false);
        return;
    }
    started = false;
    dropped = 0;
    readWatch = pw_loop_add_io(pw_main_loop_get_loop(owner.loop), client.descriptor(),
                               SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false, onDaemonEvent, this);
    VZLOG(6, "sink " << name << ": playing into node " << published.node << ", ring " << node.bufferBytes()
                     << " bytes");
}

void Sink::closeNode(bool drain)
{
    if (readWatch != nullptr) {
        pw_loop_destroy_source(pw_main_loop_get_loop(owner.loop), readWatch);
        readWatch = nullptr;
    }
    if (node.isOpen() && drain) {
        std::string error;
        const std::vector<uint8_t> silence(node.periodBytes(), sampleFormatInfo(format.sample).muteByte);
        uint64_t tail = uint64_t(node.bufferBytes()) + uint64_t(TAIL_PERIODS) * node.periodBytes();
        bool ok = true;
        while (ok && tail != 0) {
            const size_t bytes = static_cast<size_t>(std::min<uint64_t>(tail, silence.size()));
            if (!started && node.writeSome(silence.data(), bytes) < bytes) {
                node.start();
                started = true;
                continue;
            }
            if (started) ok = node.write(silence.data(), bytes, STALL_TIMEOUT_MS, nullptr, error);
            tail -= bytes;
        }
        if (!started) node.start();
        ok = ok && node.drain(STALL_TIMEOUT_MS, nullptr, error);
        if (!ok) VZLOG(4, "sink " << name << ": " << error);
    }
    if (node.isOpen() && dropped != 0) VZLOG(4, "sink " << name << ": " << dropped << " bytes dropped in all");
    node.close();
    client.disconnect();
    started = false;
}

void PipeWireSinks::State::removeAll()
{
    for (auto& [number, sink] : sinks) VZLOG(6, "remove sink of node " << number);
    sinks.clear();
}

SteadyClock::time_point NodeLister::step(PipeWireSinks::State& owner)
{
    const auto start = SteadyClock::now();
    std::string problem;
    if (!client.isConnected()) {
        if (!client.connect(owner.socketPath, problem)) {
            if (!warned) VZLOG(4, "bridge " << owner.socketPath << ": " << problem << "; retrying");
            warned = true;
            const auto next = start + std::chrono::milliseconds(retryMs);
            retryMs = std::min(retryMs * 2, PipeWireSinks::RETRY_MAX_MS);
            return next;
        }
        VZLOG(5, "connected to the bridge " << owner.socketPath);
        warned = false;
        retryMs = PipeWireSinks::RETRY_MIN_MS;
        handed = false;
    }
    std::vector<BridgeNodeInfo> nodes;
    if (!client.list(nodes, problem)) {
        VZLOG(4, "bridge " << owner.socketPath << ": " << problem << "; reconnecting");
        client.disconnect();
        handed = false;
        owner.handLost();
        return SteadyClock::now() + std::chrono::milliseconds(retryMs);
    }
    if (!handed || !sameNodes(nodes, last)) {
        owner.handList(nodes);
        last = std::move(nodes);
        handed = true;
    }
    return start + std::chrono::milliseconds(PipeWireSinks::LIST_INTERVAL_MS);
}

void PipeWireSinks::State::listLoop()
{
    NodeLister lister;
    SteadyClock::time_point next = SteadyClock::now();
    std::unique_lock<std::mutex> lock(wakeMutex);
    while (!wake.wait_until(lock, next, [this] { return stopping; })) {
        lock.unlock();
        next = lister.step(*this);
        lock.lock();
    }
}

void PipeWireSinks::State::handList(const std::vector<BridgeNodeInfo>& nodes)
{
    {
        std::lock_guard<std::mutex> lock(mailMutex);
        mailNodes = nodes;
        mailFresh = true;
    }
    pw_loop_signal_event(pw_main_loop_get_loop(loop), listEvent);
}

void PipeWireSinks::State::handLost()
{
    {
        std::lock_guard<std::mutex> lock(mailMutex);
        mailNodes.clear();
        mailFresh = false;
        mailLost = true;
    }
    pw_loop_signal_event(pw_main_loop_get_loop(loop), listEvent);
}

// Does not wait out a poll interval or a back-off; a request under way
// ends by its own reply timeout at the worst.
void PipeWireSinks::State::stopLister()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopping = true;
    }
    wake.notify_all();
    if (listThread.joinable()) listThread.join();
}

void PipeWireSinks::State::takeMail()
{
    std::vector<BridgeNodeInfo> nodes;
    bool fresh = false;
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(mailMutex);
        nodes.swap(mailNodes);
        fresh = mailFresh;
        lost = mailLost;
        mailFresh = false;
        mailLost = false;
    }
    // A loss comes first even when a list from the next connection came
    // with it: the daemon behind the sinks' nodes is gone either way.
    if (lost) {
        bridgeUp = false;
        control.disconnect();
        removeAll();
    }
    if (fresh) {
        bridgeUp = true;
        apply(nodes);
    }
}

bool PipeWireSinks::State::setVolume(int node, uint32_t volume, std::string& problem)
{
    if (!control.isConnected() && !control.connect(socketPath, problem)) return false;
    if (control.setVolume(node, volume, problem)) return true;
    // Whether refused or cut, the next change starts on a fresh connection.
    control.disconnect();
    return false;
}

void PipeWireSinks::State::apply(const std::vector<BridgeNodeInfo>& nodes)
{
    std::string problem;
    // A node number may come back as another output after a restart: the
    // sink follows the number and the names together.
    for (auto it = sinks.begin(); it != sinks.end();) {
        const auto same = std::find_if(nodes.begin(), nodes.end(), [&](const BridgeNodeInfo& n) {
            return n.node == it->first && n.targetName == it->second->info().targetName &&
                   n.outputName == it->second->info().outputName;
        });
        if (same == nodes.end()) {
            VZLOG(6, "remove sink of node " << it->first);
            it = sinks.erase(it);
        } else {
            it->second->nodeVolume(same->volume);
            ++it;
        }
    }
    for (const BridgeNodeInfo& n : nodes) {
        if (sinks.count(n.node) != 0) continue;
        std::string name = sinkName(n.targetName, n.outputName);
        for (const auto& [number, sink] : sinks) {
            if (sinkName(sink->info().targetName, sink->info().outputName) == name) {
                name += "-" + std::to_string(n.node);
                break;
            }
        }
        auto sink = std::make_unique<Sink>(*this, n, name);
        if (!sink->connect(core, problem)) {
            VZLOG(4, "sink: " << problem);
            continue;
        }
        VZLOG(6, "add sink " << name << " for node " << n.node);
        sinks.emplace(n.node, std::move(sink));
    }
}

PipeWireSinks::PipeWireSinks(const std::string& socketPath) : state(std::make_unique<State>())
{
    state->socketPath = socketPath;
}

PipeWireSinks::~PipeWireSinks()
{
    state->stopLister();
    state->sinks.clear();
    if (state->core != nullptr) pw_core_disconnect(state->core);
    if (state->context != nullptr) pw_context_destroy(state->context);
    if (state->loop != nullptr) pw_main_loop_destroy(state->loop);
    pw_deinit();
}

namespace {

void onCoreError(void* data, uint32_t id, int, int res, const char* message)
{
    auto& s = *static_cast<PipeWireSinks::State*>(data);
    if (id != PW_ID_CORE) {
        VZLOG(4, "PipeWire object " << id << ": " << message);
        return;
    }
    s.error = std::string("PipeWire: ") + (message != nullptr ? message : spa_strerror(res));
    s.status = 1;
    pw_main_loop_quit(s.loop);
}

void onListEvent(void* data, uint64_t) { static_cast<PipeWireSinks::State*>(data)->takeMail(); }

void onSignal(void* data, int) { pw_main_loop_quit(static_cast<PipeWireSinks::State*>(data)->loop); }

}  // namespace

int PipeWireSinks::run(std::string& error)
{
    // The signals are taken from the loop; every thread PipeWire starts
    // inherits them blocked, so none of them dies of one.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    pw_init(nullptr, nullptr);
    State& s = *state;
    s.loop = pw_main_loop_new(nullptr);
    if (s.loop == nullptr) {
        error = "cannot make a PipeWire main loop";
        return 1;
    }
    pw_loop* loop = pw_main_loop_get_loop(s.loop);
    s.context = pw_context_new(loop, nullptr, 0);
    if (s.context != nullptr) s.core = pw_context_connect(s.context, nullptr, 0);
    if (s.core == nullptr) {
        error = "cannot connect to PipeWire (is it running for this user?)";
        return 1;
    }
    s.coreEvents.version = PW_VERSION_CORE_EVENTS;
    s.coreEvents.error = onCoreError;
    pw_core_add_listener(s.core, &s.coreListener, &s.coreEvents, &s);
    pw_loop_add_signal(loop, SIGINT, onSignal, &s);
    pw_loop_add_signal(loop, SIGTERM, onSignal, &s);
    s.listEvent = pw_loop_add_event(loop, onListEvent, &s);
    if (s.listEvent == nullptr) {
        error = "PipeWire gave no event source for the node list";
        return 1;
    }
    VZLOG(5, "following the bridge " << s.socketPath);
    // Started with SIGINT and SIGTERM blocked, as above.
    s.listThread = std::thread(&State::listLoop, &s);
    pw_main_loop_run(s.loop);
    s.stopLister();
    s.sinks.clear();
    error = s.error;
    return s.status;
}
