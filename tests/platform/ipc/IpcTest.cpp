// The IPC layer: registered messages, atoms, named mappings, windows and the runtime directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/IpcWindowHost.h"
#include "platform/ipc/WinIpc.h"
#include "tests/support/SimTesting.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using sim::ScopedIpcDir;
using sim::SimProcess;

// An unknown atom yields length 0 and so an empty string, which the tests read as "no such atom".
// The buffer holds the longest accepted name, 255 characters, plus its terminator.
std::string AtomName(ATOM atom) {
    char buffer[256];
    const UINT length = GlobalGetAtomNameA(atom, buffer, sizeof buffer);
    return std::string(buffer, length);
}

// Runs body in a child process that ends without any clean-up, as a crashed process would.
void InChildThatDies(const std::function<void()>& body) {
    // waitpid returns only once the child is gone, so callers can inspect what it left behind
    // straight away. Because memory is copied by fork, nothing body assigns reaches the parent;
    // only files and other shared state do. A failed ASSERT leaves this helper, not the calling
    // test.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        // _exit skips static destructors and atexit handlers, which might otherwise release the
        // very things the test wants left over.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

class IpcTest : public ::testing::Test {
  protected:
    // The framework builds a new fixture for each test, so atoms, mappings and sockets of one test
    // are not seen by the next.
    ScopedIpcDir dir_;
};

TEST_F(IpcTest, RegisteredMessageIdsAreStableAndIgnoreCase) {
    const UINT id = RegisterWindowMessageA("FsasmLib:IPC");
    // Registered messages have ids from 0xC000 to 0xFFFF, clear of the small fixed numbers the
    // window tests send. An id of 0 means failure, as for the empty and null names below.
    EXPECT_GE(id, 0xC000u);
    EXPECT_LE(id, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageA("fsasmlib:ipc"), id);
    EXPECT_NE(RegisterWindowMessageA("FsasmLib:IPD"), id);
    EXPECT_EQ(RegisterWindowMessageA(""), 0u);
    EXPECT_EQ(RegisterWindowMessageA(nullptr), 0u);
}

TEST_F(IpcTest, AtomsAreCountedPerReferenceAndIgnoreCase) {
    const ATOM atom = GlobalAddAtomA("FsasmLib:IPC:ABC:1");
    ASSERT_GE(atom, 0xC000);
    // The second add finds the same entry despite the other spelling and takes a second reference,
    // so two deletes are needed below. The name keeps the spelling of the first add.
    EXPECT_EQ(GlobalAddAtomA("fsasmlib:ipc:abc:1"), atom);
    const ATOM other = GlobalAddAtomA("Another name");
    EXPECT_NE(other, atom);
    EXPECT_EQ(AtomName(atom), "FsasmLib:IPC:ABC:1");

    // The result is inverted from what one may expect: 0 means success, and the atom itself comes
    // back on failure.
    EXPECT_EQ(GlobalDeleteAtom(atom), 0);
    EXPECT_EQ(AtomName(atom), "FsasmLib:IPC:ABC:1") << "one reference is left";
    EXPECT_EQ(GlobalDeleteAtom(atom), 0);
    EXPECT_EQ(AtomName(atom), "");
    EXPECT_EQ(GlobalDeleteAtom(atom), atom) << "deleting an unknown atom fails";
    EXPECT_EQ(AtomName(other), "Another name");

    // The limit lies between 255 and 256 characters: 256 is refused here and 255 accepted after
    // the loop. A line break inside a name is refused too. The size in the failure text tells the
    // three inputs apart: 0, 256 and 3.
    for (const std::string& bad : {std::string(), std::string(256, 'x'), std::string("a\nb")}) {
        EXPECT_EQ(GlobalAddAtomA(bad.c_str()), 0) << bad.size();
    }
    EXPECT_NE(GlobalAddAtomA(std::string(255, 'x').c_str()), 0);
}

TEST_F(IpcTest, AtomsOfADeadProcessAreDroppedAndTheirNumbersReused) {
    ATOM left = 0;
    InChildThatDies([] { GlobalAddAtomA("Left behind"); });
    // The child cannot hand its atom number back through memory, so the parent looks for the name
    // among the first 16 numbers.
    for (ATOM candidate = 0xC000; candidate < 0xC010 && left == 0; ++candidate) {
        if (AtomName(candidate) == "Left behind") {
            left = candidate;
        }
    }
    ASSERT_NE(left, 0) << "the child's atom is in the shared table";
    // Looking the atom up left the dead process's entry in place; adding a name is what drops it
    // and gives its number out again.
    EXPECT_EQ(GlobalAddAtomA("Fresh"), left);
    EXPECT_EQ(AtomName(left), "Fresh");
}

TEST_F(IpcTest, NamedMappingIsSharedPrivateAndRemovedByItsCreator) {
    const char* name = "FsasmLib:IPC:1234:1";
    const std::string path = ipc::MappingPath(dir_.Path(), name);
    HANDLE creator =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x8000, name);
    ASSERT_NE(creator, nullptr);
    // The handle alone does not tell a new mapping from an existing one; the error code does. It
    // is read before another call can change it: 0 here, ERROR_ALREADY_EXISTS for the second
    // creation, which still returns a usable handle.
    EXPECT_EQ(GetLastError(), 0u);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0x8000);

    HANDLE second =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x8000, name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
    ASSERT_NE(opened, nullptr);

    // A length of 0 maps the whole object, here 0x8000 bytes, so 0x7FFF is the last valid index of
    // both views. A byte written through one view must show in the other, though their handles
    // were obtained in different ways.
    auto* a = static_cast<std::uint8_t*>(MapViewOfFile(creator, FILE_MAP_WRITE, 0, 0, 0));
    auto* b = static_cast<std::uint8_t*>(MapViewOfFile(opened, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ViewSize(b), 0x8000u);
    a[0x7FFF] = 0x5A;
    EXPECT_EQ(b[0x7FFF], 0x5A);
    EXPECT_TRUE(MappingIsCurrent(opened));

    // Order matters: this handle did not create the mapping, so closing it must leave the file,
    // while closing the creator's handle next removes it.
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(std::filesystem::exists(path)) << "only the creator removes the name";
    EXPECT_TRUE(CloseHandle(creator));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The handle is still open and its views still work, but its name no longer leads to it. That
    // is the difference between a current mapping and one that is merely usable.
    EXPECT_FALSE(MappingIsCurrent(opened));
    EXPECT_EQ(b[0x7FFF], 0x5A) << "views stay valid after the handle is closed";
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    // Unmapping or closing a second time must report failure and not release anything again.
    EXPECT_FALSE(UnmapViewOfFile(a));
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_FALSE(CloseHandle(opened));
}

