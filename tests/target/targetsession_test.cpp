// The software target's side of the stream-session handshake: format
// inquiry, parameters, latency, packet sizes and the large-datagram probe,
// connect preparation and host name, each as its settings say, with the fault
// switches and against malformed requests.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream/Format.h"
#include "target/TargetConfig.h"
#include "target/TargetServer.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"
#include "tests/target/ServedTarget.h"
#include "tests/target/TargetClient.h"

using TARGET::OutputConfig;
using TARGET::TargetConfig;
using TARGET::TargetServer;
using targettest::address;
using targettest::TargetClient;
using ZEFRA::IPAddress;
using namespace VELANTO;

namespace {

// ------------------------------------------------------------------ settings

TargetConfig parsed(const std::string& text)
{
    TargetConfig c;
    std::string error;
    // EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
    // returns a value. On a parse failure the error text is printed and the test goes on with
    // whatever c holds.
    EXPECT_TRUE(TargetConfig::fromString(text, c, error)) << error;
    return c;
}

// Each setter is checked on its own, so a rejected type, channel count or rate is reported where
// the word is built. getWord() is still returned if a setter fails, so the case then compares
// against a partial word.
uint64_t format(FormatID type, unsigned channels, unsigned long hz)
{
    FormatConfigure f;
    EXPECT_TRUE(f.setFormat(type));
    EXPECT_TRUE(f.setChannel(channels));
    EXPECT_TRUE(f.setSpeed(hz));
    return f.getWord();
}

// True when f has no bit outside support, which is the host's acceptance test. Example: support
// 0b1010 with f 0b0010 gives f & ~support == 0, so true. With f 0b0110 it leaves 0b0100, so false.
bool covers(uint64_t support, uint64_t f) { return (f & ~support) == 0; }

TEST(TargetSessionConfig, DefaultsAreATwoChannelPcmAndDsdTarget)
{
    // Empty settings give the built-in defaults. outputs.at(0) throws std::out_of_range if no
    // output was made, and gtest reports that as a failure of this test.
    const OutputConfig o = parsed("").outputs.at(0);
    // What the host would send such a target and whether the support word
    // of its family takes every bit of it, as the host checks.
    struct Case {
        const char* what;
        uint64_t support;
        uint64_t f;
        bool accepted;
    };
    // The two DSD words differ in bit order and byte order. The "DSD msb in the lsb word" case
    // checks the msb/big word against the lsb support word and expects it to be uncovered.
    const FormatID dsdLsbLittle = DSD1 | DSD_LSB | DSD_LITTLE | DSD_WORD32;
    const FormatID dsdMsbBig = DSD1 | DSD_MSB | DSD_BIG | DSD_WORD32;
    // The expected outcomes pin down what the default support words hold. For example, 352.8 kHz
    // is covered but 768 kHz is not, and 6 channels, float and 8-bit are outside the PCM word.
    const Case cases[] = {
        {"16 bit 44.1 kHz", o.formatPCM, format(PCM_S16, 2, 44100), true},
        {"24 bit 192 kHz", o.formatPCM, format(PCM_S24, 2, 192000), true},
        {"32 bit 352.8 kHz", o.formatPCM, format(PCM_S32, 2, 352800), true},
        {"32 bit 768 kHz", o.formatPCM, format(PCM_S32, 2, 768000), false},
        {"16 bit 6 channels", o.formatPCM, format(PCM_S16, 6, 48000), false},
        {"float", o.formatPCM, format(PCM_F32, 2, 48000), false},
        {"8 bit", o.formatPCM, format(PCM_S8, 2, 48000), false},
        {"DSD64 lsb little", o.formatDSDlsb, format(dsdLsbLittle, 2, 2822400), true},
        {"DSD256 at 48k lsb little", o.formatDSDlsb, format(dsdLsbLittle, 2, 48000 * 256), true},
        {"DSD64 msb big", o.formatDSDmsb, format(dsdMsbBig, 2, 2822400), true},
        {"DSD512", o.formatDSDmsb, format(dsdMsbBig, 2, 44100 * 512), false},
        {"DSD msb in the lsb word", o.formatDSDlsb, format(dsdMsbBig, 2, 2822400), false},
    };
    for (const auto& c : cases) {
        // Names the case in any failure message, since all cases share one loop.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(covers(c.support, c.f), c.accepted);
    }
    // The three Parameter numbers are kept as 16-bit values, in the order given in the settings.
    EXPECT_EQ(o.parameter, (std::array<uint16_t, 3>{100, 1000, 4}));
    EXPECT_EQ(o.latency, 100);
    EXPECT_EQ(o.latencyMax, 2000);
    EXPECT_EQ(o.latencyHw, 10);
    // The four DataSize numbers land in dataSizeMin, cycleBytes, dataSizeReq and dataSizeMax, in
    // that order, as the next test shows with distinct values.
    EXPECT_EQ(o.dataSizeMin, 1500);
    EXPECT_EQ(o.cycleBytes, 15000);
    EXPECT_EQ(o.dataSizeReq, 1500);
    EXPECT_EQ(o.dataSizeMax, 1500u);
    EXPECT_EQ(o.dataSizeMtu, 65535u);
}

TEST(TargetSessionConfig, EachOutputHasItsOwnHandshakeValues)
{
    // Only output2 gets a section, and it carries edge values: zeros, the 16-bit top 65535, and
    // the 32-bit top 4294967295 for the last DataSize number.
    const TargetConfig c = parsed(
        "[target]\nOutputs=2\n"
        "[output2]\nFormatPCM=0x1E00000202\nFormatDSDlsb=0\nFormatDSDmsb=0x20002E10001\n"
        "Parameter=3,0x10,0x20\nLatency=0\nLatencyMax=0\nLatencyHw=65535\n"
        "DataSize=0,0xFFFF,9000,4294967295\nDataSizeMtu=9000\n");
    const OutputConfig& a = c.outputs.at(0);
    const OutputConfig& b = c.outputs.at(1);
    // Output1 keeps every default even though output2 is configured, so the values do not leak
    // between sections.
    EXPECT_EQ(a.formatPCM, TARGET::DEFAULT_FORMAT_PCM);
    EXPECT_EQ(a.latency, 100);
    EXPECT_EQ(b.formatPCM, 0x1E00000202u);
    EXPECT_EQ(b.formatDSDlsb, 0u);
    EXPECT_EQ(b.formatDSDmsb, 0x20002E10001u);
    EXPECT_EQ(b.parameter, (std::array<uint16_t, 3>{3, 0x10, 0x20}));
    EXPECT_EQ(b.latency, 0);
    EXPECT_EQ(b.latencyMax, 0);
    // 65535 is accepted here, while the refusal cases reject 65536 for Parameter and -1 for
    // LatencyHw. The 16-bit range is the limit.
    EXPECT_EQ(b.latencyHw, 65535);
    EXPECT_EQ(b.dataSizeMin, 0);
    EXPECT_EQ(b.cycleBytes, 0xFFFF);
    EXPECT_EQ(b.dataSizeReq, 9000);
    // 4294967295 is accepted as the fourth DataSize number, but 4294967296 is refused below. Only
    // that number takes a 32-bit range; the second number is refused at 70000.
    EXPECT_EQ(b.dataSizeMax, 4294967295u);
    EXPECT_EQ(b.dataSizeMtu, 9000u);
}

TEST(TargetSessionConfig, MalformedHandshakeValuesAreRefusedNamingTheKey)
{
    struct Case {
        const char* settings;
        const char* expected;  // part of the error
    };
    // Each settings text has one bad key, and expected is a fragment the error must contain. Some
    // fragments carry the section name, others the offending value in quotes.
    const Case cases[] = {
        {"[output1]\nFormatPCM=0x10002\n", "[output1] FormatPCM"},      // a DSD type in the PCM word
        {"[output1]\nFormatPCM=0x100202\n", "FormatPCM"},               // a DSD flag
        {"[output1]\nFormatPCM=0x3000000002\n", "FormatPCM"},           // no sample type
        {"[output1]\nFormatDSDlsb=0x2610002\n", "FormatDSDlsb"},        // msb bit order in the lsb word
        {"[output1]\nFormatDSDmsb=0x2910002\n", "FormatDSDmsb"},
        {"[output1]\nFormatDSDmsb=0x200202\n", "FormatDSDmsb"},         // a PCM type, no DSD type
        {"[output1]\nFormatPCM=pcm\n", "'pcm'"},
        {"[output1]\nParameter=1,2\n", "needs 3 numbers"},
        {"[output1]\nParameter=1,2,65536\n", "'65536'"},
        {"[output1]\nLatency=300\nLatencyMax=200\n", "[output1] Latency"},
        {"[output1]\nLatencyHw=-1\n", "LatencyHw"},
        {"[output1]\nDataSize=1500,15000,1500\n", "needs 4 numbers"},
        {"[output1]\nDataSize=1500,70000,1500,1500\n", "'70000'"},
        {"[output1]\nDataSize=1500,15000,1500,4294967296\n", "'4294967296'"},
        {"[output1]\nDataSizeMtu=0\n", "DataSizeMtu"},
        {"[output1]\nDataSizeMtu=65536\n", "DataSizeMtu"},
        {"[target]\nLatency=100\n", "unknown key 'Latency'"},  // per output only
    };
    // Each case is parsed separately, so one refusal cannot hide another.
    for (const auto& c : cases) targettest::expectRefused(c.settings, c.expected);
}

// ------------------------------------------------------------------ the lab

// The target in node 1 of a two-node lab, served from a thread of this
// process; the client talks from node 0.
class TargetSessionTest : public targettest::ServedTargetTest {
protected:
    // 19701 is the port these tests use for output 1, and 19702 for output 2, as the session
    // numbers checked below show.
    IPAddress target(uint16_t port = 19701) const
    {
        return targetAt(port);
    }

