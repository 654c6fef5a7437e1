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

#include <cerrno>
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

std::string ErrnoText() {
    return std::strerror(errno);
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool SameFile(const std::string& path, int fd) {
    struct stat atPath {};
    struct stat open {};
    return ::stat(path.c_str(), &atPath) == 0 && ::fstat(fd, &open) == 0 &&
           atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino;
}

}  // namespace

struct WindowHost::Impl {
    std::string className;
    std::string dir;
    std::string socketPath;
    std::string lockPath;
    Handler handler;
    int lockFd = -1;
    int listenFd = -1;
    int wakeFd = -1;
    std::vector<int> connections;
    std::thread thread;

    ~Impl() {
        for (int& fd : connections) {
            CloseFd(fd);
        }
        if (listenFd >= 0) {
            CloseFd(listenFd);
            ::unlink(socketPath.c_str());
        }
        CloseFd(wakeFd);
        if (lockFd >= 0) {
            // Remove the lock file while we still hold it; a host that opened it meanwhile sees
            // that the path no longer names its file and starts over.
            if (SameFile(lockPath, lockFd)) {
                ::unlink(lockPath.c_str());
            }
            CloseFd(lockFd);
        }
    }

    void TakeLock() {
        for (int attempt = 0; attempt < 16; ++attempt) {
            lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lockFd < 0) {
                throw Exception("Cannot open the window lock file " + lockPath + ": " +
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
                throw Exception("Cannot lock the window lock file " + lockPath + ": " + reason);
            }
            if (SameFile(lockPath, lockFd)) {
                return;
            }
            CloseFd(lockFd);  // removed by a host that was stopping: try the new file
        }
        throw Exception("Cannot take the window lock file " + lockPath);
    }

    void Listen() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof address.sun_path) {
            throw Exception("The window socket path " + socketPath +
                            " is too long; choose a shorter runtime directory");
        }
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        // Whatever a dead host left here is ours to replace: we hold the class's lock.
        ::unlink(socketPath.c_str());
        listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0 ||
            ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd, kBacklog) != 0) {
            const std::string reason = ErrnoText();
            CloseFd(listenFd);
            throw Exception("Cannot listen on the window socket " + socketPath + ": " + reason);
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
            polled.push_back({listenFd, POLLIN, 0});
            for (int fd : connections) {
                polled.push_back({fd, POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), -1) < 0) {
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
    impl_->dir = ipc::RuntimeDir();
    impl_->socketPath = ipc::WindowSocketPath(impl_->dir, impl_->className);
    impl_->lockPath = ipc::WindowLockPath(impl_->dir, impl_->className);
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
