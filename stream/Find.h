#pragma once
// Discovery of the targets on the local links and of their outputs, as a
// pipeline of four stages, each run from scratch on every call:
//
//   1 findTarget(found)               FIND_REQ multicast three times on every
//                                     interface; the targets that answer and
//                                     pass the product filter (muchID)
//   2 findTarget(found, outputs, m)   per target: the outputs, their stream
//                                     ports, names and channel parameters
//   3 findTarget(found, states)       per target: state and source of every
//                                     output
//   4 SortStatus(...)                 the outputs fed by one output of the
//                                     host's choice, as an ordered chain
//
// Every target is told the host's name and ID (NotisName) before stage 1
// accepts it and before stages 2 and 3 query it. Every exchange is a sendAck
// (30 ms per send, three sends) or sendMulti on the find object's own
// connection. A false result always means a socket error; the maps keep what
// was filled until then. Silent or refusing targets simply yield nothing.
//
// Interfaces: open() with a list of interfaces restricts discovery to them
// for the object's whole life (every stage-1 pass multicasts on exactly that
// selection); open() without one discovers on every link-local interface
// present at the time of each pass.
//
// A find object is used by one thread at a time; nothing here locks. The
// one exception is cancel()/resume(), an atomic flag another thread may set
// to end a run early. Limits (setLimits) bound a run against peers that
// announce too much, fall silent halfway or flood the link; without them a
// run asks everything, as long as it takes.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "stream/Connection.h"
#include "stream/ConnectionBuffer.h"
#include "stream/Send.h"

namespace VELANTO {

// ---- target queries: the icon record (Find::downloadIcon)
struct Icon {
    // Four bytes: as the target sent them (pixel kinds 0 and 1), or three
    // zero bytes and the target's byte last (kind 2).
    struct Pixel {
        uint8_t byte[4] = {0, 0, 0, 0};
        bool operator==(const Pixel&) const = default;
    };
    // Sent with one byte per pixel (kind 2).
    bool monochrome = false;
    // width x height pixels, row after row, top row first.
    std::vector<Pixel> pixels;
    // Pixels per row; 0: no icon. The height is pixels.size() / width.
    uint16_t width = 0;
};
// ---- end of the icon record

class Find : public Connection {
public:
    struct Setting {
        // The product ID to accept; 0 accepts every target.
        uint64_t muchId = ~uint64_t{0};
        // Highest protocol version accepted from an output; 0 accepts all.
        uint16_t protocolVersion = 1;
        // The host's name, sent in NOTISNAME_REQ.
        std::string hostName;
        // PRELUDE_REQ before every PORT_REQ and STATUS_REQ exchange.
        bool usePrelude = false;
        // ::1 counts as an interface.
        bool useLoopback = false;
        // Further accepted product IDs.
        std::vector<uint64_t> muchIds;
        // The host's ID, sent in NOTISNAME_REQ.
        uint64_t hostId = ~uint64_t{0};

        Setting() = default;
        explicit Setting(std::string name) : hostName(std::move(name)) {}
    };

    // How PORT_REQ exchanges ask for outputs (bit set). Of the kind bits the
    // lowest present wins.
    enum MODE : uint32_t {
        MODE_NONE = 0,
        // Kind 1; an answer advertising kind bit 1, or no kinds, is accepted.
        MODE_KIND1 = 0x01,
        // Kind 2; the answer must advertise bit 2.
        MODE_KIND2 = 0x02,
        // Kind 4; the answer must advertise bit 4. No SYNCHRO_CHANNEL_REQ.
        MODE_KIND4 = 0x04,
        // The output number travels in option0; the count is read from it.
        MODE_OPTION0 = 0x08,
        // The output number travels in option1 (when MODE_OPTION0 is absent);
        // the second overview value is read from it.
        MODE_OPTION1 = 0x10,
    };

