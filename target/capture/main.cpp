// vizirora-capture: makes a test signal and checks what a software target
// captured from it.
//
//   vizirora-capture signal FILE.wav --rate R --bits 16|24|32|float [--channels C] [--seconds S]
//   vizirora-capture compare SOURCE CAPTURE
//   vizirora-capture --help | --version
//
// The signal is a 997 Hz tone at -12 dB under a small dither and has no
// silent sample, so its first frame can be found in a capture that starts
// with the stream's pre-roll silence. SOURCE is a WAV file (its data chunk is
// compared) or any other file (compared whole). compare prints where the
// source begins in the capture, whether every byte after it matches, and the
// stream figures of CAPTURE.streams.
//
// Exit status: 0 signal written / capture bit-exact, 1 not, 2 bad command line.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge/WavFile.h"
#include "version/Version.h"

namespace {

constexpr int EXIT_MISMATCH = 1;
constexpr int EXIT_USAGE = 2;

// Kept in step with man/vizirora-capture.1; tests/dist/programs_test.cpp
// checks that every command and option named here is on that page.
const char USAGE[] =
    "usage: vizirora-capture signal FILE.wav --rate R --bits 16|24|32|float [--channels C] [--seconds S]\n"
    "       vizirora-capture compare SOURCE CAPTURE\n"
    "\n"
    "Makes a test signal and checks a software target's capture of it bit for bit.\n"
    "\n"
    "Commands:\n"
    "  signal FILE.wav --rate R --bits B [--channels C] [--seconds S]\n"
    "      write a 997 Hz tone at -12 dB under a small dither, without a silent\n"
    "      sample, as a WAV file: R 8000..768000 frames per second, B 16, 24, 32\n"
    "      or float, C 1..16 channels (default 2), S 1..600 seconds (default 5)\n"
    "  compare SOURCE CAPTURE\n"
    "      find where SOURCE (a WAV file's audio, or any other file whole) begins\n"
    "      in CAPTURE, say whether every byte after it matches, and print the\n"
    "      stream lines of CAPTURE.streams\n"
    "\n"
    "Options:\n"
    "  --rate R, --bits B, --channels C, --seconds S\n"
    "      the signal's rate, sample width, channels and length\n"
    "  -h, --help\n"
    "      this text\n"
    "  --version\n"
    "      the version and the source revision\n"
    "\n"
    "Exit status: 0 signal written or capture bit-exact, 1 not (or a file cannot\n"
    "be read or written), 2 wrong command line.\n";

// Prints the problem, if there is one, and then the whole usage text to standard error; the value
// it returns is the exit status for a wrong command line.
int usage(const char* problem)
{
    if (problem != nullptr) std::fprintf(stderr, "vizirora-capture: %s\n", problem);
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}

// Appends the low 16 bits of v least significant byte first, the order WAV headers and PCM samples
// use.
void put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Accepts only a whole decimal number in [min, max]. Empty text, trailing characters and
// out-of-range values (errno ERANGE) are refused.
bool readNumber(const char* text, long min, long max, long& value)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    value = v;
    return true;
}

int makeSignal(int argc, char** argv)
{
    if (argc < 3) return usage("signal needs a file name");
    const std::string path = argv[2];
    long rate = 0, channels = 2, seconds = 5;
    std::string bits;
    // Every option takes a value, so the value is checked before the option name is looked at:
    // "--rate" given last ends with "missing value after --rate", and an unknown option without a
    // value is reported the same way.
    for (int i = 3; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) return usage(("missing value after " + opt).c_str());
        const char* value = argv[++i];
        if (opt == "--rate") {
            if (!readNumber(value, 8000, 768000, rate)) return usage("--rate must be 8000..768000");
        } else if (opt == "--bits") {
            bits = value;
        } else if (opt == "--channels") {
            if (!readNumber(value, 1, 16, channels)) return usage("--channels must be 1..16");
        } else if (opt == "--seconds") {
            if (!readNumber(value, 1, 600, seconds)) return usage("--seconds must be 1..600");
        } else {
            return usage(("unknown option " + opt).c_str());
        }
    }
    // rate stays 0 only when --rate was never given, because readNumber refuses anything below
    // 8000.
    if (rate == 0) return usage("--rate is required");
    unsigned width = 0;
    bool isFloat = false;
    // width is bytes per sample. float is 32-bit IEEE and differs from 32 only in the format tag
    // written below.
    if (bits == "16") width = 2;
    else if (bits == "24") width = 3;
    else if (bits == "32") width = 4;
    else if (bits == "float") { width = 4; isFloat = true; }
    else return usage("--bits must be 16, 24, 32 or float");

    const uint64_t frames = static_cast<uint64_t>(rate) * static_cast<uint64_t>(seconds);
    const uint64_t dataBytes = frames * static_cast<uint64_t>(channels) * width;
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(dataBytes) + 44);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The canonical 44-byte header. The RIFF size counts everything after its own 8 bytes: the 36
    // remaining header bytes plus the data.
    put32(out, static_cast<uint32_t>(36 + dataBytes));
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    // Format tag 3 marks IEEE float samples and 1 integer PCM. Then come channels, frames per
    // second, bytes per second (48000 x 2 x 2 = 192000 for 16-bit stereo at 48 kHz) and bytes per
    // frame.
    put16(out, isFloat ? 3 : 1);
    put16(out, static_cast<uint32_t>(channels));
    put32(out, static_cast<uint32_t>(rate));
    put32(out, static_cast<uint32_t>(rate * channels * width));
    put16(out, static_cast<uint32_t>(channels * width));
    put16(out, width * 8);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, static_cast<uint32_t>(dataBytes));

    // A fixed generator, so the same command makes the same file.
    uint32_t noise = 0x1234567u;
    // Radians the tone advances per frame: at 48000 Hz, 2 x pi x 997 / 48000 is about 0.1305.
    const double step = 2.0 * M_PI * 997.0 / static_cast<double>(rate);
    for (uint64_t f = 0; f < frames; ++f) {
        for (long c = 0; c < channels; ++c) {
            // A 32-bit linear congruential step that wraps modulo 2^32. It is drawn once per
            // sample, so every channel gets its own dither.
            noise = noise * 1664525u + 1013904223u;
            // The top 24 bits are scaled to [0, 1), centred to [-0.5, 0.5) and divided by 4096, so
            // the dither stays within 1/8192 of full scale either way.
            const double dither = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) / 4096.0;
            // Amplitude 0.25 is about -12 dB. Each channel's phase is offset by its index in
            // radians, so the channels carry different samples.
            const double v = 0.25 * std::sin(step * static_cast<double>(f) + static_cast<double>(c)) + dither;
            if (isFloat) {
                float s = static_cast<float>(v);
                // A sample that rounds to zero is moved off it, so no sample in the file is silent
                // and the signal's start cannot blend into the capture's silence.
                if (s == 0.0f) s = 1.0f / 65536.0f;
                uint32_t word;
                std::memcpy(&word, &s, 4);
                put32(out, word);
            } else {
                // The largest positive value of the width, for example 32767 for 16 bits.
                const double full = std::ldexp(1.0, static_cast<int>(width * 8 - 1)) - 1.0;
                int64_t s = std::llround(v * full);
                if (s == 0) s = 1;
                // Writes the low width bytes of the two's complement value, least significant
                // first: -2 at 24 bits gives FE FF FF.
                for (unsigned b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(s) >> (8 * b)));
            }
        }
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // A file that could not be opened also fails the write, so this one check covers both opening
    // and writing.
    if (!file) {
        std::fprintf(stderr, "vizirora-capture: cannot write %s\n", path.c_str());
        return EXIT_MISMATCH;
    }
    std::printf("%s: %ld Hz, %s, %ld channels, %ld s\n", path.c_str(), rate, bits.c_str(), channels, seconds);
    return 0;
}

