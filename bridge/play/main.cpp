// vizirora-play: plays a file into a node of the user-space bridge, lists
// the nodes, shows a node's state and changes its volume.
//
//   vizirora-play [--socket PATH] list
//   vizirora-play [--socket PATH] status NODE
//   vizirora-play [--socket PATH] volume NODE [UNITS | DECIBELS dB]
//   vizirora-play [--socket PATH] play NODE FILE.wav [OPTIONS]
//   vizirora-play [--socket PATH] play NODE FILE.raw --format F --rate R --channels C [OPTIONS]
//   vizirora-play --help | --version
//
// Exit status: 0 done, 1 failed (the message says why), 2 bad command line.
// SIGINT or SIGTERM while playing closes the stream and exits 0; a second
// one ends the program at once.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/BridgeClient.h"
#include "bridge/Player.h"
#include "bridge/WavFile.h"
#include "driver/BridgeDriver.h"
#include "version/Version.h"

namespace {

// Exit codes as the usage text lists them; success returns 0 directly.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Set from the signal handler and passed to playAudio by address, so playing can end in order; an
// atomic store is all the handler does.
std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested.store(true); }

// Kept in step with man/vizirora-play.1; tests/dist/programs_test.cpp checks
// that every command and option named here is on that page.
const char USAGE[] =
    "usage: vizirora-play [--socket PATH] COMMAND [ARGUMENTS]\n"
    "\n"
    "Plays audio into a node of the vizirora daemon's user-space bridge, lists\n"
    "the nodes, shows a node's state and changes its volume.\n"
    "\n"
    "Commands:\n"
    "  list                          the nodes, their names and what they accept\n"
    "  status NODE                   one node's state, hostStatus and volume\n"
    "  volume NODE [VALUE]           show the volume, or set it: 1..10001 or -60..0dB\n"
    "  play NODE FILE [OPTIONS]      play a WAV file (integer or float PCM)\n"
    "  play NODE FILE --format F --rate R --channels C [OPTIONS]\n"
    "                                play raw audio; F is one of:\n"
    "                                %s\n"
    "                                for DSD, R is the DSD bit rate (e.g. 2822400)\n"
    "\n"
    "Options of play:\n"
    "  --period-frames N   frames per period (default: about 20 ms)\n"
    "  --periods N         periods in the ring (default: 4)\n"
    "  --pause-after S     pause once after S seconds of audio ...\n"
    "  --pause-for S       ... for S seconds (default 1)\n"
    "  --timeout S         wait at most S seconds for the target to connect (default 10)\n"
    "\n"
    "Options:\n"
    "  --socket PATH       the bridge socket (default %s)\n"
    "  -h, --help          this text\n"
    "  --version           the version and the source revision\n"
    "\n"
    "Exit status: 0 done (also when SIGINT or SIGTERM ended the playing; a second\n"
    "signal ends the program at once), 1 failed (the message says why), 2 wrong\n"
    "command line.\n";

// The usage text's two %s take the sample format words and the default socket path, in that order.
void printUsage(std::FILE* out) { std::fprintf(out, USAGE, sampleFormatWords().c_str(), BRIDGE_SOCKET_DEFAULT); }

int usage(const char* problem)
{
    // Prints the problem, then the whole usage, on standard error; it returns EXIT_USAGE so
    // callers can return it directly.
    if (problem != nullptr) std::fprintf(stderr, "vizirora-play: %s\n", problem);
    printUsage(stderr);
    return EXIT_USAGE;
}

int fail(const std::string& message)
{
    // Every failure after the command line was accepted goes through here and yields EXIT_FAILED.
    std::fprintf(stderr, "vizirora-play: %s\n", message.c_str());
    return EXIT_FAILED;
}

bool parseNumber(const std::string& text, uint64_t limit, uint64_t& value)
{
    // Only plain decimal digits are taken, with no sign and no hex. At most 19 digits keeps the
    // value below 2^64, so strtoull cannot overflow before the limit is checked. A 20-digit text
    // is rejected outright.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value <= limit;
}

bool parseSeconds(const std::string& text, double& seconds)
{
    // The whole text must be a number from 0 to 86400 seconds. "1.5" passes, while "1s" leaves end
    // on 's' and fails.
    if (text.empty()) return false;
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0' && seconds >= 0 && seconds <= 86400;
}

bool parseNode(const std::string& text, int& node)
{
    uint64_t value = 0;
    // Node numbers run from 0 to BR_NODE_LIMIT - 1.
    if (!parseNumber(text, BR_NODE_LIMIT - 1, value)) return false;
    node = static_cast<int>(value);
    return true;
}

int commandList(BridgeClient& client)
{
    std::vector<BridgeNodeInfo> nodes;
    std::string error;
    if (!client.list(nodes, error)) return fail(error);
    // An empty list prints "no nodes" and still exits 0.
    if (nodes.empty()) std::printf("no nodes\n");
    for (const BridgeNodeInfo& info : nodes) std::printf("%s", describeNode(info).c_str());
    return 0;
}