TEST_F(IpcTest, MappingRequestsOutsideWhatIsSupportedFail) {
    // Each call breaks one condition: the handle is not INVALID_HANDLE_VALUE, the size is 0, the
    // high half of the size is 1 (4 GiB), or the name is missing.
    EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 16, "x"), nullptr);
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "x"),
              nullptr);
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 1, 0, "x"),
              nullptr);
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, nullptr),
              nullptr);
    EXPECT_EQ(MapViewOfFile(nullptr, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "../escape");
    ASSERT_NE(mapping, nullptr);
    // Escaping keeps any name a single file inside the directory: in "../escape" the first dot
    // becomes %2E and the slash %2F, so no path component leads upwards. The lock file appears
    // beside it.
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>({"map.%2E.%2Fescape", "registry.lock"}));
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 8192), nullptr) << "larger than it";
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 4096, 0), nullptr) << "offset";
    EXPECT_TRUE(CloseHandle(mapping));
}

TEST_F(IpcTest, MappingLeftByADeadCreatorIsTakenOver) {
    const char* name = "FsasmLib:IPC:77:1";
    InChildThatDies([&] {
        // The handle is deliberately not closed: the child ends as the creator, with its file
        // still in place.
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x8000, name);
    });
    HANDLE stale = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
    ASSERT_NE(stale, nullptr) << "the dead creator's file is still there";
    EXPECT_TRUE(MappingIsCurrent(stale));

    HANDLE fresh =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x8000, name);
    ASSERT_NE(fresh, nullptr);
    // ERROR_ALREADY_EXISTS here would mean the dead creator's mapping was joined. The name now
    // leads to a new one, so the handle opened earlier stops being current, which is how its
    // holder can notice the change.
    EXPECT_EQ(GetLastError(), 0u) << "a new mapping, not the dead one";
    EXPECT_FALSE(MappingIsCurrent(stale));
    EXPECT_TRUE(MappingIsCurrent(fresh));
    CloseHandle(stale);
    CloseHandle(fresh);
}

