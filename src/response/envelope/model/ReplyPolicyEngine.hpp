#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/Date.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "response/model/ResponseContentShape.hpp"

namespace roridud {

// Environment facts at planning time. The route identity is the output device's digest (64 hexadecimal digits).
struct ResponseEnvironment {
  bool isLocked = false;
  bool isSecureInputActive = false;
  bool audioRouteAcceptable = false;
  std::uint64_t audioRouteGeneration = 0;
  std::optional<std::string> audioRouteIdentity;

  // Whether a published route is still the one these facts were taken from: both acceptable, the same nonzero
  // generation, and the same identity, present on both sides. (The route monitor's snapshot lives in audio/;
  // its owner passes its three fields.)
  [[nodiscard]] bool matches(bool snapshotAcceptable, std::uint64_t snapshotGeneration,
                             const std::optional<std::string>& snapshotIdentity) const noexcept;

  friend bool operator==(const ResponseEnvironment&, const ResponseEnvironment&) = default;
};

// A per-turn permit that lets a `silent` mode speak one envelope. The speech output side owns the real permit
// (with its own lock); the policy only asks it.
class TurnVoiceAudioPermitting {
 public:
  virtual ~TurnVoiceAudioPermitting() = default;
  // True while the permit is active, was issued for this envelope (which is not secret), the mode snapshot is
  // the one it expects, and the environment is on its audio route. Never throws.
  [[nodiscard]] virtual bool permitsPlanning(const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode,
                                             const ResponseEnvironment& environment) const noexcept = 0;
};

enum class TextMutationAuthorityError { invalidGeneration, invalidValidationDate };
[[nodiscard]] std::string_view describe(TextMutationAuthorityError error);

// Permission to insert one exact envelope into one validated text target under one privacy epoch.
// Threading: a plain value.
struct ValidatedTextMutationAuthority {
  std::string responseID;
  std::string turnID;
  std::uint64_t generation = 0;
  std::string targetDigest;
  std::string privacyEpoch;
  std::string responseBindingDigest;
  Date validatedAt;

  // Takes the ids, generation and binding digest from the envelope. Throws `Error<ResponseEnvelopeValidationError>`
  // for an id, target digest or privacy epoch that breaks the identifier rule or an envelope without a binding
  // digest ("response_binding_digest"), and `Error<TextMutationAuthorityError>` for generation 0 or a validation
  // date that is not finite.
  [[nodiscard]] static ValidatedTextMutationAuthority make(const ResponseEnvelope& envelope, std::string targetDigest,
                                                           std::string privacyEpoch, Date validatedAt);

  // The same response, turn and generation, and the envelope's binding digest equals the stored one.
  [[nodiscard]] bool authorizes(const ResponseEnvelope& envelope) const;

  friend bool operator==(const ValidatedTextMutationAuthority&, const ValidatedTextMutationAuthority&) = default;
};

enum class ResponseSpeechProjection { none, summary, full };
enum class ResponseEarconProjection { none, success, working, attention, error };
enum class ResponseRetentionPlan { ephemeral, lastResponse, durableReceipt };
enum class ResponseSurfaceOverride { automatic, voice, text, both, insert, explicitClipboard };

// Where the text goes: inserted under an authority, nowhere, the result slip, or an explicit clipboard copy.
class ResponseTextProjection {
 public:
  enum class Kind { insert, none, resultSlip, explicitClipboard };

  static ResponseTextProjection insert(ValidatedTextMutationAuthority authority) {
    return ResponseTextProjection(Kind::insert, std::move(authority));
  }
  static ResponseTextProjection none() { return ResponseTextProjection(Kind::none, std::nullopt); }
  static ResponseTextProjection resultSlip() { return ResponseTextProjection(Kind::resultSlip, std::nullopt); }
  static ResponseTextProjection explicitClipboard() {
    return ResponseTextProjection(Kind::explicitClipboard, std::nullopt);
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // Present exactly for `insert`.
  [[nodiscard]] const std::optional<ValidatedTextMutationAuthority>& authority() const noexcept { return authority_; }

  friend bool operator==(const ResponseTextProjection&, const ResponseTextProjection&) = default;

 private:
  ResponseTextProjection(Kind kind, std::optional<ValidatedTextMutationAuthority> authority)
      : kind_(kind), authority_(std::move(authority)) {}
  Kind kind_;
  std::optional<ValidatedTextMutationAuthority> authority_;
};

struct ResponseDeliveryPlan {
  ResponseSpeechProjection speech = ResponseSpeechProjection::none;
  ResponseTextProjection text = ResponseTextProjection::none();
  ResponseEarconProjection earcon = ResponseEarconProjection::none;
  ResponseRetentionPlan retention = ResponseRetentionPlan::ephemeral;
  // Always the request's mode generation.
  std::uint64_t modeGeneration = 0;

  // The plan without its speech; with `requireVisibleText`, an answer that would then reach no text surface goes
  // to the result slip instead of vanishing.
  [[nodiscard]] ResponseDeliveryPlan suppressingSemanticSpeech(bool requireVisibleText) const {
    ResponseDeliveryPlan suppressed = *this;
    suppressed.speech = ResponseSpeechProjection::none;
    if (requireVisibleText && text.kind() == ResponseTextProjection::Kind::none) {
      suppressed.text = ResponseTextProjection::resultSlip();
    }
    return suppressed;
  }

  friend bool operator==(const ResponseDeliveryPlan&, const ResponseDeliveryPlan&) = default;
};

struct ReplyPolicyRequest {
  ResponseEnvelope envelope;
  ResponseModeSnapshot mode;
  ResponseContentShape contentShape = ResponseContentShape::longOrStructured;
  ResponseSurfaceOverride surfaceOverride = ResponseSurfaceOverride::automatic;
  std::shared_ptr<const TurnVoiceAudioPermitting> semanticAudioPermit;
  std::optional<ValidatedTextMutationAuthority> mutationAuthority;
  ResponseEnvironment environment;
};

// How one sealed answer reaches the user: what is spoken, which text surface, which earcon, how long it is kept.
// Anything not allowed degrades to less (no speech, no earcon, the result slip instead of a direct effect,
// shorter retention); a `secret` answer is never spoken nor copied. Stateless and pure.
struct ReplyPolicyEngine {
  [[nodiscard]] static ResponseDeliveryPlan plan(const ReplyPolicyRequest& request);
};

}  // namespace roridud
