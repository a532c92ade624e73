// The web view's load watch in a real window under our own Xvfb: a page whose
// frame is served by a loopback server that takes the request and never
// answers is named once the patience is over; a page that loads says nothing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "src/load_watch.h"

namespace {

using ondrik::shell::e2e::Xvfb;
using ondrik::webview::LoadWatch;

// A loopback server on a free port: "/stalled" holds every request until the
// server is released, anything else answers at once.
class StallingServer {
 public:
  StallingServer() {
    server_.Get("/stalled", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>quick</p>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StallingServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int port_ = -1;
};

// Runs the default main context for `seconds`.
void RunLoopFor(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Loads an empty page and runs the loop until it has loaded (30 s at most), so
// the web process is up before a watch starts: on a loaded machine its start
// alone can outlast the watch's patience.
void WarmUp(WebKitWebView* view) {
  bool finished = false;
  const gulong handler = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
        if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
      }),
      &finished);
  webkit_web_view_load_html(view, "<!doctype html>", "http://localhost/");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!finished && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  g_signal_handler_disconnect(view, handler);
}

class LoadWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb();
    ASSERT_TRUE(xvfb_->Start()) << xvfb_->Failure();
    ::setenv("DISPLAY", xvfb_->Display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static Xvfb* xvfb_;
};

Xvfb* LoadWatchTest::xvfb_ = nullptr;

TEST_F(LoadWatchTest, NamesWhatTheLoadWaitsForOnlyWhenItWaits) {
  StallingServer server;
  ASSERT_GT(server.port(), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::string frame;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"a frame that never answers", origin + "/stalled", true},
      {"a frame that answers", origin + "/quick", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    WarmUp(view);
    std::vector<std::string> lines;
    {
      LoadWatch watch(view, "test", 1,
                      [&lines](const std::string& line) { lines.push_back(line); });
      const std::string page =
          "<!doctype html><p>page</p><iframe src=\"" + c.frame + "\"></iframe>";
      webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
      gtk_widget_show_all(window);
      RunLoopFor(3.0);
    }
    // On a loaded machine the web process can take longer than the patience
    // to start: the watch then also says so, in a line of its own that names
    // no resource. What matters is which resource a line blames.
    auto blames_frame = [&c](const std::string& line) {
      return line.find("no answer yet from ") != std::string::npos &&
             line.find(c.frame) != std::string::npos;
    };
    const auto blamed = std::count_if(lines.begin(), lines.end(), blames_frame);
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("[webview] window test: the page "), std::string::npos) << line;
      EXPECT_NE(line.find(" has not loaded after 1 s"), std::string::npos) << line;
    }
    if (c.reported) {
      EXPECT_EQ(blamed, 1) << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(blamed, 0) << ::testing::PrintToString(lines);
    }
    gtk_widget_destroy(window);
  }
}

}  // namespace
