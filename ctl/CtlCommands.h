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
    bool version = false;  // --version: main prints the version line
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
// A signed decimal or 0x hexadecimal number ("-3", "+0x10"), magnitude at
// most 65535; nothing else allowed.
bool parseSigned(const std::string& text, int& value);

// What `set` sends for a setting, worked out from the setting's entry in the
// target's list before anything is sent.
struct SettingChange {
    uint16_t number = 0;  // option2: the value, a signed one in two's complement
    std::string text;     // payload: a text setting's text, a named choice's name
    int value = 0;        // what the setting reads afterwards (all but text)
    bool isText = false;  // a text setting: text is what counts
};
// Checks VALUE against the setting: a choice by its name (exact, else
// ignoring case when that is unique) or its number, a number with its sign
// within the range, any text for a text setting. asText: VALUE is a name or
// a text only. A number that is also another choice's name is refused as
// ambiguous. False with the rest of a sentence that starts with the
// setting's name: "takes a whole number from 10 to 500, not "600"".
bool settingChange(const VELANTO::Find::TargetSettingInfo& setting, const std::string& value, bool asText,
                   SettingChange& change, std::string& error);
// What the setting takes: "a whole number from -10 to 10", "one of 0 Analog,
// 1 Coaxial, 2 Optical (its name or number)", "a text".
std::string settingAccepts(const VELANTO::Find::TargetSettingInfo& setting);
// The setting's value as `set` reports it: Optical (2), -3, "Den" (a text).
std::string settingValueText(const VELANTO::Find::TargetSettingInfo& setting);

// Sequences a transfer of bytes fills in an area of slotSize-byte slots,
// slots per sequence: what its progress counts against.
uint32_t transferSequences(uint64_t bytes, uint64_t slotSize, uint64_t slots);
// "[#######.......................]  25 % sequence 3/8": completed of total
// sequences done, the next one under way; completed = total is the end
// ("100 % sequence 8/8"), and a total of 0 (nothing to send) is done at once.
// barWidth marks between the brackets.
std::string progressBar(uint32_t completed, uint32_t total, int barWidth);
// The icon's pixels as PNG bytes: four-byte pixels as red, green, blue,
// alpha; monochrome pixels as grey RGB from their byte. False for no icon.
bool iconPng(const VELANTO::Icon& icon, std::vector<uint8_t>& png);

// Runs the command; the exit status.
int runCommand(const CtlOptions& options, std::ostream& out, std::ostream& err, bool errIsTerminal);

}  // namespace CTL
