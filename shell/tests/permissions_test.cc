/*
 * Pins down the permission catalogue and the main window's table built from it. Expand takes a
 * manifest key and an identifier and yields allowed commands, denied commands and scopes;
 * BuildMainWindowTable takes the whole catalogue and yields the names the main window may call,
 * with their entries. Most tests read one shared catalogue, while the one on member lookup fills a
 * small catalogue by hand. Many expectations are exact counts or positions, so a change to
 * operations, permissions or default sets has to be matched here.
 */
#include "ondrik/shell/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace ondrik::shell {
namespace {

// Built on the first call and kept for the rest of the run. It is const, so no test can change
// what the next one sees.
const PermissionCatalogue& Catalogue() {
  static const PermissionCatalogue catalogue = BuildPermissionCatalogue();
  return catalogue;
}

std::vector<std::string> Allowed(std::string_view key, std::string_view identifier) {
  auto expansion = Catalogue().Expand(key, identifier);
  EXPECT_TRUE(expansion.Ok()) << expansion.ErrorText();
  // A failed expansion has already been recorded above; the empty list lets the caller carry on
  // without dereferencing it.
  return expansion ? expansion->allowed_commands : std::vector<std::string>{};
}

// Compares the part before the first dot, so "window.theme" counts for "window" and not for
// "webview". A name without a dot is compared whole.
size_t CountOf(const std::vector<std::string>& names, std::string_view service) {
  return static_cast<size_t>(std::count_if(
      names.begin(), names.end(),
      [&](const std::string& name) { return name.substr(0, name.find('.')) == service; }));
}

TEST(Catalogue, FourteenManifestsWithTheirOperationCounts) {
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : Catalogue().manifests) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "core", "deep_link", "dialog", "event", "image",
                                            "menu", "opener", "path", "resource", "shell", "tray",
                                            "webview", "window"}));
  std::vector<size_t> counts;
  size_t service_permissions = 0;
  for (const ServiceSpec& spec : ServiceSpecs()) {
    counts.push_back(spec.operations.size());
    service_permissions += Catalogue().Manifest(spec.key)->permissions.size();
  }
  // These add up to 175 operations, which makes 350 allow and deny permissions. The five that
  // bring the total to 355 are the dialog's allow and deny for ask and confirm, and the opener's
  // allow-url-scope.
  EXPECT_EQ(counts, (std::vector<size_t>{16, 4, 5, 22, 8, 1, 12, 18, 79, 4, 3, 3}));
  EXPECT_EQ(service_permissions, 355u);
  EXPECT_EQ(Catalogue().Manifest(kAppManifestKey)->permissions.size(), 2u);
  EXPECT_TRUE(Catalogue().Manifest(kCoreManifestKey)->permissions.empty());
}

TEST(Catalogue, EveryOperationHasItsAllowAndDeny) {
  for (const ServiceSpec& spec : ServiceSpecs()) {
    const PermissionManifest* manifest = Catalogue().Manifest(spec.key);
    ASSERT_NE(manifest, nullptr);
    ASSERT_TRUE(manifest->default_set.has_value()) << spec.key;
    EXPECT_TRUE(manifest->named_sets.empty());
    EXPECT_FALSE(manifest->scope_schema.has_value());
    for (const ServiceOperation& operation : spec.operations) {
      // Derives the permission name from the operation: "window.set_theme" loses its service,
      // becomes "set-theme", and is looked up as "allow-set-theme" and "deny-set-theme".
      std::string suffix(operation.name.substr(operation.name.find('.') + 1));
      std::replace(suffix.begin(), suffix.end(), '_', '-');
      const PagePermission* allow = manifest->Permission("allow-" + suffix);
      const PagePermission* deny = manifest->Permission("deny-" + suffix);
      ASSERT_NE(allow, nullptr) << operation.name;
      ASSERT_NE(deny, nullptr) << operation.name;
      EXPECT_EQ(allow->allowed_commands, std::vector<std::string>{std::string(operation.name)});
      EXPECT_TRUE(allow->denied_commands.empty());
      EXPECT_EQ(deny->denied_commands, std::vector<std::string>{std::string(operation.name)});
      EXPECT_TRUE(deny->allowed_commands.empty());
      EXPECT_FALSE(allow->description.has_value());
    }
    for (const std::string& member : manifest->default_set->members) {
      // rfind with position 0 returns 0 only if the member starts with "deny-", so default sets
      // may grant but not deny.
      EXPECT_NE(member.rfind("deny-", 0), 0u) << spec.key << " " << member;
    }
  }
  EXPECT_EQ(Catalogue().Manifest("window")->Permission("allow-set-theme")->allowed_commands,
            std::vector<std::string>{"window.set_theme"});
}

