#include "gateway/TurnLedger.hpp"

#include <unistd.h>

#include <limits>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "foundation/Log.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/VoiceTurnResultIdentity.hpp"

namespace roridud {

namespace {

constexpr std::string_view persistenceFailed = "Turn ledger metadata persistence failed";

// Writes `snapshot` to `storageURL`; nothing when it reached the file, else (logged) the errno of the call the
// system refused, 0 when none refused it.
std::optional<int> writeLedgerFile(const std::filesystem::path& storageURL, const TurnLedger::Snapshot& snapshot) {
  std::string document;
  try {
    document = TurnLedger::encode(snapshot);
  } catch (const json::JsonException&) {
    return 0;
  }
  try {
    const int directory = SecureLocalFile::openDirectory(storageURL.parent_path(), true,
                                                         SecureLocalFile::LeafDirectoryPolicy::repairOwnerOnly);
    ::close(directory);
    if (document.size() > static_cast<std::size_t>(TurnLedger::maximumFileBytes)) {
      throw SecureLocalFileFailure(SecureLocalFileError::tooLarge);
    }
    SecureLocalFile::atomicWrite(asBytes(document), storageURL, TurnLedger::maximumFileBytes);
    return std::nullopt;
  } catch (const SecureLocalFileWriteFailure& refused) {
    Log::write(persistenceFailed);
    return refused.systemError();
  } catch (const std::exception&) {
    Log::write(persistenceFailed);
    return 0;
  }
}

}  // namespace

std::string_view TurnLedger::rawValue(InsertionState state) noexcept {
  switch (state) {
    case InsertionState::ready:
      return "ready";
    case InsertionState::inserting:
      return "inserting";
    case InsertionState::inserted:
      return "inserted";
    case InsertionState::ambiguous:
      return "ambiguous";
    case InsertionState::failed:
      return "failed";
    case InsertionState::cancelled:
      return "cancelled";
  }
  return "ambiguous";
}

std::optional<TurnLedger::InsertionState> TurnLedger::insertionStateFromRaw(std::string_view raw) noexcept {
  for (auto state : {InsertionState::ready, InsertionState::inserting, InsertionState::inserted,
                     InsertionState::ambiguous, InsertionState::failed, InsertionState::cancelled}) {
    if (rawValue(state) == raw) return state;
  }
  return std::nullopt;
}

std::string TurnLedger::encode(const Snapshot& snapshot) {
  json::Value ids = json::Value::array();
  for (const auto& id : snapshot.acceptedResultIDs) ids.push_back(id);
  const json::Value document{
      {"turn",
       {{"id", snapshot.turn.id.uuidString()},
        {"generation", snapshot.turn.generation},
        {"mode", roridud::rawValue(snapshot.turn.mode)}}},
      {"nextAudioSequence", snapshot.nextAudioSequence},
      {"audioBytes", snapshot.audioBytes},
      {"insertion", rawValue(snapshot.insertion)},
      {"acceptedResultIDs", std::move(ids)},
  };
  return json::write(document);
}

TurnLedger::Snapshot TurnLedger::decode(std::string_view document) {
  const json::Value root = json::parse(document, {json::ParseMode::lenient});
  const json::Value& turn = json::getObject(root, "turn");
  Snapshot snapshot;
  const auto id = Uuid::parse(json::get<std::string>(turn, "id"));
  const auto mode = turnModeFromRaw(json::get<std::string>(turn, "mode"));
  if (!id || !mode) throw json::JsonException(json::JsonError::wrongType, "turn: not a turn reference");
  snapshot.turn = TurnReference{*id, json::get<std::uint32_t>(turn, "generation"), *mode};
  snapshot.nextAudioSequence = json::get<std::uint32_t>(root, "nextAudioSequence");
  snapshot.audioBytes = json::get<std::int64_t>(root, "audioBytes");
  const auto insertion = insertionStateFromRaw(json::get<std::string>(root, "insertion"));
  if (!insertion) throw json::JsonException(json::JsonError::wrongType, "insertion: unknown state");
  snapshot.insertion = *insertion;
  for (const auto& element : json::getArray(root, "acceptedResultIDs")) {
    snapshot.acceptedResultIDs.insert(json::as<std::string>(element));
  }
  return snapshot;
}

TurnLedger::TurnLedger(std::optional<std::filesystem::path> storageURL, Executor* writer)
    : storageURL_(std::move(storageURL)), writer_(writer) {
  if (!storageURL_) return;
  Snapshot loaded;
  try {
    const Bytes data = SecureLocalFile::read(*storageURL_, maximumFileBytes);
    loaded = decode(toString(data));
  } catch (const std::exception&) {
    return;  // no stored ledger
  }
  // The process ended while an insertion was under way: whether it took effect is unknown.
  if (loaded.insertion == InsertionState::inserting) loaded.insertion = InsertionState::ambiguous;
  current_ = std::move(loaded);
  (void)persist();
}

bool TurnLedger::persist() {
  if (!storageURL_ || !current_) return true;
  std::lock_guard writing(writes_->writing);
  writes_->written = ++generation_;
  lastWriteFailure_ = writeLedgerFile(*storageURL_, *current_);
  return !lastWriteFailure_;
}

void TurnLedger::persistSoon() {
  if (writer_ == nullptr) {
    (void)persist();
    return;
  }
  if (!storageURL_ || !current_) return;
  writer_->post([writes = writes_, storageURL = *storageURL_, snapshot = *current_, generation = ++generation_] {
    std::lock_guard writing(writes->writing);
    if (generation <= writes->written) return;  // a later snapshot is on disk already
    writes->written = generation;
    (void)writeLedgerFile(storageURL, snapshot);
  });
}

void TurnLedger::startTurn(const TurnReference& turn) {
  current_ = Snapshot{turn, 0, 0, InsertionState::ready, {}};
  persistSoon();
}

std::optional<TurnLedger::NumberedFrame> TurnLedger::nextAudioFrame(std::int64_t byteCount) {
  if (byteCount <= 0 || !current_ || current_->insertion != InsertionState::ready) return std::nullopt;
  // The capture limits keep a turn far below both bounds; at a bound the frame is refused rather than wrapped.
  if (current_->nextAudioSequence == std::numeric_limits<std::uint32_t>::max() ||
      current_->audioBytes > std::numeric_limits<std::int64_t>::max() - byteCount) {
    return std::nullopt;
  }
  NumberedFrame frame{current_->turn, current_->nextAudioSequence};
  current_->nextAudioSequence += 1;
  current_->audioBytes += byteCount;
  return frame;
}

bool TurnLedger::accept(const TurnFinalResult& result) {
  if (!current_ || result.turnID != current_->turn.id || result.generation != current_->turn.generation) return false;
  if (current_->insertion != InsertionState::ready || !result.authoritative || !result.complete) return false;
  if (result.resultID.empty() || result.resultID.size() > TurnFinalResult::maximumResultIDBytes) return false;
  if (!current_->acceptedResultIDs.empty()) return false;
  current_->acceptedResultIDs.insert(result.resultID);
  persistSoon();
  return true;
}

bool TurnLedger::canFallback(const TurnReference& turn) const {
  return current_ && current_->turn == turn && current_->insertion == InsertionState::ready &&
         current_->acceptedResultIDs.empty();
}

bool TurnLedger::ownsAcceptedWinner(const VoiceTurnResultIdentity& identity) const {
  return current_ && current_->turn == identity.turn && current_->insertion == InsertionState::ready &&
         current_->acceptedResultIDs.size() == 1 && sameText(*current_->acceptedResultIDs.begin(), identity.resultID);
}

void TurnLedger::restartAudioNumbering() {
  if (!current_) return;
  current_->nextAudioSequence = 0;
  current_->audioBytes = 0;
}

bool TurnLedger::isCurrent(const Uuid& turnID, std::uint32_t generation) const {
  return current_ && current_->turn.id == turnID && current_->turn.generation == generation;
}

bool TurnLedger::beginInsertion() {
  if (!beginUnrecordedInsertion()) return false;
  if (!persist()) {
    current_->insertion = InsertionState::ready;
    return false;
  }
  return true;
}

bool TurnLedger::beginUnrecordedInsertion() {
  if (!current_ || current_->insertion != InsertionState::ready || current_->acceptedResultIDs.size() != 1) {
    return false;
  }
  current_->insertion = InsertionState::inserting;
  return true;
}

void TurnLedger::finishInsertion(InsertionState state) {
  if (!current_ || current_->insertion != InsertionState::inserting) return;
  current_->insertion = state;
  (void)persist();
}

void TurnLedger::cancel() {
  if (!current_) return;
  current_->insertion = InsertionState::cancelled;
  persistSoon();
}

}  // namespace roridud
