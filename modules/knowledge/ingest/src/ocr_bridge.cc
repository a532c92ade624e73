// The OCR bridge: finds the OCR program and its models, writes the image
// into a private temporary folder, runs the program once as a child of its
// own process group with a time-out, and turns its JSON regions into text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include "ondrik/platform/process.h"
#include "src/ocr_internal.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(KrOcrOptions);
VEXA_KR_DEFINE_RECORD_MEMBERS(KrOcrResult);
VEXA_KR_DEFINE_RECORD_MEMBERS(KrOcrLayoutOptions);

namespace {

namespace fs = std::filesystem;

// Used by RecognizeIn when the configured time-out is zero or negative, so an OCR run started
// there always has a limit (two minutes here).
constexpr int kDefaultTimeoutMs = 120000;
// How long RunOcrProcess waits, after killing a timed-out group, before it hands the remaining
// wait to a background thread.
constexpr int kReapGraceMs = 5000;
constexpr const char* kNotConfigured =
    "rapidocr CLI/model not configured (assets.rapidocr_* / KORVEL_RAPIDOCR_*)";

KrOcrResult FailedResult(std::string error) {
  KrOcrResult result;
  result.error = std::move(error);
  return result;
}

// Steady-clock nanoseconds, used only to build file names. It is not a time of day and must not be
// shown or stored as one.
std::string ClockText() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
}

// Looks at the entry itself without following a final symbolic link, and reports through the error
// code so that a failed lookup does not throw.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A folder of our own (mode 0700) under the temporary folder, removed with
// everything in it when the guard goes. Files named by the clock in a shared
// folder could be planted (as links) by another user before we open them.
class PrivateTempFolder {
 public:
  PrivateTempFolder() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec || base.empty()) return;
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer of our own.
    std::string pattern = (base / "kr_ocr_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    // Set only once the folder has been created. An empty path_ therefore means failure, both for
    // ok() and for the destructor, which then removes nothing.
    path_ = pattern;
  }
  ~PrivateTempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other guard still relies on it.
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the file and writes all of bytes, or returns false. O_EXCL makes an existing name an
// error instead of overwriting it, and a file left half written is removed later with its folder.
bool WriteNewFile(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may accept fewer bytes than asked, so the loop goes on from what was taken: 100 bytes
    // with a first result of 60 leaves 40 for the next call.
    done += static_cast<size_t>(n);
  }
  // close comes first in the condition so that the descriptor is released even when a write
  // failed; an error reported by close also counts as failure.
  return ::close(fd) == 0 && ok;
}

