// Page command dispatch: the shell's command handler. A table names each
// command, whether it runs on the calling (main) thread or as a task of the
// async runtime, which arguments it takes and its body; each command's
// module declares it beside its body. Arguments are taken in table order
// with the web-view layer's argument texts and read by key; a body that has
// not landed answers "Command NAME not found".
#ifndef ONDRIK_SHELL_COMMANDS_DISPATCH_H_
#define ONDRIK_SHELL_COMMANDS_DISPATCH_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/webview/executor.h"
#include "ondrik/webview/expected.h"
#include "ondrik/webview/invoke.h"

namespace ondrik::shell {

enum class RunMode { kSync, kAsync };

enum class ArgKind {
  kString,          // required string
  kOptionalString,  // missing or null: absent (JSON null)
  kObject,          // required JSON object
  kValue,           // required value, converted by the body
  kWindow,          // the calling window's label, supplied by the layer
  kGatewayRequest,  // a GatewayHttpRequest (object or six-value array), as an object
};

struct ArgEntry {
  std::string key;
  ArgKind kind;
};

// The extracted arguments, one per ArgEntry in order (kWindow: the label as a
// JSON string), read by their keys. A key the command does not declare is a
// fault of the body and throws std::out_of_range.
struct CommandArgs {
  std::vector<std::string> keys;
  std::vector<nlohmann::json> values;

  const nlohmann::json& Value(std::string_view key) const;
  // A kString or kWindow argument.
  std::string Text(std::string_view key) const;
  // A kOptionalString argument: nothing when it was absent.
  std::optional<std::string> OptionalText(std::string_view key) const;
};

using CommandBody = std::function<webview::Expected<nlohmann::json>(const CommandArgs&)>;
// A body that answers later (for instance after timers of the async
// runtime): it takes the responder and answers it exactly once.
using DeferredBody = std::function<void(const CommandArgs&, webview::Responder)>;

struct CommandEntry {
  std::string name;
  RunMode mode;
  std::vector<ArgEntry> args;
  CommandBody body;                 // empty until the command's body lands
  DeferredBody deferred = nullptr;  // used instead of body when set
};

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandEntry> commands) : commands_(std::move(commands)) {}
  // Byte-for-byte, case-sensitive lookup.
  const CommandEntry* Find(std::string_view name) const;
  const std::vector<CommandEntry>& Commands() const { return commands_; }
  // Gives the named command a body; false when no such command exists.
  bool SetBody(std::string_view name, CommandBody body);
  bool SetDeferredBody(std::string_view name, DeferredBody body);

 private:
  std::vector<CommandEntry> commands_;
};

// The seven page commands with their run modes and arguments, as their
// modules declare them, without bodies.
CommandTable ShellCommandTable();

// Extracts the arguments of entry from call; the first failure is returned.
webview::Expected<CommandArgs> ExtractArgs(const CommandEntry& entry, const webview::Invoke& call);

// The command handler. Returns false (call untouched) for a name the table
// does not hold. Otherwise answers the call: synchronous commands before it
// returns, asynchronous ones from a task on executor.
bool dispatch_invoke(const CommandTable& table, webview::Executor& executor, webview::Invoke& call);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_COMMANDS_DISPATCH_H_
