#include "commands/dispatch.h"

#include <exception>
#include <memory>

namespace ondrik::shell {

const CommandEntry* CommandTable::find(std::string_view name) const {
  for (const CommandEntry& entry : commands_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool CommandTable::set_body(std::string_view name, CommandBody body) {
  for (CommandEntry& entry : commands_) {
    if (entry.name == name) {
      entry.body = std::move(body);
      return true;
    }
  }
  return false;
}

bool CommandTable::set_deferred_body(std::string_view name, DeferredBody body) {
  for (CommandEntry& entry : commands_) {
    if (entry.name == name) {
      entry.deferred = std::move(body);
      return true;
    }
  }
  return false;
}

CommandTable shell_command_table() {
  using A = ArgKind;
  return CommandTable({
      {"downloads_dir", RunMode::kSync, {}, nullptr},
      {"runtime_status", RunMode::kAsync, {}, nullptr},
      {"worker_sidecar_status", RunMode::kAsync, {}, nullptr},
      {"reveal_download", RunMode::kSync, {{"path", A::kOptionalString}, {"filename", A::kOptionalString}}, nullptr},
      {"set_shell_chrome", RunMode::kSync, {{"window", A::kWindow}, {"theme", A::kString}}, nullptr},
      {"local_cap_invoke", RunMode::kAsync,
       {{"capabilityId", A::kString}, {"params", A::kObject}, {"requestId", A::kOptionalString}}, nullptr},
      {"gateway_http_request", RunMode::kAsync, {{"request", A::kValue}}, nullptr},
  });
}

webview::Expected<CommandArgs> extract_args(const CommandEntry& entry, const webview::Invoke& call) {
  CommandArgs out;
  for (const ArgEntry& arg : entry.args) {
    switch (arg.kind) {
      case ArgKind::kWindow:
        out.values.emplace_back(call.window_label);
        break;
      case ArgKind::kString: {
        auto value = webview::arg_string(call, arg.key);
        if (!value) return webview::make_error(value.error());
        out.values.emplace_back(std::move(value).value());
        break;
      }
      case ArgKind::kOptionalString: {
        auto value = webview::arg_optional_string(call, arg.key);
        if (!value) return webview::make_error(value.error());
        out.values.emplace_back(value->has_value() ? nlohmann::json(**value) : nlohmann::json());
        break;
      }
      case ArgKind::kObject: {
        auto value = webview::arg_object(call, arg.key);
        if (!value) return webview::make_error(value.error());
        out.values.push_back(std::move(value).value());
        break;
      }
      case ArgKind::kValue: {
        auto value = webview::arg_value(call, arg.key);
        if (!value) return webview::make_error(value.error());
        out.values.push_back(std::move(value).value());
        break;
      }
    }
  }
  return out;
}

namespace {

// Takes the arguments, runs the body and answers: the whole of one call.
void run_command(const CommandEntry& entry, webview::Invoke& call) {
  auto args = extract_args(entry, call);
  if (!args) return call.responder.reject(args.error());
  if (entry.deferred) return entry.deferred(*args, std::move(call.responder));
  if (!entry.body) return call.responder.reject(webview::not_found_text(entry.name));
  try {
    auto result = entry.body(*args);
    if (!result) return call.responder.reject(result.error());
    call.responder.resolve(std::move(result).value());
  } catch (const std::exception& e) {
    call.responder.reject(std::string("command ") + entry.name + " failed: " + e.what());
  }
}

}  // namespace

bool dispatch_invoke(const CommandTable& table, webview::Executor& executor, webview::Invoke& call) {
  const CommandEntry* entry = table.find(call.cmd);
  if (entry == nullptr) return false;
  if (entry->mode == RunMode::kSync) {
    run_command(*entry, call);
    return true;
  }
  // The task owns the whole call; std::function needs a copyable capture.
  auto owned = std::make_shared<webview::Invoke>(std::move(call));
  executor.spawn([entry, owned] { run_command(*entry, *owned); });
  return true;
}

}  // namespace ondrik::shell
