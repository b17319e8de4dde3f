#pragma once
// The software target's configuration: what it calls itself, which outputs
// it offers, what it answers, and the faults it should show. Read from a
// settings file (base/FileInf.h syntax) with one [target] group and one
// [outputN] group per output (N = 1 .. Outputs); every key is optional.
// Unknown groups or keys and malformed values are errors, so that a typo
// never turns into a silently different target.
//
// [target]
//   Name            target name, the FIND_ANS text            "Software Target"
//   ProductId       64-bit product ID of FIND_ANS              0
//   ProtocolVersion protocol version every output reports      1
//   Outputs         number of outputs, 1 .. 256                1
//   OutputText      OUTPUT_ANS text; "[myaddress]" is left for the host to
//                   replace                                    (empty)
//   Kinds           advertised PORT kinds, a list of 1, 2, 4   (none: 0)
//   Bitmap          output numbers (0 .. 4095) whose bit is set in the first
//                   512-byte table of the PORT overview; with Bitmap or
//                   Bitmap2 given, the overview carries both tables (1024
//                   bytes), without either it carries none. Output 0 is
//                   never asked, so "Bitmap=0" hides every output.
//   Bitmap2         the same for the second table              (none)
//   SynchroChannel  the four options of SYNCHRO_CHANNEL_ANS    0,0,0,0
//   MeasMtu         largest MTU probe answered, counted as the host counts
//                   it (datagram + 48 bytes of IPv6 and UDP header), 1 ..
//                   65535; larger probes are dropped as a narrower path would.
//                   "nosupport": every probe is echoed.        65535
//   Interface       interface to serve on; "lo" (or nothing) serves on ::1.
//                   The command line's --interface wins.       (loopback)
//   Record          record file path; --record wins.           (none)
//   Silent          requests never answered                    (none)
//   Refuse          requests answered without STATUS_OK       (none)
//   Echo            requests answered with their own MessageID, that is
//                   "not supported"                            (none)
//   Wrong           requests answered with a field that names something
//                   else: CONTROL_VALUE_ANS another item, MEASMTU_ANS and
//                   the DATASIZE_ANS to a probe (a request with payload) a
//                   wrong sum, every other answer option0 + 1  (none)
//                   The four fault lists take MessageIDs by name
//                   ("MEASMTU_REQ" or "MEASMTU") or number ("0x50"); a
//                   request may stand in one list only.
//
// [outputN]
//   Port            stream port, unique, not 19642             19700 + N
//   Name            output name of PORT_ANS and STATUS_ANS     "Output N"
//   Status          state reported by STATUS_ANS               1
//   Peer            address of the output's source (STATUS_ANS); ::1 is a
//                   source inside this target                  ::1
//   PeerNumber      the source's number                        N
//   Version         protocol version of this output            ProtocolVersion
//   SynchroChannel  overrides the target's                     (target's)
//   Items           control items in item order (1, 2, ...): "volume" (kind
//                   2), "play" (kind 1) or a kind number; "none" = no item
//                                                              volume,play
//   ValueK          value of item K (48 bits; negative numbers are stored in
//                   two's complement)                          0
//   Playing         yes/no: play items report playing (StatusID bit 0x0002)
//                                                              no
//   The stream-session handshake (asked on the output's stream port):
//   FormatPCM       support word of the PCM inquiry: channel, PCM type and
//                   rate bits; 0 = no PCM                      0x7E00000E02
//                   (2 channels, 16/24/32 bit, 44.1/48 kHz times 1 to 8)
//   FormatDSDlsb    the same for DSD least significant bit first; carries
//                   a DSD type and DSD_LSB; 0 = none           0xE0602D10002
//                   (2 channels, 1-bit DSD in 32-bit words of either byte
//                   order, 44.1/48 kHz times 64 to 256)
//   FormatDSDmsb    the same for most significant bit first (DSD_MSB)
//                                                              0xE0602E10002
//                   The overview (FORMAT_REQ with option 0) is built from
//                   the three.
//   Parameter       min, max (cycle limits, 10 us units) and prof (search
//                   flags) of PARAMETER_ANS                    100,1000,4
//   Latency         latency granted when none is asked, 100 us 100
//   LatencyMax      the largest granted; not below Latency     2000
//   LatencyHw       hardware latency reported, 100 us          10
//   DataSize        min, cycle bytes, req and max (32 bits) of DATASIZE_ANS
//                                                              1500,15000,1500,1500
//   DataSizeMtu     largest DATASIZE_REQ answered, counted as the host
//                   counts its probes (datagram + 48), 1 .. 65535; larger
//                   ones are dropped as a narrower path would. 65535
//   The stream (CONNECT / CONNECTMS, stream data, status, DISCONNECT):
//   Capture         file the stream's payload bytes go to in sequence
//                   order, "<Capture>.streams" the event lines; emptied
//                   when the target starts                    (none)
//   Report          status report form: level, error, ratio    level
//   ClockPpm        playback clock error, ppm (+ drains faster) 0
//   TargetLevel     buffer level aimed at, 100 us; 0 = the latency
//                                                              0
//   ReorderWindow   accepted for older files (2,4,8,16,32,64), no longer
//                   used: the window is the host's resend reach (see
//                   target/TargetStream.h)                     32
//   StreamTimeout   ms without a datagram from the stream's host after
//                   which the stream is ended (a host that vanished), so
//                   that the output is free again; 0 = never   3000
//   InvertPhase     yes/no: the target plays with inverted polarity
//                                                              no
//   DataPort        port for the compact framings (CONNECTMS); 0 = none,
//                   the host then streams in full framing      0
//   EtherType       EtherType of the raw Ethernet framing (CONNECTMS 3),
//                   0x0600 .. 0xFFFF; 0 = not offered. Served only on an
//                   interface (not on loopback). A SynchroChannel that
//                   offers the raw framing (option0 bit 0x4) needs it: such
//                   a file is refused, since a host would choose the raw
//                   framing and nothing would play             0
//   SubType         frame sub-type byte of that framing, 0 .. 127
//                                                              0
//   DropData        sequence numbers dropped once each         (none)
//   DropRandom      stream data dropped at random, per mille (each
//                   sequence number at most once)              0
//   SilentAfter     after this many data packets the stream gets nothing
//                   more answered or captured; 0 = never       0
//   BogusResend     after this many data packets, one resend request for
//                   a sequence half the number space back; 0 = never
//                                                              0
//
// What the target tells about itself when asked (INFORMATION, ALTERNATE and
// the three ICON message pairs); none of it is answered unless configured:
//   [infoK]           information item K (0 .. 65535)
//   Text            the item's text, part 0                    (empty)
//   PartP           the text of part P (P = 1 .. 64)           (none)
//   Parts           number of parts announced in option2 of every answer;
//                   a part announced but without text is refused (the host
//                   sees it as absent)                        highest P + 1
//   [target] Alternates  number of alternates, 0 .. 256; the first answer
//                   carries the count, alternate K its texts  0
//   [target] FwVersion  firmware version text of FWVERSION_ANS    1.0
//   [target] FwURL  firmware location text of FWURL_ANS        (empty)
//   REBOOT_REQ is answered with its own option0 and counted (reboots());
//   the target keeps serving, as if it had come back at once.
//   [target] Settings, SinkSettings  number of entries of the settings
//                   list and the sink settings list, 0 .. 256  0
//   [settingK], [sinksettingK]  entry K (1 .. the number) of each list
//   Type            text (4), number (1), signed (2), switch (3), choice
//                   (5), choicetext (6), range (7) or any type code  text
//   Name            the entry's name                           (empty)
//   Minimum, Maximum  range of the descriptor answer; switch: 0, 1; signed
//                   types take -32768 .. 32767, the others 0 .. 65535
//                                                              0, 0
//   Value           the current value                          Minimum
//   Selected        option3 of the value answer; choice types: the
//                   position Value - Minimum                    Value
//   ValueText       the current value's text (types 4 and 6)   (empty)
//   ChoiceV         name of value V (choice types, V from Minimum to
//                   Maximum, at most 4096 values)              (empty)
//   A change within the range (types other than text) takes the number; a
//   text or choicetext entry also takes the text. Out of range: refused.
//   [target] TransferAreas  number of transfer areas, 0 .. 16    0
//   [target] TransferLimit  burst limit in bytes; 65535: none   65535
//   [transferK]       transfer area K (1 .. TransferAreas), area index K - 1
//   SlotSize        bytes per slot, 1 .. 16384                 1024
//   Slots           slots per sequence, 1 .. 65536             8
//   Sequences       sequences, 1 .. 65536; at most 64 MiB in all 4
//   File            the data of each accepted transfer is written here
//                                                              (none)
//   Refuse          yes: every finish is answered as not accepted  no
//   Lose            slot numbers whose arrival is lost, one arrival per
//                   entry ("1,1": slot 1 is lost twice); the burst's
//                   acknowledgement then reports the earliest lost slot
//                                                              (none)
//   [alternateK]      alternate K (K = 1 .. Alternates)
//   First, Second   its two texts                              (empty)
//   Value           option1 of its answer                      0
//   Number          option0 of its answer; anything but K is an answer that
//                   names another alternate                    K
//   [iconS]           icon selector S (decimal or 0x hex, at most 0x2FFFF):
//                   bits 16-23 the icon set (message pair 0x40/0x41 + 2 x set),
//                   bits 0-15 the icon number. Unconfigured icons are refused.
//   Width, Height   in pixels, 1 .. 4096 each, at most 1048576 pixels
//                                                              16,16
//   Kind            pixel kind: 0 or 1 four bytes per pixel, 2 one byte
//                                                              0
//   Pattern         seed of the generated pixel bytes: byte k of the icon
//                   (row after row, top row first) is bits 24-31 of
//                   (k + Pattern) x 2654435761 mod 2^32        0
//   File            raw pixel bytes instead of the pattern, exactly
//                   Width x Height x bytes per pixel, row after row (none)
//   Slice           at most this many pixels in one data answer, to answer
//                   short; 0: as many as asked (up to 16384 bytes)
//                                                              0
//
// Numbers are decimal or 0x hexadecimal; lists are comma-separated.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/FileInf.h"
#include "base/IPAddress.h"

