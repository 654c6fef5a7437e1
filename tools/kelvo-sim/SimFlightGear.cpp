#include "tools/kelvo-sim/SimFlightGear.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "platform/core/StopSignal.h"
#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcRuntime.h"
#include "simlink/LinkBlock.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace kelvo::sim {

namespace {

using Clock = std::chrono::steady_clock;

// No property value comes near this; a longer line is not an answer of the property interface.
constexpr std::size_t kMaxLine = 1024;

struct TypeInfo {
    std::uint32_t size;
    bool isSigned;
};

// Reads the type text of a row, one letter and a bit count: "s32" gives 4 bytes signed, "u16"
// gives 2 bytes unsigned.
TypeInfo TypeOf(const FlightGearRow& row) {
    const std::string_view type = row.type;
    const std::uint32_t bits = static_cast<std::uint32_t>(std::atoi(row.type + 1));
    return {bits / 8, type[0] == 's'};
}

// Goes from the last byte to the first, as the last one is the highest: 50 03 gives 0x0350.
std::uint64_t LoadLE(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// The integer held at the ends of the type's range; the comparisons stay in double, since the
// largest 64-bit value has no double of its own.
std::int64_t Saturate(double value, TypeInfo type) {
    const int bits = static_cast<int>(type.size * 8);
    // low is the smallest value, while high is one past the largest, as both are powers of two and
    // exact in double. For s16 they are -32768 and 32768, so 40000 is held at 32767.
    const double low = type.isSigned ? -std::ldexp(1.0, bits - 1) : 0.0;
    const double high = type.isSigned ? std::ldexp(1.0, bits - 1) : std::ldexp(1.0, bits);
    if (value <= low) {
        return type.isSigned ? (bits == 64 ? std::numeric_limits<std::int64_t>::min()
                                           : -(std::int64_t{1} << (bits - 1)))
                             : 0;
    }
    if (value >= high) {
        if (bits == 64) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return type.isSigned ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
    }
    return static_cast<std::int64_t>(value);
}

// Higher bytes are cut off, which keeps two's complement intact: -1 in two bytes is FF FF.
std::vector<std::uint8_t> StoreLE(std::uint64_t value, std::uint32_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// Makes text from the network fit for a message: at most 60 characters, with control and non-ASCII
// bytes shown as question marks.
std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 60)) {
        out += (c >= 32 && c < 127) ? c : '?';
    }
    return text.size() > 60 ? out + "..." : out;
}

std::string Hex(std::uint32_t offset) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", offset);
    return text;
}

}  // namespace

std::uint32_t RowSize(const FlightGearRow& row) {
    return TypeOf(row).size;
}

std::optional<std::vector<std::uint8_t>> EncodeRow(const FlightGearRow& row, double value) {
    // A value whose scaled form is infinite (or not a number) has no integer to be held at the
    // type's ends or wrapped into its width; converting it would be undefined. It is refused.
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    const TypeInfo type = TypeOf(row);
    const double daySeconds = std::fmod(std::fmod(std::floor(value), 86400) + 86400, 86400);
    std::uint64_t raw = 0;
    switch (row.encoding) {
        case FlightGearEncoding::Linear: {
            const double scaled = std::nearbyint(value * row.scale + row.bias);
            if (!std::isfinite(scaled)) {
                return std::nullopt;
            }
            raw = static_cast<std::uint64_t>(Saturate(scaled, type));
            break;
        }
        case FlightGearEncoding::Angle: {
            // A full turn is the type's whole range, so the integer wraps like the angle does.
            const double turn = std::ldexp(1.0, static_cast<int>(type.size * 8));
            const double scaled = std::nearbyint(value * row.scale);
            if (!std::isfinite(scaled)) {
                return std::nullopt;
            }
            raw = static_cast<std::uint64_t>(std::fmod(std::fmod(scaled, turn) + turn, turn));
            break;
        }
        case FlightGearEncoding::Bcd: {
            const double scaled = std::nearbyint(value * row.scale + row.bias);
            if (!std::isfinite(scaled)) {
                return std::nullopt;
            }
            const std::int64_t number = Saturate(scaled, TypeInfo{2, false});
            const std::int64_t digits = std::min<std::int64_t>(number, 9999);
            for (int i = 3; i >= 0; --i) {
                std::int64_t power = 1;
                for (int j = 0; j < i; ++j) {
                    power *= 10;
                }
                raw = raw << 4 | static_cast<std::uint64_t>(digits / power % 10);
            }
            break;
        }
        case FlightGearEncoding::Degrees: {
            const double scaled = std::nearbyint(value * row.scale);
            if (!std::isfinite(scaled)) {
                return std::nullopt;
            }
            raw = static_cast<std::uint64_t>(std::fmod(std::fmod(scaled, 360) + 360, 360));
            break;
        }
        case FlightGearEncoding::DayHour:
            raw = static_cast<std::uint64_t>(daySeconds / 3600);
            break;
        case FlightGearEncoding::DayMinute:
            raw = static_cast<std::uint64_t>(std::fmod(daySeconds, 3600) / 60);
            break;
        case FlightGearEncoding::DaySecond:
            raw = static_cast<std::uint64_t>(std::fmod(daySeconds, 60));
            break;
    }
    return StoreLE(raw, type.size);
}

