#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentvoice/DelegatedSpeech.hpp"
#include "base/Date.hpp"
#include "base/RawValueEnum.hpp"
#include "platform/Preferences.hpp"
#include "speech/model/SpeechKind.hpp"

namespace roridud {

// The board of agent-session events other agent processes reported: it records each one, decides whether it is
// worth speaking, and answers the user's progress question with a digest. By default only what needs the user
// (questions, approvals, failures), a root task's completion and events of projects the user worked with in
// the last four hours are spoken.
//
// The board, the mode and the primary projects live in the preferences. The event's detail text stays in memory
// only: nothing reads it back from the preferences, and agent text has no business in a plain settings file.
// Threading: main thread only.
class AnnouncementTriage {
 public:
  static constexpr const char* boardKey = "roridud.announce.deliveryBoard.v1";
  static constexpr const char* modeKey = "roridud.announce.mode";
  static constexpr const char* primaryProjectsKey = "roridud.announce.primaryProjects";
  static constexpr std::size_t capacity = 24;
  static constexpr std::size_t detailCharacters = 200;

  enum class DeliveryDisposition { pending, spoken, visible, deferred };
  enum class Mode { all, primaryOnly };
  enum class Decision { announce, swallow, digest };

  struct SessionEvent {
    std::string id;
    std::string source;
    std::string project;
    std::string kind;
    std::string text;  // in memory only
    Date at;
    DeliveryDisposition delivery = DeliveryDisposition::pending;

    friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
  };

  explicit AnnouncementTriage(Preferences& preferences);

  [[nodiscard]] Mode mode() const;
  void setMode(Mode mode);

  Decision triage(const std::string& eventID, std::string_view source, std::string_view project, SpeechKind kind,
                  std::string_view detail, DelegatedSpeechScope scope, Date at);
  void settle(const std::string& eventID, DeliveryDisposition disposition);
  void notePrimaryProject(std::string_view project, Date at);
  [[nodiscard]] bool isPrimary(std::string_view project, Date at) const;
  [[nodiscard]] std::vector<std::string> digestLines(std::size_t limit, Date at) const;
  [[nodiscard]] std::string spokenDigest(std::size_t limit, Date at) const;

  [[nodiscard]] const std::map<std::string, SessionEvent>& board() const { return board_; }
  [[nodiscard]] std::int64_t swallowedSinceDigest() const { return swallowedSinceDigest_; }
  [[nodiscard]] std::int64_t swallowedTotal() const { return swallowedTotal_; }

 private:
  void enforceBoardCapacity();
  void persistBoard();
  [[nodiscard]] std::optional<std::map<std::string, double>> primaryProjects() const;
  [[nodiscard]] std::vector<const SessionEvent*> newestFirst(std::size_t limit) const;

  Preferences& preferences_;
  std::map<std::string, SessionEvent> board_;
  std::int64_t swallowedSinceDigest_ = 0;
  std::int64_t swallowedTotal_ = 0;
};

template <>
struct RawValues<AnnouncementTriage::DeliveryDisposition> {
  static constexpr std::string_view typeName = "DeliveryDisposition";
  static constexpr std::pair<AnnouncementTriage::DeliveryDisposition, std::string_view> entries[] = {
      {AnnouncementTriage::DeliveryDisposition::pending, "pending"},
      {AnnouncementTriage::DeliveryDisposition::spoken, "spoken"},
      {AnnouncementTriage::DeliveryDisposition::visible, "visible"},
      {AnnouncementTriage::DeliveryDisposition::deferred, "deferred"},
  };
};

}  // namespace roridud
