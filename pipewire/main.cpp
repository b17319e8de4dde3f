// vizirora-pipewire: every node of the user-space bridge as a PipeWire
// sink, for the desktop's sound settings and every PipeWire application.
//
//   vizirora-pipewire [--socket PATH] [--verbose]
//   vizirora-pipewire --help | --version

#include <cstdio>
#include <cstring>
#include <string>

#include "base/Log.h"
#include "pipewire/PipeWireSinks.h"
#include "version/Version.h"

namespace {

// Used when --socket is not given; a later --socket replaces an earlier one.
constexpr const char* DEFAULT_SOCKET = "/run/vizirora/bridge.sock";

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: vizirora-pipewire [--socket PATH] [--verbose]\n"
                 "       vizirora-pipewire -h | --help | --version\n"
                 "Keeps one PipeWire sink (Audio/Sink) per node of the vizirora bridge: \"Target: Output\",\n"
                 "with the node's formats, rates and channel counts and the target's volume.\n"
                 "  --socket PATH  the bridge's socket (default %s)\n"
                 "  --verbose      log every stream change (default: notices and sinks added and removed)\n"
                 "  -h, --help     this text\n"
                 "  --version      the version and the source revision\n",
                 DEFAULT_SOCKET);
}

// Receives each formatted line from the logger set up in main. "PREFIX localhost buffer timeout\n"
// prints as "vizirora-pipewire: buffer timeout". The 11 bytes erased after the match are "
// localhost " itself. Trailing newlines and NULs are removed because fprintf adds its own newline.
void logLine(const char* line, uint64_t length)
{
    std::string text(line, length);
    // The logger's lines carry a syslog prefix up to the host name.
    const size_t at = text.find(" localhost ");
    if (at != std::string::npos) text.erase(0, at + 11);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    std::fprintf(stderr, "vizirora-pipewire: %s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socketPath = DEFAULT_SOCKET;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --help and --version end the program when they are reached, but an unknown argument
        // earlier in the list ends it first with status 2.
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            vizirora::printVersion("vizirora-pipewire");
            return 0;
        }
        if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--socket" && i + 1 < argc && argv[i + 1][0] != '\0') {
            socketPath = argv[++i];
        } else if (arg == "--socket") {
            std::fprintf(stderr, "vizirora-pipewire: --socket needs a path\n");
            return 2;
        } else {
            std::fprintf(stderr, "vizirora-pipewire: unknown argument \"%s\" (--help lists the options)\n",
                         arg.c_str());
            return 2;
        }
    }
    ZEFRA::SysLog::initialize(16, logLine);
#ifndef VIZIRORA_NOLOG
    // --verbose sets the level to 7, otherwise it is 6. Without logging compiled in, the cast only
    // marks verbose as used.
    VELANTO::SysLogVelanto::velanto_log = verbose ? 7 : 6;
#else
    static_cast<void>(verbose);
#endif
    std::string error;
    int status = 0;
    {
        PipeWireSinks sinks(socketPath);
        status = sinks.run(error);
    }
    if (status != 0) std::fprintf(stderr, "vizirora-pipewire: %s\n", error.c_str());
    ZEFRA::SysLog::finalize();
    return status;
}