std::optional<double> DecodeRow(const FlightGearRow& row, std::span<const std::uint8_t> bytes) {
    const TypeInfo type = TypeOf(row);
    if (!row.writable || bytes.size() != type.size) {
        return std::nullopt;
    }
    const std::uint64_t raw = LoadLE(bytes);
    const int bits = static_cast<int>(type.size * 8);
    double number = 0;
    if (type.isSigned) {
        const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
        const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (sign << 1) - 1;
        number = static_cast<double>(static_cast<std::int64_t>(((raw & mask) ^ sign) - sign));
    } else {
        number = static_cast<double>(raw);
    }
    switch (row.encoding) {
        case FlightGearEncoding::Linear:
        case FlightGearEncoding::Angle:
            return (number - row.bias) / row.scale;
        case FlightGearEncoding::Degrees:
            // A course of 400 written by a panel is 40, which is what FlightGear should get.
            return std::fmod(number, 360) / row.scale;
        case FlightGearEncoding::Bcd: {
            double digits = 0;
            for (int shift = 12; shift >= 0; shift -= 4) {
                const std::uint64_t digit = raw >> shift & 0xF;
                if (digit > 9) {
                    return std::nullopt;
                }
                digits = digits * 10 + static_cast<double>(digit);
            }
            return (digits - row.bias) / row.scale;
        }
        default:
            return std::nullopt;
    }
}

// Reads one answer in data mode. Booleans count as 1 and 0, so they pass through the same scaling
// as numbers.
std::optional<double> ParsePropertyValue(std::string_view text) {
    if (text == "true") {
        return 1.0;
    }
    if (text == "false") {
        return 0.0;
    }
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    for (char c : text) {
        // Digits, sign, point and exponent only: strtod would also take nan, inf and hex.
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
            return std::nullopt;
        }
    }
    // A string_view need not end in a zero byte, which strtod relies on.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // The number has to use up the whole text, so "1.5e" and "1-2" are refused. "1e999" reads as
    // infinity and is refused as well.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The shortest text that reads back as the same double. Unlike printf, to_chars ignores the
// locale, so the decimal separator is always a point.
std::string FormatPropertyValue(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Accepts "flightgear", "flightgear:HOST" and "flightgear:HOST:PORT"; whatever is left out keeps
// the default of FlightGearOptions. Every refusal is thrown as an Exception whose text can be
// shown to the user.
FlightGearOptions ParseFlightGearSource(std::string_view text) {
    constexpr std::string_view kName = "flightgear";
    // The character after the name has to be a colon, otherwise "flightgearx" would pass as the
    // plain name.
    if (!text.starts_with(kName) || (text.size() > kName.size() && text[kName.size()] != ':')) {
        throw Exception("unknown source \"" + std::string(text) + "\" (flightgear[:HOST[:PORT]])");
    }
    FlightGearOptions options;
    if (text.size() <= kName.size()) {
        return options;
    }
    std::string_view rest = text.substr(kName.size() + 1);
    const std::size_t colon = rest.find(':');
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) {
        throw Exception("--source flightgear: needs a host after the colon");
    }
    options.host = std::string(host);
    if (colon != std::string_view::npos) {
        const std::string_view port = rest.substr(colon + 1);
        unsigned value = 0;
        // from_chars stops quietly at the first character that does not fit, so "55x" is caught
        // only by comparing the end pointer. A colon with nothing after it is refused too.
        const auto result = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || result.ec != std::errc{} || result.ptr != port.data() + port.size() ||
            value == 0 || value > 65535) {
            throw Exception("--source flightgear: \"" + std::string(port) +
                            "\" is not a port number (1-65535)");
        }
        options.port = static_cast<std::uint16_t>(value);
    }
    return options;
}