    // Sends a header-only request with a 64-bit option and waits for the
    // answer.
    ::testing::AssertionResult ask(MessageID id, uint64_t option, uint16_t port = 19701,
                                   StatusID status = STATUS_NONE)
    {
        // build() prepares a fresh request for the id, and set() then puts the 64-bit option in.
        // Returning an AssertionResult lets ASSERT_TRUE(ask(...)) print why the exchange failed.
        client.build(id, status);
        client.request->set(id, status, option);
        if (!client.exchange(target(port))) return ::testing::AssertionFailure() << "no answer";
        if (!client.answer->valid()) return ::testing::AssertionFailure() << "invalid answer";
        return ::testing::AssertionSuccess();
    }

    // Returns a copy of the server's session state at this moment. A missing session is flagged by
    // EXPECT but still returns a default-constructed Session, so later checks compare against
    // that.
    TargetServer::Session session(uint16_t number = 1)
    {
        TargetServer::Session s;
        EXPECT_TRUE(server_->session(number, s));
        return s;
    }

    const lab::Lab& labNet() const { return *net_; }

    // The client as the target sees it.
    IPAddress clientAddress() const
    {
        // Built from node 0's link-local address, node 1's interface index and the client's port.
        // These are the sender details the target in node 1 records, for example as preparedBy.
        return address((*net_)[0].link_local, (*net_)[1].ifindex, client.port());
    }

