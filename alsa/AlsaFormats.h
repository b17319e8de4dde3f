#pragma once
// The node's sample formats as ALSA names them. A node's 24-bit samples are
// three bytes (S24_3LE); its 32-bit DSD words in MSB-first bit order are
// ALSA's DSD_U32_LE and DSD_U32_BE. 64-bit integer PCM and the LSB-first
// DSD words have no ALSA format and cannot be opened through the plugin.

#include <alsa/asoundlib.h>

#include "bridge/PlayFormat.h"

struct AlsaFormatPair {
    SampleFormat node;
    snd_pcm_format_t alsa;
};

inline constexpr AlsaFormatPair ALSA_FORMATS[] = {
    {SampleFormat::S8, SND_PCM_FORMAT_S8},
    {SampleFormat::S16, SND_PCM_FORMAT_S16_LE},
    {SampleFormat::S24, SND_PCM_FORMAT_S24_3LE},
    // 24 bits in the low three bytes of 32: packed to three on the way in.
    {SampleFormat::S24, SND_PCM_FORMAT_S24_LE},
    {SampleFormat::S32, SND_PCM_FORMAT_S32_LE},
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT_LE},
    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64_LE},
    {SampleFormat::DSD_MSB_LE, SND_PCM_FORMAT_DSD_U32_LE},
    {SampleFormat::DSD_MSB_BE, SND_PCM_FORMAT_DSD_U32_BE},
};

inline bool nodeFormatOf(snd_pcm_format_t alsa, SampleFormat& node)
{
    for (const AlsaFormatPair& pair : ALSA_FORMATS) {
        if (pair.alsa == alsa) {
            node = pair.node;
            return true;
        }
    }
    return false;
}
