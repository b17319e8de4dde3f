// The node list file the daemon keeps for ALSA: written whole and only when
// its text changes, following the bridge's nodes, never failing the
// daemon, and which file the settings ask for.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "alsa/WriterAlive.h"
#include "base/FileInf.h"
#include "driver/NodeListFile.h"
#include "tests/bridge/BridgeLab.h"
#include "tests/bridge/FakeDaemon.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using testsupport::LogCapture;

namespace {

std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

ino_t inode(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every name in folder but the list itself.
std::vector<std::string> leftovers(const std::string& folder, const std::string& list)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path() != list) out.push_back(entry.path().filename().string());
    }
    return out;
}

// Whether a writer's lock is on the file that fd has open (which may be
// one the path no longer names).
bool lockedUnder(int fd)
{
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
}

// fileWriterAlive(path) as another process sees it.
bool aliveForAnotherProcess(const std::string& path)
{
    const pid_t child = fork();
    if (child == 0) _exit(fileWriterAlive(path) ? 0 : 1);
    int status = -1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Folder {
    std::string path = BridgeLab::makeDirectory();
    ~Folder() { fs::remove_all(path); }
};

const std::vector<NamedNode> DEN = {{3, "Den", "Line Out"}};
const std::vector<NamedNode> DEN_AND_ATTIC = {{3, "Den", "Line Out"}, {5, "Attic", "Phones"}};

TEST(NodeListFile, WritesTheNodesDevicesWholeWithItsWriterAndMode0644)
{
    Folder folder;
    const std::string list = folder.path + "/60-vizirora-nodes.conf";
    const mode_t umaskBefore = umask(077);
    NodeListFile file(list, "/run/b.sock");
    EXPECT_TRUE(file.update(DEN_AND_ATTIC));
    umask(umaskBefore);

    const std::string text = readText(list);
    uint64_t start = 0;
    ASSERT_TRUE(processStartTime(getpid(), start));
    EXPECT_EQ(text, nodeListFileText(nodeDevices(DEN_AND_ATTIC), "/run/b.sock", list, getpid(), start));
    EXPECT_NE(text.find("pcm.vizirora_den_line_out {"), std::string::npos) << text;
    EXPECT_NE(text.find("pcm.vizirora_attic_phones {"), std::string::npos) << text;
    EXPECT_NE(text.find("pid " + std::to_string(getpid()) + " start " + std::to_string(start)), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(leftovers(folder.path, list).empty());
}

TEST(NodeListFile, RewritesOnlyWhenTheTextChangesAndThenByReplacingTheFile)
{
    Folder folder;
    const std::string list = folder.path + "/list.conf";
    // An earlier run's file is replaced by the first update, even by one
    // with no nodes.
    std::ofstream(list) << "pcm.stale { type null }\n";
    NodeListFile file(list, "/run/b.sock");
    ASSERT_TRUE(file.update({}));
    EXPECT_EQ(readText(list).find("stale"), std::string::npos);
    EXPECT_EQ(readText(list).find("pcm."), std::string::npos);

    ASSERT_TRUE(file.update(DEN));
    const ino_t first = inode(list);
    // A reader that opened the file before a change reads it whole.
    std::ifstream reader(list, std::ios::binary);
    const std::string before = readText(list);

    ASSERT_TRUE(file.update(DEN));
    EXPECT_EQ(inode(list), first) << "the same text was written again";

    ASSERT_TRUE(file.update(DEN_AND_ATTIC));
    EXPECT_NE(inode(list), first) << "the file was rewritten in place";
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), before);
    EXPECT_NE(readText(list).find("vizirora_attic_phones"), std::string::npos);

    // A name that changes is a change.
    const ino_t second = inode(list);
    ASSERT_TRUE(file.update({{3, "Den", "Line Out"}, {5, "Attic", "Speakers"}}));
    EXPECT_NE(inode(list), second);
    EXPECT_NE(readText(list).find("vizirora_attic_speakers"), std::string::npos);
    EXPECT_TRUE(leftovers(folder.path, list).empty());
}

