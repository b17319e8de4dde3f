/*
 * Returns the version and revision strings compiled in from the build's macros, and joins them
 * with a program name into the --version line.
 */
#include "version/Version.h"

#include "vizirora_revision.h"

namespace vizirora {

const char* version() { return VIZIRORA_VERSION; }

const char* revision() { return VIZIRORA_REVISION; }

std::string versionLine(const char* program) {
    // Wrapping program in std::string first makes each + append text rather than add char
    // pointers; program must not be null.
    return std::string(program) + " " + version() + " (revision " + revision() + ")";
}

void printVersion(const char* program, std::FILE* out) {
    std::fprintf(out, "%s\n", versionLine(program).c_str());
}

} // namespace vizirora
