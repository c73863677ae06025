/*
 * Records agent events on a small board and decides for each whether to announce it, swallow it or
 * call for a digest. `triage` puts an event on the board as pending and saves it before deciding;
 * `settle` later replaces pending with the outcome, so it finds nothing for an event never triaged
 * or already evicted. The board is read from the preferences once, in the constructor, and written
 * back after a change, while the mode and the primary projects are read afresh on each use.
 * `notePrimaryProject` feeds `isPrimary`, which steers both the decision and the star in the
 * digest lines.
 */
#include "agentvoice/AnnouncementTriage.hpp"

#include <algorithm>
#include <limits>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "foundation/RuntimeNumericSafety.hpp"

namespace roridud {
namespace {

using Disposition = AnnouncementTriage::DeliveryDisposition;

// A project counts as primary for 4 hours after it was last noted, but its entry is kept for 8.
constexpr double kPrimarySeconds = 14'400;
constexpr double kPrimaryMemorySeconds = 28'800;
constexpr std::int64_t kDigestEvery = 3;

// Both writing and lookup go through this key, so " App " and "app" are the same project.
std::string projectKey(std::string_view project) { return text::lowercased(text::trimmed(project)); }

// All or nothing: one item with a missing field or an unknown delivery rejects the whole board,
// and the constructor then starts empty. `text` stays empty on decoded events because it is never
// written.
std::optional<std::map<std::string, AnnouncementTriage::SessionEvent>> decodeBoard(const std::string& text) {
  try {
    const json::Value document = json::parse(text);
    std::map<std::string, AnnouncementTriage::SessionEvent> board;
    for (const auto& [key, item] : json::asObject(document).items()) {
      AnnouncementTriage::SessionEvent event;
      event.id = json::get<std::string>(item, "id");
      event.source = json::get<std::string>(item, "source");
      event.project = json::get<std::string>(item, "project");
      event.kind = json::get<std::string>(item, "kind");
      event.at = json::get<Date>(item, "at");
      const auto delivery = fromRawValue<Disposition>(json::get<std::string>(item, "delivery"));
      if (!delivery) return std::nullopt;
      event.delivery = *delivery;
      board.emplace(key, std::move(event));
    }
    return board;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

AnnouncementTriage::AnnouncementTriage(Preferences& preferences) : preferences_(preferences) {
  if (const auto stored = preferences_.value(boardKey)) {
    if (auto board = decodeBoard(*stored)) {
      board_ = std::move(*board);
      // A stored board may hold more than `capacity` events, so the limit is applied on loading
      // too.
      enforceBoardCapacity();
    }
  }
}

// The value is stored as JSON, so the string carries its quotes. Anything absent, unparsable or
// other than "all" reads as `primaryOnly`, the quieter mode.
AnnouncementTriage::Mode AnnouncementTriage::mode() const {
  const auto stored = preferences_.value(modeKey);
  try {
    if (stored && json::as<std::string>(json::parse(*stored)) == "all") return Mode::all;
  } catch (const std::exception&) {
  }
  return Mode::primaryOnly;
}

void AnnouncementTriage::setMode(Mode mode) {
  preferences_.set(modeKey, json::write(json::Value(mode == Mode::all ? "all" : "primaryOnly")));
}

void AnnouncementTriage::enforceBoardCapacity() {
  while (board_.size() > capacity) {
    // Age goes by the event's own date, not by insertion: an event reported with the oldest date
    // on a full board is itself the one dropped. On equal dates the smallest key goes first.
    const auto oldest = std::min_element(board_.begin(), board_.end(), [](const auto& a, const auto& b) {
      return a.second.at.sinceReference < b.second.at.sinceReference;
    });
    board_.erase(oldest);
  }
}

void AnnouncementTriage::persistBoard() {
  try {
    json::Value document = json::Value::object();
    for (const auto& [key, event] : board_) {
      json::Value item = json::Value::object();
      item["id"] = event.id;
      item["source"] = event.source;
      item["project"] = event.project;
      item["kind"] = event.kind;
      item["at"] = json::fromDate(event.at);
      item["delivery"] = std::string(rawValue(event.delivery));
      document[key] = std::move(item);
    }
    preferences_.set(boardKey, json::write(document));
  } catch (const std::exception&) {
    // A board that cannot be encoded is not written.
  }
}

// An event ID seen before replaces its old entry and returns to pending, even if it had been
// spoken. Saving comes before the decision, so swallowed events still show up in the digests.
AnnouncementTriage::Decision AnnouncementTriage::triage(const std::string& eventID, std::string_view source,
                                                        std::string_view project, SpeechKind kind,
                                                        std::string_view detail, DelegatedSpeechScope scope, Date at) {
  board_.insert_or_assign(eventID, SessionEvent{eventID, std::string(source), std::string(project),
                                                std::string(rawValue(kind)),
                                                std::string(text::graphemePrefix(detail, detailCharacters)), at,
                                                Disposition::pending});
  enforceBoardCapacity();
  persistBoard();
  // A completion outside the root session gets no such pass: it falls through to the mode and
  // primary project checks below.
  if (kind == SpeechKind::completed && scope == DelegatedSpeechScope::rootSession) return Decision::announce;
  if (mode() == Mode::all) return Decision::announce;
  if (kind == SpeechKind::question || kind == SpeechKind::approval || kind == SpeechKind::failed) {
    return Decision::announce;
  }
  if (isPrimary(project, at)) return Decision::announce;
  ++swallowedSinceDigest_;
  ++swallowedTotal_;
  // With a limit of 3, the first two swallowed events return `swallow`, the third returns `digest`
  // and the count restarts at 0. `swallowedTotal_` runs on, and neither counter is persisted.
  if (swallowedSinceDigest_ >= kDigestEvery) {
    swallowedSinceDigest_ = 0;
    return Decision::digest;
  }
  return Decision::swallow;
}

void AnnouncementTriage::settle(const std::string& eventID, DeliveryDisposition disposition) {
  const auto found = board_.find(eventID);
  // Spoken is final: a later report cannot turn it back into visible or deferred. The other
  // dispositions may still replace each other.
  if (found == board_.end() || found->second.delivery == Disposition::spoken) return;
  found->second.delivery = disposition;
  persistBoard();
}

// Maps project key to the Unix seconds at which it was last noted. One value that is not a number
// makes the whole map unreadable, which callers treat like an absent one.
std::optional<std::map<std::string, double>> AnnouncementTriage::primaryProjects() const {
  const auto stored = preferences_.value(primaryProjectsKey);
  if (!stored) return std::nullopt;
  try {
    std::map<std::string, double> projects;
    const json::Value document = json::parse(*stored);
    for (const auto& [key, value] : json::asObject(document).items()) {
      projects[key] = json::as<double>(value);
    }
    return projects;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void AnnouncementTriage::notePrimaryProject(std::string_view project, Date at) {
  const std::string key = projectKey(project);
  if (key.empty()) return;
  // An unreadable map is replaced here by a new one holding just this project.
  auto projects = primaryProjects().value_or(std::map<std::string, double>{});
  const double now = at.unixSeconds();
  projects[key] = now;
  // Pruning happens only on writing, so old entries can linger until the next project is noted.
  // The entry just set has age 0 and survives.
  std::erase_if(projects, [now](const auto& entry) { return now - entry.second >= kPrimaryMemorySeconds; });
  json::Value document = json::Value::object();
  for (const auto& [name, seconds] : projects) document[name] = seconds;
  preferences_.set(primaryProjectsKey, json::write(document));
}

bool AnnouncementTriage::isPrimary(std::string_view project, Date at) const {
  const std::string key = projectKey(project);
  if (key.empty()) return false;
  const auto projects = primaryProjects();
  if (!projects || projects->empty()) return false;
  const auto found = projects->find(key);
  // Noted at second 1000, a project is primary up to 15399 and no longer at 15400. The age has no
  // lower bound, so a note dated after `at` counts as primary.
  return found != projects->end() && at.unixSeconds() - found->second < kPrimarySeconds;
}

// The pointers refer to entries of `board_` and must not outlive a change to it; both callers use
// them up before returning.
std::vector<const AnnouncementTriage::SessionEvent*> AnnouncementTriage::newestFirst(std::size_t limit) const {
  std::vector<const SessionEvent*> events;
  for (const auto& [key, event] : board_) events.push_back(&event);
  // The board is walked in key order and the sort is stable, so events with equal dates stay in
  // key order and the digest does not shuffle between calls.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto* a, const auto* b) { return a->at.sinceReference > b->at.sinceReference; });
  if (events.size() > limit) events.resize(limit);
  return events;
}

std::vector<std::string> AnnouncementTriage::digestLines(std::size_t limit, Date at) const {
  std::vector<std::string> lines;
  for (const SessionEvent* event : newestFirst(limit)) {
    // Partial minutes are dropped: 59 seconds gives 0 and reads as just now, 150 seconds gives 2.5
    // and reads as 2 minutes.
    const std::int64_t minutes = RuntimeNumericSafety::nonnegativeInt(
        (at.unixSeconds() - event->at.unixSeconds()) / 60, RoundingRule::towardZero,
        std::numeric_limits<std::int64_t>::max());
    const std::string age = minutes == 0 ? "刚刚" : std::to_string(minutes) + " 分钟前";
    const std::string mark = isPrimary(event->project, at) ? "\u2605" : "\u00b7";
    lines.push_back(mark + " " + event->project + "\uff08" + event->source + "\uff09" + event->kind + " \u2014 " + age);
  }
  return lines;
}

std::string AnnouncementTriage::spokenDigest(std::size_t limit, Date) const {
  const auto events = newestFirst(limit);
  // Also reached with a limit of 0, whatever the board holds.
  if (events.empty()) return "No agent sessions have reported yet.";
  std::string digest = "Recent agent sessions: ";
  for (std::size_t index = 0; index < events.size(); ++index) {
    if (index > 0) digest += "; ";
    // Each event contributes its project, kind and delivery, so two events read "project kind
    // delivery; project kind delivery" before the closing full stop.
    digest += events[index]->project + " " + events[index]->kind + " " + std::string(rawValue(events[index]->delivery));
  }
  return digest + ".";
}

}  // namespace roridud
