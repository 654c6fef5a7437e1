// Profile (INI) files: bracketed section headers and "name=value" lines.
//
// The rules are those of the classic profile functions: section and key names are compared without
// regard to case (ASCII letters), the first matching section and the first matching key win, lines
// that are neither a header nor hold an '=' are ignored, and a missing file, section or key gives
// the caller's default. Values are returned as written, from the first '=' to the end of the line,
// except that a value enclosed in matching double or single quotes is returned without them.
// CRLF and LF line ends are both read. Every line keeps the line end it was read with (a changed
// value too), and a last line without one stays without unless a line is added after it; an added
// line gets the line end the file already uses (CRLF for a new file, as profile files on Windows
// have). So a change of one key leaves every other byte of the file as it was.
//
// Every write replaces the file atomically (a temporary file in the same directory, flushed, then
// renamed over the old one): a failed write leaves the old file exactly as it was.
//
// Not thread-safe by itself; the server touches its settings file from the main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/SysUtils.h"

namespace kelvo {

// A profile file held in memory. Keeps every line it does not change, so that writing one key
// leaves the rest of the file as it was.
class ProfileDocument {
  public:
    ProfileDocument() = default;
    static ProfileDocument Parse(std::string_view text);

    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    // Replaces the value of the first matching key, or appends the key at the end of its section,
    // or appends the section (with the key) at the end of the document.
    void Set(std::string_view section, std::string_view key, std::string_view value);

    std::string Serialize() const;

  private:
    struct Line {
        std::string Text;  // without its line end
        // As read: "\r\n" or "\n"; for a last line without LF, "\r" or nothing.
        std::string End;
    };
    std::vector<Line> lines_;
    std::string lineEnd_ = "\r\n";
};

// The file's bytes, or nothing when it does not exist or cannot be read. Reads at most
// kMaxProfileFileSize bytes: a settings file is a few hundred bytes, and a runaway file must not
// make the server allocate without bound.
inline constexpr std::size_t kMaxProfileFileSize = 1u << 20;
std::optional<std::string> ReadFileBytes(const std::string& path);

// Reads one key; a missing file, section or key gives `defaultValue`. Never creates the file.
std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view defaultValue);

// Writes one key, creating the file and the section when missing. Raises Exception naming the
// path when the file cannot be written; the old file is then unchanged.
void WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);

// Replaces the file at `path` by `content` atomically. Raises Exception naming the path on failure;
// the old file is then unchanged and no temporary file is left behind.
void ReplaceFileAtomically(const std::string& path, std::string_view content);

}  // namespace kelvo