// A host whose answers the test controls: message 1 waits until released and answers 100, every
// other message answers its lParam + 1000.
class WindowTest : public IpcTest {
  protected:
    // The handler captures this and uses the fixture's lock and flag, so the host must be gone
    // before those members are.
    void StartHost(const std::string& className = "TESTWIN") {
        host_ = std::make_unique<WindowHost>(
            className, [this](UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
                if (message == 1) {
                    std::unique_lock lock(mutex_);
                    // The predicate covers a release that came before the wait began, as well as
                    // spurious wake-ups. The test itself calls Release while this waits, so the
                    // handler has to run on another thread.
                    released_.wait(lock, [this] { return release_; });
                    return 100;
                }
                if (message == 2) {
                    // Message 2 is the exception to the lParam + 1000 rule: with no value returned
                    // no answer is sent, and the sender runs into its time-out.
                    return std::nullopt;
                }
                return lParam + 1000;
            });
    }
    void Release() {
        {
            // The flag is set under the lock so a handler between testing it and falling asleep
            // cannot miss the change. The inner block drops the lock before the notification.
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }
    void TearDown() override {
        // Must come before the host is destroyed: a handler still blocked in message 1 would
        // otherwise wait with nobody left to release it. Calling Release again, or resetting an
        // empty host_, does no harm.
        Release();
        host_.reset();
    }

    std::mutex mutex_;
    std::condition_variable released_;
    // Guarded by mutex_ and never set back, so after the first Release message 1 is answered at
    // once.
    bool release_ = false;
    // Declared last and so destroyed first, before the mutex and condition variable its handler
    // uses.
    std::unique_ptr<WindowHost> host_;
};

TEST_F(WindowTest, FoundOnlyWhileHostedAndGoneAfter) {
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, "TESTWIN", nullptr), nullptr);
    StartHost();
    HWND window = FindWindowExA(nullptr, nullptr, "TESTWIN", nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, "testwin", nullptr), window) << "class ignores case";
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, "OTHER", nullptr), nullptr);
    DWORD_PTR answer = 0;
    EXPECT_NE(SendMessageTimeoutA(window, 7, 0, 5, SMTO_BLOCK, 2000, &answer), 0);
    // 1005 is lParam 5 plus 1000, which shows that the parameter travelled to the handler and its
    // answer back.
    EXPECT_EQ(answer, 1005u);

    host_.reset();
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, "TESTWIN", nullptr), nullptr);
    // The window handle is now stale. Sending to it fails with an error code, unlike a time-out,
    // which leaves the code at 0.
    EXPECT_EQ(SendMessageTimeoutA(window, 7, 0, 5, SMTO_BLOCK, 2000, &answer), 0);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_TRUE(dir_.Entries().empty()) << "the host removed its socket and lock";
}

TEST_F(WindowTest, LateAnswerIsNeverTakenForTheNextMessage) {
    StartHost();
    HWND window = FindWindowExA(nullptr, nullptr, "TESTWIN", nullptr);
    ASSERT_NE(window, nullptr);
    DWORD_PTR answer = 0;
    // Plants a non-zero code, so the 0 expected below proves that the send itself cleared it.
    SetLastError(99);
    EXPECT_EQ(SendMessageTimeoutA(window, 1, 0, 0, SMTO_BLOCK, 50, &answer), 0);
    EXPECT_EQ(GetLastError(), 0u) << "a time-out reports no error code";
    // Sent while the handler is still blocked in message 1, so two messages are outstanding when
    // Release is called.
    EXPECT_EQ(SendMessageTimeoutA(window, 2, 0, 0, SMTO_BLOCK, 50, &answer), 0) << "never answered";
    EXPECT_EQ(GetLastError(), 0u);
    Release();  // message 1 is answered now, long after its time-out
    EXPECT_NE(SendMessageTimeoutA(window, 3, 0, 7, SMTO_BLOCK, 5000, &answer), 0);
    // 7 + 1000 identifies the answer to message 3; taking the late answer to message 1 would give
    // 100.
    EXPECT_EQ(answer, 1007u);
}