// Returns an empty string when the file cannot be opened, which RecognizeIn treats like a program
// that wrote nothing. A read error ends the loop and keeps the bytes read so far.
std::string ReadWholeFile(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs one recognition with its output file inside folder, which the caller must keep alive until
// this returns. The checks go from cheap to costly, and each failure returns its own error text.
KrOcrResult RecognizeIn(const std::string& image_path, const KrOcrOptions& options, int image_index,
                        const fs::path& folder) {
  std::string program;
  std::string models;
  if (!options.enabled) return FailedResult("ocr disabled");
  if (!KrOcrAssetsReady(options, &program, &models)) return FailedResult(kNotConfigured);
  if (!Exists(image_path)) return FailedResult("image not found");
  const fs::path out =
      folder / ("kr_ocr_" + ClockText() + "_" + std::to_string(image_index) + ".json");
  std::error_code ec;
  // With the name cleared beforehand, a file found after the run was written by that run.
  fs::remove(out, ec);

  const std::vector<std::string> arguments = {program, "--json", out.string(), image_path, models};
  int exit_code = 1;
  const int timeout = options.timeout_ms > 0 ? options.timeout_ms : kDefaultTimeoutMs;
  if (!RunOcrProcess(arguments, timeout, exit_code)) {
    fs::remove(out, ec);
    return FailedResult("rapidocr process failed/timeout");
  }
  const std::string output = ReadWholeFile(out);
  fs::remove(out, ec);
  // The exit code matters only when there is no output: a program that ends with 3 but wrote JSON
  // is still parsed, while 3 with no file gives "rapidocr exit 3".
  if (output.empty()) {
    return FailedResult(exit_code != 0 ? "rapidocr exit " + std::to_string(exit_code)
                                       : std::string("rapidocr empty json"));
  }

  KrOcrResult result;
  result.regions = ParseRapidOcrJson(output, image_index);
  KrOcrLayoutOptions layout;
  layout.group_lines = true;
  layout.single_column = true;
  layout.detect_columns = true;
  layout.detect_headings = false;
  layout.paragraph_breaks = true;
  layout.merge_key_values = true;
  std::string text = KrOcrRebuildLayout(result.regions, layout);
  // Falls back to the plain region texts, one per line, when the layout step yields nothing.
  if (text.empty()) text = KrOcrJoinText(result.regions);
  // An empty card means the text is not an identity card; only then are glued labels separated,
  // because the card record already has its own labels.
  std::string card = KrOcrTryFormatIdCard(text, result.regions);
  text = !card.empty() ? std::move(card) : KrOcrSeparateGluedLabels(std::move(text));
  result.ok = !text.empty();
  result.text = std::move(text);
  if (!result.ok) result.error = "rapidocr returned no text";
  return result;
}

// Adds a path unless the list already holds it. Paths are compared in weakly canonical form, so
// "/a/b/../c" and "/a/c" take one place, and the first one added keeps its priority.
void AddCandidate(std::vector<fs::path>& list, const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::path stored = fs::weakly_canonical(path, ec);
  if (ec) stored = path;
  for (const fs::path& held : list) {
    if (held == stored) return;
  }
  list.push_back(std::move(stored));
}

// A relative setting is tried as given, then against the process's current folder, then against
// current_dir, which a caller may set to a different folder. Duplicates fall out in AddCandidate.
void AddConfigured(std::vector<fs::path>& list, const std::string& value,
                   const std::string& current_dir) {
  if (value.empty()) return;
  const fs::path path(value);
  AddCandidate(list, path);
  if (path.is_relative()) {
    std::error_code ec;
    const fs::path full = fs::absolute(path, ec);
    if (!ec) AddCandidate(list, full);
    if (!current_dir.empty()) AddCandidate(list, fs::path(current_dir) / path);
  }
}

fs::path DepsPath(const fs::path& root) {
  return root / "plugins" / "KorvelPlugin" / "default" / "deps" / kRapidOcrProgramName;
}

}  // namespace

// Narrowing a double outside float's range is undefined behaviour, so such values become 0, as do
// NaN and infinity. For example 1e39 gives 0, since float ends near 3.4e38.
float FiniteOrZero(double value) {
  if (!std::isfinite(value) ||
      std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    return 0.0f;
  }
  return static_cast<float>(value);
}

// Copies field by field, so an option added to both records reaches the OCR code only if it is
// also copied here.
KrOcrOptions OcrOptionsFrom(const DocumentParseOptions& options) {
  KrOcrOptions ocr;
  ocr.enabled = options.enabled;
  ocr.executable = options.executable;
  ocr.model_dir = options.model_dir;
  ocr.timeout_ms = options.timeout_ms;
  ocr.max_images = options.max_images;
  ocr.pdf_ocr_mode = options.pdf_ocr_mode;
  ocr.min_chars = options.min_chars;
  return ocr;
}

// An unset variable and an empty one both give an empty string; building a string from getenv's
// null pointer would be undefined.
std::string ReadEnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Empty where /proc/self/exe cannot be read; FindRapidOcrExecutableIn then leaves out the
// candidates based on the host folder.
std::string HostProgramFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  return self.parent_path().string();
}

// The order of the AddConfigured and AddCandidate calls is the search priority: the option, the
// environment variable, the host program's folder, then the current folder. The folders are
// parameters, so the search does not depend on where the process runs, except for relative
// settings.
std::string FindRapidOcrExecutableIn(const KrOcrOptions& options, const std::string& host_dir,
                                     const std::string& current_dir) {
  std::vector<fs::path> list;
  AddConfigured(list, options.executable, current_dir);
  AddConfigured(list, ReadEnvironmentVariable(kRapidOcrExecutableVariable), current_dir);
  if (!host_dir.empty()) {
    const fs::path h(host_dir);
    AddCandidate(list, h / kRapidOcrProgramName);
    AddCandidate(list, DepsPath(h));
    // Two levels up, for a host program in a nested folder: /opt/app/bin/release leads to
    // /opt/app/plugins/KorvelPlugin/default/deps.
    AddCandidate(list, DepsPath(h / ".." / ".."));
  }
  if (!current_dir.empty()) {
    const fs::path c(current_dir);
    AddCandidate(list, c / kRapidOcrProgramName);
    AddCandidate(list, DepsPath(c));
  }
  for (const fs::path& candidate : list) {
    if (Exists(candidate)) return candidate.string();
  }
  return {};
}