// One connection to FlightGear: the socket and what arrived but was not taken yet.
struct SimFlightGear::Connection {
    int fd = -1;
    bool hosted = false;  // the window came up on this connection
    std::string problem;  // why it ended, when it did
    std::string input;
    std::set<std::string> reported;  // problems already told for this connection
    // Per row of kFlightGearRows: the bytes last put into the offset space from FlightGear's
    // answers (empty before the first), and for a row whose panel write went to FlightGear, the
    // bytes it had before the write and until when they count as "not taken yet".
    std::vector<std::vector<std::uint8_t>> shown;
    std::vector<std::vector<std::uint8_t>> beforeWrite;
    std::vector<Clock::time_point> awaitUntil;
    // Reads what is there without waiting; an error text when the connection ended.
    std::string Receive();
    // The next whole line of `input` into `line`, without its line end and a prompt in front:
    // an empty text then; nothing while no whole line has come; an error text for a line too
    // long for the property interface.
    std::optional<std::string> TakeLine(std::string& line);
    // Owns the socket and closes it whichever way an attempt ends. A copy would close the
    // descriptor twice, so connections are passed by reference.
    ~Connection() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

SimFlightGear::SimFlightGear(SimOptions simOptions, FlightGearOptions options, Sink problems,
                             Sink states)
    : simOptions_(std::move(simOptions)),
      options_(std::move(options)),
      problems_(problems ? std::move(problems) : Sink([](const std::string& line) {
          std::fprintf(stderr, "kelvo-sim: %s\n", line.c_str());
      })),
      states_(states ? std::move(states) : Sink([](const std::string& line) {
          std::printf("kelvo-sim: %s\n", line.c_str());
          std::fflush(stdout);
      })) {
    // Several rows may read the same property, which is then asked for only once per batch.
    // rowProperty_ maps each row to its place in properties_: if the first two rows share a
    // property, it begins 0, 0.
    for (const FlightGearRow& row : kFlightGearRows) {
        std::size_t index = 0;
        while (index < properties_.size() && properties_[index] != row.property) {
            ++index;
        }
        if (index == properties_.size()) {
            properties_.emplace_back(row.property);
        }
        rowProperty_.push_back(index);
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw Exception("eventfd failed: " + std::string(std::strerror(errno)));
    }
    // Started last, because Run uses the tables built above, and because an exception after this
    // point would leave a running thread behind.
    thread_ = std::thread([this] { Run(); });
}

SimFlightGear::~SimFlightGear() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The eventfd is never read in this class, so after this write it stays readable. Every later
    // poll that includes it returns at once, whatever the worker was waiting for.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    // Comes after the join, when no worker is left that could put up another window.
    SetStandIn(nullptr);
    ::close(wakeFd_);
}

bool SimFlightGear::Hosting() const {
    std::lock_guard lock(mutex_);
    return standIn_ != nullptr;
}

// Works in both directions: true waits for a window to come up, false for it to be gone.
// SetStandIn notifies in either case.
bool SimFlightGear::WaitForHosting(bool hosting, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return (standIn_ != nullptr) == hosting; });
}

std::uint64_t SimFlightGear::Cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
}

// The count runs on across reconnections and is not reset, so callers wait for Cycles() plus some
// number.
bool SimFlightGear::WaitForCycles(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return cycles_ >= count; });
}

std::optional<std::vector<std::uint8_t>> SimFlightGear::Peek(std::uint32_t offset,
                                                             std::uint32_t size) const {
    std::lock_guard lock(mutex_);
    if (!standIn_) {
        return std::nullopt;
    }
    // Holding the lock during the read keeps SetStandIn from taking the window away in the middle
    // of it.
    return standIn_->Peek(offset, size);
}

// Lists the offsets among this property's rows that cannot hold the value, such as "0x0570
// 0x0578"; an empty text means that all accept it. JudgeAnswers uses it both as a test and as
// words for its message.
std::string SimFlightGear::RowsRefusing(std::size_t property, double value) const {
    std::string offsets;
    for (std::size_t r = 0; r < std::size(kFlightGearRows); ++r) {
        if (rowProperty_[r] == property && !EncodeRow(kFlightGearRows[r], value)) {
            offsets += (offsets.empty() ? "" : " ") + Hex(kFlightGearRows[r].offset);
        }
    }
    return offsets;
}