    // Stage 1, keyed by the target's control address as it answered.
    struct FindTargetSt {
        uint64_t id = 0;          // product ID (FIND_ANS 64-bit option)
        std::string targetName;   // FIND_ANS text
    };

    // The options of SYNCHRO_CHANNEL_ANS; all 0 when not asked or not answered.
    struct SynchroNodeInfo {
        uint16_t option0 = 0;
        uint16_t option1 = 0;
        uint16_t option2 = 0;
        uint16_t option3 = 0;
    };

    // Stage 2, keyed by the output's stream address (the target's address
    // with the output's stream port).
    struct TargetConnectInfo {
        uint64_t id = 0;
        uint16_t reserved = 0;
        uint16_t index = 0;        // output number, from 1
        uint16_t version = 0;      // protocol version of the output
        std::string targetName;
        std::string outputText;    // OUTPUT_ANS text, "[myaddress]" resolved
        ZEFRA::IPAddress address;  // the target's control address
        std::string outputName;
        bool multiport = false;    // the target gave more than one output
        SynchroNodeInfo nodeInfo;
    };

    // Stage 3, keyed by the output's stream address.
    struct TargetStatusInfo {
        uint64_t id = 0;
        uint16_t index = 0;
        uint16_t version = 0;
        std::string targetName;
        uint16_t status = 0;       // the output's state as the target reports it
        // The output's source: IPv6 address and, in the port position, its
        // number; ::1 for a source inside the same target. The interface
        // index is the reporting target's link.
        ZEFRA::IPAddress peer;
        std::string outputName;
    };

    // One output of a chain.
    struct StatusSortSt {
        uint64_t id = 0;
        uint16_t index = 0;
        uint16_t version = 0;
        std::string targetName;
        uint16_t status = 0;
        ZEFRA::IPAddress peer;
        std::string outputName;
        ZEFRA::IPAddress address;  // the output's stream address
        bool volumeTarget = false; // last output of its branch: volume goes here
        bool playTarget = false;   // fed directly by the chosen input
    };

    // A chain: the outputs fed directly first, each followed by the outputs
    // hanging on it.
    class StatusSort : public std::list<StatusSortSt> {
    public:
        // The first entry whose address equals address (IPv6 address, port
        // and interface index), or end().
        iterator find(const ZEFRA::IPAddress& address);
        const_iterator find(const ZEFRA::IPAddress& address) const;
        // Chains of the same length compare equal; their entries are not
        // compared (callers that need to know compare entries themselves).
        bool operator==(const StatusSort& other) const { return size() == other.size(); }
    };

    using FindTargetMap = std::map<ZEFRA::IPAddress, FindTargetSt>;
    using ConnectMap = std::map<ZEFRA::IPAddress, TargetConnectInfo>;
    using StatusMap = std::map<ZEFRA::IPAddress, TargetStatusInfo>;

    // The overview's output tables: bit i (bit i & 7 of byte i >> 3) set
    // when output i is offered.
    static constexpr size_t BITMAP_SIZE = 512;
    using Bitmap = std::array<uint8_t, BITMAP_SIZE>;

    static constexpr uint32_t RELEASE_NO = 148;
    // Answer time-out of every exchange (per send).
    static constexpr ZEFRA::Clock ANSWER_TIMEOUT = 30 * ZEFRA::CLOCK_MILLISECOND;
    // Multicast passes of stage 1.
    static constexpr int FIND_PASSES = 3;

