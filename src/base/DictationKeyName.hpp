#pragma once

#include <string>
#include <string_view>

namespace roridud {

// The key a configuration without "dictation_key" dictates with.
inline constexpr std::string_view kDefaultDictationKeysym = "Control_R";

// How a person reads an X keysym name on a keyboard's cap: "右 Ctrl" for Control_R, "F9", "菜单键" for Menu, "A"
// for a. A name it does not know is read as written (without the "XF86" of a vendor key).
[[nodiscard]] std::string readableKeyName(std::string_view keysym);

// The dictation key every text the user sees or hears names, as readableKeyName reads it. The process names its
// configured key once at launch, before the parts that speak of it are composed; until then, and for a
// configuration that names none, it is the default Control_R ("右 Ctrl"). Safe from any thread.
[[nodiscard]] std::string dictationKeyName();
void nameDictationKey(std::string_view keysym);

// `text` with each "{key}" replaced by dictationKeyName(): the texts that name the key keep one readable template.
[[nodiscard]] std::string withDictationKey(std::string_view text);

}  // namespace roridud
