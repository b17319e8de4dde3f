// Whether a node list's writer still runs, as ALSA asks it while listing
// devices: the process's start time from /proc, and the ALSA function that
// turns "pid P start S" into "on" or "off".
#include <alsa/asoundlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// The daemon's file as ALSA reads it: every device shown by the function,
// with its writer's PID and start time.
TEST(WriterAlive, TheNodeListFileShowsEveryDeviceByItsWriter)
{
    uint64_t own = 0;
    ASSERT_TRUE(processStartTime(getpid(), own));
    const std::vector<NodeDevice> devices = nodeDevices({{3, "Den", "Line Out"}, {7, "Attic", "Phones"}});
    for (const bool alive : {true, false}) {
        SCOPED_TRACE(alive ? "alive" : "gone");
        const std::string text = std::string("func.") + NODE_ALIVE_FUNC + " { lib \"" + VIZIRORA_CONF_MODULE +
                                 "\" func \"" + NODE_ALIVE_FUNC + "\" }\n" + nodeListFileText(devices, "/run/b.sock", getpid(), alive ? own : own + 1);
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
    }
}

}  // namespace
