#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Date.hpp"
#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

class StatusMenuController;
struct ScreenContextReceipt;

// The one application (and, for a browser, the one domain) screen context may read, as granted by the owner.
// The name and the domain are shown in the tray; the application id is an identity and kept exact.
struct ScreenContextGrant {
  // The most characters of a name or of a label made from the id that the tray shows, as on a capture receipt.
  static constexpr std::int64_t kMaximumNameCharacters = 64;
  static constexpr std::int64_t kMaximumDomainCharacters = 253;

  // A grant from what came from outside (a window's own WM_CLASS, the file): the name and the domain pass the
  // one text sanitizer (controls and bidirectional overrides removed, one line, bounded); a name that holds a
  // credential, a path or a command, or nothing once cleaned, is no name.
  [[nodiscard]] static ScreenContextGrant cleaned(std::string bundleID, std::optional<std::string> applicationName,
                                                  std::optional<std::string> domain);

  // The application id as remembered when the grant was made (not the candidate's spelling).
  std::string bundleID;
  std::optional<std::string> applicationName;
  // As captured or as stored in the file, not normalized.
  std::optional<std::string> domain;

  // The words after "已开启 · ": the name, else the id's last dot-separated part, else "selected app". A part of
  // the id is cleaned like a name, and is none when nothing usable is left.
  [[nodiscard]] std::string statusLabel() const;
  // The words after "授权范围 · ": the name, else the id's last part (the whole id when it has none, "selected app"
  // when neither is usable once cleaned), then the domain.
  [[nodiscard]] std::string scopeLabel() const;

  friend bool operator==(const ScreenContextGrant&, const ScreenContextGrant&) = default;
};

// "~/.config/roridud/screen-context.json": the remembered grant, owner-only, at most 4096 bytes, read and written
// only through the owner-only file layer.
struct ScreenContextAuthorizationFile {
  static constexpr std::int64_t kMaximumBytes = 4096;

  [[nodiscard]] static std::filesystem::path path(const std::filesystem::path& home);
  // Nothing for an absent, unreadable, insecure, oversized or undecodable file, a version other than 1 or an
  // empty application id. Other keys are ignored. The grant is `cleaned`: the file is outside input too.
  [[nodiscard]] static std::optional<ScreenContextGrant> read(const std::filesystem::path& file);
  // Atomic, 0600, in an owner-only directory (created 0700). Throws the file layer's failure (too large included).
  static void write(const ScreenContextGrant& grant, const std::filesystem::path& file);
  // Best effort: every error, an absent file included, is ignored.
  static void remove(const std::filesystem::path& file) noexcept;
};

// What the screen-context submenu shows for a state, a grant and the last receipt.
struct ScreenContextMenuRendering {
  std::string rootTitle;
  std::string statusTitle;
  std::string statusSymbol;
  std::string scopeTitle;
  std::string receiptTitle;
  std::string toggleTitle;
  bool toggleChecked = false;
  bool captureEnabled = false;

  [[nodiscard]] static ScreenContextMenuRendering make(ScreenContextState state,
                                                       const std::optional<ScreenContextGrant>& grant,
                                                       const ScreenContextReceipt* lastReceipt, Date now);
  void apply(StatusMenuController& menu) const;

  friend bool operator==(const ScreenContextMenuRendering&, const ScreenContextMenuRendering&) = default;
};

}  // namespace roridud
