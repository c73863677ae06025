#pragma once

#include <string>

#include "base/Uuid.hpp"
#include "foundation/ContextRecord.hpp"
#include "memory/MemoryProposalDigests.hpp"
#include "memory/MemoryWriteCoordinator.hpp"

namespace roridud::bench {

// Another proposal like `model`, under an identifier of its own and bound to it as the writer binds one, made
// `secondsEarlier` before it: a store filled with these is read as one the writer filled over that time.
inline ContextRecord copyOfProposal(const MemoryProposalSnapshot& model, const std::string& owner,
                                    double secondsEarlier) {
  ContextRecord record = model.record;
  MemoryProposalMetadata metadata = model.metadata;
  metadata.proposalID = Uuid::random().lowercaseString();
  metadata.exactDigest =
      memory_digest::proposalBindingDigest(owner, metadata.proposalID, metadata, record.content);
  record.id = MemoryProposalID(metadata.proposalID);
  record.provenance = metadata.encode();
  record.createdAt = record.updatedAt = model.record.createdAt.adding(-secondsEarlier);
  return record;
}

}  // namespace roridud::bench
