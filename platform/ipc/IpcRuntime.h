// The private runtime directory that holds the windows, the atom table and the named mappings of
// the IPC layer, and the file names inside it.
//
// The directory is $KELVO_IPC_DIR when that is set, else $XDG_RUNTIME_DIR/kelvo, else
// /tmp/kelvo-<uid>. It is created (mode 0700) when missing; one that is a symbolic link, not a
// directory, owned by another user or open to group or others is refused: another user could
// otherwise read the shared memory or pose as the simulator.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::ipc {

// The checked runtime directory. Raises kelvo::Exception with a clear message when it is unsafe
// or cannot be created. The result is remembered per value of the environment variables.
std::string RuntimeDir();

// File-name-safe form of an object name: letters, digits and ":._-" stay, other bytes become %XX.
// Window class names are upper-cased first, since classes are matched without regard to case.
std::string EscapeName(std::string_view name);

std::string WindowSocketPath(const std::string& dir, std::string_view className);
std::string WindowLockPath(const std::string& dir, std::string_view className);
std::string MappingPath(const std::string& dir, std::string_view name);
std::string AtomTablePath(const std::string& dir);
// Serialises changes to the atom table and to the set of mapping names.
std::string RegistryLockPath(const std::string& dir);

}  // namespace kelvo::ipc
