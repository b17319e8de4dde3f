// vizirora-host entry. The run and find modes arrive with the discovery and
// streaming layers; until then only the kill word works.

#include <cstdio>
#include <cstring>
#include <string>

#include "base/FilePath.h"
#include "bridge/BridgeDriverFactory.h"

namespace {

std::string defaultSettingsPath()
{
    ZEFRA::FilePath path;
    path.setMySelfPath();
    path.removeFilename();
    return path.path + "vizirora_setting.inf";
}

bool _main(int argc, char** argv, bool)
{
    if (argc > 1 && std::strcmp(argv[1], "kill") == 0) {
        // Stops a running daemon through the driver; without a driver there is
        // nothing to stop and that is not an error. The settings are read only
        // for the choice of driver, and only a wrong choice is reported.
        BridgeDriverConfig config;
        std::string error;
        if (!loadBridgeDriverConfig(defaultSettingsPath(), config, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        createBridgeDriver(config)->kill();
        return true;
    }
    std::fputs("vizirora-host: this build has no run or find mode yet\n", stderr);
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    return _main(argc, argv, false) ? 0 : -1;
}
