#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/DurableEventKind.hpp"
#include "foundation/ProviderKind.hpp"
#include "runtime/output/RuntimeOutput.hpp"
#include "speech/model/SpeechKind.hpp"

namespace roridud::conversation_text {

// Project titles in outputs are cut to this many characters.
inline constexpr int displayTitleLimit = 48;

// A reason the runtime stores, shows and speaks: its normalized one-line form when nothing in it may not be
// spoken, else the speech policy's safety sentence (Chinese for a text with Han ideographs); cut to `limit`
// characters and trimmed.
[[nodiscard]] std::string safeDetail(std::string_view detail, std::size_t limit);

// The name a provider is spoken by: "Codex", "Claude Code", "Roridud".
[[nodiscard]] std::string_view speechSource(ProviderKind provider);

// The output kind at a stored event kind's position: dispatched is confirming, acknowledged started.
[[nodiscard]] RuntimeOutputKind outputKindOf(DurableEventKind kind);

// The kind of sentence an output of this kind is spoken as.
[[nodiscard]] SpeechKind speechKindOf(RuntimeOutputKind kind);

}  // namespace roridud::conversation_text