    // Unlike session(), this adds no expectation, so it can be used to check that a session number
    // does not exist.
    bool hasSession(uint16_t number) const
    {
        TargetServer::Session s;
        return server_->session(number, s);
    }
};


uint32_t payloadU32(const ConnectionBuffer& m, uint32_t at)
{
    // Returns 0 when fewer than at + 4 payload bytes came back, so a short answer fails the
    // comparison instead of reading past the data.
    if (m.size_data() < at + 4) return 0;
    const uint8_t* p = m.get_data() + at;
    // Little-endian. Bytes 0x28 0x23 0x00 0x00 give 0x2328 = 9000. p[3] is widened before the
    // shift by 24, so a top byte of 0x80 or more does not go through a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A large-datagram probe as the host builds it: mtu - 48 bytes in all,
// random bytes after the header. The sum of those bytes goes to sum.
void buildProbe(TargetClient& c, uint32_t mtu, uint16_t& sum)
{
    // Static and fixed-seeded, so the bytes keep changing from probe to probe but repeat for the
    // same order of calls in a run.
    static std::mt19937 random(777);
    c.request->_clear();
    c.request->set(DATASIZE_REQ, STATUS_NONE);
    // The request's whole size is mtu - 48. mtu 1500 gives 1452 bytes, and the target answers that
    // size back in the first payload word. The uint16_t cast holds for every mtu used here, up to
    // 65535.
    c.request->resize_real(static_cast<uint16_t>(mtu - 48));
    auto& packet = c.request->packet();
    uint8_t* bytes = packet.data + packet.offset;
    sum = 0;
    // Only the bytes after the header are summed, wrapping at 16 bits through the cast. The header
    // itself is left as set() wrote it.
    for (uint32_t i = MESSAGE_HEADER_SIZE; i < mtu - 48; ++i) {
        bytes[i] = static_cast<uint8_t>(random());
        sum = static_cast<uint16_t>(sum + bytes[i]);
    }
}

// ------------------------------------------------------------------ answers

// The host's order: prelude, formats, parameters, latency, channel, sizes,
// then the connect preparation and the host name; every answer carries what
// the host reads from it.
TEST_F(TargetSessionTest, TheHandshakeInTheHostsOrderGetsTheConfiguredAnswers)
{
    // Every handshake value differs from its default, so each answer shows it came from these
    // settings.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nSynchroChannel=2,0,0,0\n"
                                  "[output1]\nParameter=50,2000,6\nLatency=80\nLatencyMax=500\nLatencyHw=20\n"
                                  "DataSize=1000,30000,9000,9000\n"));

    // A prelude is answered with FORMAT_ANS and STATUS_OK, not with an answer of its own id.
    ASSERT_TRUE(ask(PRELUDE_REQ, 0));
    EXPECT_EQ(client.answer->getMessage(), FORMAT_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);

