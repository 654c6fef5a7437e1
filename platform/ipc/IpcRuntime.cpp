/*
 * Picks, opens and checks the runtime directory, and builds the names of the files inside it.
 * OpenRuntimeDir works out the path from the environment on every call, but opens and checks it
 * only when it differs from the cached one; a mutex guards that cache. The name functions handle
 * text alone: a prefix keeps the kinds of file apart, and EscapeName makes the object's name fit
 * for a single path component.
 */
#include "platform/ipc/IpcRuntime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcImmortal.h"

namespace kelvo::ipc {

namespace {

std::string Describe(int error) {
    return std::strerror(error);
}

// A variable set to an empty string counts as unset, and XDG_RUNTIME_DIR is passed over unless it
// is an absolute path.
std::string ChooseDirectory() {
    if (const char* dir = std::getenv("KELVO_IPC_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime == '/') {
        return std::string(runtime) + "/kelvo";
    }
    return "/tmp/kelvo-" + std::to_string(geteuid());
}

// A slash at the end would make open follow a symbolic link despite O_NOFOLLOW. Stripping it also
// lets "/a/b/" and "/a/b" share one cache entry; "/" itself is kept.
std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Opens the directory without following a symbolic link in its last part, then checks what was
// opened, so that nothing can be put in its place between the check and the use.
std::shared_ptr<const RuntimeDirectory> OpenAndCheck(const std::string& dir) {
    // EEXIST is no error here: whatever already has the name must pass the checks below. Only the
    // last part is created, so the parent has to exist.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Exception("Cannot create the IPC runtime directory " + dir + ": " + Describe(errno));
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since lstat may overwrite errno. The lstat serves only to word the message;
        // the open has already failed.
        const int error = errno;
        struct stat info {};
        if (lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            throw Exception("Refusing the IPC runtime directory " + dir +
                            ": it is a symbolic link");
        }
        if (error == ENOTDIR) {
            throw Exception("Refusing the IPC runtime directory " + dir +
                            ": it is not a directory");
        }
        throw Exception("Cannot open the IPC runtime directory " + dir + ": " + Describe(error));
    }
    struct stat info {};
    // No RuntimeDirectory owns the descriptor yet, so each refusal must close it before throwing.
    auto refuse = [&](const std::string& message) {
        close(fd);
        throw Exception(message);
    };
    if (fstat(fd, &info) != 0) {
        refuse("Cannot examine the IPC runtime directory " + dir + ": " + Describe(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        refuse("Refusing the IPC runtime directory " + dir + ": it is not a directory");
    }
    if (info.st_uid != geteuid()) {
        refuse("Refusing the IPC runtime directory " + dir + ": it is owned by user " +
               std::to_string(info.st_uid) + ", not by user " + std::to_string(geteuid()));
    }
    // Any permission bit for group or others refuses the directory: 0750 & 077 leaves 050, while
    // 0700 leaves 0.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        refuse("Refusing the IPC runtime directory " + dir + ": its mode is " + mode +
               ", it must be open to its owner only (0700)");
    }
    return std::make_shared<const RuntimeDirectory>(dir, fd, info.st_dev, info.st_ino);
}

}  // namespace

RuntimeDirectory::RuntimeDirectory(std::string path, int fd, dev_t device, ino_t inode)
    : path_(std::move(path)), fd_(fd), device_(device), inode_(inode) {}

RuntimeDirectory::~RuntimeDirectory() {
    close(fd_);
}

// With descriptor 7 and the name "atoms" this gives "/proc/self/fd/7/atoms". "self" is the process
// that resolves the path, so the text means nothing to another process.
std::string RuntimeDirectory::PathThrough(std::string_view name) const {
    return "/proc/self/fd/" + std::to_string(fd_) + "/" + std::string(name);
}

std::shared_ptr<const RuntimeDirectory> OpenRuntimeDir() {
    // Opened and checked once per chosen path: the check costs system calls and the fast path of
    // every exchange asks for the directory. Objects made in it keep their own reference, so a
    // change of the choice never pulls a directory from under them.
    struct Opened {
        std::mutex mutex;
        std::string path;
        std::shared_ptr<const RuntimeDirectory> directory;
    };
    static Immortal<Opened> opened;
    std::string dir = StripTrailingSlashes(ChooseDirectory());
    std::lock_guard lock(opened->mutex);
    if (!opened->directory || dir != opened->path) {
        // Assigned before the path, and a throw from OpenAndCheck changes neither member, so a
        // refused directory is never cached and the next call checks it again.
        opened->directory = OpenAndCheck(dir);
        opened->path = dir;
    }
    return opened->directory;
}

std::string RuntimeDir() {
    return OpenRuntimeDir()->Path();
}

// '%' is escaped too, so different names never give the same result. "a/b" becomes "a%2Fb", which
// cannot leave the directory, and ".." becomes "%2E.".
std::string EscapeName(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool safe = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == ':' || byte == '.' ||
                          byte == '_' || byte == '-';
        // A leading '.' would make a hidden file or "..": escape it.
        if (safe && !(byte == '.' && out.empty())) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

// "Main Wnd" gives "win.MAIN%20WND.sock". WindowLockName must fold and escape alike, because the
// host's lock on that file guards this socket.
std::string WindowSocketName(std::string_view className) {
    return "win." + EscapeName(UpperCase(className)) + ".sock";
}

std::string WindowLockName(std::string_view className) {
    return "win." + EscapeName(UpperCase(className)) + ".lock";
}

// Case is kept, unlike for windows: "Data" and "data" are two mappings.
std::string MappingName(std::string_view name) {
    return "map." + EscapeName(name);
}

// Joins text only; the directory is neither opened nor checked.
std::string WindowSocketPath(const std::string& dir, std::string_view className) {
    return dir + "/" + WindowSocketName(className);
}

std::string WindowLockPath(const std::string& dir, std::string_view className) {
    return dir + "/" + WindowLockName(className);
}

std::string MappingPath(const std::string& dir, std::string_view name) {
    return dir + "/" + MappingName(name);
}

std::string AtomTablePath(const std::string& dir) {
    return dir + "/" + kAtomTableName;
}

std::string RegistryLockPath(const std::string& dir) {
    return dir + "/" + kRegistryLockName;
}

}  // namespace kelvo::ipc
