// The control plugin through ALSA's own API: the volume element, its value
// as the header holds it, and the event when the daemon changes it.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <gtest/gtest.h>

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

    // The element's value, or a negative error.
    long readVolume()
    {
        snd_ctl_elem_value_t* value;
        snd_ctl_elem_value_alloca(&value);
        snd_ctl_elem_value_set_interface(value, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_value_set_name(value, "Master Playback Volume");
        const int err = snd_ctl_elem_read(ctl, value);
        return err < 0 ? err : snd_ctl_elem_value_get_integer(value, 0);
    }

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
}

}  // namespace
