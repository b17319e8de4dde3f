// Whether a node list's writer still runs, as ALSA asks it while listing
// devices: the writer's lock on its file, the older process start time from
// /proc, and the ALSA function that turns "file PATH" or "pid P start S"
// into "on" or "off".
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alsa/NodeDevices.h"
#include "alsa/WriterAlive.h"

namespace {

TEST(WriterAlive, StartTimeIsField22AfterTheLastParenthesis)
{
    // Fields 3 .. 21 as "3" .. "21", so field 22 is the only 22.
    std::string fields;
    for (int f = 3; f <= 52; ++f) fields += " " + std::string(f == 22 ? "98765" : std::to_string(f));
    struct Case {
        std::string stat;
        bool ok;
        uint64_t start;
    };
    const std::vector<Case> cases = {
        {"12 (sh)" + fields + "\n", true, 98765},
        // A command may hold ')', spaces and digits.
        {"12 (a) 1 2 3 (b)" + fields + "\n", true, 98765},
        {"12 ()" + fields, true, 98765},
        {"12 (sh) S 1 2 3\n", false, 0},
        {"12 sh" + fields, false, 0},
        {"", false, 0},
        {"12 (sh) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -4 5\n", false, 0},
        {"12 (sh) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999999 5\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stat);
        uint64_t start = 0;
        EXPECT_EQ(parseStartTime(c.stat, start), c.ok);
        if (c.ok) {
            EXPECT_EQ(start, c.start);
        }
    }
}

// A process to ask about, alive until the object goes.
struct Child {
    pid_t pid = fork();
    Child()
    {
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~Child() { end(); }
    void end()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// The function as ALSA evaluates it from a configuration: the value that
// hint.show becomes.
std::string evaluated(const std::string& arguments)
{
    const std::string text = std::string("func.") + NODE_ALIVE_FUNC + " { lib \"" + VIZIRORA_CONF_MODULE +
                             "\" func \"" + NODE_ALIVE_FUNC + "\" }\npcm.x { type null hint { show { @func " +
                             NODE_ALIVE_FUNC + " " + arguments + " } } }\n";
    snd_config_t* top = nullptr;
    snd_input_t* input = nullptr;
    if (snd_config_top(&top) < 0) return "<no top>";
    std::string result = "<does not parse>";
    if (snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) == 0 &&
        snd_config_load(top, input) == 0) {
        snd_config_t* pcm = nullptr;
        snd_config_t* expanded = nullptr;
        result = "<not evaluated>";
        if (snd_config_search(top, "pcm.x", &pcm) == 0 && snd_config_expand(pcm, top, nullptr, nullptr, &expanded) >= 0) {
            snd_config_t* show = nullptr;
            const char* value = nullptr;
            result = snd_config_search(expanded, "hint.show", &show) == 0 && snd_config_get_string(show, &value) == 0
                         ? value
                         : "<no string>";
            snd_config_delete(expanded);
        }
    }
    if (input != nullptr) snd_input_close(input);
    snd_config_delete(top);
    return result;
}

TEST(WriterAlive, OnOnlyForTheProcessThatStartedThen)
{
    uint64_t own = 0;
    ASSERT_TRUE(processStartTime(getpid(), own));
    Child live;
    ASSERT_GT(live.pid, 0);
    uint64_t liveStart = 0;
    ASSERT_TRUE(processStartTime(live.pid, liveStart));
    Child gone;
    ASSERT_GT(gone.pid, 0);
    uint64_t goneStart = 0;
    ASSERT_TRUE(processStartTime(gone.pid, goneStart));
    gone.end();

    const std::string me = std::to_string(getpid());
    struct Case {
        std::string arguments;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"pid " + me + " start " + std::to_string(own), "on"},
        {"pid " + std::to_string(live.pid) + " start " + std::to_string(liveStart), "on"},
        // Numbers written as strings read the same.
        {"pid \"" + me + "\" start \"" + std::to_string(own) + "\"", "on"},
        // Its PID taken by another process, which started at another time.
        {"pid " + me + " start " + std::to_string(own + 1), "off"},
        {"pid " + me + " start " + std::to_string(own == 0 ? 1 : own - 1), "off"},
        {"pid " + std::to_string(gone.pid) + " start " + std::to_string(goneStart), "off"},
        // Whatever else a file could hold.
        {"pid " + me, "off"},
        {"start " + std::to_string(own), "off"},
        {"", "off"},
        {"pid 0 start 0", "off"},
        {"pid -1 start " + std::to_string(own), "off"},
        {"pid \"" + me + "x\" start " + std::to_string(own), "off"},
        {"pid " + me + " start \"\"", "off"},
        {"pid " + me + " start 1.5", "off"},
        {"pid { a 1 } start " + std::to_string(own), "off"},
        {"pid " + me + " start 99999999999999999999999999", "off"},
        {"pid 4194305 start " + std::to_string(own), "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(evaluated(c.arguments), c.want);
    }
    EXPECT_TRUE(writerAlive(getpid(), own));
    EXPECT_FALSE(writerAlive(gone.pid, goneStart));
}

// A process that holds a lock of its own (F_WRLCK or F_RDLCK) on a file
// until it is killed.
struct LockHolder {
    pid_t pid = -1;
    LockHolder(const std::string& path, short type)
    {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            const int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
            struct flock lock {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            const char locked = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
            if (write(ready[1], &locked, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char locked = 'n';
        if (pid < 0 || read(ready[0], &locked, 1) != 1 || locked != 'y') end();
        close(ready[0]);
    }
    ~LockHolder() { end(); }
    bool holds() const { return pid > 0; }
    void end()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

struct Scratch {
    std::string path;
    Scratch()
    {
        char name[] = "/tmp/writeralive.XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~Scratch()
    {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string file(const std::string& name, const std::string& text) const
    {
        std::ofstream(path + "/" + name) << text;
        return path + "/" + name;
    }
};

std::string contents(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// By the file: "on" only while another open file description (in this
// process or any other) holds a write lock on it. A reader's lock is not a
// writer's, and a writer killed takes its lock along.
TEST(WriterAlive, OnOnlyWhileAWriterHoldsTheFile)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string heldByChild = scratch.file("child.conf", "# a\n");
    const std::string heldHere = scratch.file("here.conf", "# b\n");
    const std::string killed = scratch.file("killed.conf", "# c\n");
    const std::string readLocked = scratch.file("read.conf", "# d\n");
    const std::string unlocked = scratch.file("none.conf", "# e\n");
    const std::string missing = scratch.path + "/missing.conf";
    const std::string fifo = scratch.path + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    LockHolder child(heldByChild, F_WRLCK);
    ASSERT_TRUE(child.holds());
    LockHolder gone(killed, F_WRLCK);
    ASSERT_TRUE(gone.holds());
    gone.end();
    LockHolder reader(readLocked, F_RDLCK);
    ASSERT_TRUE(reader.holds());
    // Opened after the forks: a forked child would share the descriptor,
    // and with it the lock.
    const int own = open(heldHere.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(holdAsWriter(own));
    // Someone else's lock is not to be had.
    const int other = open(heldByChild.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(holdAsWriter(other));
    close(other);
    struct stat before {};
    ASSERT_EQ(stat(unlocked.c_str(), &before), 0);

    uint64_t start = 0;
    ASSERT_TRUE(processStartTime(getpid(), start));
    const std::string me = "pid " + std::to_string(getpid()) + " start " + std::to_string(start);
    struct Case {
        std::string path;  // empty: the arguments are garbage
        std::string arguments;
        std::string want;
    };
    const std::vector<Case> cases = {
        {heldByChild, "file " + alsaQuoted(heldByChild), "on"},
        {heldHere, "file " + alsaQuoted(heldHere), "on"},
        {killed, "file " + alsaQuoted(killed), "off"},
        {readLocked, "file " + alsaQuoted(readLocked), "off"},
        {unlocked, "file " + alsaQuoted(unlocked), "off"},
        {missing, "file " + alsaQuoted(missing), "off"},
        {scratch.path, "file " + alsaQuoted(scratch.path), "off"},
        // Not opened, so never waited on.
        {fifo, "file " + alsaQuoted(fifo), "off"},
        // With a file named, the file alone decides.
        {"", "file " + alsaQuoted(unlocked) + " " + me, "off"},
        {"", "file " + alsaQuoted(heldHere) + " pid 0 start x", "on"},
        {"", "file \"\"", "off"},
        {"", "file 5", "off"},
        {"", "file { a " + alsaQuoted(heldHere) + " }", "off"},
        {"", "file " + alsaQuoted(heldHere + "/x"), "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(evaluated(c.arguments), c.want);
        if (!c.path.empty()) {
            EXPECT_EQ(fileWriterAlive(c.path), c.want == "on");
        }
    }
    close(own);
    EXPECT_FALSE(fileWriterAlive(heldHere)) << "the lock went with its descriptor";

    // Asking neither creates, changes nor locks a file.
    EXPECT_FALSE(std::filesystem::exists(missing));
    struct stat after {};
    ASSERT_EQ(stat(unlocked.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(contents(unlocked), "# e\n");
    const int fd = open(unlocked.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(holdAsWriter(fd));
    close(fd);
}

// The daemon's file as ALSA reads it: every device shown by the function,
// asked about the file itself, "on" while its writer holds it.
TEST(WriterAlive, TheNodeListFileShowsEveryDeviceByItsWriter)
{
    uint64_t own = 0;
    ASSERT_TRUE(processStartTime(getpid(), own));
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string path = scratch.path + "/60-vizirora-nodes.conf";
    const std::vector<NodeDevice> devices = nodeDevices({{3, "Den", "Line Out"}, {7, "Attic", "Phones"}});
    const std::string list = nodeListFileText(devices, "/run/b.sock", path, getpid(), own);
    scratch.file("60-vizirora-nodes.conf", list);
    for (const bool alive : {true, false}) {
        SCOPED_TRACE(alive ? "alive" : "gone");
        const int held = alive ? open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (alive) {
            ASSERT_GE(held, 0);
            ASSERT_TRUE(holdAsWriter(held));
        }
        const std::string text = std::string("func.") + NODE_ALIVE_FUNC + " { lib \"" + VIZIRORA_CONF_MODULE +
                                 "\" func \"" + NODE_ALIVE_FUNC + "\" }\n" + contents(path);
        snd_config_t* top = nullptr;
        snd_input_t* input = nullptr;
        ASSERT_EQ(snd_config_top(&top), 0);
        ASSERT_EQ(snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())), 0);
        ASSERT_EQ(snd_config_load(top, input), 0) << text;
        snd_input_close(input);
        for (const NodeDevice& d : devices) {
            snd_config_t* pcm = nullptr;
            snd_config_t* expanded = nullptr;
            ASSERT_EQ(snd_config_search(top, ("pcm." + d.name).c_str(), &pcm), 0) << d.name;
            ASSERT_GE(snd_config_expand(pcm, top, nullptr, nullptr, &expanded), 0) << d.name;
            snd_config_t* show = nullptr;
            const char* value = nullptr;
            ASSERT_EQ(snd_config_search(expanded, "hint.show", &show), 0);
            ASSERT_EQ(snd_config_get_string(show, &value), 0);
            EXPECT_STREQ(value, alive ? "on" : "off") << d.name;
            snd_config_delete(expanded);
        }
        snd_config_delete(top);
        if (held >= 0) close(held);
    }
}

}  // namespace