    ASSERT_TRUE(ask(FORMAT_REQ, 0));
    EXPECT_EQ(client.answer->getMessage(), FORMAT_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    // An option of 0 asks for the overview. With default support words this is the three PCM types
    // plus the DSD1, DSD_LSB and DSD_MSB flags.
    const uint64_t a = client.answer->getOption();
    EXPECT_EQ(a, uint64_t{PCM_S16 | PCM_S24 | PCM_S32 | DSD1 | DSD_LSB | DSD_MSB});
    // Masking with 0xFF00 keeps the PCM type bits of the overview. Naming them asks for the full
    // PCM support word, just as DSD_LSB and DSD_MSB alone ask for the two DSD words.
    ASSERT_TRUE(ask(FORMAT_REQ, a & 0xFF00));
    EXPECT_EQ(client.answer->getOption(), TARGET::DEFAULT_FORMAT_PCM);
    ASSERT_TRUE(ask(FORMAT_REQ, DSD_LSB));
    EXPECT_EQ(client.answer->getOption(), TARGET::DEFAULT_FORMAT_DSD_LSB);
    ASSERT_TRUE(ask(FORMAT_REQ, DSD_MSB));
    EXPECT_EQ(client.answer->getOption(), TARGET::DEFAULT_FORMAT_DSD_MSB);

    ASSERT_TRUE(ask(PARAMETER_REQ, 0));  // the host's format is not chosen yet
    EXPECT_EQ(client.answer->getMessage(), PARAMETER_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(client.answer->getOption0(), 50);
    EXPECT_EQ(client.answer->getOption1(), 2000);
    EXPECT_EQ(client.answer->getOption2(), 6);

    ASSERT_TRUE(ask(LATENCY_REQ, 0));
    EXPECT_EQ(client.answer->getMessage(), LATENCY_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(client.answer->getOption0(), 80);   // granted
    EXPECT_EQ(client.answer->getOption1(), 20);   // hw
    EXPECT_EQ(client.answer->getOption2(), 500);  // max
    // 300 is within LatencyMax 500, so it is granted unchanged and stored in the session. Later
    // answers and preparations read it from there.
    ASSERT_TRUE(ask(LATENCY_REQ, 300));
    EXPECT_EQ(client.answer->getOption0(), 300);
    EXPECT_EQ(session().latency, 300);

    ASSERT_TRUE(ask(SYNCHRO_CHANNEL_REQ, 0));
    EXPECT_EQ(client.answer->getMessage(), SYNCHRO_CHANNEL_ANS);
    EXPECT_EQ(client.answer->getOption0(), 2);  // the compact framing offered

    // A bare request: options 0 to 2 echo DataSize's first three numbers. The payload is two
    // 32-bit words: the request's size (16 for a header-only message) and the fourth DataSize
    // number.
    ASSERT_TRUE(ask(DATASIZE_REQ, 0));
    EXPECT_EQ(client.answer->getMessage(), DATASIZE_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(client.answer->getOption0(), 1000);   // min
    EXPECT_EQ(client.answer->getOption1(), 30000);  // cycle bytes
    EXPECT_EQ(client.answer->getOption2(), 9000);   // req
    EXPECT_EQ(client.answer->getOption3(), 0);      // nothing to sum
    ASSERT_EQ(client.answer->size_data(), 8u);
    EXPECT_EQ(payloadU32(*client.answer, 0), 16u);  // the request's size
    EXPECT_EQ(payloadU32(*client.answer, 4), 9000u);  // max

    // 2 channels, 24-bit signed, 96 kHz, with the latency the host chose.
    const uint64_t f = format(PCM_S24, 2, 96000);
    // The preparation carries the chosen format and latency 400, which is within the maximum. The
    // answer returns the same word, and the session keeps it along with the sender's address.
    ASSERT_TRUE(ask(CONNECTPRE_REQ, FormatPreConfigure(FormatConfigure(f), 400).getWord()));
    EXPECT_EQ(client.answer->getMessage(), CONNECTPRE_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    const FormatPreConfigure prepared(client.answer->getOption());
    EXPECT_EQ(prepared.getLatency(), 400);
    // Compares only the format part of the answer with f; the latency is checked on its own just
    // above.
    EXPECT_TRUE(prepared == FormatConfigure(f));
    EXPECT_EQ(session().prepared, prepared.getWord());

    // The host name travels with STATUS_OK and the host id in the 64-bit option, here all ones to
    // check the full width is kept.
    client.build(HOSTNAME_REQ);
    client.request->set(HOSTNAME_REQ, STATUS_OK, ~uint64_t{0});
    client.request->set_str("studio");
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), HOSTNAME_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    const auto s = session();
    EXPECT_EQ(s.hostName, "studio");
    EXPECT_EQ(s.hostId, ~uint64_t{0});
    EXPECT_EQ(s.hostNames, 1u);
    // The addresses are compared as full strings, so a difference in port or scope also fails.
    EXPECT_EQ(s.preparedBy.get_full_str(), clientAddress().get_full_str());
}

TEST_F(TargetSessionTest, FormatInquiriesFollowTheSupportWordsAndRefuseWhatIsNotThere)
{
    struct Case {
        const char* settings;
        uint64_t ask;
        bool answered;
        uint64_t word;
    };
    // Each settings text leaves exactly one family, or none, so an inquiry for any other family
    // must be refused.
    const uint64_t pcmOnly = 0x1E00000202;  // 16 bit, 2 ch, 48 kHz x1-x8
    const char* const pcm = "[output1]\nFormatPCM=0x1E00000202\nFormatDSDlsb=0\nFormatDSDmsb=0\n";
    const char* const msb = "[output1]\nFormatPCM=0\nFormatDSDlsb=0\nFormatDSDmsb=0x20202E10002\n";
    const char* const none = "[output1]\nFormatPCM=0\nFormatDSDlsb=0\nFormatDSDmsb=0\n";
    // An option of 0 is the overview: PCM_S16 for the PCM-only target, DSD1 | DSD_MSB for the
    // msb-only target, and 0 with STATUS_OK when nothing is supported. Both DSD flags together, a
    // lone 0x10000, bit 0 or the top bit are refused with STATUS_NONE whatever the settings.
    const Case cases[] = {
        {pcm, 0, true, PCM_S16},  // no DSD area, no DSD bit order: the host asks PCM only
        {pcm, 0x0200, true, pcmOnly},
        {pcm, 0xFF00, true, pcmOnly},  // whatever PCM types it names
        {pcm, DSD_LSB, false, 0},
        {pcm, DSD_MSB, false, 0},
        {msb, 0, true, DSD1 | DSD_MSB},
        {msb, 0x0200, false, 0},
        {msb, DSD_MSB, true, 0x20202E10002},
        {msb, DSD_LSB, false, 0},
        {none, 0, true, 0},  // an overview of nothing: the host gives up
        {"", DSD_LSB | DSD_MSB, false, 0},  // not one inquiry
        {"", 0x10000, false, 0},
        {"", 0x1, false, 0},
        {"", 0x8000000000000000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " ask " + std::to_string(c.ask));
        // The target is served afresh with each case's settings before it is asked.
        ASSERT_NO_FATAL_FAILURE(serve(c.settings));
        ASSERT_TRUE(ask(FORMAT_REQ, c.ask));
        EXPECT_EQ(client.answer->getMessage(), FORMAT_ANS);
        // A refusal is still a FORMAT_ANS, but with STATUS_NONE, and its option is not checked.
        EXPECT_EQ(client.answer->getStatus(), c.answered ? STATUS_OK : STATUS_NONE);
        if (c.answered) {
            EXPECT_EQ(client.answer->getOption(), c.word);
        }
    }
}

TEST_F(TargetSessionTest, LatencyIsGrantedUpToTheMaximumAndRemembered)
{
    // Output2 has both latency and maximum at 0, so every request to it is granted 0.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nOutputs=2\n[output1]\nLatency=50\nLatencyMax=300\nLatencyHw=7\n"
                                  "[output2]\nLatency=0\nLatencyMax=0\n"));
    struct Case {
        uint16_t port;
        uint16_t asked;
        uint16_t granted;
        uint16_t max;
    };
    // Output1 grants the asked value up to 300 and clamps above it: 301 and 0xFFFF become 300.
    // Asking 0 after 0xFFFF gives 50 again, so 0 means the configured latency, not the last one
    // granted.
    const Case cases[] = {
        {19701, 0, 50, 300},    {19701, 1, 1, 300},      {19701, 300, 300, 300},
        {19701, 301, 300, 300}, {19701, 0xFFFF, 300, 300}, {19701, 0, 50, 300},  // no request: the target's own
        {19702, 0, 0, 0},       {19702, 100, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " asked " + std::to_string(c.asked));
        ASSERT_TRUE(ask(LATENCY_REQ, c.asked, c.port));
        EXPECT_EQ(client.answer->getMessage(), LATENCY_ANS);
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.answer->getOption0(), c.granted);
        EXPECT_EQ(client.answer->getOption2(), c.max);
        // Each grant is stored in the session of the output asked, so output 2's session stays at
        // 0.
        EXPECT_EQ(session(c.port == 19701 ? 1 : 2).latency, c.granted);
    }
}

// The probe as mtuCheck builds it: the sum of its bytes after the header and
// its size come back; a datagram larger than the path takes is lost.
TEST_F(TargetSessionTest, LargeDatagramProbesUpToTheLimitComeBackWithSizeAndSum)
{
    struct Case {
        uint32_t limit;
        uint32_t mtu;
        bool answered;
    };
    // A probe is answered when its mtu is at most DataSizeMtu, for example 9000 against 9000 but
    // not 9001. 1453 gives a size of 1405, checking that odd sizes are summed and reported too.
    const Case cases[] = {
        {65535, 9000, true},  {65535, 65535, true}, {9000, 9000, true}, {9000, 9001, false},
        {9000, 4001, true},   {1500, 1501, false},  {1500, 1500, true}, {1500, 1453, true},  // not a multiple of 8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mtu) + " against " + std::to_string(c.limit));
        // DataSize is set so that req 9000 and max 12000 are distinct, showing the probe answer
        // still carries them beside the size and sum.
        ASSERT_NO_FATAL_FAILURE(serve("[output1]\nDataSize=1500,15000,9000,12000\nDataSizeMtu=" +
                                      std::to_string(c.limit) + "\n"));
        uint16_t sum = 0;
        buildProbe(client, c.mtu, sum);
        if (!c.answered) {
            // The dropped case checks only that nothing comes back; it never reads an answer.
            EXPECT_TRUE(client.unanswered(target()));
            continue;
        }
        ASSERT_TRUE(client.exchange(target()));
        EXPECT_EQ(client.answer->getMessage(), DATASIZE_ANS);
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.answer->getOption3(), sum);
        EXPECT_EQ(payloadU32(*client.answer, 0), c.mtu - 48);
        EXPECT_EQ(payloadU32(*client.answer, 4), 12000u);
        EXPECT_EQ(client.answer->getOption2(), 9000);
    }
}

