// The files a browser may fetch from the live port: the pages of one folder, by a fixed mapping
// from the request's target to a file name, never a path outside that folder.
//
// - `/` is index.html; `/NAME` is NAME.html; `/NAME.EXT` is that file, for a NAME of [a-z0-9_-]
//   and an EXT of the table below (each with its content type). Nothing else: no subfolders, no
//   query string, no percent escape, no upper case, no second dot. So a target can only ever name
//   a plain file directly in the folder, whatever it is decoded as.
// - A file is served only when its real path (links resolved) lies in the folder's real path and
//   it is a regular file of at most kFileLimit bytes; a link that points out of the folder is
//   refused as if the file were missing.
// - Files are read on each request, so the pages can be edited while the server runs; the bound
//   keeps one request's memory small.
//
// Threads: TPageFolder is immutable after construction; Find may run on any thread at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::live {

// The largest file served.
inline constexpr std::size_t kFileLimit = 2 * 1024 * 1024;

// What a request's target names: the file in the folder and its content type.
struct TPageName {
    std::string File;          // e.g. "index.html"
    std::string_view Type;     // e.g. "text/html; charset=utf-8"
    bool Exact = false;        // the target named the file with its extension
};

// Any thread: the file a request target names, or nothing when the target is no page's name.
// "/NAME" gives NAME.html with Exact false (the caller tries it and answers 404 if missing).
std::optional<TPageName> MapPageTarget(std::string_view target);

struct TPageFile {
    std::string Body;
    std::string_view Type;
};

// Why a file was not given.
enum class TPageMiss { NoSuchPage, TooLarge };

// Owning thread: where the server's pages are, the first of these that holds an index.html:
// KELVO_PAGES from the environment (a folder being worked on), `pages` beside the program (the
// build tree, the Windows folder), `share/kelvo-server/pages` beside the program's prefix, then
// `installed` (the folder the installation put them in; empty: none). Empty when none holds one.
std::filesystem::path FindPageFolder(const std::filesystem::path& programFolder,
                                     const std::filesystem::path& installed);

class TPageFolder {
  public:
    // Owning thread: `folder` empty serves nothing. The folder's real path is taken now; a folder
    // that does not exist serves nothing either (Usable false).
    explicit TPageFolder(const std::filesystem::path& folder);

    // Any thread: whether there is a folder to serve from.
    bool Usable() const { return !root_.empty(); }
    const std::filesystem::path& Root() const { return root_; }

    // Any thread: the page a target names, read now; `miss` says why when there is none.
    std::optional<TPageFile> Find(std::string_view target, TPageMiss* miss = nullptr) const;

  private:
    std::optional<TPageFile> Read(const std::string& file, std::string_view type,
                                  TPageMiss* miss) const;

    std::filesystem::path root_;
};

}  // namespace kelvo::live
