// A stand-in for the worker in tests: an HTTP service on 127.0.0.1 that
// answers /health and the capability invoke route as a script says.
//
// Port: FAKE_WORKER_PORT, else the script's "port", else the worker's port
// in effect (8086 unless a test build's ONDRIK_TEST_PORTS moves it).
// Script: the JSON text in FAKE_WORKER_SCRIPT, else the file
// fake_worker_script.json in the working folder, else the defaults:
//   {"listen": true, "listen_delay_ms": 0,
//    "health": {"status": 200, "body": "{\"status\":\"ok\"}", "content_type": "application/json",
//    "delay_ms": 0}, "invoke": {"status": 200, "body": "...", "content_type": "application/json",
//    "delay_ms": 0, "drop": false}}
// "listen": false never opens the port; "drop": true ends the process while
// the invoke request waits for its answer, so the caller sees the
// connection close. At start it writes {"argv", "cwd", "pid"} to
// FAKE_WORKER_RECORD, else fake_worker_record.json in the working folder.
#include <httplib.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ondrik/platform/fixed_ports.h"

#include "ondrik/platform/net.h"

namespace {

using nlohmann::json;

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

json LoadScript() {
  std::string text = EnvOr("FAKE_WORKER_SCRIPT", "");
  if (text.empty()) {
    std::ifstream in("fake_worker_script.json");
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  json script = json::parse(text.empty() ? "{}" : text, nullptr, false);
  return script.is_object() ? script : json::object();
}

void WriteRecord(int argc, char** argv) {
  json record;
  record["argv"] = json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = std::filesystem::current_path().string();
  record["pid"] = static_cast<int>(::getpid());
  const std::string path = EnvOr("FAKE_WORKER_RECORD", "fake_worker_record.json");
  std::ofstream(path + ".tmp") << record.dump();
  std::filesystem::rename(path + ".tmp", path);
}

// Answers one route from its part of the script.
httplib::Server::Handler Scripted(const json& route, const std::string& default_body) {
  return [route, default_body](const httplib::Request&, httplib::Response& res) {
    int delay = route.value("delay_ms", 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (route.value("drop", false)) std::_Exit(3);
    res.status = route.value("status", 200);
    res.set_content(route.value("body", default_body),
                    route.value("content_type", "application/json").c_str());
  };
}

}  // namespace

int main(int argc, char** argv) {
  WriteRecord(argc, argv);
  json script = LoadScript();
  int port = std::atoi(
      EnvOr("FAKE_WORKER_PORT",
            std::to_string(script.value(
                "port", ondrik::platform::EffectivePort(ondrik::platform::FixedPort::kWorker))))
          .c_str());
  if (!script.value("listen", true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  int delay = script.value("listen_delay_ms", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  httplib::Server server;
  // Address reuse, so that a port left in TIME_WAIT by an earlier run is free.
  server.set_socket_options(
      [](socket_t socket) { ondrik::platform::SetListenerAddressReuse(socket); });
  server.Get("/health", Scripted(script.value("health", json::object()), R"({"status":"ok"})"));
  server.Post("/api/v1/edge/capabilities/invoke",
              Scripted(script.value("invoke", json::object()),
                       R"({"success":true,"data":{"output_uri":"file:///fake/out.mp4"}})"));
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