TEST_F(TargetSessionTest, ConnectPreparationIsAcceptedOnlyForASupportedFormat)
{
    // The default PCM word with 8 kHz.
    ASSERT_NO_FATAL_FAILURE(serve("[output1]\nLatency=60\nLatencyMax=500\nFormatPCM=0x7F00000E02\n"));
    const FormatID dsdMsbBig = DSD1 | DSD_MSB | DSD_BIG | DSD_WORD32;
    // Joins a format word with a requested latency into the word CONNECTPRE_REQ carries.
    auto pre = [](uint64_t f, uint16_t latency) { return FormatPreConfigure(FormatConfigure(f), latency).getWord(); };
    struct Case {
        const char* what;
        uint64_t word;
        bool accepted;
        uint16_t latency;  // granted
    };
    // Latency 900 is clamped to 500. A latency of 0 gets 60, the configured Latency, even after
    // earlier preparations carried 100, 200 and 500. The malformed words clear or add bits in one
    // field, so each field must hold exactly one bit. 8 kHz is the one rate that must carry no
    // multiplier.
    const Case cases[] = {
        {"16 bit 44.1 kHz", pre(format(PCM_S16, 2, 44100), 100), true, 100},
        {"DSD128", pre(format(dsdMsbBig, 2, 44100 * 128), 200), true, 200},
        {"latency above the maximum", pre(format(PCM_S32, 2, 48000), 900), true, 500},
        {"no latency: the one granted last", pre(format(PCM_S32, 2, 48000), 0), true, 60},
        {"float", pre(format(PCM_F32, 2, 48000), 100), false, 0},
        {"6 channels", pre(format(PCM_S16, 6, 48000), 100), false, 0},
        {"768 kHz", pre(format(PCM_S16, 2, 768000), 100), false, 0},
        {"DSD512", pre(format(dsdMsbBig, 2, 44100 * 512), 100), false, 0},
        {"8 kHz", pre(format(PCM_S16, 2, 8000), 100), true, 100},
        {"no channel", pre(format(PCM_S16, 2, 48000), 100) & ~uint64_t{0xFF}, false, 0},
        {"two channel bits", pre(format(PCM_S16, 2, 48000), 100) | 1, false, 0},
        {"no code", pre(format(PCM_S16, 2, 48000), 100) & ~uint64_t{0xFF00}, false, 0},
        {"two codes", pre(format(PCM_S16, 2, 48000), 100) | PRE_FLOAT, false, 0},
        {"two bases", pre(format(PCM_S16, 2, 48000), 100) | BASE_44100, false, 0},
        {"two multipliers", pre(format(PCM_S16, 2, 48000), 100) | MULT_2, false, 0},
        {"no multiplier", pre(format(PCM_S16, 2, 48000), 100) & ~uint64_t{MULT_1}, false, 0},
        {"8 kHz with a multiplier", pre(format(PCM_S16, 2, 8000), 100) | MULT_1, false, 0},
        {"nothing", 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before each request so that a refused preparation can be shown to leave the stored
        // word as it was.
        const uint64_t before = session().prepared;
        ASSERT_TRUE(ask(CONNECTPRE_REQ, c.word));
        EXPECT_EQ(client.answer->getMessage(), CONNECTPRE_ANS);
        if (!c.accepted) {
            EXPECT_EQ(client.answer->getStatus(), STATUS_NONE);
            EXPECT_EQ(session().prepared, before);
            continue;
        }
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        // The expected answer is the request word with its latency replaced by the granted one.
        // Accepted words differ from the request only there.
        FormatPreConfigure expected(c.word);
        expected.setLatency(c.latency);
        EXPECT_EQ(client.answer->getOption(), expected.getWord());
        EXPECT_EQ(session().prepared, expected.getWord());
    }
}

TEST_F(TargetSessionTest, HostNamesAreKeptPerOutputExactlyAsSent)
{
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nOutputs=2\n"));
    struct Case {
        uint16_t port;
        uint64_t id;
        std::string name;
    };
    // The cases alternate outputs and cover an embedded NUL (the size-taking constructor keeps all
    // 9 bytes), an empty name, a 3000-byte name, id 0 and an id wider than 32 bits.
    const Case cases[] = {
        {19701, 1, "den"},
        {19702, 0x123456789, std::string("with\0zero", 9)},
        {19701, 0, ""},
        {19702, 7, std::string(3000, 'h')},
    };
    // Counts per output the names each session should have taken. An empty name counts too, so
    // hostNames counts requests, not non-empty names.
    uint32_t taken[2] = {0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        client.build(HOSTNAME_REQ);
        client.request->set(HOSTNAME_REQ, STATUS_OK, c.id);
        client.request->set_str(c.name);
        ASSERT_TRUE(client.exchange(target(c.port)));
        EXPECT_EQ(client.answer->getMessage(), HOSTNAME_ANS);
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        const uint16_t number = c.port == 19701 ? 1 : 2;
        ++taken[number - 1];
        const auto s = session(number);
        EXPECT_EQ(s.hostName, c.name);
        EXPECT_EQ(s.hostId, c.id);
        EXPECT_EQ(s.hostNames, taken[number - 1]);
    }
    // Session numbers start at 1, so with two outputs only 1 and 2 exist.
    EXPECT_FALSE(hasSession(0));
    EXPECT_FALSE(hasSession(3));
}

// ------------------------------------------------------------------ faults

TEST_F(TargetSessionTest, FaultSwitchesApplyToEveryHandshakeRequest)
{
    struct Case {
        const char* fault;
        MessageID id;
        uint64_t option;
        const char* outcome;  // silent, refused, echoed, wrong
        MessageID answer;
        uint16_t option0;  // of a wrong answer
    };
    // A valid 48 kHz preparation, so in the CONNECTPRE cases only the fault decides the outcome.
    const uint64_t pcm48 = FormatPreConfigure(FormatConfigure(format(PCM_S16, 2, 48000)), 100).getWord();
    // Silent means no answer. Refused means the answer id with STATUS_NONE. Echoed returns the
    // request id. Wrong answers STATUS_OK with option0 one above the true value: 100 becomes 101
    // for the default first parameter and latency, and the default min 1500 becomes 1501. Faults
    // may be written as a short name, a full request name or a number.
    const Case cases[] = {
        {"Silent=FORMAT", FORMAT_REQ, 0, "silent", FORMAT_ANS, 0},
        {"Refuse=FORMAT", FORMAT_REQ, 0, "refused", FORMAT_ANS, 0},
        {"Echo=PARAMETER", PARAMETER_REQ, 0, "echoed", PARAMETER_REQ, 0},
        {"Wrong=PARAMETER", PARAMETER_REQ, 0, "wrong", PARAMETER_ANS, 101},
        {"Refuse=LATENCY", LATENCY_REQ, 0, "refused", LATENCY_ANS, 0},
        {"Wrong=LATENCY", LATENCY_REQ, 0, "wrong", LATENCY_ANS, 101},
        {"Silent=DATASIZE", DATASIZE_REQ, 0, "silent", DATASIZE_ANS, 0},
        {"Echo=DATASIZE_REQ", DATASIZE_REQ, 0, "echoed", DATASIZE_REQ, 0},
        {"Wrong=DATASIZE", DATASIZE_REQ, 0, "wrong", DATASIZE_ANS, 1501},  // a bare request: its min
        {"Echo=CONNECTPRE", CONNECTPRE_REQ, pcm48, "echoed", CONNECTPRE_REQ, 0},
        {"Silent=0x12", CONNECTPRE_REQ, pcm48, "silent", CONNECTPRE_ANS, 0},
        {"Refuse=HOSTNAME", HOSTNAME_REQ, 0, "refused", HOSTNAME_ANS, 0},
        {"Wrong=HOSTNAME", HOSTNAME_REQ, 0, "wrong", HOSTNAME_ANS, 1},
        {"Refuse=SYNCHRO_CHANNEL", SYNCHRO_CHANNEL_REQ, 0, "refused", SYNCHRO_CHANNEL_ANS, 0},
        {"Silent=LATENCY", FORMAT_REQ, 0, "answered", FORMAT_ANS, 0},  // others unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_NO_FATAL_FAILURE(serve(std::string("[target]\n") + c.fault + "\n"));
        client.build(c.id);
        // Host names go with STATUS_OK as in the normal handshake; every other request goes with
        // STATUS_NONE.
        client.request->set(c.id, c.id == HOSTNAME_REQ ? STATUS_OK : STATUS_NONE, c.option);
        const std::string outcome = c.outcome;
        if (outcome == "silent") {
            EXPECT_TRUE(client.unanswered(target()));
        } else {
            ASSERT_TRUE(client.exchange(target()));
            EXPECT_EQ(client.answer->getMessage(), c.answer);
            if (outcome == "wrong") {
                EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
                EXPECT_EQ(client.answer->getOption0(), c.option0);
            } else {
                EXPECT_EQ(client.answer->getStatus(), outcome == "answered" ? STATUS_OK : STATUS_NONE);
            }
        }
        // Only a handshake that was answered leaves a trace in the session.
        const auto s = session();
        if (c.id == CONNECTPRE_REQ) {
            EXPECT_EQ(s.prepared, 0u);
        }
        if (c.id == HOSTNAME_REQ) {
            // A wrong host-name answer still counts the name, while a refused one does not.
            EXPECT_EQ(s.hostNames, outcome == "wrong" ? 1u : 0u);
        }
    }

    // A spoiled probe answer keeps the size and gets a wrong sum, which is
    // what fails the host's check.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nWrong=DATASIZE\n"));
    uint16_t sum = 0;
    buildProbe(client, 4000, sum);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), DATASIZE_ANS);
    EXPECT_EQ(client.answer->getOption0(), 1500);
    EXPECT_EQ(client.answer->getOption3(), static_cast<uint16_t>(sum + 1));
    // mtu 4000 gives a probe of 3952 bytes, and that size still comes back unchanged.
    EXPECT_EQ(payloadU32(*client.answer, 0), 4000u - 48);
}

