// The private runtime directory that holds the windows, the atom table and the named mappings of
// the IPC layer, and the file names inside it.
//
// The directory is $KELVO_IPC_DIR when that is set, else $XDG_RUNTIME_DIR/kelvo, else
// /tmp/kelvo-<uid>. It is created (mode 0700) when missing; one that is a symbolic link, not a
// directory, owned by another user or open to group or others is refused: another user could
// otherwise read the shared memory or pose as the simulator.
//
// The directory is opened once and checked on the open descriptor; every file of the layer is
// then reached relative to that descriptor. Swapping the directory for a symbolic link, or moving
// another one into its place, after it was opened changes nothing for this process: what was
// checked is what is used.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace kelvo::ipc {

class RuntimeDirectory {
  public:
    RuntimeDirectory(std::string path, int fd, dev_t device, ino_t inode);
    ~RuntimeDirectory();  // closes the descriptor
    RuntimeDirectory(const RuntimeDirectory&) = delete;
    RuntimeDirectory& operator=(const RuntimeDirectory&) = delete;

    // The path it was opened by: for messages and for the user, never to reach a file.
    const std::string& Path() const { return path_; }
    int Fd() const { return fd_; }
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }

    // A path to `name` inside the directory that goes through the open descriptor, for the calls
    // that take nothing but a path (binding and connecting a Unix socket). Valid while this object
    // lives.
    std::string PathThrough(std::string_view name) const;

  private:
    std::string path_;
    int fd_;
    dev_t device_;
    ino_t inode_;
};

// The checked runtime directory, opened once per chosen path (a change of the environment
// variables opens and checks the new choice). Raises kelvo::Exception with a clear message when
// it is unsafe or cannot be created. Any thread.
std::shared_ptr<const RuntimeDirectory> OpenRuntimeDir();

// The path of OpenRuntimeDir().
std::string RuntimeDir();

// File-name-safe form of an object name: letters, digits and ":._-" stay, other bytes become %XX.
// Window class names are upper-cased first, since classes are matched without regard to case.
std::string EscapeName(std::string_view name);

// Names of the files inside the directory.
std::string WindowSocketName(std::string_view className);
std::string WindowLockName(std::string_view className);
std::string MappingName(std::string_view name);
inline constexpr char kAtomTableName[] = "atoms";
// Serialises changes to the atom table and to the set of mapping names.
inline constexpr char kRegistryLockName[] = "registry.lock";

// The same files by path, for tests and tools that look at a directory from outside.
std::string WindowSocketPath(const std::string& dir, std::string_view className);
std::string WindowLockPath(const std::string& dir, std::string_view className);
std::string MappingPath(const std::string& dir, std::string_view name);
std::string AtomTablePath(const std::string& dir);
std::string RegistryLockPath(const std::string& dir);

}  // namespace kelvo::ipc
