// Prints what the running executable finds as its own path, in brackets so
// that an empty answer is visible. filepath_test copies this program to
// chosen places and runs it there.
#include <cstdio>

#include "base/FilePath.h"

int main()
{
    std::printf("[%s]", ZEFRA::FilePath::getMyPath().c_str());
    return 0;
}