namespace TARGET {

constexpr uint16_t DISCOVERY_PORT = 19642;
constexpr uint16_t MAX_OUTPUTS = 256;
constexpr uint16_t FIRST_DEFAULT_PORT = 19700;
constexpr uint32_t BITMAP_BYTES = 1024;
constexpr uint16_t CONTROL_KIND_PLAY = 1;
constexpr uint16_t CONTROL_KIND_VOLUME = 2;
constexpr uint64_t CONTROL_VALUE_MASK = 0xFFFFFFFFFFFFull;  // 48 bits

// A sensible 2-channel target: PCM 16/24/32 bit at 44.1 / 48 kHz times 1 to
// 8, and 1-bit DSD in 32-bit words of either byte and bit order at 44.1 /
// 48 kHz times 64 to 256.
constexpr uint64_t DEFAULT_FORMAT_PCM = 0x0000007E00000E02ull;
constexpr uint64_t DEFAULT_FORMAT_DSD_LSB = 0x00000E0602D10002ull;
constexpr uint64_t DEFAULT_FORMAT_DSD_MSB = 0x00000E0602E10002ull;

// How the target treats one request instead of answering it normally.
enum class Fault : uint8_t { None, Silent, Refuse, Echo, Wrong };

struct ControlItemConfig {
    uint16_t kind = 0;
    uint64_t value = 0;  // 48 bits
};

struct OutputConfig {
    uint16_t number = 0;  // 1 ..
    uint16_t port = 0;
    std::string name;
    uint16_t status = 1;
    // The source: address bytes, and its number in the port field (network
    // order, as the status record carries it).
    ZEFRA::IPAddress peer;
    uint16_t version = 1;
    std::array<uint16_t, 4> synchroChannel{};
    std::vector<ControlItemConfig> items;
    bool playing = false;