bool SimFlightGear::Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

// Both sinks are called on the worker thread without mutex_ held. A sink may therefore use Hosting
// or Peek, but one that blocks holds up the whole cycle.
void SimFlightGear::Problem(const std::string& line) {
    problems_(line);
}

void SimFlightGear::State(const std::string& line) {
    states_(line);
}

// The window comes and goes with FlightGear. The old stand-in is destroyed outside the lock: its
// host thread may be inside OnBlock, which does not take mutex_, but Peek callers must not wait
// for a window to shut down.
void SimFlightGear::SetStandIn(std::unique_ptr<SimStandIn> standIn) {
    std::unique_ptr<SimStandIn> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(standIn_, std::move(standIn));
    }
    old.reset();
    changed_.notify_all();
}

// On the host thread, after a block was served: every write record that touches a mapped,
// writable row queues that row's new value for FlightGear. The bytes come from the record itself
// (the rest of the row from the space), so an answer poked in between cannot hide the write.
void SimFlightGear::OnBlock(std::span<std::uint8_t> memory) {
    std::vector<PendingWrite> found;
    std::vector<Preset> written;  // the rows' bytes those writes leave
    std::size_t cursor = 0;
    const std::size_t size = memory.size();
    while (cursor + 4 <= size) {
        const std::uint8_t* record = memory.data() + cursor;
        const std::uint32_t marker = linkblock::LoadLE32(record + linkblock::kMarkerAt);
        if (linkblock::EndsBlock(marker)) {
            break;
        }
        const std::size_t header = linkblock::HeaderLength(marker);
        if (header == 0 || cursor + header > size) {
            break;
        }
        const std::uint32_t offset = linkblock::LoadLE32(record + linkblock::kOffsetAt);
        const std::uint32_t length = linkblock::LoadLE32(record + linkblock::kSizeAt);
        if (length > size - cursor - header) {
            break;
        }
        const std::uint8_t* data = record + header;
        cursor += header + length;
        if (marker != linkblock::kWriteMarker) {
            continue;
        }
        for (std::size_t i = 0; i < std::size(kFlightGearRows); ++i) {
            const FlightGearRow& row = kFlightGearRows[i];
            const std::uint64_t rowEnd = std::uint64_t{row.offset} + RowSize(row);
            const std::uint64_t recordEnd = std::uint64_t{offset} + length;
            if (!row.writable || offset >= rowEnd || recordEnd <= row.offset) {
                continue;
            }
            std::vector<std::uint8_t> bytes;
            {
                std::lock_guard lock(mutex_);
                if (standIn_) {
                    bytes = standIn_->Peek(row.offset, RowSize(row));
                }
            }
            if (bytes.empty()) {
                continue;
            }
            for (std::uint64_t at = std::max<std::uint64_t>(offset, row.offset);
                 at < std::min(rowEnd, recordEnd); ++at) {
                bytes[at - row.offset] = data[at - offset];
            }
            if (const std::optional<double> value = DecodeRow(row, bytes)) {
                found.push_back(PendingWrite{i, *value});
                written.push_back(Preset{row.offset, std::move(bytes)});
            }
        }
    }
    if (!found.empty()) {
        // The stand-in applied the write before this hook ran: a batch of FlightGear's answers
        // shown in between may have put the old value back. With the write now pending (so no
        // later batch shows over it), its bytes go in again.
        std::lock_guard lock(writesMutex_);
        writes_.insert(writes_.end(), found.begin(), found.end());
        std::lock_guard standIn(mutex_);
        if (standIn_) {
            for (const Preset& row : written) {
                standIn_->Poke(row.offset, row.bytes);
            }
        }
    }
}