// ------------------------------------------------------------------ safety

TEST_F(TargetSessionTest, HandshakeRequestsBelongToTheStreamPortOnly)
{
    // These six requests are sent to the discovery port instead of a stream port.
    ASSERT_NO_FATAL_FAILURE(serve(""));
    for (const MessageID id : {FORMAT_REQ, PARAMETER_REQ, LATENCY_REQ, DATASIZE_REQ, CONNECTPRE_REQ, HOSTNAME_REQ}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(ask(id, 0, TARGET::DISCOVERY_PORT));
        EXPECT_EQ(client.answer->getMessage(), id);  // echoed: not supported there
        EXPECT_EQ(client.answer->getStatus(), STATUS_NONE);
    }
}

TEST_F(TargetSessionTest, MalformedHandshakeRequestsAreNeverAnsweredOrRead)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    // Builds a raw datagram of size bytes, all set to fillByte except the first six. Bytes 2 and 3
    // are the length word, little-endian, and byte 4 is the message id. size must be at least 6
    // for these writes.
    auto message = [](MessageID id, uint16_t length, size_t size, uint8_t fillByte) {
        std::vector<uint8_t> b(size, fillByte);
        b[0] = 0x64;
        b[1] = 0;
        b[2] = static_cast<uint8_t>(length);
        b[3] = static_cast<uint8_t>(length >> 8);
        b[4] = static_cast<uint8_t>(id);
        b[5] = 0;
        return b;
    };
    // Each length word disagrees with the bytes actually sent: 256 against 40, 23 against 16, 8192
    // against 1000, 24 against 20, and 16 against the 15 bytes of the last one.
    const std::vector<std::vector<uint8_t>> garbage = {
        message(HOSTNAME_REQ, 0x0100, 40, 'x'),    // a name longer than what came
        message(HOSTNAME_REQ, 0x0017, 16, 'x'),    // padding that eats into the header
        message(DATASIZE_REQ, 0x2000, 1000, 0xFF),  // a probe whose length word lies
        message(CONNECTPRE_REQ, 0x0018, 20, 0),
        {0x64, 0, 0x10, 0, FORMAT_REQ, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // a byte short
    };
    for (const auto& g : garbage) {
        // Sent as raw bytes, bypassing the client's own message building, so the malformed header
        // reaches the target as written.
        ASSERT_TRUE(client.sendRaw(target(), g));
        EXPECT_TRUE(client.preludeAnswersFirst(target()));
    }
    // None of the malformed host names or preparations may have been taken into the session.
    const auto s = session();
    EXPECT_EQ(s.hostNames, 0u);
    EXPECT_EQ(s.prepared, 0u);

    // Handshake identifiers with random options and payloads: whatever comes
    // back is an answer or a refusal of the request asked, and the target
    // keeps serving.
    std::mt19937 random(99);
    const MessageID ids[] = {FORMAT_REQ, PARAMETER_REQ, LATENCY_REQ, DATASIZE_REQ, CONNECTPRE_REQ, HOSTNAME_REQ};
    // Fixed seed 99 makes the 400 requests repeat from run to run. The failing iteration is
    // printed with << i.
    for (int i = 0; i < 400; ++i) {
        const MessageID id = ids[random() % 6];
        client.build(id);
        // The status is any 16-bit value, and the option is built from two 32-bit draws of mt19937
        // to fill all 64 bits.
        client.request->set(id, static_cast<StatusID>(random() & 0xFFFF),
                            (static_cast<uint64_t>(random()) << 32) | random());
        // A payload of 0 to 63 random bytes, which may include NULs.
        std::string payload(random() % 64, '\0');
        for (auto& ch : payload) ch = static_cast<char>(random());
        client.request->set_str(payload);
        ASSERT_TRUE(client.exchange(target())) << i;
        ASSERT_TRUE(client.answer->valid());
        // The test relies on each answer id being its request id plus one, for refusals as well as
        // answers.
        EXPECT_EQ(client.answer->getMessage(), id + 1) << i;
        EXPECT_TRUE(client.answer->getStatus() == STATUS_OK || client.answer->getStatus() == STATUS_NONE);
    }
    EXPECT_TRUE(client.preludeAnswersFirst(target()));
}

