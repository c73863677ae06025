#include "platform/linux/atspi/AtspiBrowserPageQuery.hpp"

#include <atspi/atspi-constants.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <vector>

#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "platform/linux/session/SdBusPollTimeout.hpp"

namespace roridud {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
// Where an object reference names nothing.
constexpr std::string_view kNullPath = "/org/a11y/atspi/null";

// An object on the accessibility bus: the connection that serves it and its path there.
struct ObjectReference {
  std::string bus;
  std::string path;
};

struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

std::uint64_t microsecondsLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

// One method call answered by the deadline, its arguments appended by `append`; null when it failed or the time ran
// out (sd-bus drops the late reply when it comes).
template <class Append>
Message call(sd_bus* bus, const ObjectReference& object, const char* interface, const char* member,
             SteadyClock::time_point deadline, Append append) {
  const std::uint64_t left = microsecondsLeft(deadline);
  // sd-bus reads a timeout of 0 as its own default of 25 s.
  if (left == 0) return nullptr;
  sd_bus_message* request = nullptr;
  if (sd_bus_message_new_method_call(bus, &request, object.bus.c_str(), object.path.c_str(), interface, member) < 0) {
    return nullptr;
  }
  const Message owned(request);
  if (append(request) < 0) return nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int status = sd_bus_call(bus, request, left, &error, &reply);
  sd_bus_error_free(&error);
  if (status < 0) return nullptr;
  return Message(reply);
}

Message call(sd_bus* bus, const ObjectReference& object, const char* interface, const char* member,
             SteadyClock::time_point deadline) {
  return call(bus, object, interface, member, deadline, [](sd_bus_message*) { return 0; });
}

// Reads an array of object references, "a(so)", leaving out the ones that name nothing.
std::optional<std::vector<ObjectReference>> readReferences(sd_bus_message* message) {
  if (sd_bus_message_enter_container(message, 'a', "(so)") < 0) return std::nullopt;
  std::vector<ObjectReference> references;
  int entered = 0;
  while ((entered = sd_bus_message_enter_container(message, 'r', "so")) > 0) {
    const char* bus = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(message, "so", &bus, &path) < 0 || sd_bus_message_exit_container(message) < 0) {
      return std::nullopt;
    }
    if (bus != nullptr && *bus != '\0' && path != nullptr && path != kNullPath) references.push_back({bus, path});
  }
  if (entered < 0 || sd_bus_message_exit_container(message) < 0) return std::nullopt;
  return references;
}

std::optional<std::vector<ObjectReference>> children(sd_bus* bus, const ObjectReference& object,
                                                     SteadyClock::time_point deadline) {
  const Message reply = call(bus, object, kAccessibleInterface, "GetChildren", deadline);
  if (!reply) return std::nullopt;
  return readReferences(reply.get());
}

std::optional<std::uint32_t> processOf(sd_bus* bus, const std::string& connection, SteadyClock::time_point deadline) {
  const Message reply = call(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", deadline,
                             [&](sd_bus_message* request) { return sd_bus_message_append(request, "s", connection.c_str()); });
  std::uint32_t process = 0;
  if (!reply || sd_bus_message_read(reply.get(), "u", &process) < 0) return std::nullopt;
  return process;
}

std::optional<bool> isActive(sd_bus* bus, const ObjectReference& object, SteadyClock::time_point deadline) {
  const Message reply = call(bus, object, kAccessibleInterface, "GetState", deadline);
  const void* words = nullptr;
  std::size_t size = 0;
  if (!reply || sd_bus_message_read_array(reply.get(), 'u', &words, &size) < 0 || size < sizeof(std::uint32_t)) {
    return std::nullopt;
  }
  return (static_cast<const std::uint32_t*>(words)[0] & (1U << ATSPI_STATE_ACTIVE)) != 0;
}

std::optional<std::string> nameOf(sd_bus* bus, const ObjectReference& object, SteadyClock::time_point deadline) {
  const Message reply = call(bus, object, "org.freedesktop.DBus.Properties", "Get", deadline, [](sd_bus_message* request) {
    return sd_bus_message_append(request, "ss", kAccessibleInterface, "Name");
  });
  const char* name = nullptr;
  if (!reply || sd_bus_message_enter_container(reply.get(), 'v', "s") < 0 ||
      sd_bus_message_read(reply.get(), "s", &name) < 0 || name == nullptr) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::uint32_t> roleOf(sd_bus* bus, const ObjectReference& object, SteadyClock::time_point deadline) {
  const Message reply = call(bus, object, kAccessibleInterface, "GetRole", deadline);
  std::uint32_t role = 0;
  if (!reply || sd_bus_message_read(reply.get(), "u", &role) < 0) return std::nullopt;
  return role;
}

// The targets of the object's relations of one type, from its relation set "a(ua(so))".
std::optional<std::vector<ObjectReference>> related(sd_bus* bus, const ObjectReference& object, AtspiRelationType type,
                                                    SteadyClock::time_point deadline) {
  const Message reply = call(bus, object, kAccessibleInterface, "GetRelationSet", deadline);
  if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "(ua(so))") < 0) return std::nullopt;
  std::vector<ObjectReference> targets;
  int entered = 0;
  while ((entered = sd_bus_message_enter_container(reply.get(), 'r', "ua(so)")) > 0) {
    std::uint32_t relation = 0;
    if (sd_bus_message_read(reply.get(), "u", &relation) < 0) return std::nullopt;
    const auto these = readReferences(reply.get());
    if (!these || sd_bus_message_exit_container(reply.get()) < 0) return std::nullopt;
    if (relation == static_cast<std::uint32_t>(type)) targets.insert(targets.end(), these->begin(), these->end());
  }
  if (entered < 0) return std::nullopt;
  return targets;
}

