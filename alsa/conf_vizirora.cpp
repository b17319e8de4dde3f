// libasound_module_conf_vizirora.so: the function that the daemon's node
// list file (driver/NodeListFile.h) shows its entries by (whether the
// daemon that wrote the file still holds it), and an ALSA configuration
// hook that adds one device per node of the user-space bridge, pcm.NAME
// and ctl.NAME (alsa/NodeDevices.h), each time ALSA reads its
// configuration:
//
//   @hooks [ { func vizirora_nodes socket "/run/vizirora/bridge.sock" timeout 300 } ]
//   hook_func.vizirora_nodes { lib "libasound_module_conf_vizirora.so" func "vizirora_nodes_hook" }
//
// The list is asked for anew at every reading, so it is never stale: with
// the daemon gone there is nothing to list. The hook never fails and never
// prints: whatever goes wrong (no socket, no permission, a daemon that does
// not answer within the timeout, garbage), ALSA goes on with the devices it
// has. A definition of the same name the configuration already has is kept.

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <new>
#include <string>
#include <vector>

#include "alsa/BridgeNodeQuery.h"
#include "alsa/NodeDevices.h"
#include "alsa/WriterAlive.h"

namespace {

constexpr const char* DEFAULT_SOCKET = "/run/vizirora/bridge.sock";
constexpr long DEFAULT_TIMEOUT_MS = 300;

void quiet(const char*, int, const char*, int, const char*, va_list) {}

// Moves every child of loaded.KIND into root.KIND that root does not have.
void adopt(snd_config_t* root, snd_config_t* loaded, const char* kind)
{
    snd_config_t* from = nullptr;
    if (snd_config_search(loaded, kind, &from) < 0) return;
    snd_config_t* to = nullptr;
    if (snd_config_search(root, kind, &to) < 0) {
        if (snd_config_make_compound(&to, kind, 0) < 0) return;
        if (snd_config_add(root, to) < 0) {
            snd_config_delete(to);
            return;
        }
    }
    if (snd_config_get_type(to) != SND_CONFIG_TYPE_COMPOUND) return;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, from)
    {
        snd_config_t* item = snd_config_iterator_entry(i);
        const char* id = nullptr;
        snd_config_t* existing = nullptr;
        if (snd_config_get_id(item, &id) < 0 || snd_config_search(to, id, &existing) == 0) continue;
        snd_config_remove(item);
        if (snd_config_add(to, item) < 0) snd_config_delete(item);
    }
}

// A whole number from an integer, a 64-bit integer or a decimal string.
bool wholeNumber(snd_config_t* item, long long& value)
{
    long small = 0;
    long long large = 0;
    const char* text = nullptr;
    switch (snd_config_get_type(item)) {
    case SND_CONFIG_TYPE_INTEGER:
        if (snd_config_get_integer(item, &small) < 0) return false;
        value = small;
        return true;
    case SND_CONFIG_TYPE_INTEGER64:
        if (snd_config_get_integer64(item, &large) < 0) return false;
        value = large;
        return true;
    case SND_CONFIG_TYPE_STRING: {
        if (snd_config_get_string(item, &text) < 0 || text == nullptr || *text == '\0') return false;
        long long n = 0;
        for (const char* c = text; *c != '\0'; ++c) {
            if (*c < '0' || *c > '9' || n > (LLONG_MAX - 9) / 10) return false;
            n = n * 10 + (*c - '0');
        }
        value = n;
        return true;
    }
    default: return false;
    }
}

// Whether the writer that config names still runs: by the lock on its
// file when config has a "file" field (which then alone decides, so a
// file field that is not a string is "off"), else by its pid and start.
bool writerNamedAlive(snd_config_t* config)
{
    long long pid = -1;
    long long start = -1;
    bool byFile = false;
    std::string file;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, config)
    {
        snd_config_t* item = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(item, &id) < 0 || id == nullptr) continue;
        const std::string field = id;
        long long value = 0;
        const char* text = nullptr;
        if (field == "file") {
            byFile = true;
            if (snd_config_get_string(item, &text) == 0 && text != nullptr) file = text;
        } else if (field == "pid" && wholeNumber(item, value)) {
            pid = value;
        } else if (field == "start" && wholeNumber(item, value)) {
            start = value;
        }
    }
    if (byFile) return fileWriterAlive(file);
    return pid > 0 && start >= 0 && writerAlive(static_cast<long>(pid), static_cast<uint64_t>(start));
}