    // The stream-session handshake.
    uint64_t formatPCM = 0;
    uint64_t formatDSDlsb = 0;
    uint64_t formatDSDmsb = 0;
    std::array<uint16_t, 3> parameter{};  // min, max, prof
    uint16_t latency = 0;                 // 100 us units
    uint16_t latencyMax = 0;
    uint16_t latencyHw = 0;
    uint16_t dataSizeMin = 0;
    uint16_t cycleBytes = 0;
    uint16_t dataSizeReq = 0;
    uint32_t dataSizeMax = 0;
    uint32_t dataSizeMtu = 65535;

    // The stream.
    std::string capturePath;
    uint8_t reportForm = 0;  // a TARGET::ReportForm
    int32_t clockPpm = 0;
    uint16_t targetLevel = 0;
    uint16_t reorderWindow = 32;  // read and checked, not used (TargetStream.h)
    uint32_t streamTimeoutMs = 3000;  // 0: never
    bool invertPhase = false;
    uint16_t dataPort = 0;  // 0: no compact framings
    uint16_t etherType = 0;  // 0: no raw Ethernet framing
    uint8_t subType = 0;
    std::vector<uint16_t> dropData;
    uint16_t dropRandom = 0;   // per mille
    uint32_t silentAfter = 0;  // 0: never
    uint32_t bogusResend = 0;  // 0: never
};

// One information item; texts[p] empty (no value) for a part announced but
// absent.
struct InformationConfig {
    uint16_t parts = 1;
    std::vector<std::optional<std::string>> texts;
};

struct AlternateConfig {
    std::string first;
    std::string second;
    uint16_t value = 0;
    uint16_t number = 0;  // option0 of the answer
};

constexpr uint32_t ICON_SELECTOR_MAX = 0x2FFFF;
constexpr uint16_t ICON_SIDE_MAX = 4096;
constexpr uint32_t ICON_PIXELS_MAX = 1u << 20;
// Payload bytes of one icon data answer at most.
constexpr uint32_t ICON_ANSWER_MAX = 16384;

struct IconConfig {
    uint16_t width = 16;
    uint16_t height = 16;
    uint8_t kind = 0;
    uint32_t slice = 0;          // pixels per answer at most; 0: as asked
    std::vector<uint8_t> bytes;  // width x height x (kind 2 ? 1 : 4)