    // Bounds on one pipeline run, for a user that must not be held up by a
    // peer announcing more outputs than any target has, going silent
    // halfway, or by answers nobody asked for. The defaults bound nothing:
    // every answering address, every announced output, as long as it takes.
    struct Limits {
        // Answering addresses stage 1 takes (0: all). Targets that answered
        // the host's name in an earlier run come first, then address order.
        size_t targets = 0;
        // Output numbers stages 2 and 3 ask per target (0: all announced).
        uint32_t outputs = 0;
        // Time one target may take in stage 2 and again in stage 3 (0: no
        // limit).
        ZEFRA::Clock targetTime = 0;
        // A target that leaves an exchange of stage 2 or 3 unanswered (every
        // send) is not asked anything more in this run.
        bool giveUpSilent = false;
        // Stage 1 tells every answering address the host's name at once,
        // one set of windows for all, and keeps only the addresses that
        // answer it: a silent address costs no time-out of its own.
        bool notifyTogether = false;
        // Answers waiting on the socket are drained before each multicast:
        // what came before the question is no answer to it.
        bool drainFirst = false;
    };
    void setLimits(const Limits& limits) { limits_ = limits; }
    const Limits& limits() const { return limits_; }

    // Targets (control addresses) whose stage 2 or 3 in this run stopped
    // short: given up silent, cut at the output limit or the time limit, or
    // cancelled. Their outputs missing from the maps are unknown, not gone.
    // Emptied by stage 1.
    const std::set<ZEFRA::IPAddress>& cutShort() const { return cutShort_; }
    // Those of them that announced more outputs than Limits::outputs, with
    // the count they announced. Emptied by stage 1.
    const std::map<ZEFRA::IPAddress, uint32_t>& outputsOverLimit() const { return outputsOverLimit_; }
    // Another thread may ask a run to stop: every stage ends at its next
    // exchange (stage 1 with an empty map), the rest cut short. Stays set
    // until resumed.
    void cancel() { cancel_.store(true); }
    void resume() { cancel_.store(false); }
    bool cancelled() const { return cancel_.load(); }

    // Own socket, opened by open().
    explicit Find(const Setting& setting);
    // A socket created and opened elsewhere (the daemon's normal mode).
    Find(const Setting& setting, ZEFRA::EthernetSocket& socket);
    ~Find() override;

    // Restricts discovery to the interfaces of these addresses (those with
    // interface index 0 name no interface and are dropped; none left: every
    // interface), then opens the connection on an ephemeral port. The result
    // of the opening.
    bool open(const std::list<ZEFRA::IPAddress>& interfaces);
    // By interface names: for each non-empty name the first link-local
    // address (::1 with useLoopback) of that interface. A name without an
    // address makes the call fail without opening. No name: every interface.
    bool open(const std::list<std::string>& names);
    // By interface index (0: every interface), with ::1 added when
    // useLoopback. False when no address carries the index.
    bool open(uint16_t ifIndex);
    // One address (its interface); an all-zero address: every interface.
    bool open(const ZEFRA::IPAddress& address);
    bool open();
    void close();

    // The product filter: id when accepted, all ones when rejected. (An
    // accepted all-ones ID gives all ones too; findTarget decides by the
    // filter itself, not by this value.)
    uint64_t muchID(uint64_t id);

    // NOTISNAME_REQ (STATUS_OK, hostId, hostName) to target; the answer is
    // not inspected. The exchange's result.
    bool NotisName(const ZEFRA::IPAddress& target);

    // The output overview: count (MODE_OPTION0) or second (MODE_OPTION1) and
    // the two output tables when the target sends them (each filled with
    // 0xFF first, every output offered). Outputs stay 0 when the target is
    // silent, refuses, or does not offer the kind. False on a socket error.
    bool getPort(const ZEFRA::IPAddress& target, MODE mode, uint16_t& count, uint16_t& second,
                 Bitmap* bitmap1 = nullptr, Bitmap* bitmap2 = nullptr);
    // One output: its stream address (empty when not offered or of a
    // protocol version too new), version, name and channel parameters.
    // False on a socket error, or when mode names no kind or no option.
    bool getPort(const ZEFRA::IPAddress& target, MODE mode, uint16_t index, ZEFRA::IPAddress& output,
                 uint16_t& version, std::string& outputName, SynchroNodeInfo& nodeInfo);