void addNodes(snd_config_t* root, snd_config_t* config)
{
    std::string socketPath = DEFAULT_SOCKET;
    long timeoutMs = DEFAULT_TIMEOUT_MS;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, config)
    {
        snd_config_t* item = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(item, &id) < 0) continue;
        const std::string field = id;
        const char* text = nullptr;
        long number = 0;
        if (field == "socket" && snd_config_get_string(item, &text) == 0) {
            socketPath = text;
        } else if (field == "timeout" && snd_config_get_integer(item, &number) == 0) {
            timeoutMs = number;
        }
    }
    if (timeoutMs < 1) timeoutMs = 1;
    if (timeoutMs > BRIDGE_QUERY_TIMEOUT_MAX_MS) timeoutMs = BRIDGE_QUERY_TIMEOUT_MAX_MS;

    std::vector<NamedNode> nodes;
    if (!queryBridgeNodes(socketPath, static_cast<int>(timeoutMs), nodes) || nodes.empty()) return;
    const std::string text = nodeDevicesConfig(nodeDevices(nodes), socketPath);

    snd_config_t* loaded = nullptr;
    if (snd_config_top(&loaded) < 0) return;
    snd_input_t* input = nullptr;
    // The text is ours and parses; should it not, nobody is to hear of it.
    // ALSA's header declares this function without C linkage, so it is
    // looked up by its name.
    using SetLocal = snd_local_error_handler_t (*)(snd_local_error_handler_t);
    const auto setLocal = reinterpret_cast<SetLocal>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_local"));
    const snd_local_error_handler_t before = setLocal != nullptr ? setLocal(quiet) : nullptr;
    bool parsed = false;
    if (snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) == 0) {
        parsed = snd_config_load(loaded, input) == 0;
        snd_input_close(input);
    }
    if (setLocal != nullptr) setLocal(before);
    if (parsed) {
        adopt(root, loaded, "pcm");
        adopt(root, loaded, "ctl");
    }
    snd_config_delete(loaded);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" int vizirora_nodes_hook(snd_config_t* root, snd_config_t* config, snd_config_t** dst,
                                   snd_config_t* /*private_data*/)
{
    if (dst != nullptr) *dst = nullptr;
    if (root == nullptr || config == nullptr) return 0;
    try {
        addNodes(root, config);
    } catch (const std::bad_alloc&) {
        // Without memory for the list, ALSA goes on without it.
    }
    return 0;
}
extern "C" {
SND_DLSYM_BUILD_VERSION(vizirora_nodes_hook, SND_CONFIG_DLSYM_VERSION_HOOK);
}

// "@func vizirora_node_alive file PATH": "on" while someone holds a write
// lock on the file at PATH, which the daemon does for as long as that file
// is its current node list (alsa/WriterAlive.h), else "off" (also for a
// missing or unreadable file), so that the entries of a node list file that
// a crashed daemon left behind are not listed. The lock is seen the same
// from every PID namespace (containers, sandboxes) and by every user.
//
// "@func vizirora_node_alive pid P start S", the form that daemons before
// the lock wrote, is still understood, so that their files keep working
// across an upgrade: "on" while the process P that started at S runs, as
// /proc shows it (and so "off" where /proc is of another PID namespace).
// A compound with a file field is judged by the file alone; fields that are
// missing or not numbers are "off". Both ways are instant: no socket, no
// waiting.
extern "C" int vizirora_node_alive(snd_config_t** dst, snd_config_t* /*root*/, snd_config_t* src,
                                   snd_config_t* /*private_data*/)
{
    if (dst == nullptr || src == nullptr) return -EINVAL;
    const char* id = nullptr;
    if (snd_config_get_id(src, &id) < 0) id = nullptr;
    try {
        return snd_config_imake_string(dst, id, writerNamedAlive(src) ? "on" : "off");
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}
extern "C" {
SND_DLSYM_BUILD_VERSION(vizirora_node_alive, SND_CONFIG_DLSYM_VERSION_EVALUATE);
}
#pragma GCC visibility pop
