/*
 * Defines the enumerations that classify learned corrections and gives each one a table pairing
 * its enumerators with fixed strings. One local macro writes those tables as RawValues
 * specializations from a list of pairs, then is undefined so that it does not leak into including
 * files. A scope is a kind plus an identifier; its equality operator and the std::hash
 * specialization at the end work together so that it can key an unordered container.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

// The vocabulary of correction learning, apart from its records so that folder sync can carry it without them.
namespace roridud {

// An enumerator added to one of these enumerations needs its own entry in the matching table
// below: the macro copies the pairs it is given and does not compare them with the enumeration.
enum class CorrectionMemoryKind { lexicon, style, conversationalFact };
enum class CorrectionScopeKind { global, app, project };
enum class CorrectionEvidenceStage { oneShot, candidate, promoted };
enum class CorrectionEvidenceSourceKind { anchoredInsertionEdit, explicitPriorTurnCorrection };
enum class CorrectionTombstoneKind { evidenceRetraction, memoryForget, personalizationClear };
enum class CorrectionAuditAction { accepted, rejected, duplicate, undone, forgotten, cleared, tombstoneMerged, replicatedConfirmed };
// Why an observation was refused; stored in audit events as its raw value.
enum class CorrectionRejection {
  // The stored text comes from the table's string, not from the enumerator's name or position.
  // Reordering this list leaves the strings as they are, while changing a string makes new events
  // differ from those already stored.
  invalidIdentifier,
  emptyOrOversized,
  invalidScope,
  sourceTurnMismatch,
  anchorMismatch,
  injectedTextMismatch,
  noAttributedChange,
  semanticGuardFailed,
  notExplicitCorrection,
  sensitiveData,
  factRequiresVisibleConfirmation,
  blockedByTombstone,
};

// Both fields count in a comparison, so an app and a project that share the identifier "notes"
// stay distinct scopes.
struct CorrectionScope {
  CorrectionScopeKind kind = CorrectionScopeKind::global;
  // A default-constructed scope is the global one. Setting the kind alone leaves "global" here, so
  // the two fields have to be assigned together.
  std::string identifier = "global";
  friend bool operator==(const CorrectionScope&, const CorrectionScope&) = default;
};

// --- Raw values -----------------------------------------------------------------------------------------------

#define RORIDUD_CORRECTION_RAW(Type, ...)                                       \
  template <>                                                                   \
  struct RawValues<Type> {                                                      \
    static constexpr std::string_view typeName = #Type;                         \
    static constexpr std::pair<Type, std::string_view> entries[] = {__VA_ARGS__}; \
  };
// Braces do not shield commas from the preprocessor, so {CorrectionMemoryKind::style, "style"}
// arrives as two macro arguments; __VA_ARGS__ puts them back with their commas and the initializer
// sees whole pairs again. The array length follows from the number of pairs.
RORIDUD_CORRECTION_RAW(CorrectionMemoryKind, {CorrectionMemoryKind::lexicon, "lexicon"},
                       {CorrectionMemoryKind::style, "style"},
                       {CorrectionMemoryKind::conversationalFact, "conversationalFact"})
RORIDUD_CORRECTION_RAW(CorrectionScopeKind, {CorrectionScopeKind::global, "global"}, {CorrectionScopeKind::app, "app"},
                       {CorrectionScopeKind::project, "project"})
RORIDUD_CORRECTION_RAW(CorrectionEvidenceStage, {CorrectionEvidenceStage::oneShot, "oneShot"},
                       {CorrectionEvidenceStage::candidate, "candidate"},
                       {CorrectionEvidenceStage::promoted, "promoted"})
RORIDUD_CORRECTION_RAW(CorrectionEvidenceSourceKind,
                       {CorrectionEvidenceSourceKind::anchoredInsertionEdit, "anchoredInsertionEdit"},
                       {CorrectionEvidenceSourceKind::explicitPriorTurnCorrection, "explicitPriorTurnCorrection"})
RORIDUD_CORRECTION_RAW(CorrectionTombstoneKind, {CorrectionTombstoneKind::evidenceRetraction, "evidenceRetraction"},
                       {CorrectionTombstoneKind::memoryForget, "memoryForget"},
                       {CorrectionTombstoneKind::personalizationClear, "personalizationClear"})
RORIDUD_CORRECTION_RAW(CorrectionAuditAction, {CorrectionAuditAction::accepted, "accepted"},
                       {CorrectionAuditAction::rejected, "rejected"}, {CorrectionAuditAction::duplicate, "duplicate"},
                       {CorrectionAuditAction::undone, "undone"}, {CorrectionAuditAction::forgotten, "forgotten"},
                       {CorrectionAuditAction::cleared, "cleared"},
                       {CorrectionAuditAction::tombstoneMerged, "tombstoneMerged"},
                       {CorrectionAuditAction::replicatedConfirmed, "replicatedConfirmed"})
RORIDUD_CORRECTION_RAW(CorrectionRejection, {CorrectionRejection::invalidIdentifier, "invalidIdentifier"},
                       {CorrectionRejection::emptyOrOversized, "emptyOrOversized"},
                       {CorrectionRejection::invalidScope, "invalidScope"},
                       {CorrectionRejection::sourceTurnMismatch, "sourceTurnMismatch"},
                       {CorrectionRejection::anchorMismatch, "anchorMismatch"},
                       {CorrectionRejection::injectedTextMismatch, "injectedTextMismatch"},
                       {CorrectionRejection::noAttributedChange, "noAttributedChange"},
                       {CorrectionRejection::semanticGuardFailed, "semanticGuardFailed"},
                       {CorrectionRejection::notExplicitCorrection, "notExplicitCorrection"},
                       {CorrectionRejection::sensitiveData, "sensitiveData"},
                       {CorrectionRejection::factRequiresVisibleConfirmation, "factRequiresVisibleConfirmation"},
                       {CorrectionRejection::blockedByTombstone, "blockedByTombstone"})
#undef RORIDUD_CORRECTION_RAW

}  // namespace roridud

// Scopes key the grouping of competing memories: the kind's raw value, then the identifier.
template <>
struct std::hash<roridud::CorrectionScope> {
  // Scopes that compare equal must give the same value, or a lookup in an unordered container can
  // miss an existing entry. Different scopes may collide; operator== then tells them apart.
  std::size_t operator()(const roridud::CorrectionScope& scope) const;
};