// ------------------------------------------------------------------ program

// The program reads the handshake keys from its settings file, and its record
// tells what it did with each request.
TEST_F(TargetSessionTest, TheProgramServesTheHandshakeFromItsSettingsAndRecordsIt)
{
    // The settings are those of a separate program in node 1: output1 on port 19800 with a
    // PCM-only word, LatencyMax 300, DataSizeMtu 1500, and host names refused.
    lab::TargetProcess program(labNet(), 1,
                               "[target]\nRefuse=HOSTNAME\n"
                               "[output1]\nPort=19800\nFormatPCM=0x1E00000202\nLatencyMax=300\nDataSizeMtu=1500\n");
    ASSERT_TRUE(program.start()) << program.errors();
    bool opened = false;
    // The client is opened through the lab's node 0, the node it talks from.
    ASSERT_TRUE(labNet().run(0, [&] { opened = client.open(); }));
    ASSERT_TRUE(opened);

    ASSERT_TRUE(ask(FORMAT_REQ, 0x0200, 19800));
    EXPECT_EQ(client.answer->getOption(), 0x1E00000202u);
    // 1000 is above LatencyMax 300, so 300 is granted.
    ASSERT_TRUE(ask(LATENCY_REQ, 1000, 19800));
    EXPECT_EQ(client.answer->getOption0(), 300);
    uint16_t sum = 0;
    // mtu 1400 gives a 1352-byte probe within the 1500 limit, so it is answered with the matching
    // sum.
    buildProbe(client, 1400, sum);
    ASSERT_TRUE(client.exchange(target(19800)));
    EXPECT_EQ(client.answer->getOption3(), sum);
    // mtu 1508 is above the 1500 limit, so the 1460-byte probe is dropped.
    buildProbe(client, 1508, sum);
    EXPECT_TRUE(client.unanswered(target(19800)));  // a prelude follows
    // A header-only host-name request with STATUS_OK. Refuse=HOSTNAME turns its answer to
    // STATUS_NONE.
    client.build(HOSTNAME_REQ, STATUS_OK);
    ASSERT_TRUE(client.exchange(target(19800)));
    EXPECT_EQ(client.answer->getStatus(), STATUS_NONE);

    // Waits for all six records before stopping, so none is lost to the shutdown. stop() must
    // return exit status 0.
    ASSERT_TRUE(program.waitRecords(6));
    EXPECT_EQ(program.stop(), 0);
    const auto records = program.records();
    ASSERT_EQ(records.size(), 6u);
    const struct {
        MessageID message;
        uint32_t bytes;
        const char* action;
    } expect[] = {
        {FORMAT_REQ, 16, "answered"},   {LATENCY_REQ, 16, "answered"}, {DATASIZE_REQ, 1352, "answered"},
        {DATASIZE_REQ, 1460, "dropped"}, {PRELUDE_REQ, 16, "answered"}, {HOSTNAME_REQ, 16, "refused"},
    };
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].port, 19800);
        EXPECT_EQ(records[i].message, expect[i].message);
        EXPECT_EQ(records[i].bytes, expect[i].bytes);
        EXPECT_EQ(records[i].action, expect[i].action);
    }
}

}  // namespace
