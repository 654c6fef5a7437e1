/*
 * Runs a line-based property server on one thread: each pass of Run obeys a pending stop or start,
 * waits in poll, accepts, reads into per-client buffers, handles the complete lines and then
 * pushes changed values to subscribers. Public methods change the table and the settings under
 * mutex_ and, where the thread must react at once, write to an eventfd that ends its poll. The
 * clients, and after construction the listener, belong to that thread and are touched without the
 * lock. Results flow back through changed_, on which the waiting methods sleep until a counter, a
 * received line or a finished command satisfies them.
 */
#include "tests/support/FlightGearFake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <stdexcept>

namespace kelvo::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the shortest decimal text that reads back as the same double, whatever the locale.
// to_chars writes no terminating zero, so the end comes from result.ptr.
std::string NumberText(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace

// One connection. `input` keeps the bytes not yet handled: an unfinished line or, while a poll
// rate is charged, whole lines that wait for the next poll.
struct FlightGearFake::Client {
    int fd = -1;
    bool dataMode = false;
    std::string input;
    std::map<std::string, std::uint64_t> subscriptions;  // path -> version last sent
};

FlightGearFake::FlightGearFake(std::uint16_t port) : port_(port) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw std::runtime_error("eventfd failed");
    }
    // Runs before the thread exists, so the port is already known and connectable when the
    // constructor returns.
    Listen();
    // The destructor does not run for a constructor that throws, so the eventfd is closed by hand
    // here.
    if (listenFd_ < 0) {
        ::close(wakeFd_);
        throw std::runtime_error("the fake property server cannot listen on its port");
    }
    thread_ = std::thread([this] { Run(); });
}

FlightGearFake::~FlightGearFake() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    // The thread may be in a poll without a timeout; without this wake the join would never
    // return.
    Wake();
    thread_.join();
    // After the join nobody else touches the clients or the listener, so no lock is needed.
    for (Client& client : clients_) {
        ::close(client.fd);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
    ::close(wakeFd_);
}

// Opens the listener on port_, or leaves listenFd_ at -1 when a step fails.
void FlightGearFake::Listen() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Lets Start bind the same port again while connections from before a Stop still linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    // With port 0 the system picks one; storing it here makes a later Start come back on that same
    // port.
    port_ = ntohs(address.sin_port);
}

// The eventfd is a counter that stays readable until read, so a wake sent before the thread
// reaches poll is not lost: that poll returns at once.
void FlightGearFake::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void FlightGearFake::SetProperty(const std::string& path, const std::string& value) {
    {
        std::lock_guard lock(mutex_);
        properties_[path] = value;
        // Versions come from one counter for the whole table, so each change gets a number no
        // subscriber has seen. Setting an equal value counts as a change too, and a property
        // removed and set again is pushed again.
        versions_[path] = ++version_;
    }
    Wake();
}

void FlightGearFake::RemoveProperty(const std::string& path) {
    // Both maps lose the path under one lock; PushChanges relies on them having the same keys.
    // Subscribers are told nothing of a removal.
    std::lock_guard lock(mutex_);
    properties_.erase(path);
    versions_.erase(path);
}

std::optional<std::string> FlightGearFake::Property(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = properties_.find(path);
    return found == properties_.end() ? std::nullopt : std::optional(found->second);
}

std::vector<std::string> FlightGearFake::SetLines() const {
    std::lock_guard lock(mutex_);
    return setLines_;
}

bool FlightGearFake::WaitForSetLine(const std::string& line,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Searches the whole history, so a line that came before the call counts as well. Handle
    // records a set line before it applies it, so Property may still give the old value just after
    // this returns true.
    return changed_.wait_for(lock, timeout, [&] {
        for (const std::string& received : setLines_) {
            if (received == line) {
                return true;
            }
        }
        return false;
    });
}

void FlightGearFake::SetResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void FlightGearFake::SetStalled(bool stalled) {
    {
        std::lock_guard lock(mutex_);
        stalled_ = stalled;
    }
    Wake();
}

void FlightGearFake::SetCost(Cost cost) {
    {
        std::lock_guard lock(mutex_);
        cost_ = cost;
    }
    // The thread may be sleeping on a timeout worked out from the old rate; waking it makes it
    // take the new one.
    Wake();
}

void FlightGearFake::SetChangeEachPoll(bool change) {
    std::lock_guard lock(mutex_);
    changeEachPoll_ = change;
}

void FlightGearFake::Stop(bool reset) {
    // The wait releases the mutex so that the thread can take the command, act on it and clear it.
    // Called from a responder this would never return, since responders run on that same thread.
    std::unique_lock lock(mutex_);
    command_ = reset ? 2 : 1;
    Wake();
    changed_.wait(lock, [&] { return command_ == 0; });
}