int commandStatus(BridgeClient& client, int number)
{
    // The node is opened with false as the third argument, as volume does and unlike play, only to
    // read its info; driverFlags is printed on top of what describeNode gives.
    BridgeNode node;
    std::string error;
    if (!node.open(client, number, false, error)) return fail(error);
    const BridgeNodeInfo info = node.info();
    std::printf("%s", describeNode(info).c_str());
    std::printf("  driverFlags: 0x%08x\n", info.driverFlags);
    return 0;
}

int commandVolume(BridgeClient& client, int number, const std::vector<std::string>& rest)
{
    std::string error;
    // A given value is sent first, and then the node is opened to read back and print the volume
    // the bridge now holds; without a value only the readback runs. More than one value is a usage
    // error.
    if (!rest.empty()) {
        uint32_t volume = 0;
        if (rest.size() != 1 || !parseVolume(rest[0], volume)) {
            return usage("a volume is 1..10001 or -60..0dB");
        }
        if (!client.setVolume(number, volume, error)) return fail(error);
    }
    BridgeNode node;
    if (!node.open(client, number, false, error)) return fail(error);
    std::printf("node %d volume %s\n", number, describeVolume(node.info().volume).c_str());
    return 0;
}

// What the play command was told, before the file is read.
struct PlayRequest {
    // rate and channels stay 0 until given, and the describe functions use 0 to tell whether the
    // options were given. An empty formatWord means the file is taken as WAV.
    std::string path;
    PlayOptions options;
    std::string formatWord;
    uint64_t rate = 0;
    uint64_t channels = 0;
};

// The file and the options after it. False with the exit code in status
// when they are no good (usage printed).
bool parsePlayRequest(const std::vector<std::string>& rest, PlayRequest& request, int& status)
{
    // Options come as name/value pairs after the file, and a name with nothing after it is an
    // error. The first problem stops the loop and is printed with the usage.
    if (rest.empty()) {
        status = usage("play needs a file");
        return false;
    }
    request.path = rest[0];
    PlayOptions& options = request.options;
    bool pauseForGiven = false;
    std::string problem;
    for (size_t i = 1; i < rest.size() && problem.empty(); ++i) {
        const std::string& option = rest[i];
        if (i + 1 >= rest.size()) {
            problem = "missing value of " + option;
            break;
        }
        const std::string& value = rest[++i];
        uint64_t number64 = 0;
        double seconds = 0;
        if (option == "--format") {
            request.formatWord = value;
        } else if (option == "--rate") {
            // DSD bit rates can be far above 32 bits, so the bound here is 32 times UINT32_MAX.
            // describeRawAudio holds other formats to UINT32_MAX once the format is known.
            const bool good = parseNumber(value, UINT32_MAX * uint64_t(32), request.rate) && request.rate != 0;
            if (!good) problem = "bad --rate";
        } else if (option == "--channels") {
            // Between 1 and 64 channels.
            if (!parseNumber(value, 64, request.channels) || request.channels == 0) problem = "bad --channels";
        } else if (option == "--period-frames") {
            if (!parseNumber(value, UINT32_MAX, number64) || number64 == 0) problem = "bad --period-frames";
            options.periodFrames = static_cast<uint32_t>(number64);
        } else if (option == "--periods") {
            if (!parseNumber(value, UINT32_MAX, number64) || number64 == 0) problem = "bad --periods";
            options.periods = static_cast<uint32_t>(number64);
        } else if (option == "--pause-after") {
            if (!parseSeconds(value, seconds)) problem = "bad --pause-after";
            options.pauseAfter = seconds;
        } else if (option == "--pause-for") {
            if (!parseSeconds(value, seconds)) problem = "bad --pause-for";
            options.pauseFor = seconds;
            pauseForGiven = true;
        } else if (option == "--timeout") {
            if (!parseSeconds(value, seconds)) problem = "bad --timeout";
            // Seconds become whole milliseconds, truncated: 2.5 gives 2500.
            options.connectTimeoutMs = static_cast<int>(seconds * 1000);
        } else {
            problem = "unknown option " + option;
        }
    }
    if (!problem.empty()) {
        status = usage(problem.c_str());
        return false;
    }
    // A pause time at or above zero without --pause-for pauses for one second.
    if (options.pauseAfter >= 0 && !pauseForGiven) options.pauseFor = 1;
    return true;
}

