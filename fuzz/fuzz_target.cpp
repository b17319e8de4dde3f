// The software target's own parsers: its settings text, its strict numbers,
// and the stream data a host sends to a running output.
//
// The first byte chooses the part, the rest is its input:
//   0  settings text: what it accepts stays inside the documented bounds,
//      what it refuses it says why in one line
//   1  numbers: parseUnsigned / parseSigned against an independent reading
//      (the text's first two bytes give the bound)
//   2  a stream script (below): the reorder window and clock model on
//      arbitrary sequence numbers, payloads and times
//
// Stream script, one event per control byte c:
//   c % 4 == 0  start (framing c >> 2 & 3, the next 8 bytes the format word)
//   c % 4 == 1  data: 16-bit sequence, 8-bit length, that many bytes
//   c % 4 == 2  report and level, time advanced by (c >> 2) milliseconds
//   c % 4 == 3  end
// Every data packet taken in order is captured whole at once; the capture
// never holds more than was sent; a resend request names at most a window;
// a refused start leaves a running stream as it was.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream/Connection.h"
#include "target/TargetConfig.h"
#include "target/TargetStream.h"
#include "target/TextNumber.h"

namespace {

// A broken invariant names its line, then aborts for the fuzzer.
void check(bool ok, unsigned line = __builtin_LINE())
{
    if (ok) return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

void checkSettings(const std::string& text)
{
    using namespace TARGET;
    TargetConfig config;
    std::string error;
    if (!TargetConfig::fromString(text, config, error)) {
        check(!error.empty() && error.find('\n') == std::string::npos);
        return;
    }
    check(config.outputs.size() <= MAX_OUTPUTS);
    check(config.bitmap.empty() || config.bitmap.size() == BITMAP_BYTES);
    check(config.settings.size() <= SETTINGS_MAX && config.sinkSettings.size() <= SETTINGS_MAX);
    check(config.transferAreas.size() <= TRANSFER_AREAS_MAX);
    for (const TransferAreaConfig& area : config.transferAreas) {
        check(area.slotSize <= TRANSFER_SLOT_MAX && area.capacity() <= TRANSFER_CAPACITY_MAX);
    }
    for (const auto& [selector, icon] : config.icons) {
        check(selector <= ICON_SELECTOR_MAX);
        check(icon.width <= ICON_SIDE_MAX && icon.height <= ICON_SIDE_MAX);
        check(uint64_t{icon.width} * icon.height <= ICON_PIXELS_MAX);
        // Icon bytes, when given, are exactly the picture the answers cut up.
        check(icon.bytes.empty() || icon.bytes.size() == uint64_t{icon.width} * icon.height * icon.bytesPerPixel());
    }
    for (const auto* list : {&config.settings, &config.sinkSettings}) {
        for (const SettingConfig& s : *list) {
            if (s.hasChoices()) check(uint32_t{static_cast<uint16_t>(s.maximum - s.minimum)} < SETTING_CHOICES_MAX);
            if (s.isRanged()) check(s.inRange(s.maximum) && s.inRange(s.minimum));
        }
    }
    std::string servable;
    if (!servableOn(config, "", servable)) check(!servable.empty());
}

// What the reading of a number must be: digits of the base and nothing else.
bool expectedUnsigned(const std::string& text, uint64_t max, uint64_t& value)
{
    std::string digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    if (digits.empty()) return false;
    unsigned __int128 v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > max) return false;
    }
    value = static_cast<uint64_t>(v);
    return true;
}