// Each pass is one attempt: connect, serve the connection until it ends, take the window down,
// report, pause. A failed attempt is no reason to leave; only the stop flag ends the loop.
void SimFlightGear::Run() {
    std::string lastProblem;
    while (!Stopping()) {
        Connection connection;
        std::string problem = Connect(connection);
        if (problem.empty()) {
            const int on = 1;
            ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (RunConnection(connection)) {
                // Stopping: say goodbye, so FlightGear drops the connection at once. Best effort.
                [[maybe_unused]] const ssize_t sent =
                    ::send(connection.fd, "quit\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            SetStandIn(nullptr);
            if (connection.hosted) {
                lastProblem.clear();  // it worked in between: a new fault is news
            }
            problem = connection.problem;
        }
        if (!problem.empty() && problem != lastProblem) {
            // Told once while it stays the same, not at every attempt.
            Problem(problem);
            lastProblem = problem;
        }
        if (Stopping()) {
            break;
        }
        // The pause between attempts, cut short when the destructor writes to the eventfd.
        pollfd wake{wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(options_.retry.count()));
    }
}

std::string SimFlightGear::Where() const {
    return options_.host + ":" + std::to_string(options_.port);
}

// A name is resolved here, since FlightGear may run on another machine.
std::string SimFlightGear::Connect(Connection& connection) {
    std::string problem;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Asks for IPv4 only, and the first address found is the one that is tried. Success is
    // reported as an empty text.
    const int resolved =
        ::getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
        problem = "cannot resolve FlightGear's host \"" + options_.host +
                  "\": " + ::gai_strerror(resolved);
    } else {
        // Non-blocking, so that an unreachable host costs at most stallLimit instead of the
        // system's much longer connect timeout, and so that a stop can interrupt the wait.
        connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connection.fd < 0) {
            problem = "socket failed: " + std::string(std::strerror(errno));
        } else {
            int error = 0;
            if (::connect(connection.fd, found->ai_addr, found->ai_addrlen) != 0) {
                error = errno;
                if (error == EINPROGRESS) {
                    pollfd fds[2] = {{connection.fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
                    const int ready = ::poll(fds, 2, static_cast<int>(options_.stallLimit.count()));
                    // The socket becomes writable both when the connection stands and when it
                    // failed; SO_ERROR tells which, and overwrites EINPROGRESS with 0 on success.
                    // A wake without socket news is treated like a timeout.
                    socklen_t length = sizeof error;
                    if (ready <= 0 || fds[0].revents == 0) {
                        error = ETIMEDOUT;
                    } else if (::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length) !=
                               0) {
                        error = errno;
                    }
                }
            }
            if (error != 0) {
                problem = "cannot connect to FlightGear at " + Where() + ": " +
                          std::strerror(error) +
                          " (start fgfs with --telnet=" + std::to_string(options_.port) + ")";
            }
        }
    }
    if (found != nullptr) {
        ::freeaddrinfo(found);
    }
    return problem;
}

// insert reports true only for a key that is new, so a fault repeated in every cycle is told once.
// The set belongs to the connection, so a reconnection starts afresh.
void SimFlightGear::Once(Connection& connection, const std::string& key, const std::string& line) {
    if (connection.reported.insert(key).second) {
        Problem(line);
    }
}

// Records why the connection ended and returns false, the value that means "it went", so callers
// can return the call directly. The window is still up here, and Run takes it down afterwards.
bool SimFlightGear::Lost(Connection& connection, const std::string& why) {
    connection.problem = "FlightGear at " + Where() + ": " + why;
    if (Hosting()) {
        State("FlightGear gone: window closed; waiting for FlightGear at " + Where());
    }
    return false;
}

// Waits for the socket until a fixed point in time. False means that time ran out or a stop came
// first, so callers ask Stopping() to tell the two apart. A broken connection counts as ready, and
// the next recv or send then finds the error.
bool SimFlightGear::WaitReady(const Connection& connection, short events,
                              Clock::time_point deadline) const {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) {
            return false;
        }
        pollfd fds[2] = {{connection.fd, events, 0}, {wakeFd_, POLLIN, 0}};
        // One millisecond is added because the cast rounds down: with 0.4 ms left the timeout
        // would be 0 and the loop would spin until the deadline.
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) {
            // An interrupted wait is computed anew from the deadline, so signals cannot stretch
            // it.
            continue;
        }
        if (ready <= 0 || fds[1].revents != 0) {
            return ready > 0 && fds[0].revents != 0;
        }
        return true;
    }
}

