/*
 * Remembers which application and domain screen context may read, and turns that grant, the
 * current state and the last receipt into menu texts. What `read` finds on disk passes through
 * `cleaned` before it becomes a grant, and the labels clean any part of the id again before
 * showing it. `make` touches no menu and works from its arguments alone, so its result can be
 * compared. `apply` then copies that result into the controller's items and reports the change
 * once.
 */
#include "statusmenu/ScreenContextAuthorization.hpp"

#include <cmath>
#include <system_error>
#include <vector>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "screen/ScreenContextPolicy.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "statusmenu/StatusMenuController.hpp"

namespace roridud {

namespace {

// The last non-empty dot-separated part of an application id.
std::optional<std::string> lastComponent(const std::string& bundleID) {
  // "org.mozilla.firefox" gives "firefox". "a.b." gives "b", since the empty part after the last
  // dot does not replace an earlier one. An empty id, or one of dots alone, leaves this unset.
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= bundleID.size()) {
    // `find` returns npos once no dot is left. Clamping it to the size makes the last part end
    // with the string, and `start` then moves past the size and ends the loop; npos + 1 would wrap
    // to 0 and start over.
    const std::size_t dot = std::min(bundleID.find('.', start), bundleID.size());
    if (dot > start) last = bundleID.substr(start, dot - start);
    start = dot + 1;
  }
  return last;
}

std::optional<std::string> cleanedName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return SafeSpeechPolicy::sanitizeField(*name, ScreenContextGrant::kMaximumNameCharacters);
}

}  // namespace

ScreenContextGrant ScreenContextGrant::cleaned(std::string bundleID, std::optional<std::string> applicationName,
                                               std::optional<std::string> domain) {
  ScreenContextGrant grant{std::move(bundleID), cleanedName(applicationName), std::nullopt};
  if (domain) grant.domain = SafeSpeechPolicy::sanitizeField(*domain, kMaximumDomainCharacters);
  return grant;
}

std::string ScreenContextGrant::statusLabel() const {
  if (applicationName) return *applicationName;
  // A missing part and a part the sanitizer refuses both arrive here as nullopt, so one `value_or`
  // covers them.
  return cleanedName(lastComponent(bundleID)).value_or("selected app");
}

std::string ScreenContextGrant::scopeLabel() const {
  std::optional<std::string> name = applicationName;
  if (!name) name = cleanedName(lastComponent(bundleID));
  // Reached when the id has no part and also when its last part was refused. `statusLabel` has no
  // such step and goes straight to the fallback words.
  if (!name) name = cleanedName(bundleID);
  std::string label = name.value_or("selected app");
  if (domain) label += " · " + *domain;
  return label;
}

std::filesystem::path ScreenContextAuthorizationFile::path(const std::filesystem::path& home) {
  return home / ".config" / "roridud" / "screen-context.json";
}