    // Number of outputs the target reports state for (0 when it does not
    // answer). False on a socket error.
    bool getStatus(const ZEFRA::IPAddress& target, uint16_t& count);
    // One output's state: stream address (empty when not answered or of a
    // protocol version too new), version, name, source (peer) and status.
    bool getStatus(const ZEFRA::IPAddress& target, uint16_t index, ZEFRA::IPAddress& output, uint16_t& version,
                   std::string& outputName, ZEFRA::IPAddress& peer, uint16_t& status);

    // Stage 1: the targets on the links.
    bool findTarget(FindTargetMap& found);
    // Stage 2: the outputs of the found targets.
    bool findTarget(const FindTargetMap& found, ConnectMap& outputs, MODE mode);
    // Stage 3: the state of every output of the found targets.
    bool findTarget(const FindTargetMap& found, StatusMap& states);

    // Stage 4: the chain hanging on input index of output's target. Direct
    // outputs: status 1 (statusOne) or 2, source ::1 with number index, on
    // output's address and interface. Then, until nothing more is added,
    // every output with status 0 on the same link whose source is an output
    // already in the chain goes right after that output (the first one with
    // the source's address and number, should several match); only the last
    // output of each branch keeps volumeTarget, only direct outputs have
    // playTarget. Every output appears at most once.
    static void SortStatus(ZEFRA::IPAddress output, uint16_t index, bool statusOne, const StatusMap& states,
                           StatusSort& chain);

    // Send MTU towards target (defined in stream/FindMTU.cpp, see
    // measureSendMTU there): activeMtu the largest message that arrives
    // intact, headers included; interfaceMtu the MTU of the local interface
    // that leads to target. Runs on this object's connection, after open().
    bool measSendMTU(const ZEFRA::IPAddress& target, uint32_t& activeMtu, uint32_t& interfaceMtu);
    bool measSendMTU(const ZEFRA::IPAddress& target, uint32_t& activeMtu);

    // The interfaces discovery is restricted to; empty: every interface.
    const std::list<IfEntry>& selectedInterfaces() const { return selected_; }
    const Setting& setting() const { return setting_; }

    // ---- target settings and transfer
    // (stream/TargetSetting.cpp and stream/FindTransfer.cpp). Every exchange
    // is a sendAck to target exactly as given, 30 ms per send. False on a
    // socket error and on a missing, refused or mismatching answer.

    // One setting of a target or of its sink; defined in
    // stream/TargetSetting.h.
    struct TargetSettingInfo;

    // The target's (sink's) settings with their values and value names. On
    // failure the settings read until then stay in settings. A list longer
    // than any target's (SETTINGS_MAX settings, SETTING_CHOICES_MAX choices
    // each, SETTINGS_TEXT_MAX bytes of text in all) is not read on: it fails,
    // and settingsListTooLong() says so until the next list is read.
    static constexpr uint32_t SETTINGS_MAX = 1024;
    static constexpr uint32_t SETTING_CHOICES_MAX = 1024;
    static constexpr uint64_t SETTINGS_TEXT_MAX = 1024 * 1024;
    bool settingsListTooLong() const { return settingsTooLong_; }
    bool TargetSetting(ZEFRA::IPAddress target, std::list<TargetSettingInfo>& settings, bool requestVariant);
    bool SinkSetting(ZEFRA::IPAddress target, std::list<TargetSettingInfo>& settings, bool requestVariant);
    // Changes setting index (from 1); a missing number is 0, a missing text
    // empty. True when the target answered.
    bool setTargetSetting(ZEFRA::IPAddress target, uint16_t index, const std::string& value);
    bool setTargetSetting(ZEFRA::IPAddress target, uint16_t index, uint16_t number);
    bool setTargetSetting(ZEFRA::IPAddress target, uint16_t index, const std::string& value, uint16_t number);
    bool setSinkSetting(ZEFRA::IPAddress target, uint16_t index, const std::string& value);
    bool setSinkSetting(ZEFRA::IPAddress target, uint16_t index, uint16_t number);
    bool setSinkSetting(ZEFRA::IPAddress target, uint16_t index, const std::string& value, uint16_t number);
    // Closes a series of changes (finaleFlag: option1 1, else 2).
    bool TargetSettingFinale(ZEFRA::IPAddress target, bool finaleFlag);
    bool SinkSettingFinale(ZEFRA::IPAddress target, bool finaleFlag);
    // The same with the list's MessageID (TARGETSETTING_REQ or
    // SINKSETTING_REQ).
    bool _TargetSetting(MessageID id, ZEFRA::IPAddress target, std::list<TargetSettingInfo>& settings,
                        bool requestVariant);
    bool _setTargetSetting(MessageID id, ZEFRA::IPAddress target, uint16_t index, const std::string& value,
                           uint16_t number);
    bool _setTargetSetting(MessageID id, ZEFRA::IPAddress target, uint16_t index, const std::string& value);
    bool _setTargetSetting(MessageID id, ZEFRA::IPAddress target, uint16_t index, uint16_t number);
    bool _TargetSettingFinale(MessageID id, ZEFRA::IPAddress target, bool finaleFlag);

