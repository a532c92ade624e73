// The least a GTK + WebKitGTK program does to show a page: one window, one
// web view on the default context, and the files of one folder served from
// memory through a custom scheme. Prints a line on stderr for each file it
// serves (name, bytes, FNV-1a digest), so that the caller can tell which
// page it showed, and one at the first finished load of the page, then
// quits.
//
//   shell_startup_baseline PAGE_FOLDER
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

constexpr const char* kScheme = "baseline";
constexpr const char* kOrigin = "baseline://localhost/";
constexpr const char* kLoadedLine = "[baseline] loaded";

// File name -> bytes; only regular files directly in the folder.
using Files = std::map<std::string, std::string>;

Files read_folder(const std::filesystem::path& folder) {
  Files files;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[item.path().filename().string()] = bytes.str();
  }
  return files;
}

const char* content_type(const std::string& name) {
  auto ends_with = [&name](const std::string& tail) {
    return name.size() >= tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

// The name after the origin, without query or fragment; names are looked up
// as they stand, so nothing outside the table can be reached.
std::string requested_name(const char* uri) {
  std::string name(uri ? uri : "");
  if (name.rfind(kOrigin, 0) == 0) name.erase(0, std::char_traits<char>::length(kOrigin));
  name = name.substr(0, name.find_first_of("?#"));
  return name.empty() ? "index.html" : name;
}

// The 64-bit FNV-1a digest of `bytes`.
std::uint64_t digest_of(const std::string& bytes) {
  std::uint64_t digest = 1469598103934665603ULL;
  for (char c : bytes) {
    digest ^= static_cast<unsigned char>(c);
    digest *= 1099511628211ULL;
  }
  return digest;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const Files& files = *static_cast<const Files*>(data);
  const std::string name = requested_name(webkit_uri_scheme_request_get_uri(request));
  auto it = files.find(name);
  if (it == files.end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", name.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::fprintf(stderr, "[baseline] served %s %zu %016llx\n", name.c_str(), it->second.size(),
               static_cast<unsigned long long>(digest_of(it->second)));
  // The table outlives the main loop, so the stream may borrow its bytes.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      it->second.data(), static_cast<gssize>(it->second.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(it->second.size()),
                                   content_type(name));
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool reported = false;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = true;
  const char* uri = webkit_web_view_get_uri(view);
  std::fprintf(stderr, "%s %s\n", kLoadedLine, uri ? uri : "");
  std::fflush(stderr);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PAGE_FOLDER\n", argv[0]);
    return 2;
  }
  Files files = read_folder(argv[1]);
  if (files.find("index.html") == files.end()) {
    std::fprintf(stderr, "no index.html in %s\n", argv[1]);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, &files, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Ondrik start-up baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string page = std::string(kOrigin) + "index.html";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