// Returns an empty text once everything is handed to the socket, else the reason. The deadline
// covers the whole text: a peer that takes a little at a time does not get a new allowance for
// each piece.
std::string SimFlightGear::SendAll(const Connection& connection, const std::string& text,
                                   Clock::time_point deadline) const {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n =
            ::send(connection.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full. Waiting for room here is what makes the non-blocking socket
            // behave like a blocking one with a time limit.
            if (Stopping() || !WaitReady(connection, POLLOUT, deadline)) {
                return Stopping() ? "stopping" : "stopped taking requests";
            }
        } else {
            return std::string("connection lost: ") + std::strerror(errno);
        }
    }
    return {};
}

// Reads until the socket has nothing more, and an empty text then means the connection still
// stands. Pieces are appended to what was left before, so a line split between two packets is
// joined.
std::string SimFlightGear::Connection::Receive() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            input.append(buffer, static_cast<std::size_t>(n));
            if (input.size() > 64 * kMaxLine) {
                return {};  // enough to judge; the rest waits in the socket
            }
            continue;
        }
        if (n == 0) {
            return "closed the connection";
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {};
        }
        return std::string("connection lost: ") + std::strerror(errno);
    }
}

std::optional<std::string> SimFlightGear::Connection::TakeLine(std::string& line) {
    const std::size_t newline = input.find('\n');
    if (newline == std::string::npos) {
        // Past this length the line is too long whatever follows, so there is no need to wait for
        // its end. The same limit is checked again below, as the newline may have come in the same
        // read.
        if (input.size() > kMaxLine) {
            return "sent a line longer than " + std::to_string(kMaxLine) +
                   " bytes; not FlightGear's property interface?";
        }
        return std::nullopt;
    }
    if (newline > kMaxLine) {
        return "sent a line longer than " + std::to_string(kMaxLine) +
               " bytes; not FlightGear's property interface?";
    }
    line.assign(input, 0, newline);
    input.erase(0, newline + 1);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // A prompt ("/> ") in front of an answer, as after a command given in prompt mode.
    if (const std::size_t prompt = line.rfind("> "); prompt != std::string::npos) {
        // Removes everything up to the last "> ", so "/> 12.5" becomes "12.5" and a prompt alone
        // becomes an empty line.
        line.erase(0, prompt + 2);
    }
    return std::string();
}

// Talks to one FlightGear until it goes or the program stops; false when it went.
bool SimFlightGear::RunConnection(Connection& connection) {
    if (std::string error = SendAll(connection, "data\r\n", Clock::now() + options_.stallLimit);
        !error.empty()) {
        return Lost(connection, error);
    }
    std::vector<std::optional<double>> lastGood(properties_.size());
    connection.shown.assign(std::size(kFlightGearRows), {});
    connection.beforeWrite.assign(std::size(kFlightGearRows), {});
    connection.awaitUntil.assign(std::size(kFlightGearRows), Clock::time_point{});
    bool first = true;
    Clock::time_point next = Clock::now();
    while (!Stopping()) {
        const Clock::time_point deadline = Clock::now() + options_.stallLimit;
        if (const std::optional<bool> ended = AskBatch(connection, deadline)) {
            return *ended;
        }
        std::vector<std::string> answers;
        if (const std::optional<bool> ended = ReadAnswers(connection, deadline, answers)) {
            return *ended;
        }
        const BatchValues batch = JudgeAnswers(connection, answers, lastGood);
        if (first && !batch.anyNumber) {
            return Lost(connection,
                        "does not answer like FlightGear's property interface (first answer \"" +
                            Printable(answers.empty() ? "" : answers[0]) + "\")");
        }
        if (const std::optional<bool> ended =
                ShowRows(connection, RowsToShow(connection, batch), first)) {
            return *ended;
        }
        first = false;
        EndCycle(next);
    }
    return true;
}

std::optional<bool> SimFlightGear::AskBatch(Connection& connection, Clock::time_point deadline) {
    // Whatever came unasked (a line too many, a greeting) is dropped, so the answers of this
    // batch line up with its requests again.
    if (std::string error = connection.Receive(); !error.empty()) {
        return Lost(connection, error);
    }
    if (!connection.input.empty()) {
        Once(connection, "unexpected",
             "FlightGear at " + Where() + " sent text nobody asked for (\"" +
                 Printable(connection.input) + "\"); ignored");
        connection.input.clear();
    }

    std::vector<PendingWrite> writes;
    {
        std::lock_guard lock(writesMutex_);
        writes.swap(writes_);
    }
    std::string request;
    const Clock::time_point awaitUntil = Clock::now() + options_.echoWait;
    for (const PendingWrite& write : writes) {
        request += "set " + std::string(kFlightGearRows[write.row].property) + " " +
                   FormatPropertyValue(write.value) + "\r\n";
        // FlightGear's value from before the write, kept from the first of several writes in a
        // row: the panel's latest value stays until FlightGear says something new.
        if (connection.beforeWrite[write.row].empty()) {
            connection.beforeWrite[write.row] = connection.shown[write.row];
        }
        connection.awaitUntil[write.row] = awaitUntil;
    }
    for (const std::string& property : properties_) {
        request += "get " + property + "\r\n";
    }
    if (std::string error = SendAll(connection, request, deadline); !error.empty()) {
        return Stopping() ? true : Lost(connection, error);
    }
    return std::nullopt;
}