    // Answer wait of one transfer burst.
    static constexpr ZEFRA::Clock TRANSFER_ACK_TIMEOUT = ZEFRA::CLOCK_SECOND;
    // Loss reports within one burst that end the transfer.
    static constexpr int TRANSFER_RETRIES = 11;

    // A transfer's geometry as the target announced it.
    struct TransferPlan {
        uint16_t area = 0;              // transfer area index + 1
        uint64_t window = 0;            // burst bytes at most (UINT64_MAX: no limit)
        uint64_t slotSize = 1;          // bytes of one slot (one message)
        uint64_t slotsPerSequence = 1;
        uint64_t sequences = 1;
    };

    // Writes data into transfer area index of target in acknowledged bursts
    // of at most windowLimit bytes (0: the target's own limit), then checks
    // it with TransferFinish. progress(sequence, sequences) before every
    // sequence. Acknowledgements count only from target itself.
    bool Transfer(ZEFRA::IPAddress target, int index, ZEFRA::BufferCS_const data, uint64_t windowLimit,
                  std::function<void(uint16_t, uint16_t)> progress);
    bool Transfer(ZEFRA::IPAddress target, int index, ZEFRA::BufferCS_const data, uint64_t windowLimit);
    // Ends a transfer: crc goes out, result (0xFFFF) comes back as the
    // target's verdict (0xFFFF accepted). True when the target echoed area
    // and crc.
    bool TransferFinish(ZEFRA::IPAddress target, int index, uint16_t& crc, uint16_t& result);
    bool FwVersion(ZEFRA::IPAddress target, std::string& version);
    bool FwURL(ZEFRA::IPAddress target, std::string& location);
    // REBOOT_REQ with option0 value (withValue) or 0; true when the target
    // echoes that option0.
    bool Reboot(ZEFRA::IPAddress target, bool withValue, uint16_t value);
    // ---- end of target settings and transfer

    // ---- target queries
    // (stream/FindQuery.cpp). Single-target exchanges: sendAck to target
    // exactly as given (its control address, port DISCOVERY_PORT), 30 ms per
    // send. A silent or refusing target never counts as a socket error.

