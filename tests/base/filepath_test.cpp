#include "base/FilePath.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ZEFRA::FilePath;

namespace {

// A private directory tree under a fresh mkdtemp directory, removed at the end.
class TempTree {
public:
    TempTree()
    {
        std::string pattern = (fs::temp_directory_path() / "vizirora-filepath-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = fs::canonical(pattern).string() + "/";
    }
    ~TempTree()
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The root, ending with '/'.
    const std::string& root() const { return root_; }
    void dir(const std::string& rel) const { fs::create_directories(root_ + rel); }
    void file(const std::string& rel) const { std::ofstream(root_ + rel) << "x"; }

private:
    std::string root_;
};

// Runs the working directory from dir for one scope.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

FilePath withPath(const std::string& text)
{
    FilePath p;
    p.setFilePath(text);
    return p;
}

}  // namespace

TEST(FilePath, SetDirectory)
{
    const struct {
        std::string dir, expected;
    } cases[] = {
        {"conf", "conf/"}, {"conf/", "conf/"}, {"", "./"}, {"/", "/"}, {"/opt/app", "/opt/app/"},
    };
    for (const auto& c : cases) {
        FilePath p = withPath("previous/text");
        p.setDirectory(c.dir);
        EXPECT_EQ(p.path, c.expected) << "dir '" << c.dir << "'";
        EXPECT_TRUE(p.isDirectory());
    }
}

TEST(FilePath, SetFilePathKeepsTextAndIsDirectoryFollowsTrailingSlash)
{
    const struct {
        std::string text;
        bool directory;
    } cases[] = {
        {"", true}, {"/", true}, {"a/b/", true}, {"a/b", false}, {"host", false}, {"./", true},
    };
    for (const auto& c : cases) {
        const FilePath p = withPath(c.text);
        EXPECT_EQ(p.path, c.text);
        EXPECT_EQ(p.isDirectory(), c.directory) << "'" << c.text << "'";
    }
}

TEST(FilePath, Separate)
{
    const struct {
        std::string range, expected;
    } cases[] = {
        {"a/b/c", "a/b/"}, {"a/b/", "a/b/"}, {"abc", ""}, {"", ""}, {"/", "/"}, {"/x", "/"}, {"//x", "//"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FilePath::separate(c.range.cbegin(), c.range.cend()), c.expected) << "'" << c.range << "'";
}

TEST(FilePath, SeparateLooksOnlyInsideTheRange)
{
    const std::string text = "x/a/b/c/d";
    // "a/b/c": the '/' after c lies outside the range.
    EXPECT_EQ(FilePath::separate(text.cbegin() + 2, text.cbegin() + 7), "a/b/");
    // "a": no '/' inside, though the text around it has some.
    EXPECT_EQ(FilePath::separate(text.cbegin() + 2, text.cbegin() + 3), "");
}

TEST(FilePath, RemoveFilename)
{
    const struct {
        std::string before;
        bool cut;
        std::string after;
    } cases[] = {
        {"/opt/app/bin/host", true, "/opt/app/bin/"},
        {"/host", true, "/"},
        {"a/b", true, "a/"},
        {"host", false, "host"},
        {"/opt/", false, "/opt/"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        FilePath p = withPath(c.before);
        EXPECT_EQ(p.removeFilename(), c.cut) << "'" << c.before << "'";
        EXPECT_EQ(p.path, c.after);
    }
}

TEST(FilePath, PopupDirectory)
{
    const struct {
        std::string before;
        bool moved;
        std::string after;
    } cases[] = {
        {"/a/b/", true, "/a/"},
        {"/a/", true, "/"},
        {"a/b/", true, "a/"},
        {"/", false, "/"},
        {"a/", false, "a/"},
        {"/a/b", false, "/a/b"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        FilePath p = withPath(c.before);
        EXPECT_EQ(p.popupDirectory(), c.moved) << "'" << c.before << "'";
        EXPECT_EQ(p.path, c.after);
    }
}

class FilePathTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // root/
        //   conf            file   (a file named like the directory below)
        //   settings.inf/   directory
        //   top.txt         file
        //   a/conf/         directory
        //   a/b/settings.inf file
        //   a/b/c/          directory
        tree.file("conf");
        tree.dir("settings.inf");
        tree.file("top.txt");
        tree.dir("a/conf");
        tree.dir("a/b/c");
        tree.file("a/b/settings.inf");
    }

    TempTree tree;
};

TEST_F(FilePathTree, AutoPathSearchesUpwardForTheRightKind)
{
    const std::string& r = tree.root();
    const struct {
        std::string start, name, found;
    } cases[] = {
        // Found in the start directory itself.
        {r + "a/b/", "settings.inf", r + "a/b/settings.inf"},
        // Two levels up; the directory keeps its trailing '/'.
        {r + "a/b/c/", "conf/", r + "a/conf/"},
        // A file is sought: the directory a/conf is passed over.
        {r + "a/b/c/", "conf", r + "conf"},
        // A directory is sought: the file a/b/settings.inf is passed over.
        {r + "a/b/c/", "settings.inf/", r + "settings.inf/"},
        // A name with a directory part.
        {r + "a/b/c/", "b/settings.inf", r + "a/b/settings.inf"},
        // The climb goes on to the file-system root.
        {r + "a/b/", "proc/", "/proc/"},
    };
    for (const auto& c : cases) {
        FilePath p = withPath(c.start);
        EXPECT_TRUE(p.AutoPath(c.name)) << c.start << " + " << c.name;
        EXPECT_EQ(p.path, c.found);
    }
}

TEST_F(FilePathTree, AutoPathFailureLeavesTextUnchanged)
{
    const std::string& r = tree.root();
    const struct {
        std::string start, name;
    } cases[] = {
        {r + "a/b/c/", "missing.inf"},
        {r + "a/b/c/", "top.txt/"},           // exists, but not as a directory
        {r + "a/b/c", "settings.inf"},        // the text is a file, not a directory
        {r + "a/b/settings.inf", "conf/"},    // likewise
    };
    for (const auto& c : cases) {
        FilePath p = withPath(c.start);
        EXPECT_FALSE(p.AutoPath(c.name)) << c.start << " + " << c.name;
        EXPECT_EQ(p.path, c.start);
    }
}

TEST_F(FilePathTree, AutoPathRelativeToWorkingDirectory)
{
    const WorkingDirectory here(tree.root());
    const struct {
        std::string start, name;
        bool found;
        std::string after;
    } cases[] = {
        // An empty text tries only the name itself.
        {"", "top.txt", true, "top.txt"},
        {"", "a/", true, "a/"},
        {"", "conf/", false, ""},
        // A relative directory climbs only as far as its own first component.
        {"a/b/c/", "conf/", true, "a/conf/"},
        {"a/b/c/", "top.txt", false, "a/b/c/"},
    };
    for (const auto& c : cases) {
        FilePath p = withPath(c.start);
        EXPECT_EQ(p.AutoPath(c.name), c.found) << "'" << c.start << "' + " << c.name;
        EXPECT_EQ(p.path, c.after);
    }
}

TEST_F(FilePathTree, IsValidWithKind)
{
    const std::string& r = tree.root();
    const struct {
        std::string p;
        bool dir, valid;
    } cases[] = {
        {"", false, false},
        {"", true, false},
        {r + "top.txt", false, true},
        {r + "top.txt", true, false},
        {r + "top.txt/", false, false},
        {r + "a", true, true},
        {r + "a/", true, true},
        {r + "a", false, false},
        {r + "a/", false, false},
        {r + "missing", false, false},
        {r + "missing/", true, false},
        {"/", true, true},
        {"/", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FilePath::isValid(c.p, c.dir), c.valid) << "'" << c.p << "' dir " << c.dir;
}

TEST_F(FilePathTree, IsValidAnyKind)
{
    const std::string& r = tree.root();
    const struct {
        std::string p;
        bool valid;
    } cases[] = {
        {"", false},
        {r + "top.txt", true},
        {r + "a", true},
        {r + "a/", true},
        {r + "top.txt/", true},  // falls back to the text without its '/'
        {r + "missing", false},
        {r + "missing/", false},
        {"/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(FilePath::isValid(c.p), c.valid) << "'" << c.p << "'";
}

TEST_F(FilePathTree, IsValidMemberTakesKindFromTrailingSlash)
{
    const std::string& r = tree.root();
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {r + "a/", true},
        {r + "a", false},
        {r + "top.txt", true},
        {r + "top.txt/", false},
        {r + "missing", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(withPath(c.text).isValid(), c.valid) << "'" << c.text << "'";
}

TEST(FilePath, MySelfPathIsThisTestProgram)
{
    FilePath p = withPath("stale");
    p.setMySelfPath();
    EXPECT_EQ(p.path, fs::canonical(FILEPATH_TEST_BINARY).string());
    EXPECT_EQ(FilePath::getMyPath(), p.path);
    EXPECT_TRUE(p.isValid());
    // What the host does to find the directory it lies in.
    ASSERT_TRUE(p.removeFilename());
    EXPECT_EQ(p.path, fs::canonical(FILEPATH_TEST_BINARY).parent_path().string() + "/");
}

namespace {

// Runs program without arguments and returns what it printed.
std::string runAndCapture(const std::string& program)
{
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "probe failed";
    return out;
}

// A copy of the probe program at an absolute path exactly length characters long.
std::string placeProbe(const TempTree& tree, size_t length)
{
    std::string path = tree.root() + "len" + std::to_string(length);
    fs::create_directory(path);
    while (length - path.size() > 256) {
        path += "/" + std::string(200, 'd');
        fs::create_directory(path);
    }
    path += "/" + std::string(length - path.size() - 1, 'p');
    fs::copy_file(FILEPATH_PROBE, path);
    return path;
}

}  // namespace

TEST(FilePath, MySelfPathOfLongPaths)
{
    TempTree tree;
    // Up to 2048 characters the path is read whole; a longer one would come
    // back cut, naming some other file, so it is reported as unreadable.
    const struct {
        size_t length;
        bool readable;
    } cases[] = {{300, true}, {2048, true}, {2049, false}, {3000, false}};
    for (const auto& c : cases) {
        const std::string probe = placeProbe(tree, c.length);
        ASSERT_EQ(probe.size(), c.length);
        EXPECT_EQ(runAndCapture(probe), "[" + (c.readable ? probe : std::string()) + "]") << "length " << c.length;
    }
}