    uint32_t bytesPerPixel() const { return kind == 2 ? 1 : 4; }
};

// One entry of the settings list or the sink settings list.
constexpr uint16_t SETTINGS_MAX = 256;
constexpr uint32_t SETTING_CHOICES_MAX = 4096;
struct SettingConfig {
    uint16_t type = 4;  // the type code of the descriptor answer
    std::string name;
    uint16_t minimum = 0;  // signed types: two's complement
    uint16_t maximum = 0;
    uint16_t value = 0;
    uint16_t selected = 0;  // option3 of the value answer
    std::string valueText;  // sent with types 4 and 6 only
    std::map<uint16_t, std::string> choices;  // value name by value

    bool isSigned() const { return type == 2; }
    bool hasChoices() const { return type == 3 || type == 5 || type == 6; }
    // Whether the value is bound to the range (text and unknown types: not).
    bool isRanged() const { return (type >= 1 && type <= 3) || (type >= 5 && type <= 7); }
    // Whether v lies from minimum to maximum, compared as the type reads them.
    bool inRange(uint16_t v) const;
};

constexpr uint16_t TRANSFER_AREAS_MAX = 16;
constexpr uint32_t TRANSFER_SLOT_MAX = 16384;
constexpr uint64_t TRANSFER_CAPACITY_MAX = 64ull << 20;
struct TransferAreaConfig {
    uint32_t slotSize = 1024;
    uint32_t slots = 8;      // per sequence
    uint32_t sequences = 4;
    std::string file;        // where accepted data goes; empty: kept in memory only
    bool refuse = false;     // every finish answered with option2 = 0
    std::vector<uint16_t> lose;  // one lost arrival per entry, by slot number

    uint64_t capacity() const { return uint64_t{slotSize} * slots * sequences; }
};

// The generated icon bytes of the Pattern key.
std::vector<uint8_t> iconPattern(uint32_t seed, uint32_t size);

struct TargetConfig {
    std::string name = "Software Target";
    uint64_t productId = 0;
    uint16_t protocolVersion = 1;
    std::string outputText;
    uint16_t kinds = 0;
    std::vector<uint8_t> bitmap;  // empty or BITMAP_BYTES
    std::array<uint16_t, 4> synchroChannel{};
    uint32_t measMtu = 65535;  // 0: not supported (echo)
    std::string interfaceName;
    std::string recordPath;
    std::map<uint16_t, Fault> faults;
    std::vector<OutputConfig> outputs;
    std::map<uint16_t, InformationConfig> information;
    std::vector<AlternateConfig> alternates;
    std::map<uint32_t, IconConfig> icons;  // by selector
    std::string fwVersion = "1.0";
    std::string fwURL;
    std::vector<SettingConfig> settings;      // setting i is settings[i - 1]
    std::vector<SettingConfig> sinkSettings;
    std::vector<TransferAreaConfig> transferAreas;  // area index i is [i]
    uint16_t transferLimit = 0xFFFF;                 // bytes per burst; 0xFFFF: none

    Fault faultFor(uint16_t id) const;

    // Fills config from the groups of inf (config is reset first). False with
    // a one-line reason naming the group and key.
    static bool parse(const ZEFRA::FileInf& inf, TargetConfig& config, std::string& error);
    static bool load(const std::string& path, TargetConfig& config, std::string& error);
    static bool fromString(const std::string& text, TargetConfig& config, std::string& error);
};

// SynchroChannel option0 bits: the framings an output offers.
constexpr uint16_t SYNCHRO_CHANNEL_COMPACT = 0x2;
constexpr uint16_t SYNCHRO_CHANNEL_RAW = 0x4;
constexpr uint32_t STREAM_TIMEOUT_MAX_MS = 3600000;

// Whether the configuration can serve what it offers when it serves on
// interfaceName ("" or "lo": loopback): the raw framing is offered only on
// an interface. False with a one-line reason naming the group and key and
// what to change. (What does not depend on the interface is checked when
// the file is read.)
bool servableOn(const TargetConfig& config, const std::string& interfaceName, std::string& error);

// The configuration of a target with the defaults above and one output.
TargetConfig defaultTargetConfig();

}  // namespace TARGET