// Takes whole lines already buffered before it waits for more, as one read may bring many answers.
// Answers carry no names: the one at index i belongs to properties_[i]. Lines beyond the expected
// count stay in the buffer, and the next AskBatch drops them.
std::optional<bool> SimFlightGear::ReadAnswers(Connection& connection, Clock::time_point deadline,
                                               std::vector<std::string>& answers) {
    while (answers.size() < properties_.size()) {
        std::string line;
        const std::optional<std::string> taken = connection.TakeLine(line);
        if (taken && !taken->empty()) {
            return Lost(connection, *taken);
        }
        if (taken) {
            answers.push_back(std::move(line));
            continue;
        }
        if (!WaitReady(connection, POLLIN, deadline)) {
            if (Stopping()) {
                return true;
            }
            return Lost(connection, "stopped answering (nothing for " +
                                        std::to_string(options_.stallLimit.count()) + " ms)");
        }
        if (std::string error = connection.Receive(); !error.empty()) {
            return Lost(connection, error);
        }
    }
    return std::nullopt;
}

// Sorts each answer into one of three cases: missing, whose rows are shown as zero; good, which
// also becomes the last good value; and bad, which falls back on the last good value if there is
// one.
SimFlightGear::BatchValues SimFlightGear::JudgeAnswers(
    Connection& connection, const std::vector<std::string>& answers,
    std::vector<std::optional<double>>& lastGood) {
    const std::size_t count = properties_.size();
    BatchValues batch;
    batch.values.resize(count);
    batch.missing.assign(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& answer = answers[i];
        if (answer.empty() || answer.starts_with("-ERR")) {
            batch.missing[i] = true;
            std::string offsets;
            for (std::size_t r = 0; r < std::size(kFlightGearRows); ++r) {
                if (rowProperty_[r] == i) {
                    offsets += (offsets.empty() ? "" : " ") + Hex(kFlightGearRows[r].offset);
                }
            }
            Once(connection, "missing " + properties_[i],
                 "FlightGear has no property " + properties_[i] + "; offset " + offsets +
                     " stays zero");
        } else if (const std::optional<double> value = ParsePropertyValue(answer);
                   value && RowsRefusing(i, *value).empty()) {
            // The value has passed EncodeRow for each row of this property, so RowsToShow can
            // encode it, now or as a last good value, and take the result without testing it.
            batch.values[i] = lastGood[i] = value;
            batch.anyNumber = true;
            // Good again: a later fault of this property is worth telling again.
            connection.reported.erase("missing " + properties_[i]);
            connection.reported.erase("bad " + properties_[i]);
        } else {
            // A number too large for its offsets is refused like text: the offsets keep the
            // last value they could hold.
            batch.values[i] = lastGood[i];
            const std::string why =
                value ? "out of range for offset " + RowsRefusing(i, *value) : "not a number";
            Once(connection, "bad " + properties_[i],
                 "FlightGear property " + properties_[i] + " is \"" + Printable(answer) + "\", " +
                     why + "; keeping the last good value");
        }
    }
    return batch;
}

