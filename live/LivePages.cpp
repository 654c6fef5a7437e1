/*
 * Turns a request's target into the bytes and content type of one page, in two stages. The
 * target's text is first matched against a strict name pattern and a table of extensions, without
 * touching the disk; only a name that passes is joined to the folder's real path, resolved,
 * checked and read. Finding the folder is a separate step that comes before a TPageFolder is built
 * from the result. The constructor fixes the root, and every later lookup compares against it.
 * Failures on the disk come back as an empty result, through error codes rather than exceptions.
 */
#include "live/LivePages.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace kelvo::live {

namespace {

// Both views point at string literals, so a type copied into a TPageName or TPageFile stays valid
// for the program's life. The html entry must stay first: MapPageTarget takes its type by index 0.
struct TExtension {
    std::string_view Name;
    std::string_view Type;
};

// What a page folder may hold. Each type is stated, and the browser told not to guess
// (X-Content-Type-Options), so a file is never run as something else.
constexpr std::array<TExtension, 8> kExtensions{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"json", "application/json"},
    {"woff2", "font/woff2"},
}};

// Counts the name without its extension: 64 letters followed by ".woff2" still pass.
constexpr std::size_t kNameLimit = 64;

// Dot, slash, backslash and percent are all outside the set, so no accepted name can spell ".." or
// a subfolder.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsName(std::string_view name) {
    if (name.empty() || name.size() > kNameLimit) {
        return false;
    }
    for (const char c : name) {
        if (!IsNameChar(c)) {
            return false;
        }
    }
    return true;
}

// The match is exact, so "JS" and the empty extension of "/page." both find nothing.
std::optional<std::string_view> TypeOf(std::string_view extension) {
    for (const TExtension& known : kExtensions) {
        if (known.Name == extension) {
            return known.Type;
        }
    }
    return std::nullopt;
}

// Whether `path` (real, absolute) is directly inside `root` (real, absolute).
bool DirectlyInside(const std::filesystem::path& path, const std::filesystem::path& root) {
    // Compares path text, not files, so it holds only when both sides went through canonical. With
    // root /srv/pages, /srv/pages/sub/a.css has the parent /srv/pages/sub and is refused.
    return path.parent_path() == root;
}

}  // namespace

std::optional<TPageName> MapPageTarget(std::string_view target) {
    if (target == "/") {
        return TPageName{"index.html", kExtensions[0].Type, true};
    }
    if (target.size() < 2 || target.front() != '/') {
        return std::nullopt;
    }
    const std::string_view rest = target.substr(1);
    // Splitting at the first dot refuses a second one: "/a.b.js" gives the extension "b.js", which
    // is not in the table. "/.css" fails on its empty name.
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
        if (!IsName(rest)) {
            return std::nullopt;
        }
        return TPageName{std::string(rest) + ".html", kExtensions[0].Type, false};
    }
    const std::string_view name = rest.substr(0, dot);
    const std::string_view extension = rest.substr(dot + 1);
    const std::optional<std::string_view> type = TypeOf(extension);
    if (!IsName(name) || !type) {
        return std::nullopt;
    }
    return TPageName{std::string(rest), *type, true};
}

std::filesystem::path FindPageFolder(const std::filesystem::path& programFolder,
                                     const std::filesystem::path& installed) {
    std::vector<std::filesystem::path> candidates;
    if (const char* chosen = std::getenv("KELVO_PAGES"); chosen != nullptr && *chosen != '\0') {
        candidates.emplace_back(chosen);
    }
    if (!programFolder.empty()) {
        candidates.push_back(programFolder / "pages");
        // For a program in /usr/bin this is /usr/share/kelvo-server/pages.
        candidates.push_back(programFolder.parent_path() / "share" / "kelvo-server" / "pages");
    }
    if (!installed.empty()) {
        candidates.push_back(installed);
    }
    // The order of the candidates is their priority. An error while looking counts as no
    // index.html, and the search goes on.
    for (const std::filesystem::path& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate / "index.html", ec)) {
            return candidate;
        }
    }
    return {};
}

TPageFolder::TPageFolder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec || !std::filesystem::is_directory(real, ec) || ec) {
        return;
    }
    // Set only after every check has passed; until then root_ stays empty, which is what Usable
    // reads as nothing to serve.
    root_ = std::move(real);
}

std::optional<TPageFile> TPageFolder::Find(std::string_view target, TPageMiss* miss) const {
    TPageMiss ignored = TPageMiss::NoSuchPage;
    // Gives Read a valid pointer even when the caller passed null.
    TPageMiss& why = miss != nullptr ? *miss : ignored;
    why = TPageMiss::NoSuchPage;
    if (!Usable()) {
        return std::nullopt;
    }
    const std::optional<TPageName> name = MapPageTarget(target);
    if (!name) {
        return std::nullopt;
    }
    return Read(name->File, name->Type, &why);
}

// Writes to `miss` only for TooLarge, so the caller must have set NoSuchPage beforehand and the
// pointer must not be null.
std::optional<TPageFile> TPageFolder::Read(const std::string& file, std::string_view type,
                                           TPageMiss* miss) const {
    std::error_code ec;
    // The real path: a link inside the folder that leads out of it is no page of the folder.
    const std::filesystem::path real = std::filesystem::canonical(root_ / file, ec);
    if (ec || !DirectlyInside(real, root_)) {
        return std::nullopt;
    }
    const std::filesystem::file_status status = std::filesystem::status(real, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        return std::nullopt;
    }
    const std::uintmax_t size = std::filesystem::file_size(real, ec);
    if (ec) {
        return std::nullopt;
    }
    // Tested before the buffer is sized, which bounds the allocation at kFileLimit + 1 bytes.
    if (size > kFileLimit) {
        *miss = TPageMiss::TooLarge;
        return std::nullopt;
    }
    std::ifstream in(real, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    TPageFile page;
    page.Type = type;
    // One byte more than the size: a file that grew past the bound since is still refused.
    page.Body.resize(static_cast<std::size_t>(size) + 1);
    in.read(page.Body.data(), static_cast<std::streamsize>(page.Body.size()));
    // Asking for one byte too many normally ends in a failed stream state, so the count is what
    // tells how much arrived: a 10-byte file is read into 11 bytes and gives 10.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kFileLimit) {
        *miss = TPageMiss::TooLarge;
        return std::nullopt;
    }
    // Drops the spare byte, and more if the file shrank after its size was taken.
    page.Body.resize(got);
    return page;
}

}  // namespace kelvo::live
