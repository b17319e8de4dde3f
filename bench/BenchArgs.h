#pragma once
// A benchmark's command line read from a table: each option names the
// setting it changes, so adding an option is one line.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// set is false when the value is not one of its kind.
struct Option {
    const char* name;
    std::function<bool(const char* value)> set;  // value is nullptr for a flag
    bool takesValue = true;
};

// Setters for the usual kinds of setting: the whole value must be a number
// ("x" or "4ms" is refused, not read as 0 or 4).
inline std::function<bool(const char*)> real(double& to)
{
    return [&to](const char* v) {
        char* end = nullptr;
        errno = 0;
        const double d = std::strtod(v, &end);
        if (end == v || *end != '\0' || errno != 0) return false;
        to = d;
        return true;
    };
}
inline std::function<bool(const char*)> whole(int& to)
{
    return [&to](const char* v) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(v, &end, 10);
        if (end == v || *end != '\0' || errno != 0 || n < INT_MIN || n > INT_MAX) return false;
        to = static_cast<int>(n);
        return true;
    };
}
inline std::function<bool(const char*)> flag(bool& to)
{
    return [&to](const char*) {
        to = true;
        return true;
    };
}

// False on an option the table does not hold, a value that is missing or
// one that is not a number; the ranges are the caller's to check.
inline bool parseOptions(int argc, char** argv, const std::vector<Option>& table)
{
    for (int i = 1; i < argc; ++i) {
        const Option* found = nullptr;
        for (const Option& o : table)
            if (std::string(argv[i]) == o.name) found = &o;
        if (found == nullptr || (found->takesValue && i + 1 >= argc)) return false;
        if (!found->set(found->takesValue ? argv[++i] : nullptr)) return false;
    }
    return true;
}

}  // namespace bench