std::string FindRapidOcrExecutable(const KrOcrOptions& options) {
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  return FindRapidOcrExecutableIn(options, HostProgramFolder(),
                                  ec ? std::string() : current.string());
}

// A configured folder that does not exist falls through to the environment variable instead of
// failing. No other places are searched, so with neither set OCR counts as not configured.
std::string FindRapidOcrModelDir(const KrOcrOptions& options) {
  if (!options.model_dir.empty() && Exists(options.model_dir)) return options.model_dir;
  const std::string from_env = ReadEnvironmentVariable(kRapidOcrModelDirVariable);
  if (!from_env.empty() && Exists(from_env)) return from_env;
  return {};
}

// True means the program exited by itself, whatever its code; false means it could not be started
// or ran out of time. A timeout_ms of zero or less waits without limit. When the start fails,
// exit_code keeps the caller's value.
bool RunOcrProcess(const std::vector<std::string>& arguments, int timeout_ms, int& exit_code) {
  if (arguments.empty()) return false;
  namespace platform = ondrik::platform;
  platform::SpawnOptions spawn;
  spawn.argv = arguments;
  // The child runs in the folder that holds the program.
  spawn.working_dir = fs::path(arguments.front()).parent_path().string();
  spawn.stdin_mode = platform::StdioMode::kInherit;
  spawn.stdout_mode = platform::StdioMode::kInherit;
  spawn.stderr_mode = platform::StdioMode::kInherit;
  spawn.group = platform::GroupMode::kNewGroup;
  platform::SpawnResult started = platform::Spawn(spawn);
  if (!started.ok()) return false;
  platform::Process& child = started.process;

  // Wait for the leader to exit without reaping it, so that its group id
  // stays ours while we end whatever it left running in the group.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool exited = false;
  for (;;) {
    int wait_ms = -1;
    // The remaining time is worked out anew in each round, so a poll that returns early does not
    // extend the deadline.
    if (timeout_ms > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // One last look, so a program that finished just as the time ran out still counts as
        // exited.
        exited = child.HasExited();
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (child.Poll(wait_ms, false).exited || child.HasExited()) {
      exited = true;
      break;
    }
  }
  child.KillGroup();
  if (!exited) {
    // The caller is held up for at most the grace period. After that the detached thread owns the
    // child and reaps it whenever it ends.
    if (!child.Wait(kReapGraceMs).has_value()) {
      // Still not reaped: leave the waiting to a thread of its own.
      std::thread([orphan = std::move(child)]() mutable { orphan.Wait(-1); }).detach();
    }
    exit_code = -1;
    return false;
  }
  const std::optional<platform::ExitStatus> status = child.Wait(-1);
  exit_code = status.has_value() ? status->ShellCode() : 1;
  return true;
}

// Accepts an object with its items under "ocrResult" or "lines". Malformed JSON or another shape
// gives an empty list, not an exception, and items without a non-empty string "text" are skipped.
std::vector<KrOcrRegion> ParseRapidOcrJson(const std::string& json_text, int image_index) {
  std::vector<KrOcrRegion> regions;
  const nlohmann::json root = nlohmann::json::parse(json_text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return regions;
  // When both keys are present "ocrResult" wins, even if its value is not an array; "lines" is
  // then not tried.
  const auto items_it = root.contains("ocrResult") ? root.find("ocrResult") : root.find("lines");
  if (items_it == root.end() || !items_it->is_array()) return regions;

  // The first of the keys present with a number value; 0 when none.
  const auto number = [](const nlohmann::json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      const auto it = object.find(key);
      if (it != object.end() && it->is_number()) return FiniteOrZero(it->get<double>());
    }
    return 0.0f;
  };

  for (const nlohmann::json& item : *items_it) {
    if (!item.is_object()) continue;
    const auto text_it = item.find("text");
    if (text_it == item.end() || !text_it->is_string()) continue;
    KrOcrRegion region;
    region.text = text_it->get<std::string>();
    if (region.text.empty()) continue;
    const auto location = item.find("location");
    const auto box = item.find("box");
    // An object under "location" takes precedence over "box". With neither, the region keeps its
    // text and its default coordinates.
    if (location != item.end() && location->is_object()) {
      region.left = number(*location, {"left"});
      region.top = number(*location, {"top"});
      region.right = number(*location, {"right"});
      region.bottom = number(*location, {"bottom"});
    } else if (box != item.end() && box->is_object()) {
      region.left = number(*box, {"x0", "left"});
      region.top = number(*box, {"y0", "top"});
      region.right = number(*box, {"x1", "right"});
      region.bottom = number(*box, {"y1", "bottom"});
    }
    region.confidence = number(item, {"confidence", "score", "boxScore"});
    region.image_index = image_index;
    regions.push_back(std::move(region));
  }
  // Tops within 8 units count as one row and are ordered by left: tops 100 and 106 are read left
  // to right, 100 and 109 top to bottom. The tolerance is not transitive (0, 6 and 12), so this
  // comparison does not meet the strict weak ordering that std::sort demands.
  StableMergeSort(regions, [](const KrOcrRegion& a, const KrOcrRegion& b) {
    if (a.image_index != b.image_index) return a.image_index < b.image_index;
    if (std::fabs(a.top - b.top) > 8.0f) return a.top < b.top;
    return a.left < b.left;
  });
  return regions;
}

// Either pointer may be null. Whatever was found is written even when the result is false, so a
// caller can see which of the two is missing.
bool KrOcrAssetsReady(const KrOcrOptions& options, std::string* executable,
                      std::string* model_dir) {
  const std::string program = FindRapidOcrExecutable(options);
  const std::string models = FindRapidOcrModelDir(options);
  if (executable != nullptr) *executable = program;
  if (model_dir != nullptr) *model_dir = models;
  return !program.empty() && !models.empty();
}

// The folder guard lives until RecognizeIn has returned, so the output file is gone by the time
// the caller has the result.
KrOcrResult KrOcrRecognizeFile(const std::string& image_path, const KrOcrOptions& options,
                               int image_index) {
  PrivateTempFolder folder;
  if (!options.enabled) return FailedResult("ocr disabled");
  if (!folder.ok()) {
    // The earlier checks still come first, as callers read them.
    if (!KrOcrAssetsReady(options, nullptr, nullptr)) return FailedResult(kNotConfigured);
    if (!Exists(image_path)) return FailedResult("image not found");
    return FailedResult("temp path failed");
  }
  return RecognizeIn(image_path, options, image_index, folder.path());
}

// Writes the bytes to a file because the program takes a path. The extension may come with or
// without its dot ("png" becomes ".png"), and an empty one becomes ".bin". Image and output share
// one private folder and are removed together.
KrOcrResult KrOcrRecognizeBytes(const std::string& image_bytes, const std::string& extension,
                                const KrOcrOptions& options, int image_index) {
  if (image_bytes.empty()) return FailedResult("empty image bytes");
  PrivateTempFolder folder;
  if (!folder.ok()) return FailedResult("temp path failed");
  std::string ext = extension.empty() ? std::string(".bin") : extension;
  if (ext.front() != '.') ext.insert(ext.begin(), '.');
  const fs::path image =
      folder.path() / ("kr_ocr_img_" + ClockText() + "_" + std::to_string(image_index) + ext);
  if (!WriteNewFile(image, image_bytes)) return FailedResult("cannot write temp image");
  return RecognizeIn(image.string(), options, image_index, folder.path());
}

// Keeps one line per region, so an empty text leaves an empty line.
std::string KrOcrJoinText(const std::vector<KrOcrRegion>& regions) {
  std::string out;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (i > 0) out += '\n';
    out += regions[i].text;
  }
  return out;
}

}  // namespace vexa::modules::knowledge
