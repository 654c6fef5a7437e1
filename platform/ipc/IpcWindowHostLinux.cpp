// Linux implementation of WindowHost: a listening Unix-domain socket in the runtime directory,
// guarded by an exclusive lock on a file beside it, served by one thread that polls the listening
// socket, its connections and a wake-up descriptor.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/IpcWindowHost.h"
#include "platform/ipc/IpcWire.h"

namespace kelvo {

namespace {

constexpr std::size_t kMaxConnections = 64;
constexpr int kBacklog = 16;
// How long the listening socket is left alone after accepting failed for lack of descriptors or
// memory. It stays readable meanwhile, so polling it again at once would only spin.
constexpr std::chrono::milliseconds kAcceptBackOff{100};

std::string ErrnoText() {
    return std::strerror(errno);
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Whether the name inside the directory is the file open on fd.
bool SameFile(const ipc::RuntimeDirectory& dir, const std::string& name, int fd) {
    struct stat atName {};
    struct stat open {};
    return ::fstatat(dir.Fd(), name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &open) == 0 && atName.st_dev == open.st_dev && atName.st_ino == open.st_ino;
}

bool OutOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

struct WindowHost::Impl {
    using Clock = std::chrono::steady_clock;

    std::string className;
    std::string dir;  // the directory's path, for messages
    std::shared_ptr<const ipc::RuntimeDirectory> directory;
    std::string socketName;
    std::string lockName;
    Handler handler;
    int lockFd = -1;
    int listenFd = -1;
    int wakeFd = -1;
    std::vector<int> connections;
    Clock::time_point acceptPausedUntil{};
    std::thread thread;

    ~Impl() {
        for (int& fd : connections) {
            CloseFd(fd);
        }
        if (listenFd >= 0) {
            CloseFd(listenFd);
            ::unlinkat(directory->Fd(), socketName.c_str(), 0);
        }
        CloseFd(wakeFd);
        if (lockFd >= 0) {
            // Remove the lock file while we still hold it; a host that opened it meanwhile sees
            // that the name no longer refers to its file and starts over.
            if (SameFile(*directory, lockName, lockFd)) {
                ::unlinkat(directory->Fd(), lockName.c_str(), 0);
            }
            CloseFd(lockFd);
        }
    }

    void TakeLock() {
        for (int attempt = 0; attempt < 16; ++attempt) {
            lockFd = ::openat(directory->Fd(), lockName.c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lockFd < 0) {
                throw Exception("Cannot open the window lock file " + LockPath() + ": " +
                                ErrnoText());
            }
            if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
                const bool busy = errno == EWOULDBLOCK;
                const std::string reason = ErrnoText();
                CloseFd(lockFd);
                if (busy) {
                    throw Exception("A window of class \"" + className +
                                    "\" is already hosted by a live process in " + dir);
                }
                throw Exception("Cannot lock the window lock file " + LockPath() + ": " + reason);
            }
            if (SameFile(*directory, lockName, lockFd)) {
                return;
            }
            CloseFd(lockFd);  // removed by a host that was stopping: try the new file
        }
        throw Exception("Cannot take the window lock file " + LockPath());
    }

    std::string LockPath() const { return dir + "/" + lockName; }
    std::string SocketPath() const { return dir + "/" + socketName; }

    void Listen() {
        // Bound through the directory's descriptor, so the socket lands in the directory that
        // was checked whatever its path names by now.
        const std::string through = directory->PathThrough(socketName);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (through.size() >= sizeof address.sun_path) {
            throw Exception("The window socket name " + socketName + " is too long");
        }
        std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
        // Whatever a dead host left here is ours to replace: we hold the class's lock.
        ::unlinkat(directory->Fd(), socketName.c_str(), 0);
        listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0 ||
            ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd, kBacklog) != 0) {
            const std::string reason = ErrnoText();
            CloseFd(listenFd);
            throw Exception("Cannot listen on the window socket " + SocketPath() + ": " + reason);
        }
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            throw Exception("Cannot create the host's wake-up descriptor: " + ErrnoText());
        }
    }

    void Accept() {
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (OutOfResources(errno)) {
                    // The waiting client stays queued; it is taken once descriptors are free.
                    acceptPausedUntil = Clock::now() + kAcceptBackOff;
                }
                return;  // EAGAIN: nobody else waiting; other errors: try at the next wake-up
            }
            if (connections.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            const ipcwire::Hello hello{ipcwire::kHelloMagic,
                                       static_cast<std::uint64_t>(::getpid())};
            if (::send(fd, &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(sizeof hello)) {
                ::close(fd);
                continue;
            }
            connections.push_back(fd);
        }
    }

    // Serves one frame; false when the connection is to be dropped.
    bool Serve(int fd) {
        ipcwire::Message message{};
        const ssize_t got = ::recv(fd, &message, sizeof message, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        if (got == 0) {
            return false;
        }
        if (got != static_cast<ssize_t>(sizeof message)) {
            return true;  // not a message frame: ignore it
        }
        std::optional<LRESULT> result;
        try {
            result = handler(message.message, static_cast<WPARAM>(message.wParam),
                             static_cast<LPARAM>(message.lParam));
        } catch (...) {
            result = 0;
        }
        if (result) {
            const ipcwire::Answer answer{message.sequence, static_cast<std::int64_t>(*result)};
            // Never wait for a client that does not read: it gave up on the message anyway.
            ::send(fd, &answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        return true;
    }

    void Run() {
        std::vector<pollfd> polled;
        for (;;) {
            polled.clear();
            polled.push_back({wakeFd, POLLIN, 0});
            // While accepting is paused the listening socket is left out (a negative descriptor
            // is not polled) and the wait ends when the pause does.
            const Clock::time_point now = Clock::now();
            const bool paused = now < acceptPausedUntil;
            polled.push_back({paused ? -1 : listenFd, POLLIN, 0});
            for (int fd : connections) {
                polled.push_back({fd, POLLIN, 0});
            }
            int timeout = -1;
            if (paused) {
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(acceptPausedUntil - now).count());
            }
            if (::poll(polled.data(), polled.size(), timeout) < 0) {
                continue;  // EINTR
            }
            if (polled[0].revents != 0) {
                return;
            }
            std::vector<int> keep;
            keep.reserve(connections.size());
            for (std::size_t i = 2; i < polled.size(); ++i) {
                int fd = polled[i].fd;
                const short events = polled[i].revents;
                bool alive = true;
                if ((events & POLLIN) != 0) {
                    alive = Serve(fd);
                } else if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                    alive = false;
                }
                if (alive) {
                    keep.push_back(fd);
                } else {
                    CloseFd(fd);
                }
            }
            connections.swap(keep);
            if ((polled[1].revents & POLLIN) != 0) {
                Accept();
            }
        }
    }
};

WindowHost::WindowHost(std::string className, Handler handler) : impl_(std::make_unique<Impl>()) {
    if (className.empty()) {
        throw Exception("A window class name must not be empty");
    }
    impl_->className = std::move(className);
    impl_->handler = std::move(handler);
    impl_->directory = ipc::OpenRuntimeDir();
    impl_->dir = impl_->directory->Path();
    impl_->socketName = ipc::WindowSocketName(impl_->className);
    impl_->lockName = ipc::WindowLockName(impl_->className);
    impl_->TakeLock();
    impl_->Listen();
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

WindowHost::~WindowHost() {
    const std::uint64_t one = 1;
    if (::write(impl_->wakeFd, &one, sizeof one) < 0) {
        // An eventfd write only fails when its counter would overflow: it is already signalled.
    }
    impl_->thread.join();
}

const std::string& WindowHost::ClassName() const {
    return impl_->className;
}

const std::string& WindowHost::Directory() const {
    return impl_->dir;
}

}  // namespace kelvo
