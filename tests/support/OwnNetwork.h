// A network namespace of the test's own, for tests that use the fixed default panel ports: on a
// shared machine a server of someone's own may listen there, and a test's own server there would
// answer a parallel test. Programs the test starts afterwards share the namespace.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kelvo::test {

// Moves the calling process into a new network namespace with its loopback up. False where the
// process may not make one (not root): it stays where it was. Call it before any thread starts.
inline bool EnterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!up)
        throw std::runtime_error("no loopback in the test's own network namespace");
    return true;
}

}  // namespace kelvo::test