// False only when the file cannot be opened or reading fails; an empty file is read as zero bytes.
bool readWhole(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

int compare(int argc, char** argv)
{
    if (argc != 4) return usage("compare needs SOURCE and CAPTURE");
    std::vector<uint8_t> source, capture;
    if (!readWhole(argv[2], source)) {
        std::fprintf(stderr, "vizirora-capture: cannot read %s\n", argv[2]);
        return EXIT_MISMATCH;
    }
    if (!readWhole(argv[3], capture)) {
        std::fprintf(stderr, "vizirora-capture: cannot read %s\n", argv[3]);
        return EXIT_MISMATCH;
    }
    MemorySource bytes(source.data(), source.size());
    WavInfo wav;
    std::string error;
    size_t begin = 0, length = source.size();
    // A source that does not parse as WAV is compared whole, from its first byte.
    if (parseWav(bytes, wav, error)) {
        begin = static_cast<size_t>(wav.dataOffset);
        length = static_cast<size_t>(wav.dataBytes);
    }
    if (length == 0) {
        std::fprintf(stderr, "vizirora-capture: %s holds no audio\n", argv[2]);
        return EXIT_MISMATCH;
    }
    // The first bytes of the signal mark its start; enough of them that the
    // pre-roll silence cannot hold them by chance.
    const size_t probe = std::min<size_t>(length, 64);
    const uint8_t* audio = source.data() + begin;
    size_t at = capture.size();
    // Finds the first capture offset where the probe matches. at stays capture.size() when there
    // is no match, including when the capture is shorter than the probe.
    for (size_t i = 0; i + probe <= capture.size(); ++i) {
        if (std::memcmp(capture.data() + i, audio, probe) == 0) {
            at = i;
            break;
        }
    }
    if (at == capture.size()) {
        std::printf("capture: %zu bytes; the source's first bytes are not in it\n", capture.size());
        return EXIT_MISMATCH;
    }
    // The bytes compared run from the match to the source's end or the capture's end, whichever
    // comes first; same counts the equal prefix.
    const size_t available = std::min(length, capture.size() - at);
    size_t same = 0;
    while (same < available && capture[at + same] == audio[same]) ++same;
    std::printf("capture: %zu bytes; the source starts at byte %zu (after the pre-roll and initial silence)\n",
                capture.size(), at);
    std::printf("source:  %zu bytes of audio; %zu captured, %zu equal before the first difference\n", length,
                available, same);

    // A missing .streams file opens as a failed stream, so no stream lines are printed and the
    // result is unchanged.
    std::ifstream streams(std::string(argv[3]) + ".streams");
    std::string line;
    while (std::getline(streams, line)) std::printf("stream:  %s\n", line.c_str());

    // A bit-exact result needs the whole source matched: a capture that stops before the source
    // ends is not exact even when every captured byte agrees.
    const bool exact = same == length;
    std::printf("%s\n", exact ? "bit-exact: yes" : "bit-exact: NO");
    return exact ? 0 : EXIT_MISMATCH;
}

}  // namespace

int main(int argc, char** argv)
{
    // Help and version are looked for in every argument before the command is read, so "signal
    // x.wav --help" prints help and writes no file.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            vizirora::printVersion("vizirora-capture");
            return 0;
        }
    }
    if (argc < 2) return usage(nullptr);
    const std::string command = argv[1];
    if (command == "signal") return makeSignal(argc, argv);
    if (command == "compare") return compare(argc, argv);
    return usage(("unknown command " + command).c_str());
}