TEST(Catalogue, DefaultSetMembersInOrder) {
  const auto& window = Catalogue().Manifest("window")->default_set->members;
  // Stops the test on a wrong size, which keeps the fixed positions below within range.
  ASSERT_EQ(window.size(), 28u);
  EXPECT_EQ(window.front(), "allow-get-all");
  EXPECT_EQ(window[16], "allow-is-enabled");
  EXPECT_EQ(window[17], "allow-title");
  EXPECT_EQ(window[23], "allow-theme");
  EXPECT_EQ(window[24], "allow-is-always-on-top");
  EXPECT_EQ(window.back(), "allow-drag-toggle-maximize");
  EXPECT_EQ(Catalogue().Manifest("dialog")->default_set->members,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(
      Catalogue().Manifest("opener")->default_set->members,
      (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-url-scope"}));
  // This manifest has no permissions of its own. Its default set points to the default sets of
  // nine services in the form key:identifier, and dialog, opener and deep_link are not among them.
  EXPECT_EQ(Catalogue().Manifest(kCoreManifestKey)->default_set->members,
            (std::vector<std::string>{"path:default", "event:default", "window:default",
                                      "webview:default", "app:default", "image:default",
                                      "resource:default", "menu:default", "tray:default"}));
  EXPECT_FALSE(Catalogue().Manifest(kAppManifestKey)->default_set.has_value());
}

TEST(Catalogue, DialogAliasesAllowTheMessageBox) {
  const PermissionManifest* dialog = Catalogue().Manifest("dialog");
  // Ask and confirm are further permission names for the one command dialog.message, so allowing
  // or denying either affects the plain message box too.
  for (const char* id : {"allow-message", "allow-ask", "allow-confirm"}) {
    ASSERT_NE(dialog->Permission(id), nullptr) << id;
    EXPECT_EQ(dialog->Permission(id)->allowed_commands, std::vector<std::string>{"dialog.message"});
  }
  for (const char* id : {"deny-ask", "deny-confirm"}) {
    EXPECT_EQ(dialog->Permission(id)->denied_commands, std::vector<std::string>{"dialog.message"});
  }
  EXPECT_EQ(dialog->permissions.size(), 10u);
  EXPECT_EQ(Allowed("dialog", "default"),
            (std::vector<std::string>{"dialog.message", "dialog.save", "dialog.open"}));
}

TEST(Catalogue, CoreDefaultSetGivesNinetyTwo) {
  std::vector<std::string> core = Allowed(kCoreManifestKey, "default");
  EXPECT_EQ(core.size(), 92u);
  // The set drops repeats, so equal sizes mean that no command is listed twice.
  EXPECT_EQ(std::set<std::string>(core.begin(), core.end()).size(), 92u);
  // The nine numbers add up to the 92 above: 8 + 4 + 28 + 4 + 8 + 5 + 1 + 22 + 12.
  const std::pair<const char*, size_t> per_service[] = {
      {"path", 8},  {"event", 4},    {"window", 28}, {"webview", 4}, {"app", 8},
      {"image", 5}, {"resource", 1}, {"menu", 22},   {"tray", 12}};
  for (const auto& [service, count] : per_service)
    EXPECT_EQ(CountOf(core, service), count) << service;
  // Members expand in order: the path service's first, then the events'.
  EXPECT_EQ(core.front(), "path.resolve_directory");
  // The path service's eight names take positions 0 to 7, so position 8 is the first event name.
  EXPECT_EQ(core[8], "event.listen");
  // Changing the theme is outside the core defaults; the main window's table, tested further down,
  // holds it all the same.
  EXPECT_EQ(std::count(core.begin(), core.end(), "window.set_theme"), 0);
  EXPECT_EQ(std::count(core.begin(), core.end(), "window.close"), 0);
}

TEST(Catalogue, OnlyTheOpenerDefaultCarriesScope) {
  for (const auto& [key, manifest] : Catalogue().manifests) {
    // A manifest without a default set is passed over, because expanding "default" there fails.
    if (!manifest.default_set) continue;
    auto expansion = Catalogue().Expand(key, "default");
    ASSERT_TRUE(expansion.Ok()) << key;
    EXPECT_TRUE(expansion->denied_commands.empty()) << key;
    if (key == "opener") {
      ASSERT_EQ(expansion->service_scopes.size(), 1u);
      EXPECT_EQ(
          nlohmann::json(expansion->service_scopes.at("opener")),
          nlohmann::json::parse(
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
    } else if (key != kCoreManifestKey) {
      EXPECT_TRUE(expansion->service_scopes.empty()) << key;
    }
  }
  // This permission names no command. It only contributes URL patterns, so a set needs it beside
  // allow-open-url for the opener's scope to be filled.
  const PagePermission* scope = Catalogue().Manifest("opener")->Permission("allow-url-scope");
  ASSERT_NE(scope, nullptr);
  EXPECT_TRUE(scope->allowed_commands.empty());
  EXPECT_TRUE(scope->denied_commands.empty());
  EXPECT_FALSE(scope->denied_scope.has_value());
}

TEST(Catalogue, DescriptionsAndAppPermissions) {
  EXPECT_EQ(Catalogue().Manifest("path")->Set("default")->description, "");
  EXPECT_FALSE(Catalogue().Manifest("path")->Permission("allow-join")->description.has_value());
  // Unlike a service's allow permission, which names one operation, this one covers two commands,
  // so granting the folder also grants revealing a download.
  EXPECT_EQ(Allowed(kAppManifestKey, "allow-downloads-dir"),
            (std::vector<std::string>{"downloads_dir", "reveal_download"}));
  EXPECT_EQ(Allowed(kAppManifestKey, "allow-set-shell-chrome"),
            std::vector<std::string>{"set_shell_chrome"});
}

TEST(Catalogue, UnknownKeyOrIdentifierFails) {
  // The two failures read differently: an unknown manifest is named alone, an unknown identifier
  // together with its manifest as key:identifier.
  EXPECT_EQ(Catalogue().Expand("nope", "default").ErrorText(), "unknown permission manifest: nope");
  EXPECT_EQ(Catalogue().Expand("window", "allow-fly").ErrorText(),
            "unknown permission: window:allow-fly");
  // This manifest has no default set, so "default" is an unknown identifier in it.
  EXPECT_FALSE(Catalogue().Expand(kAppManifestKey, "default").Ok());
}

TEST(Catalogue, QualifiedMemberResolvesInTheManifestItNames) {
  // "allow-x" exists in both manifests with different commands.
  PermissionCatalogue fixture;
  PermissionManifest one;
  one.permissions["allow-x"] =
      PagePermission{"allow-x", std::nullopt, {"one.x"}, {}, {}, {}, {}, {}};
  // The first member names manifest "two", the second is bare and is looked up in "one", where the
  // set lives. The result must therefore be two.x, then one.x; if the key were ignored, one.x
  // would come out twice.
  one.default_set = PagePermissionSet{"default", "", {"two:allow-x", "allow-x"}};
  PermissionManifest two;
  two.permissions["allow-x"] =
      PagePermission{"allow-x", std::nullopt, {"two.x"}, {}, {}, {}, {}, {}};
  fixture.manifests["one"] = one;
  fixture.manifests["two"] = two;
  auto expansion = fixture.Expand("one", "default");
  ASSERT_TRUE(expansion.Ok()) << expansion.ErrorText();
  EXPECT_EQ(expansion->allowed_commands, (std::vector<std::string>{"two.x", "one.x"}));
  ASSERT_EQ(expansion->permissions.size(), 2u);
  // Each resolved permission is paired with the key of the manifest it was found in, not the one
  // the expansion started from.
  EXPECT_EQ(expansion->permissions[0].first, "two");
  // A ring of sets ends with a failure instead of recursing forever.
  fixture.manifests["two"].default_set = PagePermissionSet{"default", "", {"one:default"}};
  fixture.manifests["one"].default_set = PagePermissionSet{"default", "", {"two:default"}};
  EXPECT_FALSE(fixture.Expand("one", "default").Ok());
}

TEST(Grant, HundredAndTwoOperationsNoDeniedCommandFourUrlPatterns) {
  auto table = BuildMainWindowTable(Catalogue());
  ASSERT_TRUE(table.Ok()) << table.ErrorText();
  size_t operations = 0;
  for (const auto& [name, entries] : table->allowed) {
    // A dot marks a service operation; the shell's own commands, such as downloads_dir, have none
    // and are not counted.
    if (name.find('.') != std::string::npos) ++operations;
  }
  EXPECT_EQ(operations, 102u);
  EXPECT_TRUE(table->denied.empty());
  ASSERT_EQ(table->service_scopes.size(), 1u);
  const GrantScope& urls = table->service_scopes.at("opener");
  EXPECT_EQ(nlohmann::json(urls.allowed),
            nlohmann::json::parse(
                R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(urls.denied.empty());
  EXPECT_TRUE(table->has_app_permissions);
  // These ten come on top of the 92 from the core default set, which gives the 102 counted above.
  for (const char* name :
       {"window.set_theme", "window.set_background_color", "webview.set_background_color",
        "opener.open_path", "deep_link.get_current", "dialog.message", "dialog.save", "dialog.open",
        "opener.open_url", "opener.reveal_item_in_dir"}) {
    EXPECT_EQ(table->allowed.count(name), 1u) << name;
  }
  // The denied list is empty, so these names are kept out simply by not being in allowed.
  for (const char* name : {"window.close", "window.set_title", "window.toggle_maximize", "app.exit",
                           "deep_link.register", "webview.create"}) {
    EXPECT_EQ(table->allowed.count(name), 0u) << name;
  }
}

TEST(Table, NamesEntriesAndScopes) {
  auto table = BuildMainWindowTable(Catalogue());
  ASSERT_TRUE(table.Ok());
  // The 102 service operations and the seven shell commands checked near the end.
  EXPECT_EQ(table->allowed.size(), 109u);
  size_t entries = 0;
  std::vector<std::string> ten;
  for (const auto& [name, list] : table->allowed) {
    entries += list.size();
    if (list.size() == 10) ten.push_back(name);
    // One round of entries covers five origins. Ten entries are two such rounds, which is why the
    // position is taken modulo 5 below: entry 5 is local again, like entry 0.
    EXPECT_TRUE(list.size() == 5 || list.size() == 10) << name;
    for (size_t i = 0; i < list.size(); ++i) {
      const GrantEntry& entry = list[i];
      EXPECT_EQ(entry.window_patterns, std::vector<std::string>{"main"});
      EXPECT_TRUE(entry.webview_patterns.empty());
      // Holds in both directions: opener.open_path must have a scope number in each of its
      // entries, and no other command may have one.
      EXPECT_EQ(entry.scope_number.has_value(), name == "opener.open_path") << name;
      // The origin order: local, then the four addresses.
      const std::string_view expected = GrantOriginTexts()[i % 5];
      if (i % 5 == 0) {
        EXPECT_TRUE(entry.origin.local);
      } else {
        ASSERT_TRUE(entry.origin.pattern.has_value());
        EXPECT_EQ(entry.origin.pattern->Text(), expected);
      }
    }
  }
  // All 109 names have five entries, which makes 545, and the nine names listed next have five
  // more each: 545 + 45 = 590.
  EXPECT_EQ(entries, 590u);
  EXPECT_EQ(ten,
            (std::vector<std::string>{"opener.reveal_item_in_dir", "path.basename", "path.dirname",
                                      "path.extname", "path.is_absolute", "path.join",
                                      "path.normalize", "path.resolve", "path.resolve_directory"}));
  // This number is the key into command_scopes, where the paths checked below are stored under 1.
  EXPECT_EQ(*table->allowed.at("opener.open_path").front().scope_number, 1u);
  for (const char* name :
       {"downloads_dir", "runtime_status", "worker_sidecar_status", "reveal_download",
        "set_shell_chrome", "local_cap_invoke", "gateway_http_request"}) {
    EXPECT_EQ(table->allowed.count(name), 1u) << name;
  }
  ASSERT_EQ(table->command_scopes.size(), 1u);
  // The paths still carry $DOWNLOAD and $HOME as written, so the table itself does not depend on
  // the user's folders.
  EXPECT_EQ(nlohmann::json(table->command_scopes.at(1).allowed),
            nlohmann::json::parse(
                R"([{"path":"$DOWNLOAD"},{"path":"$DOWNLOAD/**"},{"path":"$HOME/Downloads"},
                                      {"path":"$HOME/Downloads/**"}])"));
  EXPECT_TRUE(table->command_scopes.at(1).denied.empty());
}

}  // namespace
}  // namespace ondrik::shell
