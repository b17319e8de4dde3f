// The installed service as systemd sees it: `cmake --install` of this build
// into a private staging root (DESTDIR) for several prefixes, then the unit,
// the system user's file and the example settings checked against each
// other, against systemd's own tools and against the daemon's constants.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/BridgeDriver.h"
#include "tests/support/Process.h"

namespace {

namespace fs = std::filesystem;

using testsupport::inPath;
using testsupport::Outcome;
using testsupport::run;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

std::vector<std::string> fields(const std::string& line, char separator)
{
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, separator);) out.push_back(field);
    return out;
}

// A unit file's assignments, key -> every value in file order.
std::map<std::string, std::vector<std::string>> parseUnit(const std::string& text)
{
    std::map<std::string, std::vector<std::string>> keys;
    for (const std::string& line : lines(text)) {
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
        const size_t equal = line.find('=');
        if (equal != std::string::npos) keys[line.substr(0, equal)].push_back(line.substr(equal + 1));
    }
    return keys;
}

// The one value of a key that is given once.
std::string single(const std::map<std::string, std::vector<std::string>>& unit, const std::string& key)
{
    const auto found = unit.find(key);
    if (found == unit.end() || found->second.size() != 1) return "<" + key + " not given exactly once>";
    return found->second.front();
}

// An install of this build into its own staging root, removed at the end.
class StagedInstall {
public:
    explicit StagedInstall(const std::string& prefix)
    {
        char name[] = "/tmp/vizirora_stage_XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        root_ = name;
        install_ = run({VIZIRORA_CMAKE, "--install", VIZIRORA_BUILD_DIR, "--prefix", prefix},
                       {"DESTDIR=" + root_.string()});
    }
    ~StagedInstall()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    StagedInstall(const StagedInstall&) = delete;
    StagedInstall& operator=(const StagedInstall&) = delete;

    const fs::path& root() const { return root_; }
    const Outcome& install() const { return install_; }
    // The path inside the staging root of an absolute path on the target.
    fs::path staged(const std::string& path) const { return root_ / fs::path(path).relative_path(); }
    // Every installed file of that name, as paths on the target.
    std::vector<std::string> find(const std::string& filename) const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.path().filename() == filename) {
                found.push_back("/" + entry.path().lexically_relative(root_).string());
            }
        }
        return found;
    }

private:
    fs::path root_;
    Outcome install_;
};

struct PrefixCase {
    const char* prefix;
    // Where GNUInstallDirs keeps this prefix's configuration: /usr's is /etc.
    const char* settingsFolder;
};

void PrintTo(const PrefixCase& c, std::ostream* out) { *out << c.prefix; }

