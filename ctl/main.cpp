// vizirora-ctl: the command-line front of the target operations. The logic
// lives in ctl/CtlCommands; this only connects it to the process.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "ctl/CtlCommands.h"
#include "version/Version.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    CTL::CtlOptions options;
    std::string error;
    if (args.size() < 2) {
        std::cerr << CTL::usageText();
        return CTL::EXIT_USAGE;
    }
    if (!CTL::parseCommandLine(args, options, error)) {
        std::cerr << "vizirora-ctl: " << error << "\n(vizirora-ctl --help lists the commands)\n";
        return CTL::EXIT_USAGE;
    }
    if (options.version && !options.help) {
        std::cout << vizirora::versionLine("vizirora-ctl") << '\n';
        return CTL::EXIT_OK;
    }
    return CTL::runCommand(options, std::cout, std::cerr, ::isatty(2) == 1);
}
