// The control plugin through ALSA's own API: the volume element, its value
// as the header holds it, and the event when the daemon changes it; the
// mute switch beside it, seen alike by every control of the node.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "bridge/BridgeClient.h"
#include "tests/alsa/AlsaLab.h"

namespace {

class CtlTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (ctl != nullptr) snd_ctl_close(ctl);
        if (config != nullptr) snd_config_delete(config);
    }

    int open(uint32_t volume)
    {
        FakePublish publish;
        publish.volume = volume;
        if (!lab.attach(publish)) return -1;
        snd_config_top(&config);
        snd_input_t* in = nullptr;
        snd_input_buffer_open(&in, lab.configText.data(), static_cast<ssize_t>(lab.configText.size()));
        const int err = snd_config_load(config, in);
        snd_input_close(in);
        if (err < 0) return err;
        return snd_ctl_open_lconf(&ctl, lab.device().c_str(), 0, config);
    }

    // Another control of the same node, as a second mixer opens it.
    snd_ctl_t* openAnother()
    {
        snd_ctl_t* other = nullptr;
        return snd_ctl_open_lconf(&other, lab.device().c_str(), 0, config) == 0 ? other : nullptr;
    }

    // An element's value, or a negative error.
    static long readElement(snd_ctl_t* from, const char* name)
    {
        snd_ctl_elem_value_t* value;
        snd_ctl_elem_value_alloca(&value);
        snd_ctl_elem_value_set_interface(value, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_value_set_name(value, name);
        const int err = snd_ctl_elem_read(from, value);
        return err < 0 ? err : snd_ctl_elem_value_get_integer(value, 0);
    }
    // ALSA's result: 1 changed, 0 unchanged, or a negative error.
    static int writeElement(snd_ctl_t* to, const char* name, long wanted)
    {
        snd_ctl_elem_value_t* value;
        snd_ctl_elem_value_alloca(&value);
        snd_ctl_elem_value_set_interface(value, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_value_set_name(value, name);
        snd_ctl_elem_value_set_integer(value, 0, wanted);
        return snd_ctl_elem_write(to, value);
    }
    long readVolume() { return readElement(ctl, VOLUME); }
    long readSwitch() { return readElement(ctl, SWITCH); }
    uint32_t headerVolume() { return bridgeLoad(lab.daemon->header()->volume); }
    uint64_t muteState() { return bridgeLoad(lab.daemon->header()->muteState); }

    // The next value event's element name; empty when none comes.
    std::string nextEvent(pollfd& fd)
    {
        snd_ctl_event_t* event;
        snd_ctl_event_alloca(&event);
        for (int i = 0; i < 10; ++i) {
            if (snd_ctl_read(ctl, event) == 1 && (snd_ctl_event_elem_get_mask(event) & SND_CTL_EVENT_MASK_VALUE)) {
                return snd_ctl_event_elem_get_name(event);
            }
            poll(&fd, 1, 200);
        }
        return {};
    }

    static constexpr const char* VOLUME = "Master Playback Volume";
    static constexpr const char* SWITCH = "Master Playback Switch";

    AlsaLab lab;
    snd_config_t* config = nullptr;
    snd_ctl_t* ctl = nullptr;
};

TEST_F(CtlTest, TheElementShowsTheHeadersVolumeWithinItsRange)
{
    ASSERT_EQ(open(5001), 0);
    snd_ctl_elem_info_t* info;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_info_set_interface(info, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_info_set_name(info, "Master Playback Volume");
    ASSERT_EQ(snd_ctl_elem_info(ctl, info), 0);
    EXPECT_EQ(snd_ctl_elem_info_get_min(info), 1);
    EXPECT_EQ(snd_ctl_elem_info_get_max(info), 10001);
    EXPECT_EQ(snd_ctl_elem_info_get_count(info), 1u);

    // The header is the daemon's to write; a value outside the range is
    // shown at the nearest end.
    const struct {
        uint32_t header;
        long shown;
    } cases[] = {{5001, 5001}, {1, 1}, {10001, 10001}, {60000, 10001}, {0, 1}};
    for (const auto& c : cases) {
        bridgeStore(lab.daemon->header()->volume, c.header);
        EXPECT_EQ(readVolume(), c.shown) << c.header;
    }
}

TEST_F(CtlTest, ADaemonChangeOfTheVolumeRaisesAValueEvent)
{
    ASSERT_EQ(open(5001), 0);
    ASSERT_EQ(readVolume(), 5001);
    ASSERT_EQ(snd_ctl_subscribe_events(ctl, 1), 0);
    pollfd fd{};
    ASSERT_EQ(snd_ctl_poll_descriptors(ctl, &fd, 1), 1);

    // The target took another volume; the daemon writes it back and signals.
    bridgeStore(lab.daemon->header()->volume, uint32_t(7001));
    ASSERT_EQ(lab.daemon->wakeup(), 0);
    ASSERT_EQ(poll(&fd, 1, 5000), 1);
    snd_ctl_event_t* event;
    snd_ctl_event_alloca(&event);
    int got = 0;
    for (int i = 0; i < 10 && got == 0; ++i) got = snd_ctl_read(ctl, event);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(snd_ctl_event_get_type(event), SND_CTL_EVENT_ELEM);
    EXPECT_NE(snd_ctl_event_elem_get_mask(event) & SND_CTL_EVENT_MASK_VALUE, 0u);
    EXPECT_STREQ(snd_ctl_event_elem_get_name(event), "Master Playback Volume");
    EXPECT_EQ(readVolume(), 7001);

    // A signal without a change is no event.
    ASSERT_EQ(lab.daemon->wakeup(), 0);
    ASSERT_EQ(poll(&fd, 1, 5000), 1);
    EXPECT_LE(snd_ctl_read(ctl, event), 0);
}

TEST_F(CtlTest, ANodeWithoutVolumeControlHasNoElement)
{
    ASSERT_EQ(open(0), 0);
    snd_ctl_elem_list_t* list;
    snd_ctl_elem_list_alloca(&list);
    ASSERT_EQ(snd_ctl_elem_list(ctl, list), 0);
    EXPECT_EQ(snd_ctl_elem_list_get_count(list), 0u);
    EXPECT_LT(readVolume(), 0);
    EXPECT_LT(readSwitch(), 0);
    EXPECT_LT(writeElement(ctl, SWITCH, 0), 0);
}

TEST_F(CtlTest, ANodeWithVolumeControlHasABooleanSwitchBesideTheVolume)
{
    ASSERT_EQ(open(5001), 0);
    snd_ctl_elem_list_t* list;
    snd_ctl_elem_list_alloca(&list);
    ASSERT_EQ(snd_ctl_elem_list(ctl, list), 0);
    ASSERT_EQ(snd_ctl_elem_list_get_count(list), 2u);
    ASSERT_EQ(snd_ctl_elem_list_alloc_space(list, 2), 0);
    ASSERT_EQ(snd_ctl_elem_list(ctl, list), 0);
    EXPECT_STREQ(snd_ctl_elem_list_get_name(list, 0), VOLUME);
    EXPECT_STREQ(snd_ctl_elem_list_get_name(list, 1), SWITCH);
    snd_ctl_elem_list_free_space(list);

    snd_ctl_elem_info_t* info;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_info_set_interface(info, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_info_set_name(info, SWITCH);
    ASSERT_EQ(snd_ctl_elem_info(ctl, info), 0);
    EXPECT_EQ(snd_ctl_elem_info_get_type(info), SND_CTL_ELEM_TYPE_BOOLEAN);
    EXPECT_EQ(snd_ctl_elem_info_get_count(info), 1u);
    EXPECT_TRUE(snd_ctl_elem_info_is_writable(info));
    EXPECT_EQ(readSwitch(), 1);
}

// Mute and unmute from one control, seen by another, from several volumes
// (the lowest and the highest included): the target is at the lowest while
// muted, the volume element keeps showing the volume, and the unmute brings
// back exactly that volume.
TEST_F(CtlTest, MuteLowersTheTargetAndUnmuteRestoresTheVolumeForEveryMixer)
{
    ASSERT_EQ(open(5001), 0);
    snd_ctl_t* other = openAnother();
    ASSERT_NE(other, nullptr);
    for (uint32_t volume : {5001u, 1u, 10001u, 2u}) {
        SCOPED_TRACE(volume);
        bridgeStore(lab.daemon->header()->volume, volume);
        ASSERT_EQ(writeElement(ctl, SWITCH, 0), 1);
        EXPECT_EQ(headerVolume(), BRIDGE_VOLUME_MIN);
        EXPECT_EQ(muteState(), MUTE_STATE_MARK | volume);
        EXPECT_EQ(readSwitch(), 0);
        EXPECT_EQ(readVolume(), volume);
        EXPECT_EQ(readElement(other, SWITCH), 0);
        EXPECT_EQ(readElement(other, VOLUME), volume);
        EXPECT_EQ(writeElement(ctl, SWITCH, 0), 0) << "muting again changes nothing";

        // Unmuted by the other mixer.
        ASSERT_EQ(writeElement(other, SWITCH, 1), 1);
        EXPECT_EQ(headerVolume(), volume);
        EXPECT_EQ(muteState(), 0u);
        EXPECT_EQ(readSwitch(), 1);
        EXPECT_EQ(readVolume(), volume);
        EXPECT_EQ(writeElement(ctl, SWITCH, 1), 0);
    }
    snd_ctl_close(other);
}

TEST_F(CtlTest, AVolumeSetWhileMutedWaitsForTheUnmute)
{
    ASSERT_EQ(open(5001), 0);
    ASSERT_EQ(writeElement(ctl, SWITCH, 0), 1);
    ASSERT_EQ(writeElement(ctl, VOLUME, 8001), 1);
    EXPECT_EQ(headerVolume(), BRIDGE_VOLUME_MIN) << "the target stays at the lowest";
    EXPECT_EQ(readSwitch(), 0);
    EXPECT_EQ(readVolume(), 8001);
    snd_ctl_t* other = openAnother();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(readElement(other, VOLUME), 8001);
    snd_ctl_close(other);

    ASSERT_EQ(writeElement(ctl, SWITCH, 1), 1);
    EXPECT_EQ(headerVolume(), 8001u);
    EXPECT_EQ(readVolume(), 8001);
}

// The target took another volume from elsewhere (its own knob, another
// host) while muted: the mute is over, raised as an event of the switch,
// and the volume it kept is gone: a later lowest volume from elsewhere is
// not that mute again.
TEST_F(CtlTest, AVolumeFromElsewhereEndsTheMute)
{
    ASSERT_EQ(open(5001), 0);
    ASSERT_EQ(writeElement(ctl, SWITCH, 0), 1);
    ASSERT_EQ(snd_ctl_subscribe_events(ctl, 1), 0);
    pollfd fd{};
    ASSERT_EQ(snd_ctl_poll_descriptors(ctl, &fd, 1), 1);

    bridgeStore(lab.daemon->header()->volume, uint32_t(3001));
    ASSERT_EQ(lab.daemon->wakeup(), 0);
    ASSERT_EQ(poll(&fd, 1, 5000), 1);
    // The volume shown goes from the kept 5001 to 3001, and the switch on.
    std::string first = nextEvent(fd), second = nextEvent(fd);
    EXPECT_EQ(first, VOLUME);
    EXPECT_EQ(second, SWITCH);
    EXPECT_EQ(readSwitch(), 1);
    EXPECT_EQ(readVolume(), 3001);
    EXPECT_EQ(muteState(), 0u);

    bridgeStore(lab.daemon->header()->volume, BRIDGE_VOLUME_MIN);
    EXPECT_EQ(readSwitch(), 1);
    EXPECT_EQ(readVolume(), 1);
    // An unmute now is no change and restores nothing.
    EXPECT_EQ(writeElement(ctl, SWITCH, 1), 0);
    EXPECT_EQ(headerVolume(), BRIDGE_VOLUME_MIN);
}

// The bridge keeps the word well-formed and keeps an ended mute's volume
// only while the node is still at the lowest.
TEST_F(CtlTest, TheBridgeTakesOnlyWellFormedMuteStates)
{
    ASSERT_EQ(open(5001), 0);
    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(lab.bridge.socketPath, error)) << error;
    const int node = lab.daemon->node();
    const struct {
        uint64_t word;
        bool taken;
    } cases[] = {
        {0, true},
        {MUTE_STATE_MARK | 1, true},
        {MUTE_STATE_MARK | 10001, true},
        {MUTE_STATE_MARK | 0, false},
        {MUTE_STATE_MARK | 10002, false},
        {5001, false},
        {(MUTE_STATE_MARK ^ (uint64_t(1) << 40)) | 5001, false},
    };
    for (const auto& c : cases) {
        bridgeStore(lab.daemon->header()->muteState, uint64_t(0x77));
        EXPECT_EQ(client.setMuteState(node, c.word, error), c.taken) << std::hex << c.word;
        EXPECT_EQ(muteState(), c.taken ? c.word : 0x77u) << std::hex << c.word;
    }

    for (uint32_t volume : {BRIDGE_VOLUME_MIN, 5001u}) {
        bridgeStore(lab.daemon->header()->volume, volume);
        bridgeStore(lab.daemon->header()->muteState, MUTE_STATE_MARK | 7001);
        ASSERT_TRUE(client.dropMuteState(node, error)) << error;
        EXPECT_EQ(muteState(), volume == BRIDGE_VOLUME_MIN ? (MUTE_STATE_MARK | 7001) : 0u) << volume;
    }
    EXPECT_FALSE(client.setMuteState(node + 1, 0, error));
}

TEST_F(CtlTest, TheBridgeRefusesAMuteStateForANodeWithoutVolumeControl)
{
    ASSERT_EQ(open(0), 0);
    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(lab.bridge.socketPath, error)) << error;
    EXPECT_FALSE(client.setMuteState(lab.daemon->node(), MUTE_STATE_MARK | 1, error));
    EXPECT_NE(error.find("no volume control"), std::string::npos) << error;
    EXPECT_EQ(muteState(), 0u);
}

}  // namespace
