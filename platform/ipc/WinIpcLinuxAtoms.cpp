// Linux implementation of the global atoms (see WinIpc.h for the contract).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/WinIpc.h"
#include "platform/ipc/WinIpcLinuxState.h"

namespace kelvo {

using namespace ipclinux;

namespace {

// Keeps string atoms in a text table that all processes using one runtime directory share. Adding
// and deleting follow one path: take the registry lock, load and parse the table, change the
// entries, replace the file whole, then raise the change counter. Looking up a name takes no
// registry lock and works from a per-process cache, which it checks against that counter and then
// against the file's identity. The counter must be raised only after the new table is in place,
// since readers take it as the sign to look again.
constexpr ATOM kFirstStringAtom = 0xC000;
constexpr std::size_t kMaxAtomName = 255;
constexpr std::size_t kMaxAtomTableBytes = 8 << 20;  // far above 16384 names of 255 bytes

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && UpperCase(a) == UpperCase(b);
}

// ---- Atom table ------------------------------------------------------------------------------
// One line per atom: "C001 pid,pid,... name". A process appears once per reference it holds.
// Writers hold the registry lock and replace the file by rename, so readers need no lock and a
// reader that keeps the file open can tell a changed table by its inode.

struct AtomEntry {
    // Stays within 0xC000..0xFFFF: the parser drops lines outside that range and GlobalAddAtomA
    // stops at its end.
    ATOM atom = 0;
    // The reference count is the length of this list: {812, 812, 90} means two references held by
    // process 812 and one by 90. An entry without holders is never kept.
    std::vector<pid_t> holders;
    std::string name;
};

// Splits each line at its first two spaces only, so a name may itself contain spaces: "C001
// 812,812,90 My Link" gives atom 0xC001, three holders and the name "My Link". A last line without
// a newline is still read.
std::vector<AtomEntry> ParseAtomTable(const std::string& text) {
    std::vector<AtomEntry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        const std::size_t first = line.find(' ');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos || first != 4) {
            continue;  // not ours: skip rather than guess
        }
        AtomEntry entry;
        unsigned long atom = 0;
        try {
            atom = std::stoul(std::string(line.substr(0, 4)), nullptr, 16);
        } catch (...) {
            continue;
        }
        if (atom < kFirstStringAtom || atom > 0xFFFF) {
            continue;
        }
        entry.atom = static_cast<ATOM>(atom);
        std::string_view pids = line.substr(first + 1, second - first - 1);
        while (!pids.empty()) {
            const std::size_t comma = pids.find(',');
            std::int32_t pid = 0;
            // Zero and negative numbers must not become holders: kill() takes them as process
            // groups, so ProcessLives would not be testing a single process.
            if (TryStrToInt(pids.substr(0, comma), pid) && pid > 0) {
                entry.holders.push_back(pid);
            }
            // Without a comma, the substr above took the whole rest, so the empty view ends the
            // loop.
            pids = comma == std::string_view::npos ? std::string_view{} : pids.substr(comma + 1);
        }
        entry.name = std::string(line.substr(second + 1));
        if (!entry.holders.empty() && !entry.name.empty() && entry.name.size() <= kMaxAtomName) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// Reads from the descriptor's current position, so callers pass a freshly opened one. More than
// limit bytes gives nullopt rather than a cut-off text; exactly limit bytes is accepted.
std::optional<std::string> ReadWholeFile(int fd, std::size_t limit) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        if (text.size() + static_cast<std::size_t>(got) > limit) {
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// A table file that does not exist yet counts as an empty table, so the first GlobalAddAtomA can
// start from it.
std::vector<AtomEntry> LoadAtomTable(const ipc::RuntimeDirectory& dir) {
    UniqueFd fd(OpenIn(dir, ipc::kAtomTableName, O_RDONLY));
    if (!fd.Valid()) {
        return {};
    }
    std::optional<std::string> text = ReadWholeFile(fd.Get(), kMaxAtomTableBytes);
    return text ? ParseAtomTable(*text) : std::vector<AtomEntry>{};
}

// Call with the registry lock held. The text goes to a temporary file first, so a failed write
// leaves the current table untouched.
bool StoreAtomTable(const ipc::RuntimeDirectory& dir, const std::vector<AtomEntry>& entries) {
    std::string text;
    for (const AtomEntry& entry : entries) {
        char head[8];
        // An ATOM has 16 bits and so at most four hex digits; the parser relies on exactly four
        // before the space.
        std::snprintf(head, sizeof head, "%04X ", static_cast<unsigned>(entry.atom));
        text += head;
        for (std::size_t i = 0; i < entry.holders.size(); ++i) {
            if (i > 0) {
                text += ',';
            }
            text += std::to_string(entry.holders[i]);
        }
        text += ' ';
        text += entry.name;
        text += '\n';
    }
    const std::string temporary =
        std::string(ipc::kAtomTableName) + ".new." + std::to_string(::getpid());
    UniqueFd fd(OpenIn(dir, temporary, O_WRONLY | O_CREAT | O_TRUNC));
    if (!fd.Valid()) {
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as a failure too, otherwise the loop could spin without
        // progress.
        if (put <= 0) {
            ::unlinkat(dir.Fd(), temporary.c_str(), 0);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    // Readers see either the old table or the new one, never a half-written one. The new inode is
    // also what makes NameRefersTo reject a cached descriptor.
    if (::renameat(dir.Fd(), temporary.c_str(), dir.Fd(), ipc::kAtomTableName) != 0) {
        ::unlinkat(dir.Fd(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

bool ProcessLives(pid_t pid) {
    // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
    // may not be signalled by us.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// References of processes that ended without deleting their atoms would pile up forever.
void DropDeadHolders(std::vector<AtomEntry>& entries) {
    for (AtomEntry& entry : entries) {
        std::erase_if(entry.holders, [](pid_t pid) { return !ProcessLives(pid); });
    }
    // Erasing entries invalidates iterators into the vector, so callers search before this call
    // only if they no longer need the result.
    std::erase_if(entries, [](const AtomEntry& entry) { return entry.holders.empty(); });
}

}  // namespace

// ---- Atoms -----------------------------------------------------------------------------------

ATOM GlobalAddAtomA(LPCSTR name) {
    if (name == nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const std::string_view text(name);
    // A newline would split the entry into two lines of the table.
    if (text.empty() || text.size() > kMaxAtomName || text.find('\n') != std::string_view::npos) {
        lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const DirPtr dir = CheckedRuntimeDir();
    if (!dir) {
        return 0;
    }
    // Held from loading to storing, so two processes cannot pick the same free number or overwrite
    // each other's change.
    RegistryLock lock(*dir);
    if (!lock.Held()) {
        lastError = ERROR_ACCESS_DENIED;
        return 0;
    }
    std::vector<AtomEntry> entries = LoadAtomTable(*dir);
    DropDeadHolders(entries);
    const pid_t self = ::getpid();
    ATOM atom = 0;
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const AtomEntry& entry) { return EqualNoCase(entry.name, text); });
    if (same != entries.end()) {
        // Added even when this process already holds the atom, so each add needs its own delete.
        // The entry keeps the spelling of its first add.
        same->holders.push_back(self);
        atom = same->atom;
    } else {
        // The lowest free number; the table is kept sorted by atom.
        std::uint32_t candidate = kFirstStringAtom;
        auto place = entries.begin();
        // With C000, C001 and C003 taken, this stops at candidate C002 with place on C003, and
        // inserting there keeps the order the search depends on.
        while (place != entries.end() && place->atom == candidate) {
            ++candidate;
            ++place;
        }
        // All 16384 numbers are in use. The candidate is wider than an ATOM so that it can reach
        // 0x10000 instead of wrapping to 0.
        if (candidate > 0xFFFF) {
            lastError = ERROR_NOT_ENOUGH_MEMORY;
            return 0;
        }
        atom = static_cast<ATOM>(candidate);
        entries.insert(place, AtomEntry{atom, {self}, std::string(text)});
    }
    if (!StoreAtomTable(*dir, entries)) {
        lastError = ERROR_ACCESS_DENIED;
        return 0;
    }
    lock.Changed();
    lastError = ERROR_SUCCESS;
    return atom;
}

ATOM GlobalDeleteAtom(ATOM atom) {
    const DirPtr dir = CheckedRuntimeDir();
    if (!dir) {
        return atom;
    }
    RegistryLock lock(*dir);
    std::vector<AtomEntry> entries = LoadAtomTable(*dir);
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const AtomEntry& e) { return e.atom == atom; });
    const pid_t self = ::getpid();
    if (!lock.Held() || entry == entries.end()) {
        lastError = ERROR_INVALID_HANDLE;
        return atom;
    }
    const auto mine = std::find(entry->holders.begin(), entry->holders.end(), self);
    if (mine == entry->holders.end()) {
        lastError = ERROR_INVALID_HANDLE;  // we hold no reference to it
        return atom;
    }
    // Removes a single reference: holders 812,812 become 812 and the atom lives on.
    entry->holders.erase(mine);
    if (entry->holders.empty()) {
        entries.erase(entry);
    }
    DropDeadHolders(entries);
    if (!StoreAtomTable(*dir, entries)) {
        lastError = ERROR_ACCESS_DENIED;
        return atom;
    }
    lock.Changed();
    lastError = ERROR_SUCCESS;
    return 0;
}

UINT GlobalGetAtomNameA(ATOM atom, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const DirPtr dir = CheckedRuntimeDir();
    if (!dir) {
        return 0;
    }
    State& state = GetState();
    // Guards the cache and the counter mappings, which all threads of the process share.
    std::lock_guard lock(state.mutex);
    AtomNameCache& cache = state.atomNames;
    // The simulator looks the atom up on every message: read the table again only when it was
    // replaced since we last read it.
    const std::optional<std::uint64_t> changes = ReadChangeCounter(state, dir);
    const bool sameDir = cache.dir && IdOf(*cache.dir) == IdOf(*dir);
    // Without a readable counter nothing counts as unchanged, and the file's identity decides
    // instead.
    const bool unchanged = sameDir && changes && cache.checkedAt == changes;
    // The counter also rises when mapping names change, so a new value alone does not force a new
    // parse; the table is read again only if its file was replaced.
    if (!unchanged && (!sameDir || !cache.pinned.Valid() ||
                       !NameRefersTo(*dir, ipc::kAtomTableName, cache.pinned.Get()))) {
        cache.names.clear();
        cache.dir = dir;
        // Keeping the file open stops its inode number from being reused, so a later table cannot
        // be mistaken for this one.
        cache.pinned.Reset(OpenIn(*dir, ipc::kAtomTableName, O_RDONLY));
        if (cache.pinned.Valid()) {
            if (std::optional<std::string> text =
                    ReadWholeFile(cache.pinned.Get(), kMaxAtomTableBytes)) {
                for (AtomEntry& entry : ParseAtomTable(*text)) {
                    cache.names.emplace(entry.atom, std::move(entry.name));
                }
            }
        }
    }
    // This value was read before the table. If a writer raises the counter from 7 to 8 in between,
    // 7 is stored and the next call checks again.
    cache.checkedAt = changes;
    const auto found = cache.names.find(atom);
    if (found == cache.names.end()) {
        lastError = ERROR_INVALID_HANDLE;
        return 0;
    }
    // Leaves room for the terminator: size 4 with the name "Kelvo" copies "Kel" and returns 3.
    // Size 1 returns 0 with ERROR_SUCCESS, which only the last error tells apart from an unknown
    // atom.
    const std::size_t length = std::min(found->second.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, found->second.data(), length);
    buffer[length] = '\0';
    lastError = ERROR_SUCCESS;
    return static_cast<UINT>(length);
}

}  // namespace kelvo
