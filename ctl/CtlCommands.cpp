/*
 * Implements vizirora-ctl, a command-line tool that talks to network audio targets.
 * parseCommandLine turns the arguments into CtlOptions and checks them against the command table
 * in commands(). runCommand then prints help, or switches the library log on as -v asks and hands
 * the options to a Runner. The Runner opens an IPv6 UDP socket that a TrafficWatch observes, opens
 * the find object on it, resolves the target named by the first argument and dispatches to one
 * method per command. When a request fails, the methods ask the watch what went out last and what
 * came back, and turn that into one sentence and an exit status, while the free functions at the
 * end format tables, parse numbers and addresses, check setting values and build progress bars and
 * PNG images.
 */
#include "ctl/CtlCommands.h"

#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <ostream>
#include <sstream>

#include "base/CRC16.h"
#include "base/SysLog.h"
#include "base/TextEscape.h"
#include "base/SysLogVelanto.h"
#include "ctl/PngWriter.h"
#include "ctl/TrafficWatch.h"
#include "stream/Connection.h"

namespace CTL {

namespace {

using VELANTO::Find;
using ZEFRA::IPAddress;

// The prefix of every message on standard error, the library's included.
constexpr const char* PROGRAM = "vizirora-ctl";

// One row of the command table. minArgs and maxArgs bound the words after the command name, and
// options lists the command-only options parseCommandLine allows besides the global ones. synopsis
// and what feed the usage text.
struct CommandSpec {
    const char* name;
    size_t minArgs;
    size_t maxArgs;
    std::vector<std::string> options;  // the command's own options
    const char* synopsis;
    const char* what;
};

const std::vector<CommandSpec>& commands()
{
    // Built once on first use; usageText and parseCommandLine both read it. A command named here
    // also needs a branch in Runner::run, which otherwise fails with "unknown command".
    static const std::vector<CommandSpec> list = {
        {"list", 0, 0, {}, "list", "every output of every target on the network, one line each"},
        {"ping", 1, 1, {}, "ping TARGET", "whether the target answers"},
        {"identity", 1, 1, {}, "identity TARGET", "the target's name and product ID"},
        {"output", 1, 2, {}, "output TARGET [N]", "output N (default 1): stream address, name, version, text"},
        {"info", 2, 2, {"--parts", "--hex"}, "info TARGET ITEM [--parts|--hex]",
         "information item ITEM: its text, every part, or its bytes"},
        {"alternates", 1, 1, {}, "alternates TARGET", "the target's alternates"},
        {"icon", 3, 3, {"--width"}, "icon TARGET SELECTOR FILE.png [--width W]",
         "icon SELECTOR (set << 16 | number) saved as PNG; with --width the related icon nearest W pixels"},
        {"settings", 1, 1, {"--sink", "--variant"}, "settings TARGET [--sink] [--variant]",
         "the target's (or its sink's) settings as a table"},
        {"set", 3, 3, {"--sink", "--text"}, "set TARGET INDEX VALUE [--sink] [--text]",
         "changes setting INDEX to VALUE (a choice's name or number, a number with its sign, a text),\n"
         "      checked against the target's list first; reports the value the target took"},
        {"finale", 1, 2, {"--sink"}, "finale TARGET [1|2] [--sink]",
         "closes a series of changes with code 1 (default) or 2"},
        {"transfer", 3, 3, {"--window", "--progress"}, "transfer TARGET AREA FILE [--window BYTES] [--progress]",
         "writes FILE into transfer area AREA (from 0), checked by CRC-16"},
        {"firmware", 1, 1, {}, "firmware TARGET", "firmware version and location"},
        {"reboot", 1, 2, {}, "reboot TARGET [VALUE]", "asks the target to reboot (VALUE 0-65535 goes along)"},
    };
    return list;
}

const CommandSpec* findCommand(const std::string& name)
{
    // Linear search by exact name; it returns nullptr for an unknown name.
    for (const CommandSpec& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

// Every text a target sends is shown through this: its name, output
// texts, information, setting names and choices may hold any byte, and an
// escape sequence must not reach the terminal.
std::string printable(const std::string& text) { return ZEFRA::escapeControls(text); }

// IPv6 link-local is fe80::/10: the first byte is 0xFE and the top two bits of the second are 10,
// so fe80:: up to febf:: match.
bool isLinkLocal(const IPAddress& a) { return a.address[0] == 0xFE && (a.address[1] & 0xC0) == 0x80; }

bool isDigits(const std::string& s)
{
    // At least one ASCII digit and nothing else; no sign and no 0x prefix.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string withUnderscores(std::string s)
{
    // Spaces become '_' as in the listing, so resolve also matches a name with spaces written
    // without quotes.
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

std::string hex(uint64_t value, int digits)
{
    // Zero-pads the value to digits hex digits after "0x", so hex(255, 4) is "0x00ff". A value
    // wider than digits is printed whole.
    std::ostringstream s;
    s << "0x" << std::hex << std::setw(digits) << std::setfill('0') << value;
    return s.str();
}

bool hasChoices(int kind)
{
    return kind == VELANTO::KIND_SWITCH || kind == VELANTO::KIND_CHOICE || kind == VELANTO::KIND_CHOICE_TEXT;
}

std::string lower(std::string s)
{
    // The cast to unsigned char keeps bytes above 0x7F valid input for std::tolower.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Negative, so they never equal a position in the list.
constexpr int NO_CHOICE = -1;
constexpr int SEVERAL_CHOICES = -2;

// The position of the choice named name: the one exact match, else the one
// match ignoring case.
int choiceByName(const std::vector<std::string>& choices, const std::string& name)
{
    // A second match of either kind turns that kind into SEVERAL_CHOICES, and any exact result,
    // ambiguous or not, wins over a folded one. With choices {"On", "on"}, "on" gives 1, "ON"
    // gives SEVERAL_CHOICES and "off" gives NO_CHOICE.
    int exact = NO_CHOICE;
    int folded = NO_CHOICE;
    for (size_t k = 0; k < choices.size(); ++k) {
        const int at = static_cast<int>(k);
        if (choices[k] == name) exact = exact == NO_CHOICE ? at : SEVERAL_CHOICES;
        if (lower(choices[k]) == lower(name)) folded = folded == NO_CHOICE ? at : SEVERAL_CHOICES;
    }
    return exact != NO_CHOICE ? exact : folded;
}

std::string choiceName(const Find::TargetSettingInfo& s, int value)
{
    // Choice values count from the setting's minimum: with minimum 1, value 3 names choices[2].
    // Anything outside the list gives "?".
    const long at = static_cast<long>(value) - s.minimum;
    if (at >= 0 && static_cast<size_t>(at) < s.choices.size()) return printable(s.choices[static_cast<size_t>(at)]);
    return "?";
}

// Quotes go around the escaped text, so control bytes inside the quotes are shown escaped too.
std::string quoted(const std::string& text) { return "\"" + printable(text) + "\""; }

// The library's log stays off: every failure is told in the tool's own
// sentences. -v and -vv let its lines through to standard error, marked as
// the library's, for a user who wants to see the exchange.
std::ostream* logStream = nullptr;

void logToStream(const char* line, uint64_t length)
{
    // Lines that arrive while no stream is set are dropped.
    if (logStream == nullptr) return;
    std::string text(line, length);
    // Everything up to and including " localhost " (11 characters) is cut off. Trailing newlines
    // and NULs are dropped, so each line ends with exactly one newline after the tool's prefix.
    const size_t at = text.find(" localhost ");
    if (at != std::string::npos) text.erase(0, at + 11);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    *logStream << PROGRAM << " (library): " << text << '\n' << std::flush;
}

// Switches the library's log on for the life of the object and off again at its end. With verbose
// 0 or below it does nothing, and active_ tells the destructor there is nothing to undo.
class LogToStream {
public:
    LogToStream(std::ostream& err, int verbose)
    {
        if (verbose <= 0) return;
        logStream = &err;
        // The handler is installed before the level is raised.
        ZEFRA::SysLog::initialize(16, logToStream);
        active_ = true;
#ifndef VIZIRORA_NOLOG
        // Level 6, or 7 when -v is given twice or as -vv.
        VELANTO::SysLogVelanto::velanto_log = verbose >= 2 ? 7 : 6;
#endif
    }
    ~LogToStream()
    {
        if (!active_) return;
#ifndef VIZIRORA_NOLOG
        // Undone in reverse order: the level first, then the log handler, then the stream.
        VELANTO::SysLogVelanto::velanto_log = -1;
#endif
        ZEFRA::SysLog::finalize();
        logStream = nullptr;
    }
    LogToStream(const LogToStream&) = delete;
    LogToStream& operator=(const LogToStream&) = delete;

private:
    bool active_ = false;
};

std::string hex16(uint16_t value) { return hex(value, 4); }

// Outputs `list` asks each target for: far above any target's, so that a
// target announcing thousands of silent outputs cannot hold the tool.
constexpr uint32_t OUTPUTS_MAX = 1024;

// Whole KiB, rounded down: 2047 bytes gives "1 KiB".
std::string kib(uint64_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

// Why a list the target sent was not read on, as the end of a sentence.
std::string tooLongText(const Find::TooLong& t)
{
    using L = Find::LongList;
    // announced is what the target claimed and bound is what the find object reads at most; the
    // text kinds give the bound in KiB instead.
    const std::string announced = std::to_string(t.announced);
    const std::string bound = std::to_string(t.bound);
    switch (t.list) {
    case L::InformationParts:
        return "it announces " + announced + " parts, more than any target has (this tool reads at most " + bound +
               " parts)";
    case L::InformationText:
        return "its parts hold more text than any target's (this tool reads at most " + kib(t.bound) + " in all)";
    case L::Alternates:
        return "it announces " + announced + " alternates, more than any target has (this tool reads at most " +
               bound + ")";
    case L::AlternatesText:
        return "its alternates hold more text than any target's (this tool reads at most " + kib(t.bound) +
               " in all)";
    case L::IconPixels:
        return "its header announces " + announced + " pixels, more than any icon has (this tool reads at most " +
               bound + ")";
    case L::IconAnswers:
        return "it took more than " + bound + " answers, far more than any icon needs (this tool reads at most " +
               bound + ")";
    case L::None: break;
    }
    // None gives an empty text; callers only ask after listTooLong names a list.
    return "";
}

// One run of one command.
class Runner {
public:
    // The member initialisers run in the order the members are declared at the end of the class:
    // the socket, then the watch built on it, then the find object built on the watch. Each exists
    // before the next takes it. Outputs per target are capped at OUTPUTS_MAX before any request
    // goes out.
    Runner(const CtlOptions& options, std::ostream& out, std::ostream& err, bool errIsTerminal)
        : o_(options), out_(out), err_(err), errIsTerminal_(errIsTerminal), watch_(socket_),
          find_(setting(options), watch_)
    {
        Find::Limits limits;
        limits.outputs = OUTPUTS_MAX;
        find_.setLimits(limits);
    }
    ~Runner()
    {
        // The find object is closed before the socket it runs on.
        find_.close();
        socket_.close();
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    int run()
    {
        // The find object runs on the watched socket, opened here as its own
        // would be: same receive size, non-blocking, an ephemeral port.
        ZEFRA::IPAddress local;
        // Every command needs the socket and an open find object first. list works on the whole
        // network; every other command first turns its first argument into an address and keeps
        // the printed form in name_, which all its messages use.
        socket_.setReceiveSize(VELANTO::Connection::RECEIVE_SIZE);
        if (!socket_.open(ZEFRA::Socket::UDP_V6) || !socket_.setBlocking(false) || !socket_.bindV6(local, 1000))
            return fail(EXIT_NETWORK, "cannot open an IPv6 UDP socket");
        if (!find_.open(o_.interfaces)) {
            std::string which;
            // The names given are joined after "on", so two interfaces read as "on eth0, eth1".
            for (const std::string& name : o_.interfaces) which += (which.empty() ? " " : ", ") + name;
            return fail(EXIT_NETWORK, o_.interfaces.empty()
                                          ? "cannot open the network"
                                          : "cannot open the network on" + which +
                                                " (no such interface, or no link-local address on it)");
        }
        if (o_.command == "list") return list();
        IPAddress target;
        if (const int status = resolve(o_.args[0], target); status != EXIT_OK) return status;
        name_ = target.get_full_str();
        if (o_.command == "ping") return ping(target);
        if (o_.command == "identity") return identity(target);
        if (o_.command == "output") return output(target);
        if (o_.command == "info") return info(target);
        if (o_.command == "alternates") return alternates(target);
        if (o_.command == "icon") return icon(target);
        if (o_.command == "settings") return settings(target);
        if (o_.command == "set") return set(target);
        if (o_.command == "finale") return finale(target);
        if (o_.command == "transfer") return transfer(target);
        if (o_.command == "firmware") return firmware(target);
        if (o_.command == "reboot") return reboot(target);
        return fail(EXIT_USAGE, "unknown command " + o_.command);
    }

private:
    static Find::Setting setting(const CtlOptions& o)
    {
        // Find settings taken from the options: the host name to announce and whether ::1 is
        // searched as well.
        Find::Setting s(o.hostName);
        s.muchId = 0;  // every product, as the daemon's find mode
        s.useLoopback = o.loopback;
        return s;
    }

    int fail(int status, const std::string& what)
    {
        // Writes one line on standard error and passes status back, so callers can end with return
        // fail(...).
        err_ << PROGRAM << ": " << what << '\n' << std::flush;
        return status;
    }

    // A name is looked up among the targets that answer discovery; it
    // matches as announced or as the listing prints it (spaces as '_').
    int resolve(const std::string& text, IPAddress& target)
    {
        // A text with a ':' is taken as an address, and anything else as a name. A link-local
        // address needs an interface, and a name is matched after one discovery round, exactly or
        // in its underscore form. No match, or several, ends in EXIT_NO_TARGET.
        if (text.find(':') != std::string::npos) {
            std::string error;
            if (!parseAddress(text, target, error)) return fail(EXIT_USAGE, error);
            if (isLinkLocal(target) && target.if_index == 0) {
                // A link-local address means nothing without its link; with
                // one interface in play that link is clear.
                std::list<VELANTO::Connection::IfEntry> links = find_.selectedInterfaces();
                // When --interface selected nothing, the find object's interface list decides;
                // either way exactly one interface is needed.
                if (links.empty()) links = find_.getIfList(false, true);
                if (links.size() != 1)
                    return fail(EXIT_USAGE, "the link-local address " + text +
                                                " needs its interface: write ADDRESS%INTERFACE or give --interface");
                target.if_index = links.front().if_index;
            }
            return EXIT_OK;
        }
        Find::FindTargetMap found;
        if (!find_.findTarget(found)) return fail(EXIT_NETWORK, "discovery failed (socket error)");
        std::vector<IPAddress> matches;
        for (const auto& [address, t] : found)
            if (t.targetName == text || withUnderscores(t.targetName) == text) matches.push_back(address);
        if (matches.empty()) return fail(EXIT_NO_TARGET, "no target named \"" + text + "\" answered");
        if (matches.size() > 1) {
            std::string all;
            for (const IPAddress& a : matches) all += " " + a.get_full_str();
            return fail(EXIT_NO_TARGET, "several targets are named \"" + text + "\":" + all +
                                            "; give one of the addresses instead");
        }
        target = matches.front();
        return EXIT_OK;
    }

    int list()
    {
        Find::FindTargetMap found;
        Find::ConnectMap outputs;
        // Two rounds: the first finds the targets, and the second asks each for its outputs.
        if (!find_.findTarget(found)) return fail(EXIT_NETWORK, "discovery failed (socket error)");
        if (!find_.findTarget(found, outputs, Find::MODE_OPTION0 | Find::MODE_KIND1))
            return fail(EXIT_NETWORK, "asking the targets for their outputs failed (socket error)");
        // The listing is printed even when some target's outputs were cut at OUTPUTS_MAX. Each cut
        // target gets its own message and makes the exit status EXIT_FAILED.
        out_ << listingText(outputs) << std::flush;
        if (found.empty()) err_ << PROGRAM << ": no target answered\n";
        int status = EXIT_OK;
        for (const auto& [target, count] : find_.outputsOverLimit()) {
            status = fail(EXIT_FAILED, "the outputs of " + target.get_full_str() + " are listed only up to " +
                                           std::to_string(OUTPUTS_MAX) + ": it announces " + std::to_string(count) +
                                           ", more than any target has");
        }
        return status;
    }

    int ping(const IPAddress& target)
    {
        // The target counts as present only if pingTarget succeeds.
        if (!find_.pingTarget(target)) return fail(EXIT_NO_TARGET, "no answer from " + name_);
        out_ << name_ << " answers\n";
        return EXIT_OK;
    }

    int identity(const IPAddress& target)
    {
        // getTarget cannot tell a silent target from one without a name and
        // product ID, so the ping decides whether anybody is there.
        if (!find_.pingTarget(target)) return fail(EXIT_NO_TARGET, "no answer from " + name_);
        uint64_t id = 0;
        std::string name;
        if (!find_.getTarget(target, id, name)) return fail(EXIT_NETWORK, "asking " + name_ + " failed (socket error)");
        out_ << "name:    " << printable(name) << "\nproduct: " << hex(id, 16) << '\n';
        return EXIT_OK;
    }

    int output(const IPAddress& target)
    {
        // Output numbers start at 1, which is also the default.
        uint64_t index = 1;
        if (o_.args.size() > 1 && (!parseNumber(o_.args[1], 0xFFFF, index) || index == 0))
            return fail(EXIT_USAGE, "output number must be 1-65535, not " + o_.args[1]);
        IPAddress stream;
        Find::TargetConnectInfo info;
        if (!find_.getOutput(target, static_cast<uint16_t>(index), stream, info))
            return fail(EXIT_NETWORK, "asking " + name_ + " for output " + std::to_string(index) +
                                          " failed (socket error)");
        // A stream address with port 0 means the target named no such output, or was silent.
        if (stream.getPort() == 0)
            return fail(EXIT_FAILED, name_ + " offers no output " + std::to_string(index) +
                                         " (or does not answer)");
        // getOutput leaves the output's name to the caller; one more port
        // query on the link it found gives it.
        IPAddress again;
        uint16_t version = 0;
        std::string outputName;
        Find::SynchroNodeInfo node;
        // The query goes to info.address, the link getOutput used, with the same mode flags as the
        // listing.
        find_.getPort(info.address, Find::MODE_OPTION0 | Find::MODE_KIND1, static_cast<uint16_t>(index), again,
                      version, outputName, node);
        out_ << "output:   " << index << '\n'
             << "stream:   " << stream.get_full_str() << '\n'
             << "target:   " << printable(info.targetName) << '\n'
             << "name:     " << printable(outputName) << '\n'
             << "version:  " << info.version << '\n'
             << "text:     " << printable(info.outputText) << '\n'
             << "channel:  " << info.nodeInfo.option0 << ' ' << info.nodeInfo.option1 << ' '
             << info.nodeInfo.option2 << ' ' << info.nodeInfo.option3 << '\n';
        return EXIT_OK;
    }

    int info(const IPAddress& target)
    {
        uint64_t item = 0;
        if (!parseNumber(o_.args[1], 0xFFFF, item))
            return fail(EXIT_USAGE, "information item must be 0-65535, not " + o_.args[1]);
        if (o_.parts && o_.hex) return fail(EXIT_USAGE, "--parts and --hex exclude each other");
        const auto what = "information item " + std::to_string(item) + " of " + name_;
        const auto item16 = static_cast<uint16_t>(item);
        if (o_.hex) {
            ZEFRA::Buffer bytes;
            if (!find_.Infomation(target, item16, bytes)) return fail(EXIT_FAILED, "no " + what);
            // Sixteen bytes per line, as two hex digits each: 20 bytes give a line of 16 and a
            // line of 4. substr(2) drops the "0x" that hex adds.
            for (uint64_t i = 0; i < bytes.size(); ++i)
                out_ << hex(bytes[i], 2).substr(2) << ((i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ');
            return EXIT_OK;
        }
        if (o_.parts) {
            std::vector<std::string> parts;
            if (!find_.Infomation(target, item16, parts)) {
                if (find_.listTooLong().list != Find::LongList::None)
                    return fail(EXIT_FAILED, "cannot read " + what + ": " + tooLongText(find_.listTooLong()));
                return fail(EXIT_FAILED, "no " + what);
            }
            for (const std::string& p : parts) out_ << printable(p) << '\n';
            return EXIT_OK;
        }
        std::string value;
        if (!find_.Infomation(target, item16, value)) return fail(EXIT_FAILED, "no " + what);
        out_ << printable(value) << '\n';
        return EXIT_OK;
    }

    int alternates(const IPAddress& target)
    {
        std::vector<Find::AlternateInfo> list;
        // A failed read can still leave alternates in list. They are printed before the failure is
        // reported, so the output shows how far the read got.
        const bool ok = find_.Alternate(target, list);
        if (!ok && find_.listTooLong().list != Find::LongList::None)
            return fail(EXIT_FAILED, "cannot read the alternates of " + name_ + ": " + tooLongText(find_.listTooLong()));
        if (!ok && list.empty()) return fail(EXIT_FAILED, "no alternates from " + name_);
        size_t first = 5;
        // The first column is as wide as the widest escaped first text, and at least 5 for the
        // header "first".
        for (const auto& a : list) first = std::max(first, printable(a.firstText).size());
        out_ << " #  " << std::left << std::setw(static_cast<int>(first)) << "first" << "  second  (value)\n";
        for (size_t k = 0; k < list.size(); ++k)
            out_ << std::right << std::setw(2) << k + 1 << "  " << std::left << std::setw(static_cast<int>(first))
                 << printable(list[k].firstText) << "  " << printable(list[k].secondText) << "  (" << list[k].value << ")\n";
        // Otherwise std::left would stay set on out_ for later output.
        out_ << std::right;
        if (!ok) return fail(EXIT_FAILED, "the alternates of " + name_ + " broke off after " +
                                              std::to_string(list.size()));
        return EXIT_OK;
    }

    int icon(const IPAddress& target)
    {
        uint64_t selector = 0;
        // Selectors go up to Find::ICON_MAX. With --width, the find object picks the related icon
        // nearest that width.
        if (!parseNumber(o_.args[1], Find::ICON_MAX, selector))
            return fail(EXIT_USAGE, "icon selector must be 0-0x2FFFF (set << 16 | number), not " + o_.args[1]);
        const std::string& path = o_.args[2];
        VELANTO::Icon icon;
        const auto sel = static_cast<Find::ICON>(selector);
        const bool ok = o_.width != 0 ? find_.downloadIcon(target, sel, icon, o_.width)
                                      : find_.downloadIcon(target, sel, icon);
        const std::string what = "icon " + hex(selector, 5) + " of " + name_;
        if (!ok && find_.listTooLong().list != Find::LongList::None)
            return fail(EXIT_FAILED, "cannot read " + what + ": " + tooLongText(find_.listTooLong()));
        if (!ok) return fail(EXIT_FAILED, "the download of " + what + " broke off");
        std::vector<uint8_t> png;
        // A downloaded icon that does not make a rectangle of pixels counts as no icon; only a
        // failed write gives EXIT_FILE.
        if (!iconPng(icon, png)) return fail(EXIT_FAILED, "there is no " + what);
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        f.close();
        if (!f) return fail(EXIT_FILE, "cannot write " + path);
        // The height is pixels divided by width; iconPng has already checked that width is
        // non-zero and divides the pixel count.
        out_ << what << ": " << icon.width << "x" << icon.pixels.size() / icon.width
             << (icon.monochrome ? " monochrome" : " colour") << ", written to " << path << '\n';
        return EXIT_OK;
    }

    int settings(const IPAddress& target)
    {
        std::list<Find::TargetSettingInfo> list;
        // As with alternates, a partial list is shown as a table before the break is reported. An
        // empty failed read means no answer or a refusal.
        const bool ok = o_.sink ? find_.SinkSetting(target, list, o_.variant)
                                : find_.TargetSetting(target, list, o_.variant);
        const std::string whose = o_.sink ? "sink settings of " : "settings of ";
        if (!ok && find_.settingsListTooLong()) {
            int status = EXIT_FAILED;
            return fail(status, "cannot read the " + whose + name_ + ": " + readSettingsTooLong(status));
        }
        if (!ok && list.empty()) return fail(EXIT_FAILED, "no " + whose + name_ + " (not answered or refused)");
        out_ << settingsTable(list) << std::flush;
        if (!ok)
            return fail(EXIT_FAILED, "reading the " + whose + name_ + " broke off after setting " +
                                         std::to_string(list.size()));
        return EXIT_OK;
    }

    // What the target made of the last request of a kind, as the end of a
    // sentence about it.
    std::string reply(uint16_t request, uint16_t answer)
    {
        // Called only after a request failed, so a received answer still means the request failed;
        // it is then worded as not fitting.
        switch (watch_.replyTo(request, answer)) {
        case TrafficWatch::Reply::NotSent: return "it could not be asked (socket error)";
        case TrafficWatch::Reply::Refused: return "it refused";
        case TrafficWatch::Reply::Unsupported: return "it does not support that request";
        case TrafficWatch::Reply::Silent: return "it did not answer";
        case TrafficWatch::Reply::Answered: break;
        }
        return "its answer did not fit the request";
    }

    // The settings list (or the sink's), read whole. Empty, or why it could
    // not be read; status says which exit status that is.
    static std::string readSettingsTooLong(int& status)
    {
        // The status is always EXIT_FAILED; the text names the find object's bounds on settings,
        // choices and text.
        status = EXIT_FAILED;
        return "it describes more than any target has (this tool reads at most " + std::to_string(Find::SETTINGS_MAX) +
               " settings of at most " + std::to_string(Find::SETTING_CHOICES_MAX) + " choices each, " +
               std::to_string(Find::SETTINGS_TEXT_MAX / 1024) + " KiB of names and texts in all)";
    }

    std::string readSettings(const IPAddress& target, std::list<Find::TargetSettingInfo>& list, int& status)
    {
        // Returns an empty string when the list was read, or else the reason. The watch is pointed
        // at the target before the request, so it records this exchange. This read always passes
        // false for the variant, whatever --variant says.
        watch_.watch(target);
        const bool ok = o_.sink ? find_.SinkSetting(target, list, false) : find_.TargetSetting(target, list, false);
        if (ok) return "";
        if (find_.settingsListTooLong()) return readSettingsTooLong(status);
        const uint16_t id = o_.sink ? VELANTO::SINKSETTING_REQ : VELANTO::TARGETSETTING_REQ;
        // The request that broke off: the list's own, or a value query.
        const auto valueId = static_cast<uint16_t>(id + 2);
        // The list request and its value queries are told apart by id: a value query is the list
        // id plus 2, and each answer is its request plus 1. Whichever was sent later, by serial,
        // is the one that broke off.
        const bool valueQuery = watch_.lastSent(valueId).serial > watch_.lastSent(id).serial;
        const uint16_t request = valueQuery ? valueId : id;
        // A socket failure seen by the watch makes it EXIT_NETWORK; anything the target did makes
        // it EXIT_FAILED.
        status = watch_.failed() ? EXIT_NETWORK : EXIT_FAILED;
        return (list.empty() ? "" : "after setting " + std::to_string(list.size()) + ", ") +
               reply(request, static_cast<uint16_t>(request + 1));
    }

    // The list is read first: VALUE is checked against what the target says
    // the setting takes, and nothing is sent when it does not fit. After the
    // change the list is read again, and what the target now reports is what
    // the tool reports.
    int set(const IPAddress& target)
    {
        // Indexes count from 1, as the table prints them. Nothing is sent unless settingChange
        // accepts VALUE for this setting's kind and range, and a rejection is a usage error that
        // names the setting.
        uint64_t index = 0;
        if (!parseNumber(o_.args[1], 0xFFFF, index) || index == 0)
            return fail(EXIT_USAGE, "setting index must be 1-65535, not " + o_.args[1]);
        const std::string& value = o_.args[2];
        const std::string whose = o_.sink ? "sink settings" : "settings";
        std::list<Find::TargetSettingInfo> before;
        int status = EXIT_FAILED;
        if (const std::string why = readSettings(target, before, status); !why.empty())
            return fail(status, "cannot read the " + whose + " of " + name_ + ": " + why);
        if (index > before.size())
            return fail(EXIT_FAILED, name_ + " has no " + (o_.sink ? "sink setting " : "setting ") +
                                         std::to_string(index) + " (its " + whose + ": " +
                                         (before.empty() ? "none" : "1 to " + std::to_string(before.size())) + ")");
        // std::next walks the list, which is safe because the index was checked against its size
        // above.
        const Find::TargetSettingInfo& entry = *std::next(before.begin(), static_cast<long>(index - 1));
        const std::string label = std::string(o_.sink ? "sink setting " : "setting ") + std::to_string(index) +
                                  (entry.name.empty() ? "" : " (" + printable(entry.name) + ")");
        // How the result names it: by its name, as the table shows it.
        const std::string shown = entry.name.empty() ? label : (o_.sink ? "sink " : "") + printable(entry.name);
        SettingChange change;
        std::string error;
        if (!settingChange(entry, value, o_.text, change, error)) return fail(EXIT_USAGE, label + " " + error);

        // A copy of the entry that carries the requested value; it serves only to word the
        // messages.
        Find::TargetSettingInfo asked = entry;
        asked.value = change.value;
        asked.valueText = change.text;
        const auto i = static_cast<uint16_t>(index);
        watch_.watch(target);
        const bool ok = o_.sink ? find_.setSinkSetting(target, i, change.text, change.number)
                                : find_.setTargetSetting(target, i, change.text, change.number);
        if (!ok) {
            const uint16_t id = o_.sink ? VELANTO::SINKSETTING_SET_REQ : VELANTO::TARGETSETTING_SET_REQ;
            return fail(watch_.failed() ? EXIT_NETWORK : EXIT_FAILED,
                        name_ + " did not take " + label + " = " + settingValueText(asked) + ": " +
                            reply(id, static_cast<uint16_t>(id + 1)));
        }

        std::list<Find::TargetSettingInfo> after;
        if (const std::string why = readSettings(target, after, status); !why.empty())
            return fail(status, label + " was sent, but reading the " + whose + " of " + name_ +
                                    " back failed: " + why);
        if (index > after.size())
            return fail(EXIT_FAILED, label + " was sent, but " + name_ + " no longer lists it");
        const Find::TargetSettingInfo& now = *std::next(after.begin(), static_cast<long>(index - 1));
        // Text values are compared as text and others by number. If choice 2 was asked and the
        // target reports 1, the message gives both with their names.
        const bool took = change.isText ? now.valueText == change.text : now.value == change.value;
        // A setting of a type this tool does not know shows no text to compare.
        const bool unknownText = entry.kind == VELANTO::KIND_UNKNOWN && change.isText;
        if (unknownText) {
            out_ << shown << ": sent " << quoted(change.text) << " (a setting of this type shows no text)\n";
            return EXIT_OK;
        }
        if (!took)
            return fail(EXIT_FAILED, shown + ": asked for " + settingValueText(asked) + ", but " + name_ +
                                         " reports " + settingValueText(now));
        out_ << shown << ": set to " << settingValueText(now) << '\n';
        return EXIT_OK;
    }

    int finale(const IPAddress& target)
    {
        // Code 1 is sent as true and code 2 as false; anything but "1" or "2" is a usage error.
        bool flag = true;
        if (o_.args.size() > 1) {
            if (o_.args[1] != "1" && o_.args[1] != "2")
                return fail(EXIT_USAGE, "finale code must be 1 or 2, not " + o_.args[1]);
            flag = o_.args[1] == "1";
        }
        const bool ok = o_.sink ? find_.SinkSettingFinale(target, flag) : find_.TargetSettingFinale(target, flag);
        if (!ok) return fail(EXIT_FAILED, name_ + " did not accept the finale");
        out_ << (o_.sink ? "sink " : "") << "finale " << (flag ? 1 : 2) << " accepted\n";
        return EXIT_OK;
    }

    int transfer(const IPAddress& target)
    {
        // Areas run from 0 to 65534 here, and the target's answers name an area as area + 1. The
        // whole file is read into memory.
        uint64_t area = 0;
        if (!parseNumber(o_.args[1], 0xFFFE, area))
            return fail(EXIT_USAGE, "transfer area must be 0-65534, not " + o_.args[1]);
        const std::string& path = o_.args[2];
        std::ifstream f(path, std::ios::binary);
        if (!f) return fail(EXIT_FILE, "cannot read " + path);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (f.bad()) return fail(EXIT_FILE, "cannot read " + path);
        // The bar is drawn with --progress or when standard error is a terminal.
        const bool bar = o_.progress || errIsTerminal_;
        bool drawn = false;
        // The bar counts the sequences the file fills, not the area's: the
        // slot geometry comes from the target's answer before the first one.
        uint32_t total = 0;
        auto draw = [&](uint32_t completed) {
            if (!bar) return;
            err_ << '\r' << progressBar(completed, total, 30) << std::flush;
            drawn = true;
        };
        auto progress = [&](uint16_t sequence, uint16_t sequences) {
            // On the first callback, total comes from the slot size and slot count in the target's
            // last transfer answer, each sent as value minus 1. 3000 bytes in 256-byte slots, 4 to
            // a sequence, give 3 sequences. Without that answer, or with a result of 0, the
            // library's count is used.
            if (total == 0) {
                const TrafficWatch::Seen geometry = watch_.lastReceived(VELANTO::TRANSFER_ANS);
                total = geometry.present() ? transferSequences(data.size(), uint64_t{geometry.option[1]} + 1,
                                                               uint64_t{geometry.option[2]} + 1)
                                           : 0;
                if (total == 0) total = sequences;
            }
            draw(sequence);
        };
        watch_.watch(target);
        const ZEFRA::BufferCS_const bytes(data.data(), data.size());
        const bool ok = find_.Transfer(target, static_cast<int>(area), bytes, o_.window, progress);
        const std::string what = "the transfer of " + path + " into area " + std::to_string(area) + " of " + name_;
        if (!ok) {
            // A newline after a partial bar keeps the failure message off the bar's line.
            if (drawn) err_ << '\n';
            ZEFRA::CRC16 crc;
            // The CRC-16 of the whole file serves only to word the failure.
            crc.update(bytes);
            return fail(watch_.failed() ? EXIT_NETWORK : EXIT_FAILED,
                        what + " failed" + transferFailure(static_cast<uint16_t>(area), data.size(), crc.get(), total));
        }
        // The bar is drawn full at the end, and its line is ended so the next output starts on a
        // fresh line.
        draw(total);
        if (drawn) err_ << '\n';
        out_ << data.size() << " bytes of " << path << " written to area " << area << " of " << name_ << '\n';
        return EXIT_OK;
    }

    // Why a transfer failed, from the last exchange of each of its stages:
    // ": " and a sentence, with " at sequence S/N" before it once slots went
    // out.
    std::string transferFailure(uint16_t area, uint64_t size, uint16_t crc, uint32_t total)
    {
        // Checks the stages from last to first: a socket error, then the finish request, then data
        // slots, then the request for the area. The first stage that shows traffic is where the
        // transfer stopped.
        const auto areaId = static_cast<uint16_t>(area + 1);
        if (watch_.failed()) return ": a socket error";
        if (watch_.lastSent(VELANTO::TRANSFERFINISH_REQ).present()) return transferEndFailure(areaId, crc);
        if (const TrafficWatch::Seen slot = watch_.lastSent(VELANTO::TRANSFERDATA_REQ); slot.present()) {
            return transferSlotFailure(areaId, slot, total);
        }
        return transferRequestFailure(area, size);
    }

    // The end of the transfer went out: why it did not end well.
    std::string transferEndFailure(uint16_t areaId, uint16_t crc)
    {
        using VELANTO::TRANSFERFINISH_ANS, VELANTO::TRANSFERFINISH_REQ;
        using Reply = TrafficWatch::Reply;
        // The finish answer carries the area id, the CRC it saw and its check result, compared in
        // that order. The last message is what remains when the area and the CRC agree.
        TrafficWatch::Seen got;
        const std::string end = " the end of the transfer (CRC-16 " + hex16(crc) + ")";
        switch (watch_.replyTo(TRANSFERFINISH_REQ, TRANSFERFINISH_ANS, &got)) {
        case Reply::NotSent:
        case Reply::Silent: return ": every slot was acknowledged, but the target did not answer" + end;
        case Reply::Refused: return ": every slot was acknowledged, but the target refused" + end;
        case Reply::Unsupported: return ": the target does not know" + end;
        case Reply::Answered: break;
        }
        if (got.option[0] != areaId)
            return ": the target answered the end of the transfer for area " + std::to_string(got.option[0] - 1);
        if (got.option[1] != crc)
            return ": the target answered the end of the transfer with CRC-16 " + hex16(got.option[1]) +
                   " for " + hex16(crc);
        return ": the target did not accept the data (it answered the CRC-16 " + hex16(crc) + " check with " +
               hex16(got.option[2]) + ", not 0xffff)";
    }

    // Slots went out, the last of them slot: where the burst stopped.
    std::string transferSlotFailure(uint16_t areaId, const TrafficWatch::Seen& slot, uint32_t total)
    {
        using VELANTO::TRANSFERDATA_ANS, VELANTO::TRANSFERDATA_REQ;
        using Reply = TrafficWatch::Reply;
        TrafficWatch::Seen got;
        // Sequences count from 0 on the wire and are shown from 1. The total is at least the
        // sequence reached, so a count like "4/3" is never printed.
        const std::string at = " at sequence " + std::to_string(slot.option[3] + 1) + "/" +
                               std::to_string(std::max<uint32_t>(total, slot.option[3] + 1u));
        const std::string slotText = "slot " + std::to_string(slot.option[1]);
        switch (watch_.replyTo(TRANSFERDATA_REQ, TRANSFERDATA_ANS, &got)) {
        case Reply::NotSent:
        case Reply::Silent:
            return at + ": the target stopped answering (no acknowledgement of the burst up to " + slotText +
                   " within " + std::to_string(Find::TRANSFER_ACK_TIMEOUT / ZEFRA::CLOCK_MILLISECOND) +
                   " ms)";
        case Reply::Unsupported: return at + ": the target does not take transfer slots";
        case Reply::Refused: return at + ": the target refused " + slotText;
        case Reply::Answered: break;
        }
        if (got.option[0] != areaId)
            return at + ": the target acknowledged " + slotText + " for area " +
                   std::to_string(got.option[0] - 1);
        // An answer for the right area after a failed burst is worded as a slot reported missing
        // TRANSFER_RETRIES times.
        return at + ": the target kept losing slots (it reported slot " + std::to_string(got.option[1]) +
               " missing " + std::to_string(Find::TRANSFER_RETRIES) + " times)";
    }

    // No slot went out: what the transfer request came to.
    std::string transferRequestFailure(uint16_t area, uint64_t size)
    {
        using VELANTO::TRANSFER_ANS, VELANTO::TRANSFER_REQ;
        using Reply = TrafficWatch::Reply;
        // Two kinds of request can be last. One has option 0 set to 0, and its answer gives the
        // number of areas. The other asks for the area itself, and its answer gives the area's
        // geometry.
        const auto areaId = static_cast<uint16_t>(area + 1);
        const std::string areaText = "area " + std::to_string(area);
        TrafficWatch::Seen got;
        const TrafficWatch::Seen asked = watch_.lastSent(TRANSFER_REQ);
        const Reply r = watch_.replyTo(TRANSFER_REQ, TRANSFER_ANS, &got);
        if (!asked.present() || asked.option[0] == 0) {
            switch (r) {
            case Reply::NotSent:
            case Reply::Silent: return ": the target did not answer the transfer request";
            case Reply::Refused: return ": the target refused the transfer request";
            case Reply::Unsupported: return ": the target does not support transfers";
            case Reply::Answered: break;
            }
            if (got.option[0] == 0) return ": the target has no transfer areas";
            return ": the target has no " + areaText + " (its areas: 0 to " + std::to_string(got.option[0] - 1) + ")";
        }
        switch (r) {
        case Reply::NotSent:
        case Reply::Silent: return ": the target did not answer the request for " + areaText;
        case Reply::Refused: return ": the target refused " + areaText;
        case Reply::Unsupported: return ": the target does not support transfer areas";
        case Reply::Answered: break;
        }
        if (got.option[0] != areaId)
            return ": asked for " + areaText + ", the target answered for area " + std::to_string(got.option[0] - 1);
        // Slot size, slots per sequence and sequences arrive as value minus 1. 512-byte slots, 8
        // slots and 4 sequences hold 16384 bytes, so a 20000-byte file does not fit.
        const uint64_t slotSize = uint64_t{got.option[1]} + 1;
        const uint64_t slots = uint64_t{got.option[2]} + 1;
        const uint64_t sequences = uint64_t{got.option[3]} + 1;
        if (slotSize * slots * sequences < size)
            return ": " + std::to_string(size) + " bytes do not fit " + areaText + " (" + std::to_string(sequences) +
                   " sequences of " + std::to_string(slots) + " slots of " + std::to_string(slotSize) +
                   " bytes: " + std::to_string(slotSize * slots * sequences) + " bytes)";
        if (slotSize > VELANTO::MESSAGE_MAX_PAYLOAD)
            return ": the slots of " + areaText + " (" + std::to_string(slotSize) +
                   " bytes) are larger than one message carries";
        // No reason was found, so the caller's message ends with "failed".
        return "";
    }

    int firmware(const IPAddress& target)
    {
        std::string version;
        std::string location;
        // Both are asked even when the first fails. Whatever was answered is printed, and a
        // missing half still makes it EXIT_FAILED.
        const bool v = find_.FwVersion(target, version);
        const bool l = find_.FwURL(target, location);
        if (!v && !l) return fail(EXIT_FAILED, name_ + " tells neither firmware version nor location");
        out_ << "version:  " << (v ? version : "(not answered)") << '\n'
             << "location: " << (l ? location : "(not answered)") << '\n';
        if (!v || !l) return fail(EXIT_FAILED, std::string(name_ + " did not tell its firmware ") +
                                                   (v ? "location" : "version"));
        return EXIT_OK;
    }

    int reboot(const IPAddress& target)
    {
        uint64_t value = 0;
        // Without VALUE the reboot goes out without one; a given VALUE is 0-65535, decimal or 0x
        // hex.
        const bool withValue = o_.args.size() > 1;
        if (withValue && !parseNumber(o_.args[1], 0xFFFF, value))
            return fail(EXIT_USAGE, "reboot value must be 0-65535, not " + o_.args[1]);
        if (!find_.Reboot(target, withValue, static_cast<uint16_t>(value)))
            return fail(EXIT_FAILED, name_ + " did not confirm the reboot");
        out_ << name_ << " reboots\n";
        return EXIT_OK;
    }

    // o_ is a reference, so the options must outlive the Runner.
    const CtlOptions& o_;
    std::ostream& out_;
    std::ostream& err_;
    bool errIsTerminal_;
    // socket_, watch_ and find_ must stay in this order, because the constructor's initialisers
    // depend on it.
    ZEFRA::UDPV6 socket_;
    TrafficWatch watch_;
    Find find_;
    std::string name_;
};

// Options taking a value, and the flags, with the field they set.
bool takeOption(const std::string& name, const std::string* value, CtlOptions& o, std::string& error)
{
    // Returns true for a name it does not handle; parseCommandLine calls it only for names in its
    // valued list.
    auto need = [&]() {
        if (value == nullptr) error = "option " + name + " needs a value";
        return value != nullptr;
    };
    if (name == "--interface" || name == "-i") {
        if (!need()) return false;
        // Interfaces add to earlier ones and split on commas with empty parts skipped, so
        // "eth0,,eth1" gives two. A value that names nothing is an error only while no interface
        // has been given.
        std::stringstream s(*value);
        std::string part;
        while (std::getline(s, part, ','))
            if (!part.empty()) o.interfaces.push_back(part);
        if (o.interfaces.empty()) return (error = "option " + name + " needs an interface name"), false;
        return true;
    }
    if (name == "--host-name") {
        if (!need()) return false;
        if (value->empty()) return (error = "option --host-name needs a name"), false;
        o.hostName = *value;
        return true;
    }
    if (name == "--width") {
        uint64_t v = 0;
        if (!need()) return false;
        if (!parseNumber(*value, 0xFFFF, v) || v == 0)
            return (error = "option --width needs a width of 1-65535 pixels, not " + *value), false;
        o.width = static_cast<uint16_t>(v);
        return true;
    }
    if (name == "--window") {
        uint64_t v = 0;
        if (!need()) return false;
        // Any count from 1 to 2^64 - 1.
        if (!parseNumber(*value, ~uint64_t{0}, v) || v == 0)
            return (error = "option --window needs a byte count above 0, not " + *value), false;
        o.window = v;
        return true;
    }
    return true;
}

}  // namespace

const std::string& usageText()
{
    // Built once; each command's synopsis and description come from commands().
    static const std::string text = [] {
        std::ostringstream s;
        s << "usage: " << PROGRAM << " [OPTIONS] COMMAND [ARGUMENTS]\n\n"
          << "Talks to the network audio targets on the local links.\n\n"
          << "Commands:\n";
        for (const CommandSpec& c : commands())
            s << "  " << c.synopsis << "\n      " << c.what << "\n";
        s << "\nTARGET is a target's address, ADDRESS[%INTERFACE][,PORT] (for example\n"
          << "fe80::1:2%3,19642 or fe80::1:2%eth1; the port defaults to 19642), or the\n"
          << "name it announces (as listed, spaces may be written as '_').\n"
          << "Numbers are decimal or 0x hexadecimal.\n\n"
          << "Options:\n"
          << "  -i, --interface NAME   use only this interface (repeatable, or NAME,NAME)\n"
          << "      --host-name NAME   the name this host announces (default \"VIZI RORA\")\n"
          << "      --loopback         also look for targets on ::1\n"
          << "      --progress         draw the transfer progress bar even when standard\n"
          << "                         error is not a terminal\n"
          << "  -v, --verbose          more library messages on standard error (twice: all)\n"
          << "  -h, --help             this text\n"
          << "      --version          the version and the source revision\n\n"
          << "Exit status:\n"
          << "  0  success\n"
          << "  1  wrong command line\n"
          << "  2  the network cannot be used (interface, socket)\n"
          << "  3  no target by that name or address answered\n"
          << "  4  the target refused, answered wrongly or stopped answering\n"
          << "  5  a local file cannot be read or written\n";
        return s.str();
    }();
    return text;
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t& value)
{
    // Takes decimal, or hex after "0x" or "0X" with at least one digit; no sign and no spaces.
    // "0x" alone falls to decimal and fails on the 'x'.
    const bool hexa = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hexa ? text.substr(2) : text;
    if (digits.empty()) return false;
    uint64_t v = 0;
    for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hexa && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hexa && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        const uint64_t base = hexa ? 16 : 10;
        // Overflow is caught before it happens. With max 65535, "65536" stops at its last digit,
        // because 6553 > (65535 - 6) / 10 = 6552.
        if (v > (max - static_cast<uint64_t>(d)) / base) return false;
        v = v * base + static_cast<uint64_t>(d);
    }
    value = v;
    return true;
}

bool parseAddress(const std::string& input, IPAddress& address, std::string& error)
{
    // Accepts ADDRESS[%INTERFACE][,PORT], with the address optionally in brackets. The general
    // message is set first so every plain return false carries it, and it is cleared on success.
    // address is written only on success.
    error = "not a target address: " + input;
    std::string text = input;
    if (text.empty() || text.find(' ') != std::string::npos) return false;
    std::string port;
    const size_t comma = text.find(',');
    if (comma != std::string::npos) {
        port = text.substr(comma + 1);
        text.resize(comma);
    }
    std::string interface;
    const size_t percent = text.find('%');
    if (percent != std::string::npos) {
        interface = text.substr(percent + 1);
        text.resize(percent);
        if (interface.empty()) return false;
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    IPAddress a;
    if (!a.set_V6_str(text)) return false;
    uint64_t number = VELANTO::DISCOVERY_PORT;
    // The port must be decimal digits from 1 to 65535, and it defaults to DISCOVERY_PORT.
    if (comma != std::string::npos && (!isDigits(port) || !parseNumber(port, 0xFFFF, number) || number == 0)) {
        error = "not a port (1-65535): " + port;
        return false;
    }
    a.setPort(static_cast<uint16_t>(number));
    if (!interface.empty()) {
        uint64_t index = 0;
        // An interface is either a number up to 65535 or a name looked up with if_nametoindex.
        if (isDigits(interface)) {
            if (!parseNumber(interface, 0xFFFF, index)) return false;
        } else {
            index = if_nametoindex(interface.c_str());
            if (index == 0) {
                error = "no interface named " + interface;
                return false;
            }
        }
        a.if_index = static_cast<uint32_t>(index);
    }
    address = a;
    error.clear();
    return true;
}

bool parseCommandLine(const std::vector<std::string>& argv, CtlOptions& o, std::string& error)
{
    // o is reset first. Words that do not start with '-', a lone "-" and words like "-5" are
    // arguments, so negative setting values pass. Options may stand anywhere among the words.
    o = CtlOptions();
    std::vector<std::string> words;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a.size() < 2 || a[0] != '-' || isDigits(a.substr(1))) {
            words.push_back(a);
            continue;
        }
        std::string name = a;
        std::string inlineValue;
        bool hasInline = false;
        // Only long options take "=value". Otherwise a valued option takes the next word, whatever
        // it is.
        if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            inlineValue = a.substr(eq + 1);
            hasInline = true;
        }
        static const std::vector<std::string> valued = {"--interface", "-i", "--host-name", "--width", "--window"};
        if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
            const std::string* value = hasInline ? &inlineValue : (i + 1 < argv.size() ? &argv[++i] : nullptr);
            if (!takeOption(name, value, o, error)) return false;
            o.given.push_back(name);
            continue;
        }
        if (hasInline) {
            error = "option " + name + " takes no value";
            return false;
        }
        if (name == "-h" || name == "--help") o.help = true;
        else if (name == "--version") o.version = true;
        else if (name == "--loopback") o.loopback = true;
        else if (name == "--progress") o.progress = true;
        else if (name == "--sink") o.sink = true;
        else if (name == "--variant") o.variant = true;
        else if (name == "--parts") o.parts = true;
        else if (name == "--hex") o.hex = true;
        else if (name == "--text") o.text = true;
        else if (name == "-v" || name == "--verbose") ++o.verbose;
        else if (name == "-vv") o.verbose += 2;
        else {
            error = "unknown option " + name;
            return false;
        }
        o.given.push_back(name);
    }
    // After --help or --version nothing else is checked. Otherwise the command must exist, its
    // word count must fit minArgs..maxArgs, and each option given must be global or one of the
    // command's own.
    if (o.help || o.version) return true;
    if (words.empty()) {
        error = "no command given";
        return false;
    }
    o.command = words.front();
    o.args.assign(words.begin() + 1, words.end());
    const CommandSpec* c = findCommand(o.command);
    if (c == nullptr) {
        error = "unknown command " + o.command;
        return false;
    }
    if (o.args.size() < c->minArgs || o.args.size() > c->maxArgs) {
        error = std::string(o.args.size() < c->minArgs ? "too few" : "too many") + " arguments; usage: " +
                PROGRAM + " " + c->synopsis;
        return false;
    }
    // These options apply to every command; the others count only where the command table lists
    // them.
    static const std::vector<std::string> global = {"--interface", "-i", "--host-name", "--loopback",
                                                    "-v", "--verbose", "-vv", "-h", "--help"};
    for (const std::string& g : o.given) {
        const bool own = std::find(c->options.begin(), c->options.end(), g) != c->options.end();
        if (!own && std::find(global.begin(), global.end(), g) == global.end()) {
            error = "option " + g + " does not apply to " + o.command;
            return false;
        }
    }
    return true;
}

std::string listingText(const Find::ConnectMap& outputs)
{
    // Each output gives one line: the printed address up to and including its ',' before the port,
    // the output index in place of the port, the target name with '_' for spaces, and the output
    // text.
    std::string text;
    for (const auto& [address, info] : outputs) {
        const std::string full = address.get_full_str();
        text += full.substr(0, full.find(',') + 1);
        text += std::to_string(info.index);
        text += ' ' + withUnderscores(printable(info.targetName)) + ' ' + printable(info.outputText) + '\n';
    }
    return text;
}

std::string settingsTable(const std::list<Find::TargetSettingInfo>& settings)
{
    // Five columns, with the header row measured along with the rest. The number column is
    // right-aligned and the other columns are padded to their widest cell, except the last, and
    // trailing spaces are trimmed.
    if (settings.empty()) return "no settings\n";
    struct Row {
        std::string cells[5];
    };
    std::vector<Row> rows;
    rows.push_back({{"#", "name", "type", "value", "range / choices"}});
    int index = 0;
    for (const auto& s : settings) {
        Row r;
        r.cells[0] = std::to_string(++index);
        r.cells[1] = printable(s.name);
        auto choiceName = [&](int v) -> std::string {
            const long at = static_cast<long>(v) - s.minimum;
            if (at >= 0 && static_cast<size_t>(at) < s.choices.size()) return printable(s.choices[static_cast<size_t>(at)]);
            return "?";
        };
        auto choiceList = [&] {
            std::string all;
            for (size_t k = 0; k < s.choices.size(); ++k)
                all += (k ? ", " : "") + std::to_string(s.minimum + static_cast<int>(k)) + " " + printable(s.choices[k]);
            return all;
        };
        const std::string range = std::to_string(s.minimum) + ".." + std::to_string(s.maximum);
        switch (s.kind) {
        case VELANTO::KIND_TEXT:
            r.cells[2] = "text";
            r.cells[3] = quoted(s.valueText);
            break;
        case VELANTO::KIND_NUMBER:
            r.cells[2] = "number";
            r.cells[3] = std::to_string(s.value);
            r.cells[4] = range;
            break;
        case VELANTO::KIND_RANGE:
            r.cells[2] = "range";
            r.cells[3] = std::to_string(s.value);
            r.cells[4] = range;
            break;
        case VELANTO::KIND_SWITCH:
            r.cells[2] = "switch";
            r.cells[3] = std::to_string(s.value) + " (" + choiceName(s.value) + ")";
            r.cells[4] = choiceList();
            break;
        case VELANTO::KIND_CHOICE:
            r.cells[2] = "choice";
            r.cells[3] = std::to_string(s.value) + " (" + choiceName(s.value) + ")";
            r.cells[4] = choiceList();
            break;
        case VELANTO::KIND_CHOICE_TEXT:
            r.cells[2] = "choice";
            r.cells[3] = std::to_string(s.value) + " (" + printable(s.valueText) + ")";
            r.cells[4] = choiceList();
            break;
        // A kind this tool does not know shows only its number.
        default:
            r.cells[2] = "unknown";
            r.cells[3] = std::to_string(s.value);
            break;
        }
        rows.push_back(r);
    }
    size_t widths[5] = {};
    for (const Row& r : rows)
        for (int c = 0; c < 5; ++c) widths[c] = std::max(widths[c], r.cells[c].size());
    std::string text;
    for (const Row& r : rows) {
        std::string line;
        line += std::string(widths[0] - r.cells[0].size(), ' ') + r.cells[0];
        for (int c = 1; c < 5; ++c) {
            line += "  " + r.cells[c];
            if (c < 4) line += std::string(widths[c] - r.cells[c].size(), ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + '\n';
    }
    return text;
}

bool parseSigned(const std::string& text, int& value)
{
    // An optional '+' or '-' before a number that parseNumber accepts, up to 65535. "-0x10" gives
    // -16, while "+" alone and "--5" fail.
    const bool negative = !text.empty() && text[0] == '-';
    const bool sign = negative || (!text.empty() && text[0] == '+');
    uint64_t magnitude = 0;
    if (!parseNumber(sign ? text.substr(1) : text, 0xFFFF, magnitude)) return false;
    value = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
    return true;
}

std::string settingAccepts(const Find::TargetSettingInfo& s)
{
    // The phrase that follows "takes" in settingChange's errors. A number range with its maximum
    // below its minimum, or a choice setting with no choices, takes nothing.
    switch (s.kind) {
    case VELANTO::KIND_TEXT: return "a text";
    case VELANTO::KIND_NUMBER:
    case VELANTO::KIND_RANGE:
        if (s.maximum < s.minimum) return "no value (its range " + std::to_string(s.minimum) + ".." +
                                          std::to_string(s.maximum) + " is empty)";
        return "a whole number from " + std::to_string(s.minimum) + " to " + std::to_string(s.maximum);
    case VELANTO::KIND_SWITCH:
    case VELANTO::KIND_CHOICE:
    case VELANTO::KIND_CHOICE_TEXT: {
        if (s.choices.empty()) return "no value (it names no choices)";
        std::string all;
        for (size_t k = 0; k < s.choices.size(); ++k)
            all += (k ? ", " : "") + std::to_string(s.minimum + static_cast<int>(k)) + " " + printable(s.choices[k]);
        return "one of " + all + " (its name or number)";
    }
    default: return "a number from 0 to 65535, or a text with --text (its type is unknown to this tool)";
    }
}

std::string settingValueText(const Find::TargetSettingInfo& s)
{
    // Choices show as name and number, text choices as their text and number, texts in quotes, and
    // everything else as the bare number.
    switch (s.kind) {
    case VELANTO::KIND_TEXT: return quoted(s.valueText);
    case VELANTO::KIND_SWITCH:
    case VELANTO::KIND_CHOICE: return choiceName(s, s.value) + " (" + std::to_string(s.value) + ")";
    case VELANTO::KIND_CHOICE_TEXT: return printable(s.valueText) + " (" + std::to_string(s.value) + ")";
    default: return std::to_string(s.value);
    }
}

bool settingChange(const Find::TargetSettingInfo& s, const std::string& value, bool asText, SettingChange& change,
                   std::string& error)
{
    // Turns VALUE into what is sent: change.text for text kinds, and change.value with
    // change.number otherwise.
    change = SettingChange();
    auto refuse = [&](const std::string& why) {
        error = "takes " + settingAccepts(s) + ", not " + quoted(value) + why;
        return false;
    };
    if (s.kind == VELANTO::KIND_TEXT || (s.kind == VELANTO::KIND_UNKNOWN && asText)) {
        // One message carries the text; a longer one would arrive cut short.
        if (value.size() > VELANTO::MESSAGE_MAX_PAYLOAD)
            return refuse(" (" + std::to_string(value.size()) + " bytes, at most " +
                          std::to_string(VELANTO::MESSAGE_MAX_PAYLOAD) + ")");
        change.text = value;
        change.isText = true;
        return true;
    }
    int number = 0;
    const bool isNumber = !asText && parseSigned(value, number);
    // An unknown kind takes a number from 0 to 65535 (without --text); number and range kinds take
    // one within minimum..maximum.
    if (s.kind == VELANTO::KIND_UNKNOWN) {
        if (!isNumber || number < 0) return refuse("");
        change.value = number;
        change.number = static_cast<uint16_t>(number);
        return true;
    }
    if (!hasChoices(s.kind)) {
        if (asText) return refuse(" (--text: a number setting takes no text)");
        if (!isNumber || number < s.minimum || number > s.maximum) return refuse("");
        change.value = number;
        change.number = static_cast<uint16_t>(number);
        return true;
    }
    // For choice kinds VALUE may be a name or a number. With --text it is looked up only as a
    // name, because isNumber is then false.
    const int named = choiceByName(s.choices, value);
    if (named == SEVERAL_CHOICES) return refuse(" (several choices have that name)");
    const bool numbered = isNumber && number >= s.minimum && number <= s.maximum &&
                          static_cast<size_t>(number - s.minimum) < s.choices.size();
    // A VALUE that is both a valid number and the name of a different choice is refused. With
    // minimum 0 and choices {"1", "x"}, "1" is both choice 1 ("x") and the name of choice 0.
    if (numbered && named != NO_CHOICE && s.minimum + named != number) {
        error = "has " + quoted(value) + " as the number of choice " + choiceName(s, number) +
                " and as the name of choice " + std::to_string(s.minimum + named) +
                "; give that choice's number instead, or --text for the name";
        return false;
    }
    if (numbered) {
        change.value = number;
    } else if (named != NO_CHOICE) {
        change.value = s.minimum + named;
    } else {
        return refuse("");
    }
    // A negative choice value is sent modulo 65536, so -1 goes out as 65535.
    change.number = static_cast<uint16_t>(change.value);
    // A target that shows the value by its text gets the choice's name along.
    if (s.kind == VELANTO::KIND_CHOICE_TEXT) change.text = choiceName(s, change.value);
    return true;
}

uint32_t transferSequences(uint64_t bytes, uint64_t slotSize, uint64_t slots)
{
    // The number of sequences needed, rounded up: 3000 bytes with 256-byte slots, 4 to a sequence,
    // give ceil(3000 / 1024) = 3. A zero slot size or count gives 0, and the result is capped at
    // UINT32_MAX.
    const uint64_t perSequence = slotSize * slots;
    if (perSequence == 0) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>((bytes + perSequence - 1) / perSequence, UINT32_MAX));
}

std::string progressBar(uint32_t completed, uint32_t total, int barWidth)
{
    // A total of 0 draws a full bar at 100 % with no sequence count. Completed 1 of 4 at width 30
    // gives 7 '#', 23 '.', " 25 %" and "sequence 2/4", which is the sequence under way, capped at
    // the total.
    const uint64_t done = total == 0 ? 1 : std::min(completed, total);
    const uint64_t all = total == 0 ? 1 : total;
    const auto width = static_cast<uint64_t>(std::max(barWidth, 0));
    const uint64_t filled = width * done / all;
    const uint64_t percent = 100 * done / all;
    std::string text = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    const std::string p = std::to_string(percent);
    text += std::string(3 - p.size(), ' ') + p + " %";
    if (total != 0) text += " sequence " + std::to_string(std::min(done + 1, all)) + "/" + std::to_string(all);
    return text;
}

bool iconPng(const VELANTO::Icon& icon, std::vector<uint8_t>& png)
{
    png.clear();
    // Zero width, no pixels or a count that is no multiple of the width gives false, with png left
    // empty.
    if (icon.width == 0 || icon.pixels.empty() || icon.pixels.size() % icon.width != 0) return false;
    const auto height = static_cast<uint32_t>(icon.pixels.size() / icon.width);
    std::vector<uint8_t> bytes;
    // Monochrome icons repeat byte 3 of each pixel into R, G and B; colour icons pass their four
    // bytes on in order as RGBA.
    if (icon.monochrome) {
        bytes.reserve(icon.pixels.size() * 3);
        for (const auto& p : icon.pixels) bytes.insert(bytes.end(), 3, p.byte[3]);
        return PngWriter::encode(icon.width, height, PngWriter::RGB, bytes, png);
    }
    bytes.reserve(icon.pixels.size() * 4);
    for (const auto& p : icon.pixels) bytes.insert(bytes.end(), p.byte, p.byte + 4);
    return PngWriter::encode(icon.width, height, PngWriter::RGBA, bytes, png);
}

int runCommand(const CtlOptions& options, std::ostream& out, std::ostream& err, bool errIsTerminal)
{
    // Help is printed before the log or the network is touched.
    if (options.help) {
        out << usageText();
        return EXIT_OK;
    }
    // The log object is made before the Runner, so it is destroyed after it and stays on while the
    // Runner's destructor closes the find object and socket.
    LogToStream log(err, options.verbose);
    Runner runner(options, out, err, errIsTerminal);
    return runner.run();
}

}  // namespace CTL