std::vector<Preset> SimFlightGear::RowsToShow(Connection& connection, const BatchValues& batch) {
    // Rows with a write queued since this batch left keep the panel's value until the batch
    // that carries the write has been answered.
    std::vector<bool> held(std::size(kFlightGearRows), false);
    {
        std::lock_guard lock(writesMutex_);
        for (const PendingWrite& write : writes_) {
            held[write.row] = true;
        }
    }
    const Clock::time_point now = Clock::now();
    std::vector<Preset> rows;
    for (std::size_t r = 0; r < std::size(kFlightGearRows); ++r) {
        const FlightGearRow& row = kFlightGearRows[r];
        const std::size_t p = rowProperty_[r];
        if (held[r] || (!batch.missing[p] && !batch.values[p])) {
            continue;  // held, or never a good value yet: what is there stays
        }
        std::vector<std::uint8_t> bytes = batch.missing[p]
                                              ? std::vector<std::uint8_t>(RowSize(row))
                                              : EncodeRow(row, *batch.values[p]).value();
        // A write FlightGear has not taken yet: its answer is still the value from before, and
        // writing that would take the panel's value back until FlightGear catches up. Anything
        // else FlightGear says (the written value, or a change of its own) is what it holds.
        std::vector<std::uint8_t>& before = connection.beforeWrite[r];
        if (!before.empty() && bytes == before && now < connection.awaitUntil[r]) {
            continue;
        }
        before.clear();
        connection.shown[r] = bytes;
        rows.push_back(Preset{row.offset, std::move(bytes)});
    }
    return rows;
}

std::optional<bool> SimFlightGear::ShowRows(Connection& connection, std::vector<Preset> rows,
                                            bool first) {
    if (first) {
        // The window appears with FlightGear's values already in place.
        SimOptions options = simOptions_;
        options.flight = false;
        options.presets.insert(options.presets.end(), rows.begin(), rows.end());
        std::unique_ptr<SimStandIn> standIn;
        try {
            standIn = std::make_unique<SimStandIn>(std::move(options));
        } catch (const Exception& error) {
            return Lost(connection, std::string("cannot host the window: ") + error.what());
        }
        standIn->SetBlockHook(
            [this](std::uint64_t, std::span<std::uint8_t> memory) { OnBlock(memory); });
        SetStandIn(std::move(standIn));
        connection.hosted = true;
        State("FlightGear at " + Where() + " answers: window up");
    } else {
        // A write that came since the rows were chosen keeps its row: checked under the writes'
        // lock, which the block hook holds while it queues a write and puts its bytes in.
        std::lock_guard writes(writesMutex_);
        std::lock_guard lock(mutex_);
        if (standIn_) {
            for (const Preset& row : rows) {
                const bool pending =
                    std::any_of(writes_.begin(), writes_.end(), [&](const PendingWrite& write) {
                        return kFlightGearRows[write.row].offset == row.offset;
                    });
                if (!pending) {
                    standIn_->Poke(row.offset, row.bytes);
                }
            }
        }
    }
    return std::nullopt;
}

// Counts the cycle after its rows are in the window, so whoever waits in WaitForCycles can look at
// them at once.
void SimFlightGear::EndCycle(Clock::time_point& next) {
    {
        std::lock_guard lock(mutex_);
        ++cycles_;
    }
    changed_.notify_all();

    // Steps from the planned time, not from now, so the work itself does not lengthen the cycle.
    // With 100 ms and a start at 0, a batch done at 30 waits 70. If the next one ends at 250
    // instead of before 200, the plan moves to 250 and nothing is waited.
    next = std::max(next + options_.cycle, Clock::now());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (left.count() > 0) {
        pollfd wake{wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(left.count()));
    }
}

// The calling thread only waits for the stop signal while the worker does everything else. A
// FlightGear that is not running is no failure here, since the worker keeps trying; 1 is returned
// only when the source text or the setup is refused.
int RunFlightGearSource(const SimOptions& options, StopSignal& stop) {
    std::unique_ptr<SimFlightGear> source;
    std::string directory;
    FlightGearOptions fg;
    try {
        fg = ParseFlightGearSource(options.source);
        directory = ipc::RuntimeDir();
        // Ready first, so that the thread's lines follow it.
        std::printf(
            "kelvo-sim ready: class %s, directory %s, values from FlightGear at %s:%u "
            "(window up while it answers)\n",
            options.className.c_str(), directory.c_str(), fg.host.c_str(),
            static_cast<unsigned>(fg.port));
        std::fflush(stdout);
        source = std::make_unique<SimFlightGear>(options, fg);
    } catch (const Exception& error) {
        std::fprintf(stderr, "kelvo-sim: %s\n", error.what());
        return 1;
    }
    stop.Wait();
    // Joins the worker and takes the window down before the last line is printed, so none of the
    // worker's messages can follow it.
    source.reset();
    std::printf("kelvo-sim stopped\n");
    return 0;
}

}  // namespace kelvo::sim
