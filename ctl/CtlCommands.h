#pragma once
// The logic of vizirora-ctl: the command line, the commands over the target
// operations of VELANTO::Find, and the texts they print. main.cpp only hands
// over argv, the standard streams and whether standard error is a terminal.
//
// Everything runs on the calling thread; one find object per run.

#include <cstdint>
#include <iosfwd>
#include <list>
#include <string>
#include <vector>

#include "stream/Find.h"
#include "stream/TargetSetting.h"

namespace CTL {

// Exit statuses, also listed in the usage text and ctl/README.md.
enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_USAGE = 1,      // wrong command line
    EXIT_NETWORK = 2,    // the network cannot be used (interface, socket)
    EXIT_NO_TARGET = 3,  // no target by that name or address answered
    EXIT_FAILED = 4,     // the target refused, answered wrongly or stopped answering
    EXIT_FILE = 5,       // a local file cannot be read or written
};

struct CtlOptions {
    std::string command;
    std::vector<std::string> args;
    std::list<std::string> interfaces;  // --interface, repeatable or comma-separated
    std::string hostName = "VIZI RORA";
    bool help = false;
    bool loopback = false;
    bool progress = false;
    bool sink = false;
    bool variant = false;
    bool parts = false;
    bool hex = false;
    bool text = false;
    int verbose = 0;
    uint16_t width = 0;     // icon: preferred width, 0 = exactly the number asked
    uint64_t window = 0;    // transfer: burst limit in bytes, 0 = the target's
    std::vector<std::string> given;  // every option as written, for the per-command check
};

// Reads argv (program name first). False with a one-line reason.
bool parseCommandLine(const std::vector<std::string>& argv, CtlOptions& options, std::string& error);
// The usage text (commands, options, exit statuses).
const std::string& usageText();

// A number in decimal or 0x hexadecimal, at most max; nothing else allowed.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& value);
// A target address as the user writes it: ADDRESS[%IFINDEX|%IFNAME][,PORT],
// brackets allowed around the address. The port defaults to the discovery
// port. False with a reason for anything else, a port of 0 included.
bool parseAddress(const std::string& text, ZEFRA::IPAddress& address, std::string& error);

// "fe80::1:2%3,1 Study_Streamer Study at [fe80::1:2]" lines, in address
// order: the listing of the host's find mode.
std::string listingText(const VELANTO::Find::ConnectMap& outputs);
// The readable table of settings (header line, one line per setting).
std::string settingsTable(const std::list<VELANTO::Find::TargetSettingInfo>& settings);
// "[#######.............] sequence 3/8", barWidth marks between the brackets.
std::string progressBar(uint16_t sequence, uint16_t sequences, int barWidth);
// The icon's pixels as PNG bytes: four-byte pixels as red, green, blue,
// alpha; monochrome pixels as grey RGB from their byte. False for no icon.
bool iconPng(const VELANTO::Icon& icon, std::vector<uint8_t>& png);

// Runs the command; the exit status.
int runCommand(const CtlOptions& options, std::ostream& out, std::ostream& err, bool errIsTerminal);

}  // namespace CTL
