#include "platform/core/ProfileFile.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kelvo {

namespace {

// Blanks and tabs around names, as the profile functions ignore them.
std::string_view StripBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The section name of a header line "[name]", or nothing when the line is not a header.
std::optional<std::string_view> HeaderName(std::string_view line) {
    line = StripBlanks(line);
    if (line.empty() || line.front() != '[') {
        return std::nullopt;
    }
    auto close = line.find(']');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return StripBlanks(line.substr(1, close - 1));
}

struct KeyValue {
    std::string_view Key;
    std::string_view Value;
};

std::optional<KeyValue> SplitKey(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    return KeyValue{StripBlanks(line.substr(0, eq)), line.substr(eq + 1)};
}

// A value enclosed in a matching pair of double or single quotes (blanks around it allowed) is read
// without them, as the profile functions read it: `ENABLE="Y"` means Y. Anything else, a lone quote
// or a mismatched pair included, is returned as written.
std::string_view DropQuotes(std::string_view value) {
    std::string_view inner = StripBlanks(value);
    // A stray carriage return after the closing quote (a second one before the CRLF) does not
    // hide the quotes.
    while (!inner.empty() && inner.back() == '\r') {
        inner = StripBlanks(inner.substr(0, inner.size() - 1));
    }
    if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '\'') &&
        inner.back() == inner.front()) {
        return inner.substr(1, inner.size() - 2);
    }
    return value;
}

[[maybe_unused]] [[noreturn]] void RaiseWriteError(const std::string& path, int error) {
    throw Exception("Unable to write to " + path + " (" + std::strerror(error) + ")");
}

}  // namespace

ProfileDocument ProfileDocument::Parse(std::string_view text) {
    ProfileDocument doc;
    if (text.find('\n') != std::string_view::npos && text.find("\r\n") == std::string_view::npos) {
        doc.lineEnd_ = "\n";
    }
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        std::string end = nl == std::string_view::npos ? "" : "\n";
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            end.insert(0, "\r");
        }
        doc.lines_.push_back(Line{std::string(line), std::move(end)});
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return doc;
}

std::optional<std::string> ProfileDocument::Get(std::string_view section,
                                                std::string_view key) const {
    section = StripBlanks(section);
    key = StripBlanks(key);
    bool inSection = false;
    for (const Line& line : lines_) {
        if (auto name = HeaderName(line.Text)) {
            // Only the first section of a name counts: its end ends the search.
            if (inSection) {
                return std::nullopt;
            }
            inSection = SameName(*name, section);
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (auto kv = SplitKey(line.Text); kv && SameName(kv->Key, key)) {
            return std::string(DropQuotes(kv->Value));
        }
    }
    return std::nullopt;
}

void ProfileDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
    section = StripBlanks(section);
    key = StripBlanks(key);
    std::string newLine = std::string(key) + "=" + std::string(value);

    std::size_t sectionStart = lines_.size();  // index of the header, or size() when absent
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (auto name = HeaderName(lines_[i].Text); name && SameName(*name, section)) {
            sectionStart = i;
            break;
        }
    }
    if (sectionStart == lines_.size()) {
        std::string header = "[";
        header.append(section).append("]");
        lines_.push_back(Line{std::move(header), lineEnd_});
        lines_.push_back(Line{std::move(newLine), lineEnd_});
        return;
    }
    // Insert after the section's last non-empty line, so blank separators stay where they were.
    std::size_t insertAt = sectionStart + 1;
    for (std::size_t i = sectionStart + 1; i < lines_.size(); ++i) {
        if (HeaderName(lines_[i].Text)) {
            break;
        }
        if (auto kv = SplitKey(lines_[i].Text); kv && SameName(kv->Key, key)) {
            lines_[i].Text = std::move(newLine);
            return;
        }
        if (!StripBlanks(lines_[i].Text).empty()) {
            insertAt = i + 1;
        }
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt),
                  Line{std::move(newLine), lineEnd_});
}

std::string ProfileDocument::Serialize() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        out += line.Text;
        // The old last line without a line feed, followed now by added lines, gets a whole one.
        const bool complete = line.End.find('\n') != std::string::npos;
        out += complete || i + 1 == lines_.size() ? line.End : lineEnd_;
    }
    return out;
}

std::optional<std::string> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes(kMaxProfileFileSize, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) {
        return std::nullopt;  // e.g. a directory: opens, but reading fails
    }
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view defaultValue) {
    auto bytes = ReadFileBytes(path);
    if (!bytes) {
        return std::string(defaultValue);
    }
    auto value = ProfileDocument::Parse(*bytes).Get(section, key);
    return value ? *value : std::string(defaultValue);
}

void WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
    auto bytes = ReadFileBytes(path);
    ProfileDocument doc = ProfileDocument::Parse(bytes ? *bytes : std::string());
    doc.Set(section, key, value);
    ReplaceFileAtomically(path, doc.Serialize());
}

#ifndef _WIN32  // Windows: ProfileFileWin32.cpp
void ReplaceFileAtomically(const std::string& path, std::string_view content) {
    // The new file keeps the old one's permissions; a new file gets the usual 0644.
    mode_t mode = 0644;
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    }

    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";

    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        RaiseWriteError(path, errno);
    }

    int error = 0;
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0 && error == 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno != EINTR) {
                error = errno;
            }
            continue;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fchmod(fd, mode) != 0) {
        error = errno;
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        RaiseWriteError(path, error);
    }
}

#endif

}  // namespace kelvo