// The file the path names is always the one locked, by this object alone:
// after every rewrite the new file is held and the replaced one let go;
// removal takes the path and then the lock, and an object that goes without
// removing leaves its file unlocked, as a crash does.
TEST(NodeListFile, HoldsTheLockOnTheCurrentFileOnly)
{
    Folder folder;
    const std::string list = folder.path + "/list.conf";
    auto file = std::make_unique<NodeListFile>(list, "/run/b.sock");
    int previous = -1;
    for (const auto& nodes : {DEN, DEN_AND_ATTIC, std::vector<NamedNode>{}, DEN}) {
        SCOPED_TRACE(nodes.size());
        ASSERT_TRUE(file->update(nodes));
        EXPECT_TRUE(fileWriterAlive(list));
        EXPECT_TRUE(aliveForAnotherProcess(list));
        const int current = open(list.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(current, 0);
        EXPECT_TRUE(lockedUnder(current));
        EXPECT_FALSE(holdAsWriter(current)) << "someone else holds the current file";
        if (previous >= 0) {
            EXPECT_FALSE(lockedUnder(previous)) << "the replaced file is still held";
            close(previous);
        }
        previous = current;
    }
    // The same text again keeps the same file, still held.
    ASSERT_TRUE(file->update(DEN));
    EXPECT_TRUE(lockedUnder(previous));

    file->remove();
    EXPECT_FALSE(fs::exists(list));
    EXPECT_FALSE(lockedUnder(previous));
    close(previous);

    ASSERT_TRUE(file->update(DEN));
    EXPECT_TRUE(fileWriterAlive(list));
    file.reset();
    EXPECT_TRUE(fs::exists(list));
    EXPECT_FALSE(fileWriterAlive(list));
    EXPECT_FALSE(aliveForAnotherProcess(list));
}

// A relative path is named in the file as every other process finds it.
TEST(NodeListFile, TheFileNamesItselfByItsAbsolutePath)
{
    Folder folder;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    ASSERT_EQ(chdir(folder.path.c_str()), 0);
    NodeListFile file("list.conf", "/run/b.sock");
    const bool written = file.update(DEN);
    ASSERT_EQ(chdir(here), 0);
    ASSERT_TRUE(written);
    const std::string list = folder.path + "/list.conf";
    EXPECT_NE(readText(list).find("file " + alsaQuoted(list) + "\n"), std::string::npos) << readText(list);
    EXPECT_TRUE(fileWriterAlive(list));
}

TEST(NodeListFile, MakesMissingFoldersReadableByEveryone)
{
    Folder folder;
    const std::string list = folder.path + "/alsa/conf.d/list.conf";
    const mode_t umaskBefore = umask(077);
    NodeListFile file(list, "/run/b.sock");
    const bool written = file.update(DEN);
    umask(umaskBefore);
    ASSERT_TRUE(written);
    for (const std::string& made : {folder.path + "/alsa", folder.path + "/alsa/conf.d"}) {
        struct stat st {};
        ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
    }
    EXPECT_NE(readText(list).find("vizirora_den_line_out"), std::string::npos);
}

// A folder that cannot be had (here a plain file stands where it would go,
// which stops root too) costs one warning, however many updates fail, and
// a notice once the list is written again.
TEST(NodeListFile, AFolderThatCannotBeWrittenIsLoggedOnceAndNeverFails)
{
    Folder folder;
    const std::string blocker = folder.path + "/conf.d";
    const std::string list = blocker + "/list.conf";
    std::ofstream(blocker) << "not a folder\n";
    LogCapture capture;
    NodeListFile file(list, "/run/b.sock");
    EXPECT_FALSE(file.update({}));
    EXPECT_FALSE(file.update(DEN));
    EXPECT_FALSE(file.update(DEN_AND_ATTIC));
    const std::vector<std::string> warnings =
        LogCapture::lines(testsupport::WARNING_PRIORITY, "cannot write the ALSA node list " + list);
    EXPECT_EQ(warnings.size(), 1u);

    ASSERT_EQ(unlink(blocker.c_str()), 0);
    EXPECT_TRUE(file.update(DEN));
    EXPECT_TRUE(LogCapture::has(testsupport::NOTICE_PRIORITY, "ALSA node list " + list + " written again"));
    EXPECT_NE(readText(list).find("vizirora_den_line_out"), std::string::npos);
    file.remove();
    EXPECT_FALSE(fs::exists(list));
}

TEST(NodeListFile, RemoveTakesOnlyItsOwnFileAndNoPathWritesNothing)
{
    Folder folder;
    const std::string list = folder.path + "/list.conf";
    {
        // Never written: someone else's file stays.
        std::ofstream(list) << "# someone else's\n";
        NodeListFile file(list, "/run/b.sock");
        file.remove();
        EXPECT_EQ(readText(list), "# someone else's\n");
        ASSERT_TRUE(file.update(DEN));
        file.remove();
        EXPECT_FALSE(fs::exists(list));
        // Written again after a removal.
        ASSERT_TRUE(file.update(DEN));
        EXPECT_TRUE(fs::exists(list));
    }
    NodeListFile none("", "/run/b.sock");
    EXPECT_TRUE(none.update(DEN));
    none.remove();
    EXPECT_EQ(leftovers(folder.path, list).size(), 0u);
}

// Which file the settings ask for: the machine's one daemon (on the
// default socket) keeps ALSA's, any other daemon none unless told.
TEST(NodeListFile, TheSettingsChooseTheFile)
{
    struct Case {
        const char* settings;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"Bridge=user\n", BRIDGE_ALSA_LIST_DEFAULT},
        {"BridgeSocket=/run/vizirora/bridge.sock\n", BRIDGE_ALSA_LIST_DEFAULT},
        {"BridgeSocket=/tmp/other.sock\n", ""},
        {"BridgeSocket=/tmp/other.sock\nBridgeAlsaList=/tmp/l/list.conf\n", "/tmp/l/list.conf"},
        {"BridgeAlsaList=/etc/alsa/conf.d/61-mine.conf\n", "/etc/alsa/conf.d/61-mine.conf"},
        {"BridgeAlsaList=disable\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        Folder folder;
        const std::string path = folder.path + "/s.inf";
        std::ofstream(path) << "[global]\n" << c.settings;
        BridgeDriverConfig config;
        std::string error;
        ASSERT_TRUE(loadBridgeDriverConfig(path, config, error)) << error;
        EXPECT_EQ(bridgeAlsaListPath(config), c.want);
    }
    // Without a settings file: the defaults.
    BridgeDriverConfig config;
    std::string error;
    ASSERT_TRUE(loadBridgeDriverConfig("/nonexistent/s.inf", config, error));
    EXPECT_EQ(bridgeAlsaListPath(config), BRIDGE_ALSA_LIST_DEFAULT);
}

// The user-space bridge keeps its list: written at start, following nodes
// as they attach, change and detach, removed when the bridge closes.
TEST(NodeListFile, TheBridgeKeepsItsListFromStartToClose)
{
    Folder folder;
    const std::string list = folder.path + "/conf.d/60-vizirora-nodes.conf";
    const std::string socketPath = folder.path + "/bridge.sock";
    BridgeDriverConfig config = BridgeLab::config(socketPath, std::to_string(getegid()));
    config.alsaList = list;
    UserBridgeDriver driver(config);
    ASSERT_TRUE(driver.openControl()) << driver.lastError();
    ASSERT_EQ(driver.controlRequest(BR_REQUEST_STARTUP, 0), 0);
    ASSERT_TRUE(fs::exists(list));
    EXPECT_EQ(readText(list).find("pcm."), std::string::npos) << readText(list);

    FakePublish den;
    den.targetName = "Den";
    den.outputName = "Line Out";
    FakePublish attic;
    attic.targetName = "Attic";
    attic.outputName = "Phones";
    auto first = std::make_unique<FakeDaemon>(driver);
    ASSERT_TRUE(first->attach(65536, den));
    auto second = std::make_unique<FakeDaemon>(driver);
    ASSERT_TRUE(second->attach(65536, attic));
    std::string text = readText(list);
    EXPECT_NE(text.find("pcm.vizirora_den_line_out {"), std::string::npos) << text;
    EXPECT_NE(text.find("pcm.vizirora_attic_phones {"), std::string::npos) << text;
    EXPECT_NE(text.find("socket \"" + socketPath + "\""), std::string::npos) << text;

    // Names written into a header reach the list with the next wake-up.
    BridgeHeader* header = reinterpret_cast<BridgeHeader*>(second->mapping() + second->ringBytes());
    std::memset(header->outputName, 0, sizeof(header->outputName));
    std::memcpy(header->outputName, "Speakers", 8);
    const int fd = driver.openMemory(second->node());
    ASSERT_GE(fd, 0);
    driver.memoryRequest(fd, second->node(), BR_WAKEUP);
    driver.closeMemory(fd);
    text = readText(list);
    EXPECT_NE(text.find("pcm.vizirora_attic_speakers {"), std::string::npos) << text;
    EXPECT_EQ(text.find("vizirora_attic_phones"), std::string::npos) << text;

    first->detach();
    text = readText(list);
    EXPECT_EQ(text.find("vizirora_den_line_out"), std::string::npos) << text;
    EXPECT_NE(text.find("pcm.vizirora_attic_speakers {"), std::string::npos) << text;

    second->detach();
    first.reset();
    second.reset();
    driver.closeControl();
    EXPECT_FALSE(fs::exists(list));
    EXPECT_TRUE(fs::is_empty(folder.path + "/conf.d"));
}

}  // namespace