std::string caseName(const testing::TestParamInfo<PrefixCase>& item)
{
    std::string name;
    for (const char* c = item.param.prefix; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
}

// One staged install per prefix and test process; every test of the
// process reads it.
class InstalledService : public testing::TestWithParam<PrefixCase> {
protected:
    static void TearDownTestSuite() { stages().clear(); }

    void SetUp() override
    {
        auto& slot = stages()[GetParam().prefix];
        if (!slot) slot = std::make_unique<StagedInstall>(GetParam().prefix);
        stage_ = slot.get();
        ASSERT_EQ(stage_->install().status, 0) << stage_->install().output;
        const std::vector<std::string> units = stage_->find("vizirora-host.service");
        ASSERT_EQ(units.size(), 1u) << "installed units: " << testing::PrintToString(units);
        unitPath_ = units.front();
        unit_ = parseUnit(readFile(stage_->staged(unitPath_)));
    }

    const StagedInstall& stage() const { return *stage_; }
    const std::string& unitPath() const { return unitPath_; }
    const std::map<std::string, std::vector<std::string>>& unit() const { return unit_; }
    std::vector<std::string> execStart() const { return words(single(unit_, "ExecStart")); }

private:
    static std::map<std::string, std::unique_ptr<StagedInstall>>& stages()
    {
        static std::map<std::string, std::unique_ptr<StagedInstall>> all;
        return all;
    }

    StagedInstall* stage_ = nullptr;
    std::string unitPath_;
    std::map<std::string, std::vector<std::string>> unit_;
};

TEST_P(InstalledService, UnitStartsTheInstalledDaemonWithTheInstalledSettings)
{
    const std::vector<std::string> command = execStart();
    ASSERT_EQ(command.size(), 2u) << single(unit(), "ExecStart");

    const fs::path program = command[0];
    EXPECT_EQ(program.filename(), "vizirora-host");
    EXPECT_EQ(program.string().rfind(std::string(GetParam().prefix) + "/", 0), 0u) << program;
    EXPECT_EQ(::access(stage().staged(program).c_str(), X_OK), 0) << program << " is not installed";

    const fs::path settings = command[1];
    EXPECT_EQ(settings.parent_path(), GetParam().settingsFolder);
    EXPECT_EQ(settings.filename(), "vizirora_setting.inf");
    // The example is installed once, beside the file the unit passes, so
    // that copying it there is all it takes.
    EXPECT_EQ(stage().find("vizirora_setting.inf.example"),
              std::vector<std::string>{(settings.parent_path() / "vizirora_setting.inf.example").string()});
}

// The daemon's built-in default (kill, find and a run without a path) is the
// unit's settings file when installed for the prefix it was configured for;
// any other install prefix says so while installing.
TEST_P(InstalledService, BuiltInSettingsPathIsTheUnitsOnlyForTheConfiguredPrefix)
{
    const std::vector<std::string> command = execStart();
    ASSERT_EQ(command.size(), 2u);
    // CMake wraps its warnings; compare word by word.
    std::string output;
    for (const std::string& word : words(stage().install().output)) output += word + " ";
    if (fs::path(GetParam().prefix) == fs::path(VIZIRORA_CONFIGURED_PREFIX)) {
        const std::string daemon = readFile(stage().staged(command[0]));
        EXPECT_NE(daemon.find(command[1] + '\0'), std::string::npos)
            << "vizirora-host does not hold " << command[1];
        EXPECT_EQ(output.find("was built for"), std::string::npos) << output;
    } else {
        EXPECT_NE(output.find(std::string("was built for the settings file ") + VIZIRORA_BUILT_SETTINGS),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find(GetParam().settingsFolder), std::string::npos) << output;
    }
}

TEST_P(InstalledService, UnitPassesVerifyAndSecurityReview)
{
    if (!inPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    const std::vector<std::string> command = execStart();
    ASSERT_EQ(command.size(), 2u);

    // verify insists that ExecStart's program exists at that path on this
    // machine, and --root would make it look for every unit the service
    // depends on (sysinit.target and the rest) in the staging root too. So
    // it checks a copy that differs only in pointing at the staged program.
    const fs::path copyFolder = stage().root() / "verify";
    fs::create_directories(copyFolder);
    std::string text = readFile(stage().staged(unitPath()));
    const std::string from = "ExecStart=" + command[0];
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), "ExecStart=" + stage().staged(command[0]).string());
    const fs::path copy = copyFolder / "vizirora-host.service";
    std::ofstream(copy) << text;

    const Outcome verify = run({"systemd-analyze", "verify", "--man=no", "--recursive-errors=no", copy.string()},
                               {"SYSTEMD_COLORS=0"});
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Unknown keys and values it cannot parse are only printed.
    EXPECT_EQ(verify.output, "");

    const Outcome security = run(
        {"systemd-analyze", "security", "--offline=yes", stage().staged(unitPath()).string()}, {"SYSTEMD_COLORS=0"});
    EXPECT_EQ(security.status, 0) << security.output;
    std::smatch level;
    ASSERT_TRUE(std::regex_search(security.output, level, std::regex("Overall exposure level for [^:]+: ([0-9.]+)")))
        << security.output;
    EXPECT_LE(std::stod(level[1]), 4.0) << security.output;
}

// The ALSA plugins and their definitions follow the prefix: a user installs
// into a home folder without root, and the definitions name the plugins
// where they went.
TEST_P(InstalledService, AlsaPluginsAndDefinitionsFollowThePrefix)
{
    if (!VIZIRORA_ALSA_PLUGINS) GTEST_SKIP() << "this build has no ALSA plugins (no ALSA headers)";
    const fs::path settingsFolder(GetParam().settingsFolder);
    const fs::path confFolder = settingsFolder.parent_path() / "alsa" / "conf.d";
    const std::vector<std::string> confs = stage().find("50-vizirora.conf");
    ASSERT_EQ(confs, std::vector<std::string>{(confFolder / "50-vizirora.conf").string()});
    const std::string conf = readFile(stage().staged(confs.front()));
    for (const char* kind : {"pcm", "ctl"}) {
        const std::string name = std::string("libasound_module_") + kind + "_vizirora.so";
        const std::vector<std::string> plugins = stage().find(name);
        ASSERT_EQ(plugins.size(), 1u) << testing::PrintToString(plugins);
        EXPECT_EQ(plugins.front().rfind(std::string(GetParam().prefix) + "/", 0), 0u) << plugins.front();
        EXPECT_EQ(fs::path(plugins.front()).parent_path().filename(), "alsa-lib") << plugins.front();
        EXPECT_NE(conf.find(std::string(kind) + "_type.vizirora {\n\tlib \"" + plugins.front() + "\""), std::string::npos)
            << conf;
    }
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstalledService,
                         testing::Values(PrefixCase{"/usr/local", "/usr/local/etc/vizirora"},
                                         PrefixCase{"/usr", "/etc/vizirora"},
                                         PrefixCase{"/opt/vizirora", "/etc/opt/vizirora/vizirora"}),
                         caseName);