void FlightGearFake::Start() {
    std::unique_lock lock(mutex_);
    command_ = 3;
    Wake();
    changed_.wait(lock, [&] { return command_ == 0; });
}

std::uint64_t FlightGearFake::Accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool FlightGearFake::WaitForAccepted(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

std::uint64_t FlightGearFake::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::uint64_t FlightGearFake::LinesHandled() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void FlightGearFake::Send(Client& client, const std::string& text) {
    // One send per answer, as a line server writes them; a peer that does not read loses them.
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the whole test process. A send may also take only part of the text, hence
        // the loop.
        const ssize_t n = ::send(client.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void FlightGearFake::Handle(Client& client, const std::string& rawLine) {
    std::string line = rawLine;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    Cost cost;
    Responder responder;
    bool stalled;
    {
        // Settings are copied and the lock released before they are used: mutex_ is not recursive,
        // and both Property below and a responder that calls back into this object lock it again.
        std::lock_guard lock(mutex_);
        ++lines_;
        cost = cost_;
        responder = responder_;
        stalled = stalled_;
        if (line.starts_with("set ")) {
            setLines_.push_back(line);
        }
    }
    changed_.notify_all();
    if (cost.perLine.count() > 0) {
        // Spins on the serving thread, so the cost of one line delays every other client as well,
        // while other threads can still take the mutex.
        const Clock::time_point until = Clock::now() + cost.perLine;
        while (Clock::now() < until) {
        }
    }
    // The line is already counted and recorded but has no further effect: a stalled "set" leaves
    // the table unchanged, and nothing is answered later.
    if (stalled) {
        return;
    }
    if (responder) {
        if (std::optional<std::string> text = responder(line)) {
            Send(client, *text);
            return;
        }
    }
    // "set /a/b 1 2" splits into command "set" and argument "/a/b 1 2", then at the next space
    // into path "/a/b" and value "1 2". Without a space the whole line is the command.
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    const std::string prompt = client.dataMode ? "" : "/> ";
    std::string answer;
    if (command == "data") {
        client.dataMode = true;
    } else if (command == "prompt") {
        client.dataMode = false;
        answer = "/> ";
    } else if (command == "get" || command == "show") {
        const std::optional<std::string> value = Property(argument);
        if (client.dataMode) {
            // In data mode a missing property gives an empty line instead of an error, so every
            // get is answered by one line.
            answer = value.value_or("") + "\r\n";
        } else if (value) {
            answer = argument + " = '" + *value + "' (double)\r\n" + prompt;
        } else {
            answer = "-ERR node '" + argument + "' not found\r\n" + prompt;
        }
    } else if (command == "set") {
        const std::size_t split = argument.find(' ');
        const std::string path = argument.substr(0, split);
        const std::string value = split == std::string::npos ? "" : argument.substr(split + 1);
        {
            std::lock_guard lock(mutex_);
            properties_[path] = value;
            versions_[path] = ++version_;
        }
        if (!client.dataMode) {
            answer = path + " = '" + value + "' (double)\r\n" + prompt;
        }
    } else if (command == "subscribe") {
        // Versions start at 1, so 0 differs from any of them: the current value goes out in the
        // PushChanges that follows, also when the client subscribes a second time.
        client.subscriptions[argument] = 0;
    } else if (command == "unsubscribe") {
        client.subscriptions.erase(argument);
    } else if (command == "ls") {
        std::lock_guard lock(mutex_);
        for (const auto& [path, value] : properties_) {
            // A plain text prefix: "/a" also lists "/ab", and an empty argument lists the whole
            // table.
            if (path.starts_with(argument)) {
                answer += path + " =\t'" + value + "'\r\n";
            }
        }
        answer += prompt;
    } else if (command == "quit") {
        ::shutdown(client.fd, SHUT_RDWR);
    } else if (!command.empty()) {
        answer = "-ERR unknown command '" + command + "'\r\n" + prompt;
    } else {
        answer = prompt;
    }
    if (!answer.empty()) {
        Send(client, answer);
    }
}

// Subscribers hear "PATH=VALUE" for every property that changed since they last heard of it.
void FlightGearFake::PushChanges() {
    for (Client& client : clients_) {
        std::string text;
        {
            // The text is gathered under the lock and sent after it, so a slow peer does not hold
            // up threads that use the table. Several changes between two pushes arrive as one line
            // with the latest value.
            std::lock_guard lock(mutex_);
            for (auto& [path, sent] : client.subscriptions) {
                const auto version = versions_.find(path);
                if (version != versions_.end() && version->second != sent) {
                    sent = version->second;
                    text += path + "=" + properties_[path] + "\r\n";
                }
            }
        }
        if (!text.empty()) {
            Send(client, text);
        }
    }
}

void FlightGearFake::Run() {
    Clock::time_point nextPoll = Clock::now();
    for (;;) {
        Cost cost;
        int command;
        {
            std::lock_guard lock(mutex_);
            if (quit_) {
                return;
            }
            cost = cost_;
            command = command_;
        }
        if (command != 0) {
            for (Client& client : clients_) {
                if (command == 2) {
                    // Lingering for zero seconds makes close drop unsent data and send a reset
                    // instead of an orderly end.
                    const linger hard{1, 0};
                    ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                }
                ::close(client.fd);
            }
            clients_.clear();
            // Start has also closed the existing clients by now, but keeps a listener that is
            // still open.
            if (command == 3) {
                if (listenFd_ < 0) {
                    Listen();
                }
            } else if (listenFd_ >= 0) {
                ::close(listenFd_);
                listenFd_ = -1;
            }
            {
                std::lock_guard lock(mutex_);
                // Cleared after the sockets are closed or opened, so Stop and Start return with
                // the work done.
                command_ = 0;
            }
            changed_.notify_all();
        }

        std::vector<pollfd> fds;
        // The order matters: 0 is the wake descriptor, 1 the listener, and client i sits at i + 2,
        // which the read loop undoes.
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});  // a negative descriptor is skipped by poll
        for (const Client& client : clients_) {
            fds.push_back({client.fd, POLLIN, 0});
        }
        int timeout = -1;
        if (cost.pollHz > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(nextPoll - Clock::now());
            // Rounds up to whole milliseconds, so 16200 µs waits 17 ms and poll does not return
            // just short of the due time. An overdue poll gives 0, as a negative timeout would
            // wait forever.
            timeout = static_cast<int>(std::max<std::int64_t>(0, (left.count() + 999) / 1000));
        }
        ::poll(fds.data(), fds.size(), timeout);
        if (fds[0].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
        }
        if (fds[1].revents != 0) {
            // Takes one connection per pass; others still queued make the next poll return at
            // once. The new client has no entry in fds, so it is first read in the next pass.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                clients_.push_back(Client{fd, false, {}, {}});
                {
                    std::lock_guard lock(mutex_);
                    ++accepted_;
                }
                changed_.notify_all();
            }
        }
        // Read what arrived; a closed connection goes.
        std::set<int> gone;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Client& client = clients_[i - 2];
            char buffer[4096];
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                client.input.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Only noted here and closed at the end of the pass: erasing now would shift the
                // indices that pair fds with clients_. A "quit" also ends up here, as recv gives 0
                // after the shutdown.
                gone.insert(client.fd);
            }
        }

        // Without a rate each pass handles lines; with one, passes woken by arriving data just
        // fill the buffers until the poll is due.
        const bool polled = cost.pollHz <= 0 || Clock::now() >= nextPoll;
        if (cost.pollHz > 0 && polled) {
            nextPoll += std::chrono::microseconds(static_cast<std::int64_t>(1e6 / cost.pollHz));
            // After a delay the schedule restarts from now, so missed polls are not made up in a
            // burst.
            if (nextPoll < Clock::now()) {
                nextPoll = Clock::now();
            }
            bool change;
            {
                std::lock_guard lock(mutex_);
                change = changeEachPoll_;
                ++frames_;
            }
            if (change) {
                std::lock_guard lock(mutex_);
                for (auto& [path, value] : properties_) {
                    char* end = nullptr;
                    const double number = std::strtod(value.c_str(), &end);
                    // Moves a value only when strtod consumed all of it: "5" becomes about 5.001,
                    // while "5 kt" and an empty value stay as they are.
                    if (!value.empty() && *end == '\0') {
                        value = NumberText(number + 0.001);
                        versions_[path] = ++version_;
                    }
                }
            }
        }
        if (polled) {
            for (Client& client : clients_) {
                if (gone.count(client.fd) != 0) {
                    continue;
                }
                std::size_t newline;
                while ((newline = client.input.find('\n')) != std::string::npos) {
                    const std::string line = client.input.substr(0, newline);
                    client.input.erase(0, newline + 1);
                    Handle(client, line);
                }
            }
            // Comes after the lines, so a subscribe or set handled in this pass is pushed in the
            // same pass.
            PushChanges();
        }
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (gone.count(it->fd) != 0) {
                ::close(it->fd);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace kelvo::sim
