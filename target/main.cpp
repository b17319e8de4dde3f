// vizirora-target: a software network audio target, configured by a settings
// file (target/README.md). It prints "ready " and its address on standard
// output once every socket is bound, serves until SIGINT or SIGTERM, and
// exits with
//   0 stopped by a signal    1 wrong command line    2 unusable settings
//   3 cannot listen (interface, port, record file)   4 a socket failed

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "target/TargetConfig.h"
#include "target/TargetServer.h"
#include "version/Version.h"

namespace {

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_SETTINGS = 2;
constexpr int EXIT_LISTEN = 3;
constexpr int EXIT_SOCKET = 4;

// The server the signal handler stops. It is set before the handlers are installed and cleared
// when run returns; after that a signal finds null and does nothing.
std::atomic<TARGET::TargetServer*> running{nullptr};

// Does nothing but ask the server to stop; run then returns, and main finishes the shutdown
// outside the handler.
extern "C" void onSignal(int)
{
    TARGET::TargetServer* server = running.load();
    if (server != nullptr) server->stop();
}

// Kept in step with man/vizirora-target.1; tests/dist/programs_test.cpp
// checks that every option named here is on that page.
const char HELP[] =
    "usage: vizirora-target SETTINGS.inf [--interface NAME] [--record FILE]\n"
    "\n"
    "A software network audio target: answers a host's discovery, queries and\n"
    "stream as its settings file says, records what it receives and captures\n"
    "the stream. Prints \"ready ADDRESS\" once it listens; SIGINT or SIGTERM\n"
    "stop it.\n"
    "\n"
    "Options:\n"
    "  --interface NAME   serve on NAME's link-local address and its all-nodes\n"
    "                     group; lo, or no interface: on ::1 (default: the\n"
    "                     settings key Interface)\n"
    "  --record FILE      write the record file (default: the settings key Record)\n"
    "  -h, --help         this text\n"
    "  --version          the version and the source revision\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 wrong command line, 2 unusable\n"
    "settings file, 3 cannot listen (interface, port, record file), 4 a socket\n"
    "failed while serving.\n";

int usage(const char* why)
{
    if (why != nullptr) std::fprintf(stderr, "vizirora-target: %s\n", why);
    std::fputs("usage: vizirora-target SETTINGS.inf [--interface NAME] [--record FILE]\n"
               "(vizirora-target --help says more)\n",
               stderr);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string configPath;
    std::string interfaceName;
    std::string recordPath;
    bool interfaceGiven = false;
    bool recordGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(HELP, stdout);
            return 0;
        }
        if (arg == "--version") {
            vizirora::printVersion("vizirora-target");
            return 0;
        }
        // Both options take the next argument. The conditional picks which string and which flag
        // to set, and the flag lets even an empty value override the settings key.
        if (arg == "--interface" || arg == "--record") {
            if (i + 1 >= argc) return usage((arg + " needs a value").c_str());
            (arg == "--interface" ? interfaceName : recordPath) = argv[++i];
            (arg == "--interface" ? interfaceGiven : recordGiven) = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else if (configPath.empty()) {
            // The first argument without a leading dash is the settings file; a second such
            // argument is refused.
            configPath = arg;
        } else {
            return usage(("more than one settings file: " + arg).c_str());
        }
    }
    if (configPath.empty()) return usage("no settings file given");

    TARGET::TargetConfig config;
    std::string error;
    if (!TARGET::TargetConfig::load(configPath, config, error)) {
        std::fprintf(stderr, "vizirora-target: %s\n", error.c_str());
        return EXIT_SETTINGS;
    }
    // Command-line values take precedence over the settings keys Interface and Record.
    if (!interfaceGiven) interfaceName = config.interfaceName;
    if (!recordGiven) recordPath = config.recordPath;
    // Checked with the interface that will actually be used, so a bad pairing is a settings error
    // (exit 2) before any socket is opened.
    if (!TARGET::servableOn(config, interfaceName, error)) {
        std::fprintf(stderr, "vizirora-target: %s: %s\n", configPath.c_str(), error.c_str());
        return EXIT_SETTINGS;
    }

    TARGET::TargetServer server(config);
    if (!server.open(interfaceName, recordPath)) {
        std::fprintf(stderr, "vizirora-target: %s\n", server.error().c_str());
        return EXIT_LISTEN;
    }

    running = &server;
    // The struct is value-initialised with no flags, so the action is installed without
    // SA_RESTART.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Ignoring SIGPIPE turns a write to a closed peer into an error return instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // Printed only after open has bound every socket. It is flushed at once because standard
    // output to a pipe is block-buffered, and a waiting reader would otherwise not see the line.
    std::printf("ready %s\n", server.address().get_full_str().c_str());
    std::fflush(stdout);

    const bool ok = server.run();
    // Cleared before server leaves scope, so a late signal cannot reach a destroyed object.
    running = nullptr;
    if (!ok) {
        std::fprintf(stderr, "vizirora-target: %s\n", server.error().c_str());
        return EXIT_SOCKET;
    }
    // close is called only on the clean path; a socket failure returns exit 4 straight after the
    // message.
    server.close();
    return 0;
}
