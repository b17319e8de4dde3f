// The ALSA plugins' reading of their definition and of node names, on
// arbitrary fields and texts (no libasound: the tree walk only hands the
// fields over).
//
// The input is a list of fields, each a header byte h and its value:
//   h % 3        the kind: 0 integer (8 bytes), 1 string, 2 anything else
//   h >> 2 % 6   the id: node, socket, comment, type, hint, or a string id
//   a string (id or value) is a length byte and that many bytes
// The reading must agree with the definition: the last node and socket
// fields count, ALSA's own fields are passed over, anything else fails with
// a message; a node name read back is either a number of one to three
// digits or the two names around its first colon, nothing lost.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "alsa/PluginFields.h"

namespace {

// A broken invariant names its line, then aborts for the fuzzer.
void check(bool ok, unsigned line = __builtin_LINE())
{
    if (ok) return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

struct Input {
    const uint8_t* p;
    const uint8_t* end;

    uint8_t byte() { return p != end ? *p++ : 0; }
    std::string text()
    {
        size_t n = byte();
        n = std::min(n, static_cast<size_t>(end - p));
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
};

bool allDigits(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

void checkNodeName(const std::string& text)
{
    NodeName name;
    name.number = 12345;
    name.target = "stale";
    std::string error;
    if (!parseNodeName(text, name, error)) {
        check(text.find(':') == std::string::npos && !(allDigits(text) && !text.empty() && text.size() <= 3));
        check(error.find(text) != std::string::npos);
        return;
    }
    if (name.isNumber) {
        check(!text.empty() && text.size() <= 3 && allDigits(text));
        check(name.number >= 0 && name.number <= 999 && std::stoi(text) == name.number);
        check(name.target.empty() && name.output.empty());
        return;
    }
    check(name.target + ":" + name.output == text);
    check(name.target.find(':') == std::string::npos);
    // The same names written again read back the same way.
    NodeName again;
    check(parseNodeName(name.target + ":" + name.output, again, error));
    check(!again.isNumber && again.target == name.target && again.output == name.output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const IDS[] = {"node", "socket", "comment", "type", "hint"};
    Input in{data, data + size};
    PluginArgs args;
    std::optional<std::string> lastNode, lastSocket;
    bool failed = false;
    std::string error;
    while (in.p != in.end && !failed) {
        const uint8_t h = in.byte();
        PluginField field;
        field.kind = static_cast<PluginField::Kind>(h % 3);
        const unsigned which = (h >> 2) % 6;
        field.id = which < 5 ? IDS[which] : in.text();
        if (field.kind == PluginField::INTEGER) {
            uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v |= uint64_t{in.byte()} << (8 * i);
            field.number = static_cast<long>(v);
        } else if (field.kind == PluginField::STRING) {
            field.text = in.text();
        }

        const bool own = field.id == "comment" || field.id == "type" || field.id == "hint";
        const bool wrongKind = (field.id == "node" && field.kind == PluginField::OTHER) ||
                               (field.id == "socket" && field.kind != PluginField::STRING);
        const bool known = own || field.id == "node" || field.id == "socket";
        const bool taken = takePluginField(field, args, error);
        check(taken == (known && !wrongKind));
        if (!taken) {
            check(error.rfind("vizirora: ", 0) == 0);
            if (!known) check(error.find(field.id) != std::string::npos);
            failed = true;
            break;
        }
        if (field.id == "node")
            lastNode = field.kind == PluginField::INTEGER ? std::to_string(field.number) : field.text;
        if (field.id == "socket") lastSocket = field.text;
        check(args.node == lastNode.value_or(""));
        check(args.socketPath == lastSocket.value_or(BRIDGE_SOCKET_DEFAULT));
    }
    if (!failed) {
        std::string missing;
        const bool complete = pluginArgsComplete(args, missing);
        check(complete == !args.node.empty());
        check(complete == missing.empty());
        if (complete) checkNodeName(args.node);
    }
    // The whole input as a node name as well: what a user types.
    checkNodeName(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
