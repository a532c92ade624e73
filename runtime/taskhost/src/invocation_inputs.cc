/*
 * Turns the io_map of a binding into slots: plain values, files found on the local disk and
 * planned output paths. MaterializeInputs walks the entries; each starts as a value slot, and its
 * role then decides whether MaterializeInput finds and perhaps copies a file or PlanOutput chooses
 * a path and makes its folder. Slots stored earlier in the walk are visible to the output names
 * planned later. The first failing input stops the walk and leaves its reason in the error text.
 */
#include "src/invocation_inputs.h"

#include <system_error>
#include <utility>

#include "src/invocation_host.h"
#include "src/invocation_templates.h"

namespace urt {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileIdDigits = 32;

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

bool ExistsNoThrow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that holds the searched text
  // itself cannot loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// True when a file name names no file of its own ("", "." or "..").
bool IsNoFileName(const fs::path& name) {
  const std::string text = name.string();
  return text.empty() || text == "." || text == "..";
}

// The destination of a copy must lie strictly below the workspace root.
bool EscapesWorkspace(const fs::path& destination, const fs::path& root) {
  std::error_code ec;
  const fs::path canonical_destination = fs::weakly_canonical(destination, ec);
  if (ec) return true;
  const fs::path canonical_root = fs::weakly_canonical(root, ec);
  if (ec) return true;
  // For the root /w, the destination /w/in/a gives "in/a" and passes, while /w itself gives "."
  // and /etc/a gives "../etc/a". Only the first character is tested, so a name such as .cache
  // directly below the root is refused too.
  const std::string relative = canonical_destination.lexically_relative(canonical_root).string();
  return relative.empty() || relative.front() == '.';
}

bool MaterializeInput(const Json& spec, IoSlot& slot, const ExecutionContext& context,
                      const fs::path& root, std::string* error) {
  // A parameter that is absent or not a string counts as empty and is reported as missing.
  const std::string text = slot.value.is_string() ? slot.value.get<std::string>() : std::string();
  if (text.empty()) return Fail(error, "missing input param: " + slot.param);
  if (IsStoredFileId(text)) {
    return Fail(
        error,
        "param '" + slot.param +
            "' is file_id; materialize on Worker (files.materialize_enabled) before UIB Host");
  }
  const fs::path source = ResolveInputPath(text);
  // Errors other than "not found" are raised and end the request.
  if (!fs::exists(source)) return Fail(error, "input path not found: " + text);
  slot.original_filename = source.filename().string();
  slot.stem = source.stem().string();
  slot.file_id = text;

  auto materialize = spec.find("materialize");
  // Without a `materialize` object the slot points at the file where it lies, and nothing is
  // copied.
  if (materialize == spec.end() || !materialize->is_object()) {
    slot.local_path = source.string();
    return true;
  }
  const std::string subdir = materialize->value("subdir", std::string("in"));
  std::string name = materialize->value("name", std::string("{{original_filename}}"));
  // Replaced as plain text first; the renderer below then sees a table with this slot alone, its
  // name fields set but its local_path still empty.
  ReplaceAll(name, "{{original_filename}}", slot.original_filename);
  SlotTable own;
  IoSlot named;
  named.name = slot.name;
  named.original_filename = slot.original_filename;
  named.stem = slot.stem;
  own[named.name] = std::move(named);
  name = RenderTemplateWithSlots(name, own, context.cap_root, context.workspace);
  if (name.empty()) name = slot.original_filename;

  const fs::path destination = root / subdir / name;
  // Joining an absolute `subdir` or name discards the root, and ".." climbs out of it, so the
  // joined path is checked before anything is written.
  if (EscapesWorkspace(destination, root)) return Fail(error, "input path escapes workspace");
  if (!CopyInputFile(source, destination, error)) return false;
  slot.local_path = destination.lexically_normal().string();
  return true;
}

void PlanOutput(const Json& spec, IoSlot& slot, const SlotTable& slots,
                const ExecutionContext& context, const fs::path& root) {
  fs::path path;
  const std::string text = slot.value.is_string() ? slot.value.get<std::string>() : std::string();
  // Only the last component counts: "/tmp/report.pdf" becomes out/report.pdf below the root, while
  // "/tmp/" and ".." hold no usable name and fall through to the default. Without a default, a
  // slot named "pdf" gets out/pdf.out.
  const fs::path given_name = fs::path(text).filename();
  auto fallback = spec.find("default");
  if (!text.empty() && !IsNoFileName(given_name)) {
    path = root / "out" / given_name;
  } else if (fallback != spec.end() && fallback->is_object()) {
    const std::string subdir = fallback->value("subdir", std::string("out"));
    const std::string name =
        RenderTemplateWithSlots(fallback->value("name", std::string("output.bin")), slots,
                                context.cap_root, context.workspace);
    path = root / subdir / name;
  } else {
    path = root / "out" / (slot.name + ".out");
  }
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  slot.local_path = path.string();
  slot.original_filename = path.filename().string();
  slot.stem = path.stem().string();
}

}  // namespace

