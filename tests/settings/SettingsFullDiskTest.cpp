// The settings save when the file system is full: in a child process with a mount namespace of
// its own, a tmpfs of a few pages holds the settings file and is filled, so the host sees nothing.
// Needs the right to make a mount namespace (root); skipped elsewhere. A directory without write
// rights is SettingsFileTest's case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/SysUtils.h"
#include "settings/SettingsFile.h"
#include "tests/support/TempDir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// What the child saw, one field a line.
struct FullDiskSave {
    bool Mounted = false;
    std::string Refusal;  // the save's error message; empty when it succeeded
    bool OldFileIntact = false;
    std::vector<std::string> Left;  // the directory's entries afterwards
};

std::string Encode(const FullDiskSave& save) {
    std::string text = std::string(save.Mounted ? "1" : "0") + "\n" + save.Refusal + "\n" +
                       (save.OldFileIntact ? "1" : "0") + "\n";
    for (const std::string& name : save.Left)
        text += name + "\n";
    return text;
}

FullDiskSave Decode(const std::string& text) {
    std::istringstream in(text);
    FullDiskSave save;
    std::string line;
    std::getline(in, line);
    save.Mounted = line == "1";
    std::getline(in, save.Refusal);
    std::getline(in, line);
    save.OldFileIntact = line == "1";
    while (std::getline(in, line))
        save.Left.push_back(line);
    return save;
}

// In the child: mounts a 16 KiB tmpfs on `dir` in a private mount namespace, saves, fills the
// file system, saves other settings.
FullDiskSave SaveOnFullTmpfs(const fs::path& dir) {
    FullDiskSave save;
    save.Mounted =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700") == 0;
    if (!save.Mounted)
        return save;
    const std::string path = (dir / "KELVOServer.INI").string();
    TPanelSettings before{};
    for (std::size_t k = 0; k < before.size(); ++k)
        before[k] = {true, std::to_string(40000 + k)};
    SavePanelSettings(before, path);
    const std::string old = test::ReadFile(path);
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(1024, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    TPanelSettings after = before;
    after[0].Port = "1";
    try {
        SavePanelSettings(after, path);
    } catch (const std::exception& error) {
        save.Refusal = error.what();
    }
    save.OldFileIntact = test::ReadFile(path) == old;
    for (const auto& entry : fs::directory_iterator(dir))
        save.Left.push_back(entry.path().filename().string());
    return save;
}

// Runs SaveOnFullTmpfs in a child process, which goes with its mount namespace; nothing when the
// child does not finish within `timeout`.
std::optional<FullDiskSave> InChild(const fs::path& dir, std::chrono::milliseconds timeout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string text;
        try {
            text = Encode(SaveOnFullTmpfs(dir));
        } catch (const std::exception& error) {
            text = std::string("1\nunexpected: ") + error.what() + "\n0\n";
        }
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[1024];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else
            ended = true;
    }
    ::close(fds[0]);
    if (!ended)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return Decode(text);
}

TEST(SettingsFile, SaveOnAFullFileSystemIsRefusedAndKeepsTheOldFile) {
    test::TempDir base;
    const fs::path dir = base.Path() / "full";
    fs::create_directories(dir);
    const std::optional<FullDiskSave> save = InChild(dir, std::chrono::seconds(30));
    ASSERT_TRUE(save) << "the child did not finish";
    if (!save->Mounted)
        GTEST_SKIP() << "no mount namespace of its own for this user: not checked";
    const std::string path = (dir / "KELVOServer.INI").string();
    EXPECT_NE(save->Refusal, "") << "the save succeeded on a full file system";
    EXPECT_NE(save->Refusal.find(path), std::string::npos) << save->Refusal;
    EXPECT_TRUE(save->OldFileIntact);
    for (const std::string& name : save->Left)
        EXPECT_TRUE(name == "KELVOServer.INI" || name == "filler") << "left behind: " << name;
}

}  // namespace
}  // namespace kelvo