// For the prefixes systemd searches, the unit and the user's file are found
// where they are installed, and the user systemd-sysusers makes is the one
// the unit runs as, able to serve the bridge socket.
class SystemdFindsService : public InstalledService {};

TEST_P(SystemdFindsService, UnitAndUserAreFoundAndServeTheBridgeSocket)
{
    if (!inPath("systemd-analyze") || !inPath("systemd-sysusers")) {
        GTEST_SKIP() << "systemd-analyze or systemd-sysusers is not installed (package systemd)";
    }
    const Outcome unitPaths = run({"systemd-analyze", "unit-paths"});
    ASSERT_EQ(unitPaths.status, 0) << unitPaths.output;
    const std::vector<std::string> searched = lines(unitPaths.output);
    EXPECT_NE(std::find(searched.begin(), searched.end(), fs::path(unitPath()).parent_path().string()),
              searched.end())
        << unitPath() << " is not on systemd's unit path:\n"
        << unitPaths.output;

    const std::string root = "--root=" + stage().root().string();
    const Outcome config = run({"systemd-sysusers", root, "--cat-config"});
    ASSERT_EQ(config.status, 0) << config.output;
    EXPECT_NE(config.output.find("u vizirora "), std::string::npos) << config.output;

    fs::create_directories(stage().root() / "etc");
    const Outcome created = run({"systemd-sysusers", root});
    ASSERT_EQ(created.status, 0) << created.output;
    std::map<std::string, std::vector<std::string>> passwd;
    for (const std::string& line : lines(readFile(stage().root() / "etc/passwd"))) {
        const std::vector<std::string> entry = fields(line, ':');
        if (entry.size() == 7) passwd[entry[0]] = entry;
    }
    std::map<std::string, std::string> groupIds;
    for (const std::string& line : lines(readFile(stage().root() / "etc/group"))) {
        const std::vector<std::string> entry = fields(line, ':');
        if (entry.size() >= 3) groupIds[entry[0]] = entry[2];
    }

    const std::string user = single(unit(), "User");
    const std::string group = single(unit(), "Group");
    ASSERT_EQ(passwd.count(user), 1u) << "systemd-sysusers made no user " << user;
    const std::vector<std::string>& entry = passwd[user];
    ASSERT_EQ(groupIds.count(group), 1u) << "no group " << group;
    EXPECT_EQ(entry[3], groupIds[group]) << "the user's primary group is not " << group;
    EXPECT_NE(entry[2], "0");
    EXPECT_EQ(fs::path(entry[6]).filename(), "nologin");

    // The daemon makes its socket in the unit's runtime folder and gives it
    // the default bridge group; members of that group pass through the
    // folder, nobody else sees into it.
    EXPECT_EQ(group, BRIDGE_GROUP_DEFAULT);
    EXPECT_EQ(fs::path("/run") / single(unit(), "RuntimeDirectory"), fs::path(BRIDGE_SOCKET_DEFAULT).parent_path());
    const unsigned long mode = std::stoul(single(unit(), "RuntimeDirectoryMode"), nullptr, 8);
    EXPECT_EQ(mode & 0010u, 0010u) << std::oct << mode;
    EXPECT_EQ(mode & 0007u, 0u) << std::oct << mode;
}

INSTANTIATE_TEST_SUITE_P(Prefixes, SystemdFindsService,
                         testing::Values(PrefixCase{"/usr/local", "/usr/local/etc/vizirora"},
                                         PrefixCase{"/usr", "/etc/vizirora"}),
                         caseName);

}  // namespace