void checkNumbers(const uint8_t* data, size_t size)
{
    if (size < 2) return;
    const uint64_t max = data[0] == 0xFF ? UINT64_MAX : (uint64_t{1} << (data[0] & 63)) - 1 + data[1];
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

    uint64_t got = 0xDEAD;
    uint64_t want = 0;
    const bool ok = TARGET::parseUnsigned(text, max, got);
    check(ok == expectedUnsigned(text, max, want));
    check(ok ? got == want : got == 0xDEAD);

    const int64_t low = -static_cast<int64_t>(data[1]) * 1000;
    const int64_t high = static_cast<int64_t>(max >> 1);
    int64_t signedValue = 0x5EED;
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    bool expect = expectedUnsigned(negative ? text.substr(1) : text, uint64_t{1} << 63, magnitude);
    __int128 v = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
    if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) expect = false;
    expect = expect && v >= low && v <= high;
    const bool signedOk = TARGET::parseSigned(text, low, high, signedValue);
    check(signedOk == expect);
    check(signedOk ? signedValue == static_cast<int64_t>(v) : signedValue == 0x5EED);
}

void checkStream(const uint8_t* data, size_t size)
{
    using namespace TARGET;
    StreamSettings settings;
    settings.form = static_cast<ReportForm>(size % 3);
    settings.clockPpm = size > 0 ? static_cast<int8_t>(data[0]) * 100 : 0;
    TargetStream stream(settings);
    ZEFRA::IPAddress host;
    host.address[15] = 1;

    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    ZEFRA::Clock now = ZEFRA::CLOCK_SECOND;
    uint64_t sentSinceStart = 0;
    while (p != end) {
        const uint8_t c = *p++;
        switch (c & 3) {
        case 0: {
            uint64_t format = 0;
            for (int i = 0; i < 8 && p != end; ++i) format |= uint64_t{*p++} << (8 * i);
            static const int framings[] = {VELANTO::FRAMING_FULL, VELANTO::FRAMING_TRAILER, VELANTO::FRAMING_PREFIX,
                                           VELANTO::FRAMING_ETHER};
            const int framing = framings[(c >> 2) & 3];
            std::string error;
            const bool wasActive = stream.active();
            const uint64_t capturedBefore = stream.bytesCaptured();
            const bool started = stream.start(host, format, static_cast<uint16_t>(c), framing, now, error);
            check(started == (TargetStream::byteRate(format) != 0));
            // A refused start changes nothing: what ran goes on.
            check(stream.active() == (started || wasActive));
            if (!started) check(stream.bytesCaptured() == capturedBefore);
            if (started) {
                check(stream.window() == TargetStream::windowFor(framing));
                check(stream.bytesCaptured() == 0 && stream.packetsCaptured() == 0);
                sentSinceStart = 0;
            } else {
                check(!error.empty());
            }
            break;
        }
        case 1: {
            uint16_t sequence = 0;
            for (int i = 0; i < 2 && p != end; ++i) sequence = static_cast<uint16_t>(sequence | *p++ << (8 * i));
            size_t n = p != end ? *p++ : 0;
            n = std::min(n, static_cast<size_t>(end - p));
            if (!stream.active()) {
                p += n;
                break;
            }
            const bool inOrder = sequence == stream.next();
            const uint64_t before = stream.bytesCaptured();
            const TargetStream::Outcome o = stream.data(sequence, p, static_cast<uint32_t>(n), now);
            p += n;
            sentSinceStart += n;
            if (inOrder) check(stream.bytesCaptured() >= before + n);
            check(stream.bytesCaptured() <= sentSinceStart);
            if (o.resend) check(o.missing != 0 && o.missing <= stream.window());
            check(!(o.duplicate && inOrder));
            break;
        }
        case 2: {
            now += static_cast<ZEFRA::Clock>(c >> 2) * ZEFRA::CLOCK_MILLISECOND;
            if (!stream.active()) break;
            uint16_t o0, o1, o2;
            stream.report(now, o0, o1, o2);
            const double level = stream.level(now);
            check(std::isfinite(level) && level >= 0);
            break;
        }
        default:
            stream.end("fuzz", now);
            check(!stream.active());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    switch (data[0] % 3) {
    case 0: checkSettings(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)); break;
    case 1: checkNumbers(data + 1, size - 1); break;
    default: checkStream(data + 1, size - 1); break;
    }
    return 0;
}
