// vizirora-host: the daemon (no argument, or a settings path), the "find"
// listing, the "kill" word, the settings check (--check), --help and
// --version. The bridge manager (host/viziRora.h) does the work; this file
// only reads the command line and runs the start-up and the find listing in
// order.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "base/FileInf.h"
#include "base/FilePath.h"
#include "base/Journal.h"
#include "base/Log.h"
#include "base/ThreadPlacement.h"
#include "driver/BridgeDriverFactory.h"
#include "host/BridgeSettings.h"
#include "host/SettingsCheck.h"
#include "host/viziRora.h"
#include "stream/Find.h"
#include "stream/Sync.h"
#include "version/Version.h"

// Set by SIGINT, SIGTERM and SIGHUP, polled once per pass of the main loop.
std::atomic<uint8_t> exit_targets{0};
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the signal handler may only touch a lock-free byte");

void SignalHandlerExit(int)
{
    exit_targets.exchange(1);
    // A node's stream start may hold the main loop while a target leaves it
    // unanswered: given up, so the loop sees the flag at once.
    VELANTO::Sync::stopStarts();
}

namespace {

const char* const HOST_NAME_DEFAULT = "VIZI RORA";
const char* const SETTINGS_FILE = "vizirora_setting.inf";

// Both builds answer to their own name in the texts about the command line.
#ifdef VIZIRORA_NOLOG
const char* const PROGRAM = "vizirora-host-nolog";
#else
const char* const PROGRAM = "vizirora-host";
#endif

// Exit status of a command line the daemon cannot make sense of.
constexpr int EXIT_USAGE = 2;

bool isFindWord(const char* word)
{
    return std::strcmp(word, "find") == 0 || std::strcmp(word, "--find") == 0 || std::strcmp(word, "-f") == 0;
}

bool isFindOption(const char* word) { return std::strcmp(word, "--find") == 0 || std::strcmp(word, "-f") == 0; }

bool isWord(const char* word, const char* a, const char* b = nullptr)
{
    return std::strcmp(word, a) == 0 || (b != nullptr && std::strcmp(word, b) == 0);
}

// Kept in step with man/vizirora-host.8; tests/dist/programs_test.cpp
// checks that every command and option named here is on that page.
void printHelp()
{
#ifdef VIZIRORA_INSTALL_SETTINGS
    const char* const installed = " when it is there,\nelse to " VIZIRORA_INSTALL_SETTINGS;
#else
    const char* const installed = "";
#endif
    std::printf(
        "usage: %1$s [SETTINGS [HOST_NAME]]\n"
        "       %1$s find [HOST_NAME]\n"
        "       %1$s SETTINGS --find\n"
        "       %1$s kill [SETTINGS]\n"
        "       %1$s --check [SETTINGS]\n"
        "\n"
        "The vizirora daemon: makes every output of the network audio targets on\n"
        "the local links a local playback device (a node of the bridge driver).\n"
        "\n"
        "Commands:\n"
        "  (none), SETTINGS [HOST_NAME]\n"
        "      run the daemon on the settings file, announcing HOST_NAME to the\n"
        "      targets (default \"%2$s\"); SIGTERM, SIGINT or SIGHUP stop it\n"
        "  find, --find, -f [HOST_NAME]\n"
        "      list every target output found, one line each\n"
        "      (\"ADDRESS%%IF,N TARGET_NAME OUTPUT_TEXT\"), and exit\n"
        "  kill [SETTINGS]\n"
        "      stop the running daemon through the bridge driver that SETTINGS\n"
        "      chooses; nothing to stop is no error\n"
        "\n"
        "Options:\n"
        "  SETTINGS --find, SETTINGS -f\n"
        "      find, on the interfaces that SETTINGS names\n"
        "  --check [SETTINGS]\n"
        "      print every value the daemon would read from SETTINGS and where it\n"
        "      comes from, and every line, key or value it would ignore\n"
        "  -h, --help\n"
        "      this text\n"
        "  --version\n"
        "      the version and the source revision\n"
        "\n"
        "SETTINGS defaults to %3$s beside the program%4$s.\n"
        "\n"
        "Exit status:\n"
        "  0    done, or the daemon stopped by a signal or by kill\n"
        "  1    --check found something the daemon would ignore or refuse\n"
        "  2    wrong command line\n"
        "  255  the daemon could not start, find could not search, or kill was\n"
        "       given an unknown Bridge value (standard error says why)\n",
        PROGRAM, HOST_NAME_DEFAULT, SETTINGS_FILE, installed);
}

// A settings path never starts with a dash and a host name is not taken to
// start with one, so a dash word that is not an option where it stands is a
// mistake; taking it for a path or a name would start the daemon on it.
bool usageFailure(int argc, char** argv)
{
    auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", PROGRAM, why.c_str(), PROGRAM);
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] != '-') continue;
        const bool known = isFindOption(word) || std::strcmp(word, "--check") == 0;
        if (!known) return refuse(std::string("unknown option ") + word);
        // --find and -f lead, or follow a settings path or the find word;
        // --check only leads.
        const bool fits = i == 1 || (i == 2 && isFindOption(word) && !isWord(argv[1], "kill", "--check"));
        if (!fits) return refuse(std::string("option ") + word + " does not go there");
    }
    return false;
}

