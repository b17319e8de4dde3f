#pragma once
// A benchmark's command line read from a table: each option names the
// setting it changes, so adding an option is one line.

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Option {
    const char* name;
    std::function<void(const char* value)> set;  // value is nullptr for a flag
    bool takesValue = true;
};

// Setters for the usual kinds of setting.
inline std::function<void(const char*)> real(double& to)
{
    return [&to](const char* v) { to = std::atof(v); };
}
inline std::function<void(const char*)> whole(int& to)
{
    return [&to](const char* v) { to = std::atoi(v); };
}
inline std::function<void(const char*)> flag(bool& to)
{
    return [&to](const char*) { to = true; };
}

// False on an option the table does not hold or a value that is missing;
// the values themselves are the caller's to check.
inline bool parseOptions(int argc, char** argv, const std::vector<Option>& table)
{
    for (int i = 1; i < argc; ++i) {
        const Option* found = nullptr;
        for (const Option& o : table)
            if (std::string(argv[i]) == o.name) found = &o;
        if (found == nullptr || (found->takesValue && i + 1 >= argc)) return false;
        found->set(found->takesValue ? argv[++i] : nullptr);
    }
    return true;
}

}  // namespace bench