IoSlot MakeValueSlot(const std::string& name, const Json& spec, const Json& params) {
  IoSlot slot;
  slot.name = name;
  // An entry "w" with an empty spec reads the parameter "w" as a "scalar". `spec` must be an
  // object, or value() throws; both callers check that first.
  slot.param = spec.value("param", name);
  slot.role = spec.value("role", std::string("scalar"));
  if (params.is_object()) {
    if (auto value = params.find(slot.param); value != params.end()) slot.value = *value;
  }
  return slot;
}

SlotTable BuildValueSlots(const Json& binding, const Json& params) {
  SlotTable slots;
  auto io_map = binding.find("io_map");
  if (io_map == binding.end() || !io_map->is_object()) return slots;
  for (auto it = io_map->begin(); it != io_map->end(); ++it) {
    if (it->is_object()) slots[it.key()] = MakeValueSlot(it.key(), *it, params);
  }
  return slots;
}

bool IsStoredFileId(const std::string& text) {
  // The length must be exactly 5 + 32 = 37, so an identifier with an extension is treated as an
  // ordinary path.
  if (text.size() != 5 + kFileIdDigits || text.compare(0, 5, "file_") != 0) return false;
  for (std::size_t i = 5; i < text.size(); ++i) {
    if (!IsHexDigit(text[i])) return false;
  }
  return true;
}

fs::path ResolveInputPath(const std::string& text) {
  if (text.empty()) return {};
  const fs::path given(text);
  // For "a/../b.txt" with no folder a, the text as given fails on POSIX, while its normal form
  // "b.txt" can succeed.
  if (ExistsNoThrow(given)) return given;
  const fs::path normal = given.lexically_normal();
  if (ExistsNoThrow(normal)) return normal;
  // POSIX paths have no drive letters or root names, so the normal form is
  // always made absolute against the current folder.
  std::error_code ec;
  const fs::path absolute = fs::absolute(normal, ec);
  if (!ec && ExistsNoThrow(absolute)) return absolute;
  const fs::path canonical = fs::weakly_canonical(normal, ec);
  if (!ec && ExistsNoThrow(canonical)) return canonical;
  return normal;
}

bool CopyInputFile(const fs::path& source, const fs::path& destination, std::string* error) {
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (ec || !fs::exists(status)) return Fail(error, "input path not found: " + source.string());
  const fs::path parent = destination.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return Fail(error, "mkdir failed: " + parent.string() + ": " + ec.message());
  // copy_file takes regular files only, so a folder given as input ends as "copy failed".
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return Fail(error, "copy failed: " + ec.message() + " src=" + source.string() +
                           " dest=" + destination.string());
  }
  return true;
}

bool InvocationHost::MaterializeInputs(const Json& binding, const ExecutionContext& context,
                                       SlotTable& slots, std::string* error) const {
  slots.clear();
  if (context.workspace.empty()) return Fail(error, "workspace not configured for UIB Host");
  const fs::path root = fs::path(context.workspace).lexically_normal();
  std::error_code ignored;
  // A failure here is not reported at once; CopyInputFile creates its parent folder again and
  // reports the error there.
  fs::create_directories(root / "in", ignored);
  fs::create_directories(root / "out", ignored);

  auto io_map = binding.find("io_map");
  if (io_map == binding.end() || !io_map->is_object()) return true;
  for (auto it = io_map->begin(); it != io_map->end(); ++it) {
    const Json& spec = *it;
    if (!spec.is_object()) continue;
    IoSlot slot = MakeValueSlot(it.key(), spec, context.params);
    if (slot.role == "input") {
      if (!MaterializeInput(spec, slot, context, root, error)) return false;
    } else if (slot.role == "output") {
      PlanOutput(spec, slot, slots, context, root);
    } else if (slot.role != "scalar" && slot.role != "enum" && slot.role != "url") {
      // An entry with an unknown role gets no slot, unlike in BuildValueSlots, which keeps it.
      continue;
    }
    slots[slot.name] = std::move(slot);
  }
  return true;
}

}  // namespace urt