TEST_F(WindowTest, SecondLiveHostOfAClassIsRefused) {
    StartHost();
    // The differently cased spelling must collide as well, since window lookup ignores case.
    for (const char* className : {"TESTWIN", "TestWin"}) {
        try {
            WindowHost second(className, [](UINT, WPARAM, LPARAM) { return LRESULT{0}; });
            ADD_FAILURE() << "a second host of " << className << " was accepted";
        } catch (const Exception& error) {
            EXPECT_NE(std::string(error.what()).find("already hosted by a live process"),
                      std::string::npos)
                << error.what();
        }
    }
    HWND window = FindWindowExA(nullptr, nullptr, "TESTWIN", nullptr);
    DWORD_PTR answer = 0;
    // Sending again shows that the refused constructor did not remove or replace the live host's
    // socket.
    EXPECT_NE(SendMessageTimeoutA(window, 7, 0, 1, SMTO_BLOCK, 2000, &answer), 0)
        << "the first host is untouched";
}

TEST_F(IpcTest, KilledHostIsNotFoundAndIsReplacedCleanly) {
    auto first = std::make_unique<SimProcess>(std::vector<std::string>{}, dir_.Path());
    HWND window = FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr);
    ASSERT_NE(window, nullptr);
    first->Signal(SIGKILL);
    // 128 plus the signal number, the shell's convention for a process ended by a signal: 137 for
    // SIGKILL.
    ASSERT_EQ(first->WaitExit(20s), 128 + SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(ipc::WindowSocketPath(dir_.Path(), "UIPCMAIN")))
        << "the killed host left its socket behind";
    // The socket file still exists, so a lookup has to establish that a live host is behind it,
    // not just that the file is there.
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr), nullptr);
    DWORD_PTR answer = 0;
    EXPECT_EQ(SendMessageTimeoutA(window, 7, 0, 0, SMTO_BLOCK, 2000, &answer), 0);
    EXPECT_NE(GetLastError(), 0u);

    // Starts in the same directory, with the dead host's socket still in the way; it has to take
    // the class over.
    SimProcess second({}, dir_.Path());
    HWND replacement = FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr);
    ASSERT_NE(replacement, nullptr);
    EXPECT_NE(SendMessageTimeoutA(replacement, 7, 0, 0, SMTO_BLOCK, 2000, &answer), 0);
    EXPECT_EQ(answer, 0u) << "the stand-in answers other messages with 0";
}

TEST_F(IpcTest, HostVanishingDuringAMessageIsAnErrorNotATimeOut) {
    SimProcess process({"--no-answer"}, dir_.Path());
    HWND window = FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr);
    ASSERT_NE(window, nullptr);
    const UINT message = RegisterWindowMessageA("FsasmLib:IPC");
    auto sent = std::async(std::launch::async, [&] {
        DWORD_PTR answer = 0;
        // The 30 s limit is far longer than the kill needs, so a reported time-out would mean the
        // loss of the host went unnoticed.
        const LRESULT ok = SendMessageTimeoutA(window, message, 0, 0, SMTO_BLOCK, 30000, &answer);
        // The error code is fetched inside the task because it belongs to the thread that made the
        // call.
        return std::make_pair(ok, GetLastError());
    });
    process.Signal(SIGKILL);
    const auto [ok, error] = sent.get();
    EXPECT_EQ(ok, 0);
    EXPECT_NE(error, 0u);
}

class RuntimeDirTest : public ::testing::Test {
  protected:
    ScopedIpcDir base_;
    // The variable applies to the whole process, and the final 1 makes setenv replace an earlier
    // value.
    void Use(const std::string& path) { setenv("KELVO_IPC_DIR", path.c_str(), 1); }
    // Checks the reason given by RuntimeDir, then that the other entry points refuse as well:
    // lookup and atom creation through their failure results, a host by throwing.
    void ExpectRefused(const std::string& path, const std::string& reason) {
        Use(path);
        try {
            ipc::RuntimeDir();
            ADD_FAILURE() << path << " was accepted";
        } catch (const Exception& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
        EXPECT_EQ(FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr), nullptr);
        // A null window alone could just mean that nobody hosts the class; the code shows that the
        // directory was refused.
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(GlobalAddAtomA("x"), 0);
        EXPECT_THROW(WindowHost("UIPCMAIN", [](UINT, WPARAM, LPARAM) { return LRESULT{1}; }),
                     Exception);
    }
};

