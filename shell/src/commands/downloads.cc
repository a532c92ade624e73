/*
 * Finds the user's Downloads folder and shows a file in it, or the folder itself, in the file
 * manager. resolve_download_target makes the choice: it gets the folder from
 * default_downloads_dir, asks IsDownloadsRelative whether the page's path or its filename picks
 * the file, and passes the outcome to a reveal function. The overload without that parameter
 * supplies reveal_in_explorer. No state is kept, so the folder is looked up anew on each call.
 */
#include "commands/downloads.h"

#include <filesystem>
#include <system_error>

#include "lib/browser_args.h"
#include "lib/unicode_text.h"
#include "ondrik/platform/folders.h"
#include "ondrik/webview/desktop_open.h"

namespace ondrik::shell {
namespace {

namespace fs = std::filesystem;

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A variable's value counts only when it is valid UTF-8.
std::optional<std::string> Utf8Only(const std::optional<std::string>& value) {
  if (!value || !IsValidUtf8(*value)) return std::nullopt;
  return value;
}

// Removes the separators rather than cutting at them: "a/b.txt" becomes "ab.txt".
std::string WithoutSeparators(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '/' && c != '\\') out.push_back(c);
  }
  return out;
}

// Changes A to Z and nothing else, so the bytes of multi-byte UTF-8 characters pass through
// intact.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Both arguments must already be lower case with backslashes. The added backslash keeps
// "downloads2" from counting as "downloads", while "downloads\a" does count.
bool IsOrUnder(const std::string& lower, const std::string& folder) {
  return lower == folder || lower.rfind(folder + "\\", 0) == 0;
}

}  // namespace

std::optional<std::string> default_downloads_dir() {
  const platform::ProfileVariables variables = platform::ProfileFolderVariables();
  for (const std::optional<std::string>& value : {variables.user_profile, variables.home}) {
    std::optional<std::string> base = Utf8Only(value);
    if (!base) continue;
    fs::path downloads = fs::path(*base) / "Downloads";
    if (IsDirectory(downloads)) return downloads.string();
  }
  return std::nullopt;
}

bool IsDownloadsRelative(const std::string& trimmed_path) {
  if (trimmed_path.empty()) return true;
  std::string q = trimmed_path;
  for (char& c : q) {
    if (c == '/') c = '\\';
  }
  q = TrimUnicodeWhiteSpace(q);
  if (q.empty()) return true;
  const std::string lower = AsciiLower(q);
  // "Downloads/a.pdf" arrives here as "downloads\a.pdf" and matches; "d:\media" does not.
  return IsOrUnder(lower, "downloads") || IsOrUnder(lower, "c:\\users\\downloads");
}

webview::Expected<std::string> resolve_download_target(const std::optional<std::string>& path,
                                                       const std::optional<std::string>& filename,
                                                       const RevealFn& reveal) {
  std::optional<std::string> downloads = default_downloads_dir();
  // The folder must be found first, even when the path names a place elsewhere.
  if (!downloads) return webview::MakeError(kDownloadsDirUnavailable);
  const std::string name = TrimUnicodeWhiteSpace(WithoutSeparators(filename.value_or("")));
  const std::string trimmed = TrimUnicodeWhiteSpace(path.value_or(""));

  std::optional<fs::path> candidate;
  // A path of its own wins and the filename is ignored. Otherwise the filename alone picks the
  // file: path "downloads/a.pdf" with filename "b.pdf" looks for b.pdf in the real folder, and
  // with no filename there is no candidate.
  if (!IsDownloadsRelative(trimmed)) {
    candidate = fs::path(trimmed);
  } else if (!name.empty()) {
    candidate = fs::path(*downloads) / name;
  }
  // A candidate that is not a regular file is no error; control falls through to showing the
  // folder.
  if (candidate && IsRegularFile(*candidate)) {
    if (webview::Status shown = reveal(candidate->string()); !shown)
      return webview::MakeError(shown.ErrorText());
    return candidate->string();
  }
  // The folder existed when it was looked up, but it can have gone since.
  if (!IsDirectory(*downloads)) return webview::MakeError(kDownloadsDirMissing);
  if (webview::Status shown = reveal(*downloads); !shown)
    return webview::MakeError(shown.ErrorText());
  return *downloads;
}

webview::Expected<std::string> resolve_download_target(const std::optional<std::string>& path,
                                                       const std::optional<std::string>& filename) {
  return resolve_download_target(path, filename, reveal_in_explorer);
}

webview::Status reveal_in_explorer(const std::string& path) {
  webview::Status started =
      IsRegularFile(path) ? webview::ShowFileInFileManager(path) : webview::OpenFolder(path);
  if (!started) return webview::MakeError(kExplorerSpawnFailed + started.ErrorText());
  return webview::OkStatus();
}

namespace {

// Shared by the declaration and the body, because reading an undeclared key throws.
constexpr const char* kPathArg = "path";
constexpr const char* kFilenameArg = "filename";

}  // namespace

CommandEntry DownloadsDirCommand() { return {"downloads_dir", RunMode::kSync, {}, nullptr}; }

CommandEntry RevealDownloadCommand() {
  return {"reveal_download",
          RunMode::kSync,
          {{kPathArg, ArgKind::kOptionalString}, {kFilenameArg, ArgKind::kOptionalString}},
          nullptr};
}

// The table must already hold both commands: SetBody looks an entry up by name and does not add
// one.
void InstallDownloadCommands(CommandTable& table) {
  table.SetBody(DownloadsDirCommand().name,
                [](const CommandArgs&) -> webview::Expected<nlohmann::json> {
                  std::optional<std::string> downloads = default_downloads_dir();
                  if (!downloads) return webview::MakeError(kDownloadsDirUnavailable);
                  return nlohmann::json(*downloads);
                });
  table.SetBody(RevealDownloadCommand().name,
                [](const CommandArgs& args) -> webview::Expected<nlohmann::json> {
                  auto shown = resolve_download_target(args.OptionalText(kPathArg),
                                                       args.OptionalText(kFilenameArg));
                  if (!shown) return webview::MakeError(shown.ErrorText());
                  return nlohmann::json(*shown);
                });
}

}  // namespace ondrik::shell
