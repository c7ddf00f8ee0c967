// The Explorer send menu in the registry: the tree for zero, one and three other PCs, the rewrite
// when the other PCs change and no write at all when nothing did.
#include "engine/contextmenu.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "config/process.hpp"
#include "harness.hpp"
#include "platform/system.hpp"

namespace tarnlink::engine {
namespace {

using sys::RegRoot;
using sys::RegValue;

constexpr std::string_view kShell = "Software\\Classes\\Tarnlink.SendMenu\\shell";

// Forwards to a real in-memory registry and counts the changes made through it.
class CountingRegistry : public sys::Registry {
 public:
  std::optional<RegValue> getValue(RegRoot r, std::string_view k, std::string_view n) override {
    return inner->getValue(r, k, n);
  }
  Error setValue(RegRoot r, std::string_view k, std::string_view n, const RegValue& v) override {
    ++changes;
    return inner->setValue(r, k, n, v);
  }
  Error createKey(RegRoot r, std::string_view k) override {
    ++changes;
    return inner->createKey(r, k);
  }
  bool keyExists(RegRoot r, std::string_view k) override { return inner->keyExists(r, k); }
  Error deleteValue(RegRoot r, std::string_view k, std::string_view n) override {
    ++changes;
    return inner->deleteValue(r, k, n);
  }
  Error deleteTree(RegRoot r, std::string_view k) override {
    ++changes;
    return inner->deleteTree(r, k);
  }
  std::unique_ptr<sys::Registry> inner = sys::makeMemoryRegistry();
  std::atomic<int> changes{0};
};

std::string str(sys::Registry& reg, RegRoot root, const std::string& key, std::string_view name) {
  auto v = reg.getValue(root, key, name);
  if (!v) return "<missing>";
  if (v->type != sys::RegType::String) return "<not a string>";
  return sys::regValueText(*v);
}

std::string sendKey(int n) { return std::string(kShell) + (n < 10 ? "\\0" : "\\") + std::to_string(n) + "_send"; }

TEST(ContextMenu, TreeForEachNumberOfOtherPCs) {
  const std::string prog = "C:\\Program Files\\Tarnlink\\Tarnlink.exe";
  const std::string quoted = "\"" + prog + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> others;
  };
  const Case cases[] = {
      {"none", {}},
      {"one", {"BETA"}},
      {"three", {"ALPHA", "DELTA", "GAMMA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRegistry reg;
    int notified = 0;
    ContextMenu menu(reg, [&] { ++notified; });
    ASSERT_TRUE(menu.update(RegRoot::CurrentUser, prog, c.others));
    EXPECT_EQ(notified, 1);
    auto& r = *reg.inner;
    constexpr auto U = RegRoot::CurrentUser;

    for (std::string_view cascade : {kMenuFilesKey, kMenuDirsKey}) {
      std::string k(cascade);
      EXPECT_EQ(str(r, U, k, "MUIVerb"), "Tarnlink");
      EXPECT_EQ(str(r, U, k, "Icon"), prog + ",0");
      EXPECT_EQ(str(r, U, k, "ExtendedSubCommandsKey"), "Tarnlink.SendMenu");
    }
    for (size_t i = 0; i < c.others.size(); ++i) {
      std::string k = sendKey(int(i) + 1);
      EXPECT_EQ(str(r, U, k, "MUIVerb"), "Send to " + c.others[i]);
      EXPECT_EQ(str(r, U, k, "Icon"), prog + ",0");
      EXPECT_EQ(str(r, U, k, "MultiSelectModel"), "Player");
      EXPECT_EQ(str(r, U, k + "\\command", ""), quoted + " --send \"" + c.others[i] + "\" \"%1\"");
    }
    EXPECT_FALSE(r.keyExists(U, sendKey(int(c.others.size()) + 1)));

    std::string none = std::string(kShell) + "\\00_none";
    EXPECT_EQ(r.keyExists(U, none), c.others.empty());
    if (c.others.empty()) {
      EXPECT_EQ(str(r, U, none, "MUIVerb"), "No other PCs in your layout yet");
      EXPECT_EQ(str(r, U, none + "\\command", ""), quoted);
    }

    std::string open = std::string(kShell) + "\\99_open";
    EXPECT_EQ(str(r, U, open, "MUIVerb"), "Open received files folder");
    EXPECT_EQ(r.getValue(U, open, "CommandFlags"), RegValue::dword(32));
    EXPECT_EQ(str(r, U, open + "\\command", ""), quoted + " --open-received");

    for (std::string_view back : {kMenuDirBackKey, kMenuDeskBackKey}) {
      std::string k(back);
      EXPECT_EQ(str(r, U, k, "MUIVerb"), "Open Tarnlink received files");
      EXPECT_EQ(str(r, U, k, "Icon"), prog + ",0");
      EXPECT_EQ(str(r, U, k + "\\command", ""), quoted + " --open-received");
    }
    // Nothing went to the other root.
    EXPECT_FALSE(r.keyExists(RegRoot::LocalMachine, kMenuSubKey));
  }
}

// A value of another type left under the separator flag's name is replaced by the number.
TEST(ContextMenu, NumberReplacesAValueOfAnotherType) {
  auto reg = sys::makeMemoryRegistry();
  std::string open = std::string(kShell) + "\\99_open";
  MenuValue v{open, "CommandFlags", RegValue::dword(32)};
  ASSERT_TRUE(reg->setValue(RegRoot::LocalMachine, open, "CommandFlags", RegValue::string("32")).ok());
  regWrite(*reg, RegRoot::LocalMachine, v);
  EXPECT_EQ(reg->getValue(RegRoot::LocalMachine, open, "CommandFlags"), RegValue::dword(32));
}

TEST(ContextMenu, RewrittenOnlyWhenTheSignatureChanges) {
  CountingRegistry reg;
  int notified = 0;
  ContextMenu menu(reg, [&] { ++notified; });
  const std::string prog = "/opt/tarnlink";
  constexpr auto U = RegRoot::CurrentUser;

  ASSERT_TRUE(menu.update(U, prog, {"ALPHA", "BETA", "GAMMA"}));
  // The same again writes nothing and does not bother the shell.
  int before = reg.changes;
  EXPECT_FALSE(menu.update(U, prog, {"ALPHA", "BETA", "GAMMA"}));
  EXPECT_EQ(reg.changes, before);
  EXPECT_EQ(notified, 1);

  // Two PCs left the layout: their items go, the one left is item 01.
  ASSERT_TRUE(menu.update(U, prog, {"GAMMA"}));
  EXPECT_EQ(str(*reg.inner, U, sendKey(1), "MUIVerb"), "Send to GAMMA");
  EXPECT_FALSE(reg.inner->keyExists(U, sendKey(2)));
  EXPECT_FALSE(reg.inner->keyExists(U, sendKey(3)));
  EXPECT_EQ(notified, 2);

  // A moved program file changes every command.
  ASSERT_TRUE(menu.update(U, "/usr/bin/tarnlink", {"GAMMA"}));
  EXPECT_EQ(str(*reg.inner, U, sendKey(1) + "\\command", ""), "\"/usr/bin/tarnlink\" --send \"GAMMA\" \"%1\"");

  // Everything is gone after removal, under that root only.
  ASSERT_TRUE(reg.inner->setValue(RegRoot::LocalMachine, kMenuFilesKey, "MUIVerb", RegValue::string("Tarnlink")).ok());
  removeContextMenu(reg, U);
  for (std::string_view k : {kMenuFilesKey, kMenuDirsKey, kMenuSubKey, kMenuDirBackKey, kMenuDeskBackKey})
    EXPECT_FALSE(reg.inner->keyExists(U, k)) << k;
  EXPECT_TRUE(reg.inner->keyExists(RegRoot::LocalMachine, kMenuFilesKey));
}

// Through the App: the other PCs come from the live layout, sorted; renaming this PC changes them
// and rewrites the menu; asking again with nothing changed writes nothing.
TEST(ContextMenu, FollowsTheAppsLayoutAndName) {
  testing::Node node("BRAVO", {{0, 0, 1920, 1080}}, {{"BRAVO", {1, 0}}, {"CHARLIE", {2, 0}}, {"ALPHA", {0, 0}}});
  CountingRegistry reg;
  ContextMenu menu(reg, nullptr);
  constexpr auto U = RegRoot::CurrentUser;

  ASSERT_TRUE(updateContextMenu(*node.app, menu));
  EXPECT_EQ(str(*reg.inner, U, sendKey(1), "MUIVerb"), "Send to ALPHA");
  EXPECT_EQ(str(*reg.inner, U, sendKey(2), "MUIVerb"), "Send to CHARLIE");
  EXPECT_FALSE(reg.inner->keyExists(U, sendKey(3)));
  EXPECT_EQ(str(*reg.inner, U, sendKey(1) + "\\command", "").find("\"" + node.app->plat.locations->currentProgramFile() + "\""), 0u);

  int before = reg.changes;
  EXPECT_FALSE(updateContextMenu(*node.app, menu));
  EXPECT_EQ(reg.changes, before);

  {
    base::MutexLock lk(node.app->mu);
    node.app->cfg.MachineName = "ALPHA";
  }
  ASSERT_TRUE(updateContextMenu(*node.app, menu));
  EXPECT_EQ(str(*reg.inner, U, sendKey(1), "MUIVerb"), "Send to BRAVO");
  EXPECT_EQ(str(*reg.inner, U, sendKey(2), "MUIVerb"), "Send to CHARLIE");
}

TEST(ContextMenu, OtherPCsAndSignature) {
  config::Config c;
  c.MachineName = "MID";
  c.Layout = {"ZED", "MID", "ABLE", "B-2"};
  EXPECT_EQ(otherPCs(c), (std::vector<std::string>{"ABLE", "B-2", "ZED"}));
  EXPECT_EQ(menuSignature("p", otherPCs(c)), "p|ABLE,B-2,ZED");
  EXPECT_EQ(menuSignature("p", {}), "p|");
}

}  // namespace
}  // namespace tarnlink::engine