std::optional<std::string> documentURI(sd_bus* bus, const ObjectReference& document, SteadyClock::time_point deadline) {
  const Message reply = call(bus, document, "org.a11y.atspi.Document", "GetAttributeValue", deadline,
                             [](sd_bus_message* request) { return sd_bus_message_append(request, "s", "URI"); });
  const char* uri = nullptr;
  if (!reply || sd_bus_message_read(reply.get(), "s", &uri) < 0 || uri == nullptr || *uri == '\0') return std::nullopt;
  return std::string(uri);
}

}  // namespace

AtspiBrowserPageQuery::~AtspiBrowserPageQuery() { disconnect(); }

void AtspiBrowserPageQuery::disconnect() {
  sdBusCloseWithoutFlush(bus_);
  bus_ = nullptr;
}

sd_bus* AtspiBrowserPageQuery::connection(SteadyClock::time_point deadline) {
  if (bus_ != nullptr && sd_bus_is_open(bus_) > 0) return bus_;
  disconnect();
  // The bus launcher's answer is kept: it names the same bus for as long as the session lasts, and asking the
  // session bus again would spend a query's time. A connection that breaks asks again.
  if (address_.empty()) address_ = AtspiAccessibilityBackend::accessibilityBusAddress();
  if (address_.empty()) return nullptr;
  sd_bus* bus = nullptr;
  const auto left = static_cast<int>(microsecondsLeft(deadline) / 1000);
  // Without the greeting awaited here, the first call would wait for it up to sd-bus's 90 s.
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0 || !sdBusAwaitReady(bus, -1, std::max(left, 0))) {
    sdBusCloseWithoutFlush(bus);
    address_.clear();
    return nullptr;
  }
  bus_ = bus;
  return bus_;
}

std::optional<BrowserPageAnswer> AtspiBrowserPageQuery::query(std::int32_t processIdentifier,
                                                               std::string_view windowTitle,
                                                               std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  if (windowTitle.empty() || processIdentifier <= 0) return std::nullopt;
  sd_bus* bus = connection(deadline);
  if (bus == nullptr) return std::nullopt;
  const auto answer = [&]() -> std::optional<BrowserPageAnswer> {
    const auto applications =
        children(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, deadline);
    if (!applications) return std::nullopt;
    // The browser's own process, on the bus once: a second connection of the same process is not told apart.
    std::optional<ObjectReference> browser;
    for (const ObjectReference& application : *applications) {
      const auto process = processOf(bus, application.bus, deadline);
      // An application that left the bus meanwhile.
      if (!process) continue;
      if (*process != static_cast<std::uint32_t>(processIdentifier)) continue;
      if (browser) return std::nullopt;
      browser = application;
    }
    if (!browser) return std::nullopt;
    const auto windows = children(bus, *browser, deadline);
    if (!windows) return std::nullopt;
    // The captured window among the browser's: the one named by its title, or, of several so named, the active one.
    struct Named {
      ObjectReference window;
      std::string name;
    };
    std::vector<Named> named;
    for (const ObjectReference& window : *windows) {
      auto name = nameOf(bus, window, deadline);
      if (!name) return std::nullopt;
      if (name->starts_with(windowTitle)) named.push_back({window, std::move(*name)});
    }
    if (named.size() > 1) {
      std::vector<Named> active;
      for (Named& candidate : named) {
        const auto isFront = isActive(bus, candidate.window, deadline);
        if (!isFront) return std::nullopt;
        if (*isFront) active.push_back(std::move(candidate));
      }
      named = std::move(active);
    }
    if (named.size() != 1) return std::nullopt;
    const ObjectReference* front = &named.front().window;
    const std::string mode = named.front().name.size() == windowTitle.size() ? "normal" : "private";
    const auto documents = related(bus, *front, ATSPI_RELATION_EMBEDS, deadline);
    if (!documents || documents->size() != 1) return std::nullopt;
    if (roleOf(bus, documents->front(), deadline) != static_cast<std::uint32_t>(ATSPI_ROLE_DOCUMENT_WEB)) {
      return std::nullopt;
    }
    const auto uri = documentURI(bus, documents->front(), deadline);
    if (!uri) return std::nullopt;
    return BrowserPageAnswer{*uri, mode};
  }();
  if (sd_bus_is_open(bus) <= 0) disconnect();
  return answer;
}

}  // namespace roridud