    // An icon selector: bits 16-23 the icon set (0, 1 or 2, choosing the
    // message pair ICON_REQ/ICON_ANS + 2 x set), bits 0-15 the icon number.
    using ICON = uint32_t;
    // Selectors above this are refused.
    static constexpr ICON ICON_MAX = 0x2FFFF;
    // Lists a target sends are read only up to these bounds, far above any
    // real target's and low enough that a target answering without end
    // costs a few megabytes at most: a longer list fails its query, and
    // listTooLong() says which bound it passed. An icon header announcing
    // more pixels than ICON_MAX_PIXELS (2048 x 2048, 16 MiB of pixels) is
    // refused before any storage is made; ICON_ANSWERS_MAX bounds the
    // answers of one icon (the largest icon in full slices takes about
    // 14,000), so a target handing out a pixel at a time cannot hold the
    // download for hours.
    static constexpr uint32_t ICON_MAX_PIXELS = 1u << 22;
    static constexpr uint32_t ICON_ANSWERS_MAX = 1u << 16;
    static constexpr uint32_t INFORMATION_PARTS_MAX = 1024;
    static constexpr uint64_t INFORMATION_TEXT_MAX = 1024 * 1024;
    static constexpr uint32_t ALTERNATES_MAX = 1024;
    static constexpr uint64_t ALTERNATES_TEXT_MAX = 1024 * 1024;

    // Which bound the last query passed (None: it passed none).
    enum class LongList : uint32_t {
        None = 0,
        InformationParts,  // parts announced
        InformationText,   // bytes of text over all parts
        Alternates,        // alternates announced
        AlternatesText,    // bytes of text over all alternates
        IconPixels,        // pixels announced by an icon's header
        IconAnswers,       // answers one icon took
    };
    struct TooLong {
        LongList list = LongList::None;
        uint64_t announced = 0;  // what the target announced or sent so far
        uint64_t bound = 0;      // the bound it passed
    };
    // Set by Infomation (parts form), Alternate and downloadIcon; cleared
    // when the next of them starts.
    const TooLong& listTooLong() const { return tooLong_; }

    struct AlternateInfo {
        std::string firstText;
        std::string secondText;
        uint16_t value = 0;
    };

