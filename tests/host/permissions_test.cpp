// The command permissions: which page may call which command.
#include "app/command_permissions.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/config.hpp"
#include "app/command_permissions.hpp"
#include "support/fake_shell.hpp"

namespace qv {
namespace {

// A call that comes from the named window, with its webview bearing the same label, an empty JSON
// object as payload and the main frame unless stated otherwise.
shell::CommandCall make_call(std::string command, std::string window, std::string url, bool main_frame = true) {
  shell::CommandCall c;
  c.command = std::move(command);
  c.payload_json = "{}";
  c.window_label = window;
  // window is copied into window_label before it is moved into webview_label; if the two lines
  // were swapped, window_label would get a moved-from string.
  c.webview_label = std::move(window);
  c.frame_url = std::move(url);
  c.is_main_frame = main_frame;
  return c;
}

// These commands are allowed only from the app's own pages, whereas the two below are also allowed
// from remote origins.
const char* const kUpdateCommands[] = {"read_update", "start_update", "download_update_manually"};
const char* const kAppCommands[] = {"lookup_carrier", "open_update"};

TEST(CommandPermissions, AppOwnPagesMayCallAllFiveCommandsFromMain) {
  // Any path, query or fragment on the update scheme is accepted, and the offline page gets the
  // same five commands as the update page.
  for (const char* url : {"quolvat-update://localhost/", "quolvat-update://localhost/other?x#y",
                          "quolvat-offline://localhost/"}) {
    for (const char* command :
         {"read_update", "start_update", "download_update_manually", "lookup_carrier", "open_update"}) {
      EXPECT_TRUE(command_permitted(make_call(command, "main", url))) << command << " " << url;
    }
  }
}

TEST(CommandPermissions, RemoteOriginsMayCallOnlyLookupAndOpenUpdate) {
  const std::string product(config::product_origin());
  for (std::string url : {product + "/mini", product + "/", product + "/a/b?c=d#e", std::string("http://localhost:3000/"),
                          std::string("http://localhost:3000/x/y?z"), std::string("http://127.0.0.1:3000/"),
                          std::string("http://LOCALHOST:3000/upper")}) {
    for (const char* command : kAppCommands) {
      EXPECT_TRUE(command_permitted(make_call(command, "main", url))) << command << " " << url;
    }
    for (const char* command : kUpdateCommands) {
      EXPECT_FALSE(command_permitted(make_call(command, "main", url))) << command << " " << url;
    }
  }
}

TEST(CommandPermissions, EverythingElseIsRefused) {
  const std::string product(config::product_origin());
  struct Case {
    const char* why;
    std::string command, window, url;
    bool main_frame;
  };
  // The bare host lets the cases build near-miss origins that differ from the product origin in
  // scheme, port, subdomain or suffix.
  const std::string host = std::string(config::product_host());
  const Case cases[] = {
      {"carrier window", "lookup_carrier", "carrier-1", product + "/mini", true},
      {"other window on the update page", "read_update", "challenge", "quolvat-update://localhost/", true},
      {"frame inside a product page", "lookup_carrier", "main", product + "/mini", false},
      {"frame inside the update page", "start_update", "main", "quolvat-update://localhost/", false},
      {"dev host over https", "lookup_carrier", "main", "https://localhost:3000/", true},
      {"dev host, other port", "open_update", "main", "http://localhost:3001/", true},
      {"dev host, default port", "lookup_carrier", "main", "http://localhost/", true},
      {"product over http", "lookup_carrier", "main", "http://" + host + "/mini", true},
      {"product with a port", "lookup_carrier", "main", product + ":8443/mini", true},
      {"product subdomain", "lookup_carrier", "main", "https://x." + host + "/", true},
      {"lookalike host", "lookup_carrier", "main", "https://" + host + ".example/", true},
      {"update scheme, other host", "read_update", "main", "quolvat-update://evil/", true},
      {"update scheme with a port", "read_update", "main", "quolvat-update://localhost:8080/", true},
      // The http forms are not served by this shell: a loopback server could
      // answer them.
      {"update page, http form", "read_update", "main", "http://quolvat-update.localhost/", true},
      {"offline page, http form", "start_update", "main", "http://quolvat-offline.localhost/", true},
      {"update host over https", "read_update", "main", "https://quolvat-update.localhost/", true},
      {"about:blank", "lookup_carrier", "main", "about:blank", true},
      {"unparsable url", "lookup_carrier", "main", "not a url", true},
      {"empty url", "read_update", "main", "", true},
      {"opener plug-in command", "plugin:opener|open_url", "main", product + "/mini", true},
      {"core command", "plugin:event|listen", "main", "quolvat-update://localhost/", true},
      {"unknown command", "lookup_carriers", "main", product + "/mini", true},
      {"empty command", "", "main", "quolvat-update://localhost/", true},
  };
  // The why text names the case that was wrongly permitted.
  for (const auto& c : cases) {
    EXPECT_FALSE(command_permitted(make_call(c.command, c.window, c.url, c.main_frame))) << c.why;
  }
}

TEST(CommandPermissions, TablesHoldTheFiveCommandsAndTheAppManifest) {
  // Each of the five commands is granted only to window "main"; the two remote commands have four
  // grants each and the rest one.
  const auto& acl = app_command_acl();
  ASSERT_EQ(acl.size(), 5u);
  for (const auto& entry : acl) {
    for (const auto& grant : entry.grants) EXPECT_EQ(grant.window, "main") << entry.command;
    const bool remote = entry.command == "lookup_carrier" || entry.command == "open_update";
    EXPECT_EQ(entry.grants.size(), remote ? 4u : 1u) << entry.command;
  }
  auto perms = app_permissions();
  // Ten permissions: the first five allow the commands in ACL order and the next five deny them in
  // the same order, so "lookup_carrier" becomes "allow-lookup-carrier" and "deny-lookup-carrier".
  ASSERT_EQ(perms.size(), 10u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(perms[i].allows, acl[i].command);
    EXPECT_EQ(perms[i + 5].denies, acl[i].command);
    std::string hyphenated = acl[i].command;
    for (auto& ch : hyphenated) ch = ch == '_' ? '-' : ch;
    EXPECT_EQ(perms[i].identifier, "allow-" + hyphenated);
    EXPECT_EQ(perms[i + 5].identifier, "deny-" + hyphenated);
  }
}

TEST(CommandPermissions, ShellRejectsRefusedCallsBeforeAnyHandler) {
  shell::FakeShell fake;
  int handled = 0;
  // command_permitted acts as the shell's gate, and the handler counts calls and resolves each
  // with "null".
  fake.set_command_handler(command_permitted, [&](shell::CommandCall c) {
    ++handled;
    c.responder->resolve("null");
  });
  // https on the dev host is refused by the gate, so the refusal JSON comes back and the handler
  // count stays at 0; the http form passes and reaches the handler once.
  auto refused = fake.invoke("main", "main", "https://localhost:3000/", true, "lookup_carrier", "{}").get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, shell::kCommandRefusedJson);
  EXPECT_EQ(handled, 0);
  auto passed = fake.invoke("main", "main", "http://localhost:3000/", true, "lookup_carrier", "{}").get();
  EXPECT_TRUE(passed.ok);
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace qv