// The file beside the program when there is one (a build tree, a copied
// folder), else the one the installed service is given, so that "kill" and
// "find" without a path read the same settings as the running service.
std::string defaultSettingsPath()
{
    ZEFRA::FilePath path;
    path.setMySelfPath();
    path.removeFilename();
    const std::string beside = path.path + SETTINGS_FILE;
#ifdef VIZIRORA_INSTALL_SETTINGS
    struct stat found {};
    if (stat(beside.c_str(), &found) != 0) return VIZIRORA_INSTALL_SETTINGS;
#endif
    return beside;
}

std::list<std::string> interfaceNames(const std::string& value)
{
    std::list<std::string> names;
    const std::string list = value + ",";
    size_t start = 0;
    for (size_t comma = list.find(','); comma != std::string::npos; comma = list.find(',', start)) {
        names.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

void errorLine(const char* text)
{
    // Under systemd the journal takes the line at error severity.
    if (ZEFRA::journalStreamIs(2)) std::fputs("<3>", stderr);
    std::fputs(text, stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

// A start-up failure: its reason in words, then the fixed line callers of
// the daemon know. Whatever "Debug" says, both reach standard error.
void startFailure(const std::string& reason, const char* line)
{
    if (!reason.empty()) errorLine(("vizirora-host: " + reason).c_str());
    errorLine(line);
}

// Stops a running daemon through the driver; without a driver there is
// nothing to stop and that is not an error. The settings are read only for
// the choice of driver and the bridge socket, and only a wrong choice is
// reported.
bool killMode(const std::string& settingsPath)
{
    BridgeDriverConfig config;
    std::string error;
    if (!loadBridgeDriverConfig(settingsPath, config, error)) {
        errorLine(("vizirora-host: " + settingsPath + ": " + error).c_str());
        return false;
    }
    createBridgeDriver(config)->kill();
    return true;
}

bool findMode(const std::string& settingsPath, const std::string& hostName)
{
    std::list<std::string> names;
    ZEFRA::FileInf inf;
    if (inf.load(settingsPath, 0)) {
        inf.set_current_group("global");
        const std::string value = inf.get("Interface");
        if (!value.empty()) names = interfaceNames(value);
    }

    VELANTO::Find find(VelantoAsioBridge::discoverySetting(hostName));
    // The same bounds as the daemon's scan: a peer on the link must not
    // keep the listing waiting for hours either.
    find.setLimits(VelantoAsioBridge::discoveryLimits());
    if (!find.open(names)) return false;
    VELANTO::Find::FindTargetMap found;
    if (!find.findTarget(found)) return false;
    VELANTO::Find::ConnectMap outputs;
    if (!find.findTarget(found, outputs, VELANTO::Find::MODE_OPTION0 | VELANTO::Find::MODE_KIND1)) return false;

    for (const auto& entry : outputs) {
        const std::string full = entry.first.get_full_str();
        const size_t comma = full.find(',');
        std::string line = comma == std::string::npos ? full : full.substr(0, comma + 1);
        line += std::to_string(entry.second.index);
        std::string name = entry.second.targetName;
        for (char& c : name) {
            if (c == ' ') c = '_';
        }
        line += " " + name + " " + entry.second.outputText + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    return true;
}

// Loads the settings file into inf and reads the driver's choice from it;
// loaded says whether there was a file. False when the choice is wrong.
// named: the path came from the command line. A missing file there is most
// likely a wrong path; it is said on standard error, and the daemon runs
// on the defaults as it would without a file.
bool loadSettings(const std::string& settingsPath, bool named, ZEFRA::FileInf& inf, bool& loaded,
                  BridgeDriverConfig& driverConfig)
{
    loaded = inf.load(settingsPath, 0);
    struct stat found {};
    if (!loaded && named && stat(settingsPath.c_str(), &found) != 0) {
        errorLine(("vizirora-host: settings file " + settingsPath + " not found: running on the defaults").c_str());
    }
    if (!loaded) return true;
    std::string error;
    inf.set_current_group("global");
    if (!readBridgeDriverConfig(inf, driverConfig, error)) {
        errorLine(("vizirora-host: " + settingsPath + ": " + error).c_str());
        return false;
    }
    return true;
}

// What the file says that the daemon will not use: a misspelt key or a file
// ignored as a whole would otherwise leave it running on defaults without a
// word. A whole file ignored is said on standard error too, as its logging
// settings are among what is ignored.
void warnAboutSettings(const std::string& settingsPath)
{
    for (const SettingsWarning& warning : settingsStartWarnings(settingsPath)) {
        if (warning.wholeFile) errorLine(("vizirora-host: " + warning.text).c_str());
        VZLOG(4, "" << warning.text);
    }
}

void logBridgeChoice([[maybe_unused]] const BridgeDriverConfig& driverConfig,
                     [[maybe_unused]] BridgeDriverConfig::Kind kind, [[maybe_unused]] const BridgeDriver& driver)
{
    if (driverConfig.kind == BridgeDriverConfig::Kind::Auto) {
        VZLOG(5, "bridge: " << driver.describe()
                            << (kind == BridgeDriverConfig::Kind::Kernel ? " (Bridge=auto: the kernel driver is present)"
                                                                         : " (Bridge=auto: no kernel driver)"));
    } else {
        VZLOG(5, "bridge: " << driver.describe());
    }
}

bool runMode(const std::string& settingsPath, const std::string& hostName, bool named = false)
{
    BridgeDriverConfig driverConfig;
    ZEFRA::FileInf inf;
    bool loaded = false;
    if (!loadSettings(settingsPath, named, inf, loaded, driverConfig)) return false;
    const BridgeDriverConfig::Kind kind = resolveBridgeKind(driverConfig);

    // SIGTERM is what service managers, kill and container runtimes send:
    // it ends the daemon in the same order as SIGINT. Caught before the
    // bridge makes its socket, so that a stop during the start (a service
    // manager's, or a script's that waits for the socket) is a clean one:
    // the main loop sees it at its first pass, and nothing is left behind.
    exit_targets.exchange(0);
    signal(SIGINT, SignalHandlerExit);
    signal(SIGTERM, SignalHandlerExit);
    signal(SIGHUP, SignalHandlerExit);

    std::unique_ptr<BridgeDriver> driver = createBridgeDriver(driverConfig);

    // The manager goes before the driver it talks to.
    VelantoAsioBridge bridge(hostName, *driver);
    if (loaded) {
        if (!readBridgeSettings(inf, settingsPath, bridge.cpuPool(), bridge.config())) return false;
    } else {
        initializeLogWithoutSettings();
    }
    warnAboutSettings(settingsPath);

    // Normal priority, not idle: this thread follows each stream's start,
    // pause and stop, and the threads it starts (the user-space bridge's
    // server, which answers a player's open, the scan's) inherit its class.
    // In the idle class a machine busy at normal priority never ran them,
    // and a stream never started. It serves nothing per block, so it needs
    // no real-time priority.
    ZEFRA::placeThisThread({nullptr, "Loop", bridge.cpuPool().getCpuOther(), bridge.cpuPool().getRengOther(),
                            ZEFRA::ThreadPriority::NORMAL});
    logBridgeChoice(driverConfig, kind, *driver);

    if (!bridge.openControl()) {
        startFailure(bridge.startError(), "bridge.Initial Err");
        return false;
    }
    if (!bridge.openDiscovery()) {
        startFailure(bridge.startError(), "bridge.Start Err");
        return false;
    }

    bridge.mainLoop(exit_targets);
    bridge.shutdown();
    return true;
}

bool _main(int argc, char** argv, bool)
{
    std::string settingsPath = defaultSettingsPath();
    std::string hostName = HOST_NAME_DEFAULT;
    if (argc < 2) return runMode(settingsPath, hostName);

    const char* first = argv[1];
    const char* second = argc > 2 ? argv[2] : nullptr;
    // "kill" may name the settings of the daemon to stop; without a path it
    // reads the same file the daemon reads by default.
    if (std::strcmp(first, "kill") == 0) return killMode(second != nullptr ? second : settingsPath);
    if (isFindWord(first)) {
        if (second != nullptr && !isFindOption(second)) hostName = second;
        return findMode(settingsPath, hostName);
    }
    settingsPath = first;
    if (second != nullptr) {
        if (isFindOption(second)) return findMode(settingsPath, hostName);
        hostName = second;
    }
    return runMode(settingsPath, hostName, true);
}

}  // namespace

int main(int argc, char** argv)
{
    // Answered before anything else, so that asking never starts logging,
    // opens a socket or touches the driver.
    for (int i = 1; i < argc; ++i) {
        if (isWord(argv[i], "--help", "-h")) {
            printHelp();
            return 0;
        }
        if (isWord(argv[i], "--version")) {
            vizirora::printVersion(PROGRAM);
            return 0;
        }
    }
    if (usageFailure(argc, argv)) return EXIT_USAGE;
    // Loads the settings as the daemon would and says what each key comes
    // to; 0 when nothing would be ignored, 1 otherwise.
    if (argc >= 2 && std::strcmp(argv[1], "--check") == 0) {
        return checkSettingsFile(argc > 2 ? argv[2] : defaultSettingsPath(), stdout);
    }
    // Nothing in the daemon catches the set-up failure _createSocket throws
    // (its message text). It is reported here, on standard error, after the
    // unwinding has shut down whatever had been opened, and the run ends
    // with status 255 like every other failed start.
    try {
        return _main(argc, argv, false) ? 0 : -1;
    } catch (const char* text) {
        errorLine(text != nullptr ? text : "");
        return -1;
    }
}
