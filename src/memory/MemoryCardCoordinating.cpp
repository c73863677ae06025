/*
 * Sorts a captured exception by rethrowing it and matching first its type, then its code. Whatever
 * has no case falls to retry, including codes added later.
 */
#include "memory/MemoryCardCoordinating.hpp"

#include "context/ContextSourceError.hpp"
#include "foundation/LocalStoreError.hpp"

namespace roridud {

MemoryReviewDurableReadFailure classifyMemoryReviewDurableReadFailure(const std::exception_ptr& error) {
  using enum MemoryReviewDurableReadFailure;
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined behavior.
    std::rethrow_exception(error);
  } catch (const ContextSourceError& failure) {
    switch (failure.code()) {
      case ContextSourceErrorCode::proposalNotFound: return gone;
      case ContextSourceErrorCode::invalidResponse:
      case ContextSourceErrorCode::ownerMismatch:
      case ContextSourceErrorCode::confirmationMismatch: return invalid;
      default: return retry;
    }
  } catch (const LocalStoreFailure& failure) {
    switch (failure.code()) {
      case LocalStoreError::recordNotFound: return gone;
      case LocalStoreError::invalidStateTransition:
        // One code covers both meanings, so only this exact text marks a lost race; rewording it
        // where it is thrown would turn retry into invalid.
        return failure.message() == "record_revision_conflict" ? retry : invalid;
      case LocalStoreError::invalidKeyLength:
      case LocalStoreError::encryptionFailed:
      case LocalStoreError::decryptionFailed:
      case LocalStoreError::ownershipMismatch:
      case LocalStoreError::identityCollision: return invalid;
      default: return retry;
    }
  } catch (...) {
    return retry;
  }
}

}  // namespace roridud