TEST_F(RuntimeDirTest, MissingDirectoryIsCreatedPrivate) {
    const std::string path = base_.Path() + "/made";
    // The trailing slash must be stripped, as the returned path is compared without it.
    Use(path + "/");
    EXPECT_EQ(ipc::RuntimeDir(), path);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RuntimeDirTest, UnsafeDirectoriesAreRefused) {
    const std::string real = base_.Path() + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    const std::string link = base_.Path() + "/link";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ExpectRefused(link, "symbolic link");

    const std::string open = base_.Path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // The mode is set separately because the umask can remove bits from the one given to mkdir:
    // under 077, 0755 would become an acceptable 0700.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    ExpectRefused(open, "mode is 0755");

    const std::string file = base_.Path() + "/file";
    // The temporary stream is closed at the end of the statement, so the file exists before it is
    // tried as a directory.
    std::ofstream(file).put('x');
    ExpectRefused(file, "not a directory");

    // Two levels are missing above the last one; a missing directory is created, but not its
    // parents.
    ExpectRefused(base_.Path() + "/no/such/parent", "Cannot create");

    // Changing the owner needs root, so other users skip this case. The mode stays 0700, leaving
    // the owner as the only thing wrong.
    if (geteuid() == 0) {
        const std::string foreign = base_.Path() + "/foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        ExpectRefused(foreign, "owned by user 65534");
    }
}

// The directory is swapped for a symbolic link to another one after this process opened it:
// nothing follows the link. What was checked stays in use, and choosing the path afresh refuses it.
TEST_F(RuntimeDirTest, DirectorySwappedForASymbolicLinkIsNotFollowed) {
    const std::string real = base_.Path() + "/real";
    const std::string other = base_.Path() + "/other";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    // Builds a handler with a fixed answer, so the result of a send names the host that served it:
    // 1 for ours, 2 for intruder.
    auto answer = [](LRESULT value) {
        return [value](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(value); };
    };
    Use(other);
    // Created while the variable names the other directory, under a class that only exists there.
    // Finding it later would prove that a lookup went through the link.
    WindowHost intruder("FS98MAIN", answer(2));
    Use(real);
    WindowHost ours("UIPCMAIN", answer(1));
    const ATOM atom = GlobalAddAtomA("before the swap");
    ASSERT_NE(atom, 0);

    const std::string moved = base_.Path() + "/moved";
    // Renaming changes the path but not the directory itself, so what was opened before now lies
    // under moved, while the old path leads to other.
    ASSERT_EQ(rename(real.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), real.c_str()), 0);

    EXPECT_EQ(FindWindowExA(nullptr, nullptr, "FS98MAIN", nullptr), nullptr)
        << "a window was found through the link";
    const HWND window = FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr);
    ASSERT_NE(window, nullptr);
    DWORD_PTR result = 0;
    ASSERT_NE(SendMessageTimeoutA(window, 0xC000, 0, 0, SMTO_BLOCK, 5000, &result), 0);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(AtomName(atom), "before the swap");
    const ATOM second = GlobalAddAtomA("after the swap");
    ASSERT_NE(second, 0);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        "after the swap");
    ASSERT_NE(mapping, nullptr);
    EXPECT_TRUE(std::filesystem::exists(ipc::MappingPath(moved, "after the swap")));
    // New atoms and mappings must land in the directory opened before the swap, so moved gains the
    // files and other gets none.
    EXPECT_FALSE(std::filesystem::exists(ipc::AtomTablePath(other)));
    EXPECT_FALSE(std::filesystem::exists(ipc::MappingPath(other, "after the swap")));
    CloseHandle(mapping);
    EXPECT_FALSE(std::filesystem::exists(ipc::MappingPath(moved, "after the swap")));
    EXPECT_EQ(GlobalDeleteAtom(second), 0);
    EXPECT_EQ(GlobalDeleteAtom(atom), 0);

    // Chosen afresh (the variable changed in between), the path is a link now: refused.
    Use(moved);
    // Makes the process settle on a different path first. Otherwise the variable would still read
    // as it did when the directory was opened, and real would not be examined again.
    ipc::RuntimeDir();
    ExpectRefused(real, "symbolic link");
}

}  // namespace
}  // namespace kelvo
