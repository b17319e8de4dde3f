// Where ALSA finds the plugins as a user gets them: installed into a home
// folder without root (the installed definitions name the plugins' paths),
// and straight from the build tree (the source definitions and
// ALSA_PLUGIN_DIR), as the README shows. No bridge listens, so the plugin's
// own "no bridge" error is the proof that ALSA loaded it; ALSA's "Cannot
// open shared library" would mean it did not.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder, removed at the end.
class Scratch {
public:
    Scratch()
    {
        char name[] = "/tmp/vizirora_home_XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        path_ = name;
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// aplay is not sanitised: a sanitised build's plugin needs the runtimes
// loaded first, and the leak check would blame aplay's own allocations.
std::vector<std::string> aplayEnvironment(std::vector<std::string> env)
{
    if (std::string(VIZIRORA_SANITIZER_PRELOAD).size() != 0) {
        env.push_back("LD_PRELOAD=" VIZIRORA_SANITIZER_PRELOAD);
        env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    }
    return env;
}

testsupport::Outcome playInto(const fs::path& socket, const std::vector<std::string>& env)
{
    return testsupport::run({VIZIRORA_APLAY, "-q", "-D", "vizirora:1," + socket.string(), "-f", "S16_LE", "/dev/zero"},
                            aplayEnvironment(env));
}

bool writeText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string loadedText(const fs::path& socket) { return "vizirora: no bridge is listening at " + socket.string(); }

TEST(PluginPaths, HomeInstallIsFoundThroughItsInstalledDefinitions)
{
    Scratch home;
    const fs::path prefix = home.path() / ".local";
    const testsupport::Outcome install =
        testsupport::run({VIZIRORA_CMAKE, "--install", VIZIRORA_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.output;
    std::vector<std::string> outside;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (entry.path().lexically_relative(prefix).string().rfind("..", 0) == 0) outside.push_back(entry.path());
    }
    EXPECT_TRUE(outside.empty()) << testing::PrintToString(outside);

    // As the README says: the user's ~/.asoundrc includes the definitions.
    ASSERT_TRUE(writeText(home.path() / ".asoundrc", "<" + (prefix / "etc/alsa/conf.d/50-vizirora.conf").string() + ">\n"));
    const fs::path socket = home.path() / "none.sock";
    const testsupport::Outcome play = playInto(socket, {"HOME=" + home.path().string()});
    EXPECT_NE(play.status, 0);
    EXPECT_NE(play.output.find(loadedText(socket)), std::string::npos) << play.output;
}

TEST(PluginPaths, BuildTreePluginIsFoundThroughAlsaPluginDir)
{
    Scratch home;
    ASSERT_TRUE(writeText(home.path() / ".asoundrc", "<" VIZIRORA_ALSA_CONF ">\n"));
    const fs::path socket = home.path() / "none.sock";
    const std::string plugins = fs::path(VIZIRORA_PCM_MODULE).parent_path().string();

    const testsupport::Outcome play = playInto(socket, {"HOME=" + home.path().string(), "ALSA_PLUGIN_DIR=" + plugins});
    EXPECT_NE(play.status, 0);
    EXPECT_NE(play.output.find(loadedText(socket)), std::string::npos) << play.output;

    // Without the plugin folder ALSA looks in its own, where nothing was installed.
    if (!fs::exists(VIZIRORA_ALSA_OWN_PLUGIN_DIR "/libasound_module_pcm_vizirora.so")) {
        const testsupport::Outcome missing = playInto(socket, {"HOME=" + home.path().string()});
        EXPECT_EQ(missing.output.find(loadedText(socket)), std::string::npos) << missing.output;
    }
}

}  // namespace
