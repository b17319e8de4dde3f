#pragma once
// One path text and the edits the system makes to it. '/' separates
// components; a text that ends with '/' names a directory. Every failed edit
// leaves the text as it was.

#include <string>

namespace ZEFRA {

class FilePath {
public:
    // The owner reads and changes this directly (the host appends a file name).
    std::string path;

    // dir with a '/' appended unless it already ends with one; "" gives "./".
    void setDirectory(const std::string& dir);
    void setFilePath(const std::string& p) { path = p; }
    // True for an empty text or one ending with '/'.
    bool isDirectory() const { return path.empty() || path.back() == '/'; }

    // The directory part of [first, last): the whole range when it ends with
    // '/', else up to and including its last '/', empty when there is none.
    static std::string separate(std::string::const_iterator first, std::string::const_iterator last);

    // "/opt/bin/host" becomes "/opt/bin/"; false for "", "host" or "/opt/".
    bool removeFilename();
    // "/a/b/" becomes "/a/", "/a/" becomes "/"; false for "/", "a/" or a file.
    bool popupDirectory();
    // Looks for name in the directory held, then in each parent; a name ending
    // with '/' must be a directory, any other name must not be. On success the
    // text becomes the directory found followed by name. The held text must be
    // a directory or empty (then only name itself, relative to the working
    // directory, is tried).
    bool AutoPath(const std::string& name);

    bool isValid() const { return isValid(path, !path.empty() && path.back() == '/'); }
    // p exists and is a directory exactly when dir is true. With dir, a
    // trailing '/' is dropped before probing.
    static bool isValid(const std::string& p, bool dir);
    // p exists, of any kind; or p ends with '/' and p without it exists.
    static bool isValid(const std::string& p);

    // The absolute path of the running executable, or "" when it cannot be read.
    void setMySelfPath() { path = getMyPath(); }
    static std::string getMyPath();
};

}  // namespace ZEFRA
