// The Debian package as an administrator meets it: installed with dpkg on
// this very machine, upgraded, removed and purged. After every test the
// package is purged again (also when a check failed) and the files under
// /usr, /etc and /lib must be exactly those there were before, the system
// user gone. Runs as root and alone (RUN_SERIAL): while it runs, /usr/bin
// holds the packaged programs and ALSA finds the packaged plugin.
//
// The package's postinst starts the service when systemd runs the machine;
// the daemon would then search this machine's links for targets, so on such
// a machine the installing tests are skipped.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace {

namespace fs = std::filesystem;

const std::string PACKAGE = "vizirora-host";
const std::string SETTINGS = "/etc/vizirora/vizirora_setting.inf";
const std::string UNIT = "/lib/systemd/system/vizirora-host.service";
const std::string ALSA_SNIPPET = "/usr/share/alsa/alsa.conf.d/50-vizirora.conf";
const std::string ALSA_LINK = "/etc/alsa/conf.d/50-vizirora.conf";
const std::string PLUGIN_DIR = std::string("/usr/lib/") + VIZIRORA_MULTIARCH + "/alsa-lib";
const std::vector<std::string> PROGRAMS = {"vizirora-host",   "vizirora-host-nolog", "vizirora-play",
                                           "vizirora-target", "vizirora-capture",    "vizirora-ctl"};
const std::vector<std::string> PLUGINS = {"libasound_module_pcm_vizirora.so", "libasound_module_ctl_vizirora.so"};

using testsupport::Outcome;