// Raw audio as the options describe it.
bool describeRawAudio(const PlayRequest& request, uint64_t fileBytes, PlayAudio& audio, int& status)
{
    // The format word is checked before rate and channels, so a wrong word is reported first,
    // together with the list of known words.
    if (!parseSampleFormat(request.formatWord, audio.format.sample)) {
        status = usage(("unknown format " + request.formatWord + "; use one of " + sampleFormatWords()).c_str());
        return false;
    }
    if (request.rate == 0 || request.channels == 0) {
        status = usage("raw audio needs --rate and --channels");
        return false;
    }
    if (sampleFormatInfo(audio.format.sample).dsd) {
        // The node counts DSD in 32-bit words.
        if (!dsdWordRate(request.rate, audio.format.rate)) {
            // A DSD bit rate that dsdWordRate rejects is a failure (exit 1), not a usage error.
            status = fail("a DSD bit rate of " + std::to_string(request.rate) + " is no whole number of 32-bit words");
            return false;
        }
    } else {
        if (request.rate > UINT32_MAX) {
            status = usage("bad --rate");
            return false;
        }
        audio.format.rate = static_cast<uint32_t>(request.rate);
    }
    audio.format.channels = static_cast<unsigned>(request.channels);
    // Raw audio is the whole file; commandPlay cuts it to whole frames.
    audio.bytes = fileBytes;
    return true;
}

// The audio of the file: a WAV file's header, or raw audio as the options
// say.
bool describeAudio(const PlayRequest& request, FileSource& file, PlayAudio& audio, int& status)
{
    // --format decides the path. With it, the file is raw; without it, the file must parse as WAV,
    // and --rate or --channels alone are a usage error. The source is set first, so both paths
    // read from the opened file.
    audio.source = &file;
    if (!request.formatWord.empty()) return describeRawAudio(request, file.size(), audio, status);
    if (request.rate != 0 || request.channels != 0) {
        status = usage("--rate and --channels go with --format");
        return false;
    }
    WavInfo wav;
    std::string error;
    if (!parseWav(file, wav, error)) {
        status = fail(request.path + ": " + error + "; for raw audio give --format, --rate and --channels");
        return false;
    }
    audio.format = wav.format;
    audio.unsigned8 = wav.unsigned8;
    // WAV audio starts at the data chunk and is already a whole number of frames.
    audio.offset = wav.dataOffset;
    audio.bytes = wav.dataBytes;
    return true;
}

int commandPlay(BridgeClient& client, int number, const std::vector<std::string>& rest)
{
    PlayRequest request;
    int status = 0;
    // The order is options, then the file, then its description, and only then the node, so a bad
    // file never touches the bridge.
    if (!parsePlayRequest(rest, request, status)) return status;
    FileSource file;
    std::string error;
    if (!file.open(request.path, error)) return fail(error);
    PlayAudio audio;
    if (!describeAudio(request, file, audio, status)) return status;
    // Raw files are cut to whole frames here: with 4-byte frames, a 1001-byte file plays 1000
    // bytes.
    audio.bytes -= audio.bytes % audio.format.frameBytes();

    BridgeNode node;
    if (!node.open(client, number, true, error)) return fail(error);
    // The handlers go in only once the node is open for playing, so a signal before that ends the
    // program with the default action.
    struct sigaction action {};
    action.sa_handler = onSignal;
    // The first signal asks for an orderly close; a second one ends the
    // program at once (the bridge then closes the stream for it).
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    PlayReport report;
    const bool played = playAudio(node, audio, request.options, &stopRequested, report, error);
    // The node is closed before a failure is reported.
    node.close();
    if (!played) return fail(error);
    // Underruns are reported on standard error but do not change the exit status.
    if (report.underruns != 0) {
        std::fprintf(stderr, "vizirora-play: %llu underruns\n", static_cast<unsigned long long>(report.underruns));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socketPath = BRIDGE_SOCKET_DEFAULT;
    // --socket is recognised only as the first two words.
    if (args.size() >= 2 && args[0] == "--socket") {
        socketPath = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    // --help or --version anywhere after that wins over any command, and nothing is connected.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            vizirora::printVersion("vizirora-play");
            return 0;
        }
    }
    if (args.empty()) return usage(nullptr);
    const std::string command = args[0];
    int number = -1;
    // Every command but list needs a node number as its second word; rest holds the words after
    // it.
    if (command != "list") {
        if (command != "status" && command != "volume" && command != "play") {
            return usage(("unknown command " + command).c_str());
        }
        if (args.size() < 2 || !parseNode(args[1], number)) return usage("a node number is needed");
    } else if (args.size() != 1) {
        return usage("list takes no arguments");
    }
    const std::vector<std::string> rest(args.begin() + (command == "list" ? 1 : 2), args.end());
    // status takes nothing after the node, while volume and play check their own rest.
    if (command == "status" && !rest.empty()) return usage("status takes only a node");

    // The connection is made only after the whole command line is checked.
    BridgeClient client;
    std::string error;
    if (!client.connect(socketPath, error)) return fail(error);
    if (command == "list") return commandList(client);
    if (command == "status") return commandStatus(client, number);
    if (command == "volume") return commandVolume(client, number, rest);
    return commandPlay(client, number, rest);
}
