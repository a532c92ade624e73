/*
 * Makes the application the desktop's handler for its URL schemes and picks such links out of a
 * command line. RegisterDeepLinks writes a desktop entry under the data folder, then has xdg-mime
 * name that entry as the default for each scheme. The entry must be in place before those commands
 * run, since they refer to it by file name. DeepLinksIn works on its own and needs no
 * registration.
 */
#include "ondrik/webview/deep_link.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "ondrik/platform/process.h"

namespace ondrik::webview {

namespace {

namespace fs = std::filesystem;

// Characters the Desktop Entry Specification reserves in Exec arguments.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// A string value of a desktop entry: backslash and line breaks escaped.
std::string EntryString(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Changes only ASCII letters, so the result does not depend on the locale and other UTF-8 bytes
// pass through untouched.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Runs the programs one after the other (they edit the same file) on a
// detached thread, with discarded streams, each in its own session.
// Failures are ignored.
void RunDetached(std::vector<std::vector<std::string>> commands) {
  std::thread([commands = std::move(commands)] {
    for (const auto& argv : commands) {
      platform::SpawnOptions options;
      options.argv = argv;
      options.stdin_mode = platform::StdioMode::kNull;
      options.stdout_mode = platform::StdioMode::kNull;
      options.stderr_mode = platform::StdioMode::kNull;
      options.group = platform::GroupMode::kNewSession;
      platform::SpawnResult started = platform::Spawn(options);
      // Waiting without a time limit is what keeps the programs from overlapping. One that fails
      // to start is skipped and the next still runs.
      if (started.ok()) started.process.Wait(-1);
    }
  }).detach();
}

}  // namespace

// Quotes the program only if it holds a reserved character, and escapes the four characters that
// stay special inside quotes. A percent sign is doubled in either case, because a single one
// begins a field code such as %u: /opt/100%/run becomes /opt/100%%/run.
std::string DesktopExecProgram(const std::string& program) {
  std::string out;
  const bool quote = program.find_first_of(kReserved) != std::string::npos;
  if (quote) out.push_back('"');
  for (char c : program) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

// The program passes through two layers of escaping, and their order matters: Exec quoting first,
// then the string escaping of the entry file. For /a$b the first gives "/a\$b" and the second
// "/a\\$b", which a reader undoes in reverse. The %u stays outside the quotes so that the launcher
// puts the link there.
std::string DesktopEntryText(const std::string& program, const std::string& description,
                             const std::vector<std::string>& schemes) {
  std::string mime;
  for (const std::string& scheme : schemes) mime += "x-scheme-handler/" + scheme + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ondrik\n"
         "Comment=" +
         EntryString(description) +
         "\n"
         "Exec=" +
         EntryString(DesktopExecProgram(program)) +
         " %u\n"
         "NoDisplay=true\n"
         "MimeType=" +
         mime + "\n";
}

Status RegisterDeepLinks(const DeepLinkRegistration& registration) {
  if (registration.schemes.empty()) return OkStatus();
  if (registration.data_home.empty()) return MakeError("no data folder for the desktop entry");
  const std::string name = registration.identifier + ".desktop";
  const fs::path folder = fs::path(registration.data_home) / "applications";
  const fs::path file = folder / name;
  const std::string text =
      DesktopEntryText(registration.program, registration.description, registration.schemes);
  std::string current;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An entry that is already up to date is not written again. A missing or unreadable file leaves
  // current empty and so counts as different.
  if (current != text) {
    std::error_code ec;
    // The error code is not looked at here: if the folder could not be made, opening the temporary
    // file fails and the flush below reports it.
    fs::create_directories(folder, ec);
    // The temporary file sits in the same folder, so the rename stays within one file system and
    // replaces the entry in one step. A reader sees the old text or the new, not half of it.
    const fs::path temp = folder / (name + ".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) return MakeError("cannot write " + temp.string());
    }
    fs::rename(temp, file, ec);
    if (ec) return MakeError("cannot write " + file.string() + ": " + ec.message());
  }
  // These run even when the entry was unchanged, so the default is set again at each registration.
  // The returned status does not cover them.
  std::vector<std::vector<std::string>> commands;
  for (const std::string& scheme : registration.schemes) {
    commands.push_back({"xdg-mime", "default", name, "x-scheme-handler/" + scheme});
  }
  RunDetached(std::move(commands));
  return OkStatus();
}

std::vector<std::string> DeepLinksIn(const std::vector<std::string>& args,
                                     const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    const std::string lower = Lower(arg);
    for (const std::string& scheme : schemes) {
      if (lower.rfind(Lower(scheme) + ":", 0) == 0) {
        out.push_back(arg);
        // One match is enough; without the break, an argument would be listed twice if two schemes
        // differed only in case.
        break;
      }
    }
  }
  return out;
}

}  // namespace ondrik::webview
