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

namespace {

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_SETTINGS = 2;
constexpr int EXIT_LISTEN = 3;
constexpr int EXIT_SOCKET = 4;

std::atomic<TARGET::TargetServer*> running{nullptr};

extern "C" void onSignal(int)
{
    TARGET::TargetServer* server = running.load();
    if (server != nullptr) server->stop();
}

int usage(const char* why)
{
    if (why != nullptr) std::fprintf(stderr, "vizirora-target: %s\n", why);
    std::fputs("usage: vizirora-target CONFIG.inf [--interface NAME] [--record FILE]\n", stderr);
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
            usage(nullptr);
            return 0;
        }
        if (arg == "--interface" || arg == "--record") {
            if (i + 1 >= argc) return usage((arg + " needs a value").c_str());
            (arg == "--interface" ? interfaceName : recordPath) = argv[++i];
            (arg == "--interface" ? interfaceGiven : recordGiven) = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else if (configPath.empty()) {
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
    if (!interfaceGiven) interfaceName = config.interfaceName;
    if (!recordGiven) recordPath = config.recordPath;

    TARGET::TargetServer server(config);
    if (!server.open(interfaceName, recordPath)) {
        std::fprintf(stderr, "vizirora-target: %s\n", server.error().c_str());
        return EXIT_LISTEN;
    }

    running = &server;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::printf("ready %s\n", server.address().get_full_str().c_str());
    std::fflush(stdout);

    const bool ok = server.run();
    running = nullptr;
    if (!ok) {
        std::fprintf(stderr, "vizirora-target: %s\n", server.error().c_str());
        return EXIT_SOCKET;
    }
    server.close();
    return 0;
}
