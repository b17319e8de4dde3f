/*
 * Edits a path text held as a string and checks it against the file system. setDirectory,
 * removeFilename and popupDirectory reshape the text; AutoPath climbs from the held directory
 * towards the root, using separate to find each parent and probeKind to stat each candidate.
 * isValid uses the same stat probe, and getMyPath reads the executable's path from /proc/self/exe.
 */
#include "base/FilePath.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ZEFRA {

namespace {

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// Whether probe exists, and if so whether it is a directory.
bool probeKind(const std::string& probe, bool& is_dir)
{
    struct stat st;
    // On a stat failure is_dir is left untouched and the result is false.
    if (::stat(probe.c_str(), &st) != 0) return false;
    is_dir = S_ISDIR(st.st_mode);
    return true;
}

}  // namespace

void FilePath::setDirectory(const std::string& dir)
{
    if (dir.empty()) {
        path = "./";
    } else {
        path = dir;
        // The trailing '/' is what makes isDirectory and AutoPath treat the text as a directory.
        if (path.back() != '/') path.push_back('/');
    }
}

std::string FilePath::separate(std::string::const_iterator first, std::string::const_iterator last)
{
    // it[-1] is the byte just before it, so "/a/b" returns "/a/" and "ab" returns "".
    for (auto it = last; it != first; --it) {
        if (it[-1] == '/') return std::string(first, it);
    }
    return std::string();
}

bool FilePath::removeFilename()
{
    if (path.empty() || path.back() == '/') return false;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    path.erase(slash + 1);
    return true;
}

bool FilePath::popupDirectory()
{
    if (!endsWithSlash(path)) return false;
    // The trailing '/' is excluded first, so "/a/b/" yields "/a/"; for "/" the range is empty and
    // the result is "".
    std::string parent = separate(path.cbegin(), path.cend() - 1);
    if (parent.empty()) return false;
    path = std::move(parent);
    return true;
}

bool FilePath::AutoPath(const std::string& name)
{
    if (!path.empty() && path.back() != '/') return false;
    std::string dir = path;
    for (;;) {
        const std::string candidate = dir + name;
        if (!candidate.empty()) {
            const bool want_dir = candidate.back() == '/';
            // stat is given the name without its trailing '/', but a lone "/" is probed as it is.
            const std::string probe =
                want_dir && candidate.size() > 1 ? candidate.substr(0, candidate.size() - 1) : candidate;
            bool is_dir = false;
            if (probeKind(probe, is_dir) && is_dir == want_dir) {
                path = candidate;
                return true;
            }
        }
        if (dir.empty()) return false;
        // Climbs one level each pass: "/a/b/" becomes "/a/", then "/", then "", which ends the
        // search.
        dir = separate(dir.cbegin(), dir.cend() - 1);
        if (dir.empty()) return false;
    }
}

bool FilePath::isValid(const std::string& p, bool dir)
{
    if (p.empty()) return false;
    const std::string probe = dir && endsWithSlash(p) && p.size() > 1 ? p.substr(0, p.size() - 1) : p;
    bool is_dir = false;
    return probeKind(probe, is_dir) && is_dir == dir;
}

bool FilePath::isValid(const std::string& p)
{
    if (p.empty()) return false;
    bool is_dir = false;
    if (probeKind(p, is_dir)) return true;
    // Covers a text such as "dir/" whose stat with the slash fails.
    return endsWithSlash(p) && p.size() > 1 && probeKind(p.substr(0, p.size() - 1), is_dir);
}

std::string FilePath::getMyPath()
{
    // One byte more than the longest text accepted: a link that fills the
    // whole buffer may have been cut short, and a cut path would name some
    // other file, so it counts as unreadable.
    char text[2049] = {};
    const ssize_t n = ::readlink("/proc/self/exe", text, sizeof text);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return std::string();
    return std::string(text, static_cast<size_t>(n));
}

}  // namespace ZEFRA
