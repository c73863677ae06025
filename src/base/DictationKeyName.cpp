#include "base/DictationKeyName.hpp"

#include <array>
#include <mutex>
#include <utility>

namespace roridud {

namespace {

std::mutex& keyMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& configuredKeysym() {
  static std::string keysym(kDefaultDictationKeysym);
  return keysym;
}

// Which side of the keyboard a modifier sits on, read from the keysym's "_L" / "_R".
std::string sided(std::string_view stem, std::string_view cap) {
  return std::string(stem.back() == 'R' ? "右 " : "左 ") + std::string(cap);
}

}  // namespace

std::string readableKeyName(std::string_view keysym) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> sidedModifiers{{
      {"Control", "Ctrl"}, {"Alt", "Alt"}, {"Super", "Super"}, {"Shift", "Shift"},
      {"Meta", "Meta"}, {"Hyper", "Hyper"}, {"Caps", "Caps"}, {"Win", "Win"},
  }};
  for (const auto& [stem, cap] : sidedModifiers) {
    if (keysym.size() == stem.size() + 2 && keysym.starts_with(stem) && keysym[stem.size()] == '_' &&
        (keysym.back() == 'L' || keysym.back() == 'R')) {
      return sided(keysym, cap);
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> named{{
      {"Menu", "菜单键"}, {"space", "空格键"}, {"Caps_Lock", "Caps Lock"}, {"Scroll_Lock", "Scroll Lock"},
      {"Num_Lock", "Num Lock"}, {"Print", "Print Screen"}, {"Pause", "Pause"}, {"Insert", "Insert"},
      {"Delete", "Delete"}, {"Home", "Home"}, {"End", "End"}, {"Prior", "Page Up"}, {"Next", "Page Down"},
      {"Escape", "Esc"}, {"ISO_Level3_Shift", "AltGr"}, {"Mode_switch", "Mode Switch"},
  }};
  for (const auto& [name, cap] : named) {
    if (keysym == name) return std::string(cap);
  }
  if (keysym.size() == 1 && keysym[0] >= 'a' && keysym[0] <= 'z') return std::string(1, char(keysym[0] - 'a' + 'A'));
  if (keysym.starts_with("XF86") && keysym.size() > 4) keysym.remove_prefix(4);
  return std::string(keysym);
}

std::string dictationKeyName() {
  std::string keysym;
  {
    const std::lock_guard lock(keyMutex());
    keysym = configuredKeysym();
  }
  return readableKeyName(keysym);
}

void nameDictationKey(std::string_view keysym) {
  const std::lock_guard lock(keyMutex());
  configuredKeysym() = keysym.empty() ? std::string(kDefaultDictationKeysym) : std::string(keysym);
}

std::string withDictationKey(std::string_view text) {
  static constexpr std::string_view kPlaceholder = "{key}";
  std::string out;
  std::string name;
  for (std::size_t at = text.find(kPlaceholder); at != std::string_view::npos; at = text.find(kPlaceholder)) {
    if (name.empty()) name = dictationKeyName();
    out.append(text.substr(0, at)).append(name);
    text.remove_prefix(at + kPlaceholder.size());
  }
  return out.append(text);
}

}  // namespace roridud
