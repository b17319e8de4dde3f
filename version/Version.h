// The project's version and the source revision a program was built from,
// for every program's --version.
#pragma once

#include <cstdio>
#include <string>

namespace vizirora {

// "0.4.0" (the project's version).
const char* version();
// The source revision ("git describe" of the tree built, "-dirty" when it had
// uncommitted changes), or what VIZIRORA_REVISION was set to at configure
// time, or "unknown" for a tree without history.
const char* revision();
// "<program> <version> (revision <revision>)"
std::string versionLine(const char* program);
// Prints versionLine(program) and a newline to out.
void printVersion(const char* program, std::FILE* out = stdout);

} // namespace vizirora
