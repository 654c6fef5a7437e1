#include "platform/ipc/IpcRuntime.h"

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

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

void CheckDirectory(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Exception("Cannot create the IPC runtime directory " + dir + ": " + Describe(errno));
    }
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) {
        throw Exception("Cannot examine the IPC runtime directory " + dir + ": " + Describe(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        throw Exception("Refusing the IPC runtime directory " + dir + ": it is a symbolic link");
    }
    if (!S_ISDIR(info.st_mode)) {
        throw Exception("Refusing the IPC runtime directory " + dir + ": it is not a directory");
    }
    if (info.st_uid != geteuid()) {
        throw Exception("Refusing the IPC runtime directory " + dir + ": it is owned by user " +
                        std::to_string(info.st_uid) + ", not by user " + std::to_string(geteuid()));
    }
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw Exception("Refusing the IPC runtime directory " + dir + ": its mode is " + mode +
                        ", it must be open to its owner only (0700)");
    }
}

}  // namespace

std::string RuntimeDir() {
    // Checked once per chosen path: the check costs system calls and the fast path of every
    // exchange asks for the directory.
    struct Checked {
        std::mutex mutex;
        std::string path;
    };
    static Immortal<Checked> checked;
    std::string dir = StripTrailingSlashes(ChooseDirectory());
    std::lock_guard lock(checked->mutex);
    if (dir != checked->path) {
        CheckDirectory(dir);
        checked->path = dir;
    }
    return dir;
}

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

std::string WindowSocketPath(const std::string& dir, std::string_view className) {
    return dir + "/win." + EscapeName(UpperCase(className)) + ".sock";
}

std::string WindowLockPath(const std::string& dir, std::string_view className) {
    return dir + "/win." + EscapeName(UpperCase(className)) + ".lock";
}

std::string MappingPath(const std::string& dir, std::string_view name) {
    return dir + "/map." + EscapeName(name);
}

std::string AtomTablePath(const std::string& dir) {
    return dir + "/atoms";
}

std::string RegistryLockPath(const std::string& dir) {
    return dir + "/registry.lock";
}

}  // namespace kelvo::ipc
