/*
 * Turns the settings file's global-group keys into a BridgeDriverConfig and picks the user-space
 * bridge's ALSA node list file. loadBridgeDriverConfig loads the file, selects its "global" group
 * and passes it to readBridgeDriverConfig, which fills a copy and writes it back only once the
 * Bridge word is accepted. bridgeAlsaListPath then turns the stored alsaList word into a path.
 */
#include "driver/BridgeDriver.h"

#include "base/FileInf.h"

bool readBridgeDriverConfig(const ZEFRA::FileInf& inf, BridgeDriverConfig& config, std::string& error)
{
    const std::string kind = inf.get(BRIDGE_KEY);
    // A copy, so a refused Bridge word leaves the caller's config exactly as it was.
    BridgeDriverConfig read = config;
    if (kind.empty() || kind == BRIDGE_AUTO) {
        read.kind = BridgeDriverConfig::Kind::Auto;
    } else if (kind == BRIDGE_KERNEL) {
        read.kind = BridgeDriverConfig::Kind::Kernel;
    } else if (kind == BRIDGE_USER) {
        read.kind = BridgeDriverConfig::Kind::User;
    } else {
        error = std::string("unknown ") + BRIDGE_KEY + " setting \"" + kind + "\" (use \"" + BRIDGE_AUTO + "\", \"" +
                BRIDGE_KERNEL + "\" or \"" + BRIDGE_USER + "\")";
        return false;
    }
    const std::string socketPath = inf.get(BRIDGE_SOCKET_KEY);
    read.socketPath = socketPath.empty() ? BRIDGE_SOCKET_DEFAULT : socketPath;
    const std::string group = inf.get(BRIDGE_GROUP_KEY);
    read.group = group.empty() ? BRIDGE_GROUP_DEFAULT : group;
    read.alsaList = inf.get(BRIDGE_ALSA_LIST_KEY);
    config = read;
    return true;
}

bool loadBridgeDriverConfig(const std::string& settingsPath, BridgeDriverConfig& config, std::string& error)
{
    ZEFRA::FileInf inf;
    if (!inf.load(settingsPath, 0)) {
        // Unreadable file: config is reset to the defaults, not left as the caller filled it.
        config = BridgeDriverConfig();
        return true;
    }
    inf.set_current_group("global");
    return readBridgeDriverConfig(inf, config, error);
}

std::string bridgeAlsaListPath(const BridgeDriverConfig& config)
{
    // "disable" wins even on the default socket.
    if (config.alsaList == BRIDGE_ALSA_LIST_NONE) return std::string();
    if (!config.alsaList.empty()) return config.alsaList;
    // Example: with alsaList empty, the default socket gives BRIDGE_ALSA_LIST_DEFAULT, while any
    // other socket path gives an empty string, so no list file.
    return config.socketPath == BRIDGE_SOCKET_DEFAULT ? BRIDGE_ALSA_LIST_DEFAULT : std::string();
}
