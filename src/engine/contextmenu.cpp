#include "engine/contextmenu.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/thread_annotations.hpp"
#include "config/process.hpp"
#include "engine/app.hpp"

namespace tarnlink::engine {

namespace {

// A separator above the item (ECF_SEPARATORBEFORE).
constexpr uint32_t kSeparatorBefore = 0x20;

MenuValue text(std::string key, std::string name, std::string_view data) {
  return {std::move(key), std::move(name), sys::RegValue::string(data)};
}

}  // namespace

std::vector<std::string> otherPCs(const config::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& name : cfg.Layout)
    if (name != cfg.MachineName) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string menuSignature(const std::string& program, const std::vector<std::string>& others) {
  std::string sig = program + "|";
  for (size_t i = 0; i < others.size(); ++i) {
    if (i) sig += ",";
    sig += others[i];
  }
  return sig;
}

std::vector<MenuValue> menuValues(const std::string& program, const std::vector<std::string>& others) {
  const std::string quoted = "\"" + program + "\"";
  const std::string icon = program + ",0";
  const std::string shell = std::string(kMenuSubKey) + "\\shell";
  std::vector<MenuValue> v;

  for (std::string_view cascade : {kMenuFilesKey, kMenuDirsKey}) {
    v.push_back(text(std::string(cascade), "MUIVerb", "Tarnlink"));
    v.push_back(text(std::string(cascade), "Icon", icon));
    v.push_back(text(std::string(cascade), "ExtendedSubCommandsKey", "Tarnlink.SendMenu"));
  }

  for (size_t i = 0; i < others.size(); ++i) {
    std::string key = fmt::format("{}\\{:02d}_send", shell, i + 1);
    v.push_back(text(key, "MUIVerb", "Send to " + others[i]));
    v.push_back(text(key, "Icon", icon));
    v.push_back(text(key, "MultiSelectModel", "Player"));
    v.push_back(text(key + "\\command", "", fmt::format("{} --send \"{}\" \"%1\"", quoted, others[i])));
  }
  if (others.empty()) {
    std::string key = shell + "\\00_none";
    v.push_back(text(key, "MUIVerb", "No other PCs in your layout yet"));
    // Choosing it starts the program without arguments, which opens its window.
    v.push_back(text(key + "\\command", "", quoted));
  }
  {
    std::string key = shell + "\\99_open";
    v.push_back(text(key, "MUIVerb", "Open received files folder"));
    v.push_back({key, "CommandFlags", sys::RegValue::dword(kSeparatorBefore)});
    v.push_back(text(key + "\\command", "", quoted + " --open-received"));
  }

  for (std::string_view back : {kMenuDirBackKey, kMenuDeskBackKey}) {
    v.push_back(text(std::string(back), "MUIVerb", "Open Tarnlink received files"));
    v.push_back(text(std::string(back), "Icon", icon));
    v.push_back(text(std::string(back) + "\\command", "", quoted + " --open-received"));
  }
  return v;
}

void removeContextMenu(sys::Registry& reg, sys::RegRoot root) {
  for (std::string_view key : {kMenuFilesKey, kMenuDirsKey, kMenuSubKey, kMenuDirBackKey, kMenuDeskBackKey})
    (void)reg.deleteTree(root, key);
}

void regWrite(sys::Registry& reg, sys::RegRoot root, const MenuValue& value) {
  if (value.value.type == sys::RegType::Dword) (void)reg.deleteValue(root, value.key, value.name);
  (void)reg.setValue(root, value.key, value.name, value.value);
}

ContextMenu::ContextMenu(sys::Registry& reg, std::function<void()> notifyShell)
    : reg_(reg), notifyShell_(std::move(notifyShell)) {}

bool ContextMenu::update(sys::RegRoot root, const std::string& program, const std::vector<std::string>& others) {
  std::string sig = menuSignature(program, others);
  base::MutexLock lk(mu_);
  if (sig == signature_) return false;
  // Start from nothing, so the items of PCs that left the layout go.
  removeContextMenu(reg_, root);
  for (const auto& v : menuValues(program, others)) regWrite(reg_, root, v);
  if (notifyShell_) notifyShell_();
  signature_ = std::move(sig);
  return true;
}

std::string menuProgramPath(sys::Locations& loc, bool serviceMode) {
  return serviceMode ? loc.serviceExe() : loc.currentProgramFile();
}

bool updateContextMenu(App& app, ContextMenu& menu) {
  std::vector<std::string> others;
  {
    base::MutexLock lk(app.mu);
    others = otherPCs(app.cfg);
  }
  const bool service = app.role == Role::Agent;
  const sys::RegRoot root = service ? sys::RegRoot::LocalMachine : sys::RegRoot::CurrentUser;
  return menu.update(root, menuProgramPath(*app.plat.locations, service), others);
}

}  // namespace tarnlink::engine