// ALSA must find the package's definitions by itself.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
{
    return testsupport::run(argv, env, {"ALSA_CONFIG_PATH"});
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// dpkg's state of the package: "installed", "config-files", ... or "" when
// dpkg does not know it (never installed, or purged).
std::string packageState()
{
    const Outcome query = run({"dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE});
    if (query.status != 0 || query.output == "not-installed") return "";
    return query.output;
}

bool userExists(const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; }

// Every path under the roots, without following links (/lib is a link into
// /usr on a merged-/usr system and is then listed as that link alone).
std::set<std::string> listTree(const std::vector<std::string>& roots)
{
    std::set<std::string> paths;
    for (const std::string& root : roots) {
        if (!exists(root)) continue;
        paths.insert(root);
        if (fs::is_symlink(root)) continue;
        std::error_code error;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            paths.insert(it->path().string());
        }
    }
    return paths;
}

// The package's own files in dpkg's database.
std::set<std::string> packageInfoFiles()
{
    std::set<std::string> found;
    for (const std::string& path : listTree({"/var/lib/dpkg/info"})) {
        if (fs::path(path).filename().string().rfind(PACKAGE + ".", 0) == 0) found.insert(path);
    }
    return found;
}

// "" when both lists hold the same paths, else what differs (the first 30).
std::string difference(const std::set<std::string>& before, const std::set<std::string>& after)
{
    std::string text;
    int shown = 0;
    for (const std::string& path : after) {
        if (before.count(path) == 0 && shown++ < 30) text += "  left behind: " + path + "\n";
    }
    for (const std::string& path : before) {
        if (after.count(path) == 0 && shown++ < 30) text += "  gone: " + path + "\n";
    }
    return text;
}

// The names of the .deb's files, as tar lists them ("./usr/bin/x").
std::vector<std::string> debContents()
{
    std::stringstream in(run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -t", VIZIRORA_DEB}).output);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

// One named check: an empty result means it holds, anything else says why not.
struct Check {
    std::string what;
    std::function<std::string()> fails;
};

void expectAll(const std::vector<Check>& checks)
{
    for (const Check& check : checks) EXPECT_EQ(check.fails(), "") << check.what;
}

// The package is installed by the test itself and purged again after each
// one, whatever happened; each test also checks that the purge restored the
// machine.
class PackageOnThisMachine : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
        if (exists("/run/systemd/system")) {
            GTEST_SKIP() << "systemd runs this machine: the package's postinst would start the daemon on its "
                            "network";
        }
        if (!packageState().empty()) GTEST_SKIP() << PACKAGE << " is installed here already; the test leaves it alone";
        if (userExists("vizirora")) GTEST_SKIP() << "a user vizirora exists already; the purge would remove it";
        ASSERT_TRUE(fs::is_regular_file(VIZIRORA_DEB)) << VIZIRORA_DEB;
        ASSERT_TRUE(packageInfoFiles().empty());
        before_ = listTree({"/usr", "/etc", "/lib"});
        owned_ = true;
    }

    void TearDown() override
    {
        if (!owned_) return;
        if (!packageState().empty()) {
            const Outcome purge = run({"dpkg", "--purge", PACKAGE});
            EXPECT_EQ(purge.status, 0) << purge.output;
        }
        // A purge that failed must not leave the user behind either.
        if (userExists("vizirora")) {
            ADD_FAILURE() << "the user vizirora outlived the purge";
            run({"userdel", "vizirora"});
        }
        EXPECT_EQ(packageState(), "");
        EXPECT_EQ(packageInfoFiles(), std::set<std::string>{});
        EXPECT_EQ(difference(before_, listTree({"/usr", "/etc", "/lib"})), "");
        // Nor the settings folder (the failure is reported above).
        if (before_.count("/etc/vizirora") == 0) {
            std::error_code ignored;
            fs::remove_all("/etc/vizirora", ignored);
        }
    }

    static Outcome install(const std::string& deb = VIZIRORA_DEB)
    {
        return run({"dpkg", "-i", deb}, {"DEBIAN_FRONTEND=noninteractive"});
    }

private:
    bool owned_ = false;
    std::set<std::string> before_;
};

// The unit's one line "Key=value", "" when absent.
std::string unitValue(const std::string& key)
{
    std::stringstream in(readFile(UNIT));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

std::string checkUser()
{
    const passwd* user = ::getpwnam("vizirora");
    if (user == nullptr) return "no user vizirora";
    const group* audio = ::getgrnam("audio");
    if (audio == nullptr) return "no group audio";
    std::string why;
    if (user->pw_gid != audio->gr_gid) why += "primary group is not audio; ";
    if (user->pw_uid == 0 || user->pw_uid >= 1000) why += "not a system user: uid " + std::to_string(user->pw_uid) + "; ";
    if (fs::path(user->pw_shell).filename() != "nologin") why += std::string("login shell ") + user->pw_shell + "; ";
    return why;
}

// ALSA opens the device through the package's definitions and plugin alone:
// the plugin answers that no bridge listens at the socket named in the
// device's second argument (a path that cannot exist), which only the
// loaded plugin can say.
std::string checkAlsaLoadsPlugin(const std::vector<std::string>& command, const std::string& socket)
{
    const Outcome opened = run(command);
    const std::string expected = "vizirora: no bridge is listening at " + socket;
    if (opened.status == 0 || opened.output.find(expected) == std::string::npos) {
        return "expected a failure saying \"" + expected + "\", got status " + std::to_string(opened.status) + ":\n" +
               opened.output;
    }
    return "";
}

TEST_F(PackageOnThisMachine, InstallPutsEveryPieceInPlaceAndEnablesTheService)
{
    const Outcome installed = install();
    ASSERT_EQ(installed.status, 0) << installed.output;
    ASSERT_EQ(packageState(), "installed");

    const std::string absentSocket = fs::temp_directory_path() / ("vizirora_no_such_" + std::to_string(::getpid())) /
                                     "bridge.sock";
    std::vector<Check> checks = {
        {"every program in /usr/bin",
         [] {
             std::string why;
             for (const std::string& program : PROGRAMS) {
                 if (::access(("/usr/bin/" + program).c_str(), X_OK) != 0) why += program + " ";
             }
             return why.empty() ? why : "not executable in /usr/bin: " + why;
         }},
        {"the unit starts the packaged daemon with the packaged settings",
         [] {
             const std::string exec = unitValue("ExecStart");
             return exec == "/usr/bin/vizirora-host " + SETTINGS ? "" : "ExecStart=" + exec;
         }},
        {"the unit is enabled",
         [] {
             const std::string wants = "/etc/systemd/system/multi-user.target.wants/vizirora-host.service";
             std::error_code error;
             const fs::path target = fs::read_symlink(wants, error);
             return !error && fs::weakly_canonical(target) == fs::weakly_canonical(UNIT) ? ""
                                                                                         : wants + " does not lead to " + UNIT;
         }},
        {"the system user the unit runs as", [] { return checkUser(); }},
        {"the settings file is the annotated example, a conffile",
         [] {
             if (readFile(SETTINGS) != readFile(VIZIRORA_SETTINGS_EXAMPLE)) return SETTINGS + " differs from the example";
             const Outcome conffiles = run({"dpkg-query", "-W", "-f=${Conffiles}", PACKAGE});
             return conffiles.output.find(" " + SETTINGS + " ") != std::string::npos ? ""
                                                                                      : "conffiles: " + conffiles.output;
         }},
        {"the sysusers.d file", [] { return exists("/usr/lib/sysusers.d/vizirora.conf") ? "" : "missing"; }},
        {"the ALSA plugins in the multiarch plugin folder",
         [] {
             std::string why;
             for (const std::string& plugin : PLUGINS) {
                 if (!fs::is_regular_file(PLUGIN_DIR + "/" + plugin)) why += PLUGIN_DIR + "/" + plugin + " ";
             }
             return why.empty() ? why : "missing: " + why;
         }},
        {"the ALSA definitions, linked from /etc/alsa/conf.d",
         [] {
             std::error_code error;
             const fs::path target = fs::read_symlink(ALSA_LINK, error);
             if (error || target != ALSA_SNIPPET) return ALSA_LINK + " is not a link to " + ALSA_SNIPPET;
             return fs::is_regular_file(ALSA_SNIPPET) ? std::string() : ALSA_SNIPPET + " missing";
         }},
        {"aplay -L lists the vizirora device",
         [] {
             const Outcome listed = run({"aplay", "-L"});
             return ("\n" + listed.output).find("\nvizirora\n") != std::string::npos ? "" : listed.output;
         }},
        {"ALSA loads the PCM plugin",
         [&] {
             return checkAlsaLoadsPlugin({"aplay", "-q", "-D", "vizirora:1," + absentSocket, "-t", "raw", "-f",
                                          "S16_LE", "-r", "48000", "-c", "2", "/dev/null"},
                                         absentSocket);
         }},
        {"ALSA loads the control plugin",
         [&] { return checkAlsaLoadsPlugin({"amixer", "-D", "vizirora:1," + absentSocket, "scontrols"}, absentSocket); }},
        {"vizirora-host --version names the version and the revision it was built from",
         [] {
             // In an empty network namespace with a /run of its own: a daemon
             // that took --version for a settings path would find no link to
             // search and no service folder to disturb.
             const Outcome shown =
                 run({"unshare", "--net", "--mount", "sh", "-c",
                      "mount -t tmpfs tmpfs /run && exec timeout 20 /usr/bin/vizirora-host --version"});
             const std::string start = std::string("vizirora-host ") + VIZIRORA_VERSION_TEXT + " (revision ";
             if (shown.status != 0 || shown.output.rfind(start, 0) != 0 ||
                 shown.output.find("(revision unknown)") != std::string::npos) {
                 return "status " + std::to_string(shown.status) + ": " + shown.output;
             }
             return std::string();
         }},
    };
    // The manual pages come with the package once the build installs them.
    bool hasManPage = false;
    for (const std::string& name : debContents()) {
        if (name.rfind("./usr/share/man/man", 0) == 0 && name.find("/vizirora-host.") != std::string::npos) {
            hasManPage = true;
        }
    }
    if (hasManPage) {
        checks.push_back({"man vizirora-host renders", [] {
                              const Outcome page = run({"man", "vizirora-host"}, {"MANPAGER=cat", "MANWIDTH=80"});
                              return page.status == 0 && page.output.find("vizirora-host") != std::string::npos
                                         ? ""
                                         : "status " + std::to_string(page.status) + ": " + page.output;
                          }});
    } else {
        std::cout << "[ NOTE     ] the package holds no vizirora-host manual page: not checked\n";
    }
    expectAll(checks);
}

// An administrator's edits to the settings file survive an upgrade: a copy
// of the package with a higher version and the same settings file.
TEST_F(PackageOnThisMachine, UpgradeKeepsTheAdministratorsSettings)
{
    const fs::path work = fs::temp_directory_path() / ("vizirora_upgrade_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string tree = (work / "tree").string();
    const std::string newer = (work / "newer.deb").string();
    ASSERT_EQ(run({"dpkg-deb", "-R", VIZIRORA_DEB, tree}).status, 0);
    std::string control = readFile(tree + "/DEBIAN/control");
    const std::string version = std::string("\nVersion: ") + VIZIRORA_VERSION_TEXT + "\n";
    const size_t at = control.find(version);
    ASSERT_NE(at, std::string::npos) << control;
    control.replace(at, version.size(), std::string("\nVersion: ") + VIZIRORA_VERSION_TEXT + "+upgrade1\n");
    std::ofstream(tree + "/DEBIAN/control", std::ios::binary | std::ios::trunc) << control;
    const Outcome built = run({"dpkg-deb", "--root-owner-group", "-b", tree, newer});
    ASSERT_EQ(built.status, 0) << built.output;

    const Outcome installed = install();
    ASSERT_EQ(installed.status, 0) << installed.output;
    const std::string edited = readFile(SETTINGS) + "Bridge=user\n";
    std::ofstream(SETTINGS, std::ios::binary | std::ios::app) << "Bridge=user\n";

    const Outcome upgraded = install(newer);
    fs::remove_all(work);
    ASSERT_EQ(upgraded.status, 0) << upgraded.output;
    EXPECT_EQ(run({"dpkg-query", "-W", "-f=${Version}", PACKAGE}).output,
              std::string(VIZIRORA_VERSION_TEXT) + "+upgrade1");
    EXPECT_TRUE(readFile(SETTINGS) == edited) << "the upgrade lost the administrator's edit of " << SETTINGS;
    for (const char* leftover : {".dpkg-new", ".dpkg-dist", ".dpkg-old"}) {
        EXPECT_FALSE(exists(SETTINGS + leftover)) << SETTINGS + leftover;
    }
    EXPECT_EQ(checkUser(), "");
}

// Removing takes the programs and keeps the configuration; purging takes
// the configuration and the user as well (and TearDown then finds the file
// list of the machine as it was).
TEST_F(PackageOnThisMachine, RemoveKeepsTheSettingsAndPurgeTakesThemAndTheUser)
{
    const Outcome installed = install();
    ASSERT_EQ(installed.status, 0) << installed.output;
    std::ofstream(SETTINGS, std::ios::binary | std::ios::app) << "Debug=enable\n";
    const std::string edited = readFile(SETTINGS);
    // Something an administrator put beside the settings.
    std::ofstream("/etc/vizirora/notes.txt") << "kitchen streamer: output 2\n";

    const Outcome removed = run({"dpkg", "-r", PACKAGE});
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(packageState(), "config-files");
    std::vector<std::string> gone = {UNIT, ALSA_SNIPPET, ALSA_LINK, "/usr/lib/sysusers.d/vizirora.conf"};
    for (const std::string& program : PROGRAMS) gone.push_back("/usr/bin/" + program);
    for (const std::string& plugin : PLUGINS) gone.push_back(PLUGIN_DIR + "/" + plugin);
    for (const std::string& path : gone) EXPECT_FALSE(exists(path)) << path << " outlived the removal";
    EXPECT_TRUE(readFile(SETTINGS) == edited) << "the removal lost the administrator's edit of " << SETTINGS;
    EXPECT_TRUE(userExists("vizirora")) << "the user goes with the purge, not before";

    const Outcome purged = run({"dpkg", "--purge", PACKAGE});
    ASSERT_EQ(purged.status, 0) << purged.output;
    EXPECT_FALSE(exists("/etc/vizirora"));
    EXPECT_FALSE(userExists("vizirora"));
    EXPECT_FALSE(exists("/etc/systemd/system/multi-user.target.wants/vizirora-host.service"));
}

// lintian finds no error in the package (its warnings are for people).
TEST(Package, LintianFindsNoError)
{
    const Outcome checked = run({"lintian", VIZIRORA_DEB});
    // 0: no error, 1: errors found; anything else: lintian did not check.
    ASSERT_TRUE(checked.status == 0 || checked.status == 1) << checked.status << ": " << checked.output;
    std::string errors;
    std::stringstream in(checked.output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("E: ", 0) == 0) errors += line + "\n";
    }
    EXPECT_EQ(errors, "") << checked.output;
}

}  // namespace
