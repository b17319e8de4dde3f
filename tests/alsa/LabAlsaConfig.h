#pragma once
// The ALSA configuration a lab test gives its players: the shipped
// definitions with the lab's bridge socket as their default, and this
// build's plugin modules, so that neither the system's ALSA configuration
// nor its plugin folder is used.

#include <fstream>
#include <iterator>
#include <string>

inline std::string labAlsaConfig(const std::string& shippedPath, const std::string& socketPath,
                                 const std::string& pcmModule, const std::string& ctlModule)
{
    std::ifstream shipped(shippedPath);
    std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    const std::string systemSocket = "\"/run/vizirora/bridge.sock\"";
    const std::string labSocket = "\"" + socketPath + "\"";
    for (size_t at = text.find(systemSocket); at != std::string::npos; at = text.find(systemSocket, at + 1)) {
        text.replace(at, systemSocket.size(), labSocket);
    }
    text += "\npcm_type.vizirora { lib \"" + pcmModule + "\" }\n";
    text += "ctl_type.vizirora { lib \"" + ctlModule + "\" }\n";
    return text;
}
