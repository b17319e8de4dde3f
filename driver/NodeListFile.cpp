#include "driver/NodeListFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "alsa/WriterAlive.h"
#include "base/Log.h"
#include "driver/BridgeDriver.h"

namespace {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the missing folders of path, each 0755 whatever the umask.
bool makeFolders(const std::string& folder)
{
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    const std::string parent = folderOf(folder);
    if (parent != folder && !makeFolders(parent)) return false;
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    chmod(folder.c_str(), 0755);
    return true;
}

// The path as a process with another working folder finds it.
std::string absolutePath(const std::string& path)
{
    if (path.empty() || path[0] == '/') return path;
    std::string folder(4096, '\0');
    if (getcwd(folder.data(), folder.size()) == nullptr) return path;
    folder.resize(std::strlen(folder.c_str()));
    return folder + (folder.back() == '/' ? "" : "/") + path;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

NodeListFile::NodeListFile(std::string path, std::string socket)
    : filePath(std::move(path)), socketPath(std::move(socket))
{
}

NodeListFile::~NodeListFile() { release(); }

void NodeListFile::release()
{
    if (held >= 0) close(held);
    held = -1;
}

bool NodeListFile::update(const std::vector<NamedNode>& nodes)
{
    if (filePath.empty()) return true;
    std::lock_guard<std::mutex> guard(lock);
    // The writer is whoever writes, also after a fork.
    if (pid != getpid()) {
        pid = getpid();
        // Without its start time the file names no live writer and lists
        // nothing; it is still written, so that a stale one is replaced.
        if (!processStartTime(pid, start)) start = 0;
    }
    const std::string text = nodeListFileText(nodeDevices(nodes), socketPath, absolutePath(filePath), pid, start);
    if (present && text == written) return true;
    return write(text);
}

bool NodeListFile::write(const std::string& text)
{
    const std::string folder = folderOf(filePath);
    // The name ends in no ".conf", so ALSA never reads a half-written file.
    std::string temporary = filePath + ".XXXXXX";
    int saved = 0;
    bool ok = makeFolders(folder);
    int fd = -1;
    if (ok) {
        fd = mkostemp(temporary.data(), O_CLOEXEC);
        ok = fd >= 0;
    }
    if (ok) {
        // Locked before it is readable, so that nobody can lock it first.
        ok = holdAsWriter(fd) && fchmod(fd, 0644) == 0 && writeAll(fd, text);
        if (!ok) saved = errno;
        if (ok && rename(temporary.c_str(), filePath.c_str()) != 0) {
            saved = errno;
            ok = false;
        }
        if (ok) {
            // Now the path names the new file, locked: the old lock can go.
            release();
            held = fd;
        } else {
            close(fd);
            unlink(temporary.c_str());
        }
    } else {
        saved = errno;
    }
    if (!ok) {
        if (!failing) {
            VZLOG(4, "cannot write the ALSA node list " << filePath << ": " << std::strerror(saved)
                                                        << "; ALSA applications do not list the nodes (set "
                                                        << BRIDGE_ALSA_LIST_KEY << ")");
        }
        failing = true;
        return false;
    }
    if (failing) VZLOG(5, "ALSA node list " << filePath << " written again");
    failing = false;
    written = text;
    present = true;
    return true;
}

void NodeListFile::remove()
{
    if (filePath.empty()) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!present) return;
    // The path goes before the lock, so that it never names an unlocked
    // list while the daemon runs.
    unlink(filePath.c_str());
    release();
    present = false;
    written.clear();
}
