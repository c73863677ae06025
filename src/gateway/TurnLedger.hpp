#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/CanonicalEquality.hpp"
#include "base/async/Executor.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

struct TurnFinalResult;
struct VoiceTurnResultIdentity;

// The one authority on the current voice turn of the process, kept in "turn-ledger.json" so that an insertion
// under way when the process ended is known to be ambiguous at the next start. Every change but the numbering
// of audio frames is written at once; with a `writer`, a new turn, an accepted result and a cancellation are
// written there instead, so that a key press and its release never wait for the file's sync: what a crash must
// find (an insertion under way, and how it ended) is still written inside the call.
// Threading: main executor only. The writer's jobs share only the writes' mutex, held across every write of the
// file, so the file is written in the order of the changes and a queued snapshot never lands after a later one.
class TurnLedger {
 public:
  static constexpr std::int64_t maximumFileBytes = 65'536;

  // How far the insertion of the accepted result got. The raw values are written to the file.
  enum class InsertionState { ready, inserting, inserted, ambiguous, failed, cancelled };

  struct Snapshot {
    TurnReference turn;
    std::uint32_t nextAudioSequence = 0;
    std::int64_t audioBytes = 0;
    InsertionState insertion = InsertionState::ready;
    std::set<std::string> acceptedResultIDs;

    // Accepted identifiers are equal when canonically equivalent.
    friend bool operator==(const Snapshot& a, const Snapshot& b) {
      return a.turn == b.turn && a.nextAudioSequence == b.nextAudioSequence && a.audioBytes == b.audioBytes &&
             a.insertion == b.insertion &&
             sameText(std::vector<std::string>(a.acceptedResultIDs.begin(), a.acceptedResultIDs.end()),
                      std::vector<std::string>(b.acceptedResultIDs.begin(), b.acceptedResultIDs.end()));
    }
  };

  struct NumberedFrame {
    TurnReference turn;
    std::uint32_t sequence = 0;
  };

  // Loads the file when a path is given: a missing, oversized, insecure or undecodable file gives an empty
  // ledger; a loaded "inserting" becomes "ambiguous"; a loaded ledger is written back at once. Without a path
  // the ledger lives in memory only.
  explicit TurnLedger(std::optional<std::filesystem::path> storageURL, Executor* writer = nullptr);

  [[nodiscard]] const std::optional<Snapshot>& current() const noexcept { return current_; }

  // A fresh snapshot for `turn`: sequence 0, no bytes, ready, nothing accepted.
  void startTurn(const TurnReference& turn);
  // The turn and sequence for the next audio frame of `byteCount` bytes, counted in memory only; nothing for an
  // empty chunk, without a ready turn, or when a counter would overflow.
  [[nodiscard]] std::optional<NumberedFrame> nextAudioFrame(std::int64_t byteCount);
  // The current turn's frames are numbered from 0 again, in memory only: its audio goes out anew from the first
  // byte (a new connection), and its commit counts what that stream carried, not what a lost one did too.
  void restartAudioNumbering();
  // Accepts the first authoritative, complete result of the current turn and generation while it is ready.
  [[nodiscard]] bool accept(const TurnFinalResult& result);
  // Whether the whole-utterance upload may still run for `turn`.
  [[nodiscard]] bool canFallback(const TurnReference& turn) const;
  // Whether `identity` is the one accepted result of the current, still ready turn.
  [[nodiscard]] bool ownsAcceptedWinner(const VoiceTurnResultIdentity& identity) const;
  // Whether the current turn has this id and generation, whatever its mode and state.
  [[nodiscard]] bool isCurrent(const Uuid& turnID, std::uint32_t generation) const;
  // Marks the insertion as under way. False, and nothing marked, unless the turn is ready with exactly one
  // accepted result and the mark reached the file: an insertion that could crash unrecorded must not start.
  [[nodiscard]] bool beginInsertion();
  // After `beginInsertion` failed only because the file could not be written (a full disk, a refused write): marks
  // the insertion under way in memory, so that this process still writes the turn once. False unless the turn is
  // ready with exactly one accepted result. A crash then leaves no mark, which the caller accepts only when nothing
  // durable could replay the turn either.
  [[nodiscard]] bool beginUnrecordedInsertion();
  // Why the last write made inside a call did not reach the file: the errno of the call the system refused
  // (ENOSPC or EDQUOT for a full disk), 0 when none refused it; nothing when it reached the file.
  [[nodiscard]] std::optional<int> lastWriteFailure() const noexcept { return lastWriteFailure_; }
  // Ends an insertion under way with `state` (inserted, ambiguous or failed).
  void finishInsertion(InsertionState state);
  // Ends the turn without an insertion, whatever its state.
  void cancel();

  [[nodiscard]] static std::string_view rawValue(InsertionState state) noexcept;
  [[nodiscard]] static std::optional<InsertionState> insertionStateFromRaw(std::string_view raw) noexcept;

  // The file's JSON for a snapshot, and back; decoding throws on a missing member or a wrong value.
  [[nodiscard]] static std::string encode(const Snapshot& snapshot);
  [[nodiscard]] static Snapshot decode(std::string_view document);

 private:
  // Writes the current snapshot; false when it did not reach the file (nothing to write counts as written).
  bool persist();
  // Hands the current snapshot to the writer, or writes it at once without one.
  void persistSoon();

  struct Writes {
    std::mutex writing;         // held across every write of the file
    std::uint64_t written = 0;  // the generation of the newest snapshot written or attempted, under `writing`
  };

  std::optional<Snapshot> current_;
  std::optional<std::filesystem::path> storageURL_;
  Executor* writer_;
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
  std::uint64_t generation_ = 0;
  std::optional<int> lastWriteFailure_;
};

}  // namespace roridud
