// The browser switches on WebKitGTK, in a real web view under our own Xvfb:
// with http_proxy and https_proxy naming a loopback listener of the test's
// own, a page's frame from the console's loopback server goes through that
// listener when the web context has no switches, and straight to the
// console, the listener seeing nothing, once the shell's switches are set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "ondrik/shell/shell_config.h"
#include "src/network_settings.h"

namespace {

using ondrik::shell::e2e::SilentListener;
using ondrik::shell::e2e::Xvfb;
using ondrik::webview::ApplyBrowserSwitches;
using ondrik::webview::BrowserSwitches;
using ondrik::webview::ReadBrowserSwitches;

// The console stand-in: counts the frame's requests.
class Console {
 public:
  Console() {
    server_.Get("/frame", [this](const httplib::Request&, httplib::Response& res) {
      ++count_;
      res.set_content("<p>console</p>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Console() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  int Count() const { return count_.load(); }

 private:
  httplib::Server server_;
  std::atomic<int> count_{0};
  int port_ = 0;
  std::thread thread_;
};

class BrowserProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb();
    ASSERT_TRUE(xvfb_->Start()) << xvfb_->Failure();
    ::setenv("DISPLAY", xvfb_->Display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Before any web context starts its network process, which reads them.
    proxy_ = new SilentListener();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_->Port());
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      ::setenv(name, proxy.c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static Xvfb* xvfb_;
  static SilentListener* proxy_;
};

Xvfb* BrowserProxyTest::xvfb_ = nullptr;
SilentListener* BrowserProxyTest::proxy_ = nullptr;

// Runs the default main context until `done` or `seconds` pass.
template <class Done>
void RunLoopUntil(Done done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(BrowserProxyTest, ConsoleFrameGoesDirectWithTheShellsSwitches) {
  ASSERT_GT(proxy_->Port(), 0);
  struct Case {
    const char* name;
    std::string switches;
    bool through_proxy;
  };
  const std::vector<Case> cases = {
      {"no switches: the environment's proxy", "", true},
      {"the shell's switches: direct", ondrik::shell::Webview2ArgumentsText(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Console console;
    ASSERT_GT(console.Port(), 0);
    const int proxied_before = proxy_->Accepted();
    // A web context of its own per case: its own network settings.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    ApplyBrowserSwitches(context, ReadBrowserSwitches(c.switches));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WebKitWebView* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    const std::string frame = "http://127.0.0.1:" + std::to_string(console.Port()) + "/frame";
    const std::string page = "<!doctype html><iframe src=\"" + frame + "\"></iframe>";
    webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
    gtk_widget_show_all(window);
    RunLoopUntil([&] { return console.Count() > 0 || proxy_->Accepted() > proxied_before; }, 30.0);
    if (c.through_proxy) {
      EXPECT_GT(proxy_->Accepted(), proxied_before);
      EXPECT_EQ(console.Count(), 0);
    } else {
      EXPECT_EQ(console.Count(), 1);
      // A moment more: nothing of the page may reach the proxy later.
      RunLoopUntil([] { return false; }, 0.5);
      EXPECT_EQ(proxy_->Accepted(), proxied_before);
    }
    gtk_widget_destroy(window);
    g_object_unref(context);
    g_object_unref(data);
  }
}

}  // namespace
