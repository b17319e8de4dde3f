/*
 * Checks that a TargetRecord becomes one tab-separated line of thirteen fields (time, port,
 * source, message number, name, status, four options, payload size, datagram size and action), and
 * that fromLine reads such a line back so that it renders the same. It also checks that the header
 * is refused, along with lines with a field missing or extra, a port over 16 bits, a message that
 * is not a number, or an empty action.
 */
#include "target/TargetRecord.h"

#include <gtest/gtest.h>

#include <string>

using TARGET::TargetRecord;

namespace {

TEST(TargetRecord, ALineReadsBackAsWritten)
{
    TargetRecord r;
    r.timeUs = 123456789012ull;
    r.port = 19642;
    r.source = "fe80::1:1%2,40000";
    r.message = 0x50;
    r.name = "MEASMTU_REQ";
    r.status = 0xFFFF;
    r.option[0] = 1;
    r.option[1] = 15;
    r.option[2] = 0;
    r.option[3] = 65535;
    r.payload = 1432;
    r.bytes = 1452;
    r.action = TARGET::ACTION_DROPPED;
    const std::string line = r.toLine();
    // The message number is written in decimal, so 0x50 becomes 80, and the action constant is
    // written as its word.
    EXPECT_EQ(line, "123456789012\t19642\tfe80::1:1%2,40000\t80\tMEASMTU_REQ\t65535\t1\t15\t0\t65535\t1432\t1452\tdropped");

    TargetRecord back;
    ASSERT_TRUE(TargetRecord::fromLine(line, back));
    EXPECT_EQ(back.toLine(), line);

    // A message without a name is written as "-" and read back as no name.
    r.name.clear();
    ASSERT_TRUE(TargetRecord::fromLine(r.toLine(), back));
    EXPECT_EQ(back.name, "");
}

TEST(TargetRecord, HeaderAndMalformedLinesAreNoRecords)
{
    const std::string good = "1\t2\t::1%0,5\t3\t-\t0\t0\t0\t0\t0\t0\t16\tanswered";
    TargetRecord r;
    ASSERT_TRUE(TargetRecord::fromLine(good, r));
    const char* bad[] = {
        TargetRecord::header(),
        "",
        "1\t2\t::1%0,5\t3\t-\t0\t0\t0\t0\t0\t0\t16",              // a field short
        "1\t2\t::1%0,5\t3\t-\t0\t0\t0\t0\t0\t0\t16\tanswered\tx",  // a field more
        "1\t65536\t::1%0,5\t3\t-\t0\t0\t0\t0\t0\t0\t16\tanswered", // port too big
        "1\t2\t::1%0,5\tx\t-\t0\t0\t0\t0\t0\t0\t16\tanswered",     // no number
        "1\t2\t::1%0,5\t3\t-\t0\t0\t0\t0\t0\t0\t16\t",             // no action
    };
    for (const char* line : bad) EXPECT_FALSE(TargetRecord::fromLine(line, r)) << line;
}

}  // namespace
