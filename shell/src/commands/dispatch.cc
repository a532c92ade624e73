/*
 * Carries a call from the webview to the command registered under its name and sends back the
 * answer. dispatch_invoke finds the entry and runs it either at once or as an executor task;
 * RunCommand then has ExtractArgs check and collect the declared arguments before the body sees
 * them. Failures on the way become rejections through the call's responder. Executor tasks point
 * into the CommandTable, so it has to outlive them and stay unchanged while they run.
 */
#include "commands/dispatch.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "commands/downloads.h"
#include "commands/gateway_http.h"
#include "commands/local_cap_commands.h"
#include "commands/shell_chrome.h"

namespace ondrik::shell {

// Keys and values are matched by position. The reference points into this object, and a key the
// command did not declare throws, which RunCommand turns into a rejection for plain bodies.
const nlohmann::json& CommandArgs::Value(std::string_view key) const {
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    if (keys[i] == key) return values[i];
  }
  throw std::out_of_range("no argument " + std::string(key));
}

std::string CommandArgs::Text(std::string_view key) const { return Value(key).get<std::string>(); }

std::optional<std::string> CommandArgs::OptionalText(std::string_view key) const {
  const nlohmann::json& value = Value(key);
  // An omitted optional argument is stored as JSON null and ends up here as nullopt; an undeclared
  // key still throws in Value.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

const CommandEntry* CommandTable::Find(std::string_view name) const {
  for (const CommandEntry& entry : commands_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Replaces the body of an existing entry only; an unknown name adds nothing and returns false.
bool CommandTable::SetBody(std::string_view name, CommandBody body) {
  for (CommandEntry& entry : commands_) {
    if (entry.name == name) {
      entry.body = std::move(body);
      return true;
    }
  }
  return false;
}

// Once set, a deferred body takes precedence over a plain one in RunCommand.
bool CommandTable::SetDeferredBody(std::string_view name, DeferredBody body) {
  for (CommandEntry& entry : commands_) {
    if (entry.name == name) {
      entry.deferred = std::move(body);
      return true;
    }
  }
  return false;
}

CommandTable ShellCommandTable() {
  // Each command is declared beside its body, in its own module.
  return CommandTable({
      DownloadsDirCommand(),
      RuntimeStatusCommand(),
      WorkerSidecarStatusCommand(),
      RevealDownloadCommand(),
      ShellChromeCommand(),
      LocalCapInvokeCommand(),
      GatewayHttpCommand(),
  });
}

// Stops at the first argument that fails, dropping what was gathered so far, so callers never see
// a key without its value.
webview::Expected<CommandArgs> ExtractArgs(const CommandEntry& entry, const webview::Invoke& call) {
  CommandArgs out;
  for (const ArgEntry& arg : entry.args) {
    out.keys.push_back(arg.key);
    switch (arg.kind) {
      case ArgKind::kWindow:
        // The label comes from the call itself, not from the arguments the caller supplied.
        out.values.emplace_back(call.window_label);
        break;
      case ArgKind::kString: {
        auto value = webview::ArgString(call, arg.key);
        if (!value) return webview::MakeError(value.ErrorText());
        out.values.emplace_back(std::move(value).Value());
        break;
      }
      case ArgKind::kOptionalString: {
        auto value = webview::ArgOptionalString(call, arg.key);
        if (!value) return webview::MakeError(value.ErrorText());
        // Null keeps the place of an absent value, so later values stay aligned with their keys.
        out.values.emplace_back(value->has_value() ? nlohmann::json(**value) : nlohmann::json());
        break;
      }
      case ArgKind::kObject: {
        auto value = webview::ArgObject(call, arg.key);
        if (!value) return webview::MakeError(value.ErrorText());
        out.values.push_back(std::move(value).Value());
        break;
      }
      case ArgKind::kValue: {
        auto value = webview::ArgValue(call, arg.key);
        if (!value) return webview::MakeError(value.ErrorText());
        out.values.push_back(std::move(value).Value());
        break;
      }
      case ArgKind::kGatewayRequest: {
        auto value = webview::ArgValue(call, arg.key);
        if (!value) return webview::MakeError(value.ErrorText());
        // Parsing reports a bad request by throwing; the catch turns that into an error naming the
        // command and argument.
        try {
          out.values.push_back(ToJson(ParseGatewayRequest(*value)));
        } catch (const std::exception& e) {
          return webview::MakeError(webview::InvalidArgsText(call.cmd, arg.key, e.what()));
        }
        break;
      }
    }
  }
  return out;
}

namespace {

// Takes the arguments, runs the body and answers: the whole of one call.
void RunCommand(const CommandEntry& entry, webview::Invoke& call) {
  auto args = ExtractArgs(entry, call);
  if (!args) return call.responder.Reject(args.ErrorText());
  // The responder moves into the deferred body, which must now give the answer itself. The
  // arguments are local to this function, so work that continues after it returns needs its own
  // copy.
  if (entry.deferred) return entry.deferred(*args, std::move(call.responder));
  // An entry can be in the table with neither kind of body; the caller then gets the not-found
  // text.
  if (!entry.body) return call.responder.Reject(webview::NotFoundText(entry.name));
  try {
    auto result = entry.body(*args);
    if (!result) return call.responder.Reject(result.ErrorText());
    call.responder.Resolve(std::move(result).Value());
  } catch (const std::exception& e) {
    call.responder.Reject(std::string("command ") + entry.name + " failed: " + e.what());
  }
}

}  // namespace

// False means the name is unknown and the call is untouched, still the caller's to answer. True
// means it was taken: kSync runs before returning, while other modes move the call away, so the
// caller must not use it afterwards.
bool dispatch_invoke(const CommandTable& table, webview::Executor& executor,
                     webview::Invoke& call) {
  const CommandEntry* entry = table.Find(call.cmd);
  if (entry == nullptr) return false;
  if (entry->mode == RunMode::kSync) {
    RunCommand(*entry, call);
    return true;
  }
  // The task owns the whole call; std::function needs a copyable capture.
  auto owned = std::make_shared<webview::Invoke>(std::move(call));
  executor.Spawn([entry, owned] { RunCommand(*entry, *owned); });
  return true;
}

}  // namespace ondrik::shell