    // True only when the target answers FIND_REQ.
    bool pingTarget(ZEFRA::IPAddress target);
    // The product ID (through muchID, all ones when rejected or silent) and
    // name of one target; the name stays when the target is silent. False
    // on a socket error.
    bool getTarget(const ZEFRA::IPAddress& target, uint64_t& id, std::string& name);
    // Output index of a target known by its IPv6 address alone: tried on
    // every interface (::1 for a loopback target) until one gives the
    // output. output stays empty when none does; info keeps id, outputName
    // and multiport as they were.
    bool getOutput(const ZEFRA::IPAddress& target, uint16_t index, ZEFRA::IPAddress& output,
                   TargetConnectInfo& info);
    // Whether outputs holds another output (other port) of output's target
    // on the same interface.
    static bool is_multiport(const ConnectMap& outputs, const ZEFRA::IPAddress& output);
    // Information item as text, bytes, or the list of its parts. False on a
    // socket error and when the target does not answer the (first) request.
    bool Infomation(ZEFRA::IPAddress target, uint16_t item, std::string& value);
    bool Infomation(ZEFRA::IPAddress target, uint16_t item, ZEFRA::Buffer& value);
    bool Infomation(ZEFRA::IPAddress target, uint16_t item, std::vector<std::string>& parts);
    // The target's alternates. False when any item is missing or answers
    // for another number; the items read until then stay.
    bool Alternate(ZEFRA::IPAddress target, std::vector<AlternateInfo>& list);
    // One icon. True with no icon when the target has none; false (out
    // cleared) when the download breaks off, and for a selector above
    // ICON_MAX (out untouched).
    bool downloadIcon(ZEFRA::IPAddress target, ICON icon, Icon& out);
    // The icon of the related numbers that suits wantedWidth best.
    bool downloadIcon(ZEFRA::IPAddress target, ICON icon, Icon& out, uint16_t wantedWidth);
    // ---- end of target queries

protected:
    // request (already set) addressed to target and exchanged for answerId
    // with the answer time-out.
    bool exchange(ConnectionBuffer& request, const ZEFRA::IPAddress& target, MessageID answerId,
                  ConnectionBuffer& answer);
    // PRELUDE_REQ to target when usePrelude is set; false when that exchange
    // failed.
    bool prelude(const ZEFRA::IPAddress& target);
    // The product filter's decision.
    bool accepts(uint64_t id) const;
    // The protocol check of an output's version; logs a refusal.
    bool versionAccepted(uint16_t version) const;

private:
    // NOTISNAME_REQ to every address at once, up to three sends each, one
    // window per round for all; answered gets those that answered (any
    // answer of theirs, a refusal or an echo too). Packets from elsewhere are
    // dropped. False on a socket error.
    bool notisNameAll(const std::vector<ZEFRA::IPAddress>& targets, std::set<ZEFRA::IPAddress>& answered);
    // The first TRANSFER_REQ: the area exists; plan.window from the target's
    // limit and windowLimit. Logs a refusal.
    bool transferArea(const ZEFRA::IPAddress& target, int index, uint64_t windowLimit, TransferPlan& plan);
    // The second TRANSFER_REQ: the slot geometry of plan.area, which must
    // hold dataSize bytes in slots a message can carry. Logs a refusal.
    bool transferSlots(const ZEFRA::IPAddress& target, uint64_t dataSize, TransferPlan& plan);
    // Reads and drops what waits on the socket (a bounded number of
    // packets). False on a socket error.
    bool drain();
    // Whether the running stage must stop asking target now: cancelled,
    // given up silent, or over its time (started at start).
    bool stopAsking(const ZEFRA::IPAddress& target, ZEFRA::Clock start);
    // A stage's questions to one target; goOn() after every exchange tells
    // whether asking it may go on. False on a socket error.
    using TargetQuestions = std::function<bool(const ZEFRA::IPAddress& target, const FindTargetSt& info,
                                               const std::function<bool()>& goOn)>;
    // Every found target in turn: those stopAsking rules out are skipped,
    // the others get the host's name (NOTISNAME_REQ) and, while they may be
    // asked on, ask. False on a socket error.
    bool askEachTarget(const FindTargetMap& found, const TargetQuestions& ask);
    // Stage 2 for one target: its outputs into outputs.
    bool askOutputs(const ZEFRA::IPAddress& target, const FindTargetSt& info, MODE mode, Bitmap& bitmap,
                    ConnectMap& outputs, const std::function<bool()>& goOn);
    // Stage 3 for one target: its outputs' states into states.
    bool askStates(const ZEFRA::IPAddress& target, const FindTargetSt& info, StatusMap& states,
                   const std::function<bool()>& goOn);
    // How many of count outputs target is asked about, the limit applied; a
    // cut is recorded for the stage's report.
    uint32_t outputsToAsk(const ZEFRA::IPAddress& target, uint16_t count);
    // After an exchange with target: gives it up when it went silent since
    // silences was taken (and the limits say so), takes silences afresh,
    // and tells whether asking it may go on.
    bool keepAsking(const ZEFRA::IPAddress& target, ZEFRA::Clock start, uint64_t& silences);

    Limits limits_;
    std::atomic<bool> cancel_{false};
    std::set<ZEFRA::IPAddress> cutShort_;
    // Targets given up silent in this run.
    std::set<ZEFRA::IPAddress> silent_;
    // Targets that answered the host's name in an earlier run.
    std::set<ZEFRA::IPAddress> known_;
    // Exchanges that stayed unanswered so far (every send).
    uint64_t silences_ = 0;
    Setting setting_;
    bool settingsTooLong_ = false;
    TooLong tooLong_;
    std::map<ZEFRA::IPAddress, uint32_t> outputsOverLimit_;
    // Records that list passed bound; false, for the query to return.
    bool tooLong(LongList list, uint64_t announced, uint64_t bound);
    // The interfaces open() was given, kept apart from the connection's
    // remembered list, which any refreshing listing drops.
    std::list<IfEntry> selected_;
};

constexpr Find::MODE operator|(Find::MODE a, Find::MODE b)
{
    return static_cast<Find::MODE>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

}  // namespace VELANTO