// Parsing, missing keys and wrong types share one catch, so a caller sees a damaged file exactly
// as it sees an absent one: no grant.
std::optional<ScreenContextGrant> ScreenContextAuthorizationFile::read(const std::filesystem::path& file) {
  try {
    const Bytes bytes = SecureLocalFile::read(file, kMaximumBytes);
    const json::Value object = json::parse(ByteView(bytes));
    // The result is dropped; the call is here for its check that the root is an object.
    json::asObject(object);
    const auto version = json::get<std::int64_t>(object, "version");
    auto bundleID = json::get<std::string>(object, "bundle_id");
    // Required, unlike the domain: `write` stores this key even for a grant without a name, but
    // leaves the domain key out when there is none.
    auto applicationName = json::get<std::string>(object, "application_name");
    auto domain = json::getOptional<std::string>(object, "domain");
    if (version != 1 || bundleID.empty()) return std::nullopt;
    return ScreenContextGrant::cleaned(std::move(bundleID), std::move(applicationName), std::move(domain));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ScreenContextAuthorizationFile::write(const ScreenContextGrant& grant, const std::filesystem::path& file) {
  json::Value object = json::Value::object();
  object["version"] = 1;
  object["bundle_id"] = grant.bundleID;
  object["application_name"] = grant.applicationName.value_or("");
  if (grant.domain) object["domain"] = *grant.domain;
  const std::string text = json::write(object);
  // Must come before the write, which needs the directory to exist; on the first grant it may not.
  SecureLocalFile::prepareOwnerOnlyDirectory(file.parent_path());
  // The same limit as in `read`, so a file that was accepted here is not too large to load again.
  SecureLocalFile::atomicWrite(asBytes(text), file,
                               kMaximumBytes);
}

void ScreenContextAuthorizationFile::remove(const std::filesystem::path& file) noexcept {
  std::error_code ignored;
  // The error_code overload reports file system errors without throwing; an exception leaving this
  // noexcept function would end the process.
  std::filesystem::remove(file, ignored);
}

// The toggle title names what a click will do next, not the present state, while the status text
// names the state.
ScreenContextMenuRendering ScreenContextMenuRendering::make(ScreenContextState state,
                                                            const std::optional<ScreenContextGrant>& grant,
                                                            const ScreenContextReceipt* lastReceipt, Date now) {
  ScreenContextMenuRendering r;
  std::string status;
  switch (state) {
    case ScreenContextState::off:
      status = "关闭";
      r.toggleTitle = "开启屏幕上下文";
      break;
    case ScreenContextState::ready:
      status = "已开启 · " + (grant ? grant->statusLabel() : std::string("selected app"));
      r.toggleTitle = "关闭并清除屏幕上下文";
      r.toggleChecked = true;
      // Set in the ready state alone. While a capture runs the flag keeps its default of false, so
      // the menu offers no second one.
      r.captureEnabled = true;
      break;
    case ScreenContextState::capturing:
      status = "正在捕获";
      r.toggleTitle = "关闭并清除屏幕上下文";
      r.toggleChecked = true;
      break;
    case ScreenContextState::paused:
      status = "已暂停";
      r.toggleTitle = "恢复屏幕上下文";
      r.toggleChecked = true;
      break;
    case ScreenContextState::unavailable:
      status = "不可用";
      r.toggleTitle = "重新检查屏幕上下文";
      break;
  }
  // Derived from the flag set in the switch, so it has to follow it: ready, capturing and paused
  // show the check mark, off and unavailable the minus.
  r.statusSymbol = r.toggleChecked ? "checkmark.circle.fill" : "minus.circle";
  r.rootTitle = "屏幕上下文 · " + status;
  r.statusTitle = "状态 · " + status;
  // A grant with an empty id counts as no grant here.
  r.scopeTitle = "授权范围 · " + (grant && !grant->bundleID.empty() ? grant->scopeLabel() : std::string("未设置"));
  std::string receipt = "无";
  if (lastReceipt != nullptr && lastReceipt->expiresAt > now) {
    // Rounded down: 12.9 seconds left reads as 12, and the last part of a second as 0. A receipt
    // that expires exactly now has already failed the test above.
    const double left = std::floor(lastReceipt->expiresAt.secondsSince(now));
    receipt = lastReceipt->applicationName + (lastReceipt->wholeWindowRead ? "" : " · 部分窗口") + " · " +
              std::to_string(static_cast<long long>(std::max(0.0, left))) + " 秒后过期";
  }
  r.receiptTitle = "最近凭证 · " + receipt;
  return r;
}

// Needs the items the controller's constructor creates. `changed` comes last, so a listener sees
// the new texts together and not a half-updated submenu.
void ScreenContextMenuRendering::apply(StatusMenuController& menu) const {
  auto& i = menu.items;
  i.screenRoot->title = rootTitle;
  i.screenStatus->title = statusTitle;
  i.screenStatus->symbol = statusSymbol;
  i.screenToggle->title = toggleTitle;
  i.screenToggle->checked = toggleChecked;
  i.screenCapture->enabled = captureEnabled;
  i.screenScope->title = scopeTitle;
  i.screenReceipt->title = receiptTitle;
  menu.changed();
}

}  // namespace roridud
