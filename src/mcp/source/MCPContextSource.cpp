/*
 * Runs a typed search against an MCP server and turns the untrusted answer into context hits. A
 * search passes through the initialization gate, sends one tools/call, extracts the structured
 * payload and converts its elements one by one. Cancellation, revocation and the search
 * authorization are tested again after each suspension, since any of them can change while the
 * coroutine waits. The operations without a typed authorization only throw.
 */
#include "mcp/source/MCPContextSource.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/AsyncError.hpp"
#include "context/ContextSourceError.hpp"
#include "mcp/client/MCPJSONRPCTransport.hpp"
#include "mcp/policy/ContextSearchEffectAuthorization.hpp"
#include "mcp/source/MCPSourceJSON.hpp"

namespace roridud {

namespace {

constexpr std::string_view kSearchInactive = "Typed context.search.v1 authority is inactive.";
constexpr std::string_view kDisconnected = "MCP context source is disconnected.";
constexpr std::string_view kSearchRevoked = "Typed context.search.v1 authority was revoked.";

[[noreturn]] void throwCancelled() { throw Error<AsyncError>(AsyncError::cancelled); }

// A search can end in two ways: its task is cancelled, or the retrieval authorization behind it is
// revoked.
bool ended(const CancellationToken& cancellation, const ContextRetrievalAuthorization& authorization) {
  return cancellation.isCancelled() || authorization.isRevoked();
}

using mcp_source_json::member;
using mcp_source_json::stringMember;

// Two decimal digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  // Reads exactly `count` digits, so "2025" builds up as 2, 20, 202, 2025. A missing or non-digit
  // character gives -1, which no valid field can equal, so callers need only a range test.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

MCPContextSource::MCPContextSource(OwnerID ownerID, PersonalContextSourceManifest manifest,
                                   MCPContextConfiguration configuration,
                                   std::shared_ptr<MCPJSONRPCTransport> transport, Clock& clock)
    : ownerID_(std::move(ownerID)),
      manifest_(std::move(manifest)),
      configuration_(std::move(configuration)),
      transport_(std::move(transport)),
      clock_(clock),
      gate_(clock) {
  // The fallback kind avoids calling through a null transport; the null test below then refuses it
  // whatever the manifest says.
  const PersonalContextTransport kind = transport_ ? transport_->kind() : PersonalContextTransport::localEncrypted;
  if (!transport_ || kind != manifest_.transport ||
      (kind != PersonalContextTransport::stdio && kind != PersonalContextTransport::streamableHTTP)) {
    throw context_source_error::invalidResponse("MCP transport does not match its source manifest.");
  }
}

Task<std::vector<ContextHit>> MCPContextSource::retrieve(ContextQuery, std::shared_ptr<ContextRetrievalAuthorization> authorization,
                                                         CancellationToken cancellation) {
  if (cancellation.isCancelled() || (authorization && authorization->isRevoked())) throwCancelled();
  throw context_source_error::disconnected(std::string(kSearchInactive));
  // Not reached, but a co_return makes this function a coroutine, so the error is raised inside
  // the task's body. The untyped commit and reconcile below do the same.
  co_return {};
}

Task<ContextMutationReceipt> MCPContextSource::commit(ContextSourceMutation) {
  throw ContextSourceError(ContextSourceErrorCode::memoryGrantRevoked);
  co_return {};
}

Task<std::optional<ContextMutationReceipt>> MCPContextSource::reconcile(ContextSourceMutation) {
  throw ContextSourceError(ContextSourceErrorCode::memoryGrantRevoked);
  co_return std::nullopt;
}

Task<std::vector<ContextHit>> MCPContextSource::retrieve(
    ContextQuery query, std::shared_ptr<ContextRetrievalAuthorization> authorization,
    std::shared_ptr<const ContextSearchEffectAuthorization> searchAuthorization, CancellationToken cancellation) {
  if (!manifest_.supportsCitations || !configuration_.searchToolName) {
    throw context_source_error::readOnly(manifest_.sourceID);
  }
  // A caller may pass no retrieval authorization; a fresh one stands in so that the later tests
  // can dereference it.
  if (!authorization) authorization = std::make_shared<ContextRetrievalAuthorization>();
  if (!searchAuthorization) throw context_source_error::disconnected(std::string(kSearchInactive));
  const std::string& tool = *configuration_.searchToolName;
  // The connection generation is read again at each call, so a reconnect between two checks is
  // seen by the second. A refusal arrives as an exception.
  const auto check = [&] {
    searchAuthorization->check(manifest_.sourceID, tool, transport_->connectionGeneration(), cancellation);
  };
  if (ended(cancellation, *authorization)) throwCancelled();
  check();
  // This wait lies outside the try block below, so handshake errors reach the caller unchanged,
  // unlike errors of the search itself.
  const MCPNegotiatedCapabilities negotiated = co_await gate_.capabilities(
      transport_, configuration_.protocolVersion, manifest_.timeoutMilliseconds, cancellation);
  if (ended(cancellation, *authorization)) throwCancelled();
  check();
  if (!negotiated.tools.contains(tool)) {
    throw context_source_error::disconnected("MCP search capability is unavailable.");
  }

  std::vector<JSONValue> classes;
  for (const std::string& dataClass : query.dataClasses) classes.push_back(JSONValue::string(dataClass));
  std::map<std::string, JSONValue> arguments{{"query", JSONValue::string(query.text)},
                                             {"top_k", JSONValue::number(static_cast<double>(query.topK))},
                                             {"data_classes", JSONValue::array(classes)}};
  // The embedding is optional: the key is left out altogether when the query has none, instead of
  // being sent as an empty array.
  if (!query.embedding.empty()) {
    std::vector<JSONValue> embedding;
    embedding.reserve(query.embedding.size());
    for (double component : query.embedding) embedding.push_back(JSONValue::number(component));
    arguments.emplace("query_embedding", JSONValue::array(embedding));
  }
  const JSONValue params =
      JSONValue::object({{"name", JSONValue::string(tool)}, {"arguments", JSONValue::object(arguments)}});

  // From the last check before sending until the answer is read, every failure is the same disconnection:
  // what went wrong on the way is the transport's business, not the hub's. Unless the grant went while the search
  // was out: whatever came back then came back without authority, and that is what the hub is told.
  JSONValue result;
  // The failure is only noted here, because the test after the block must first decide whether
  // revocation or disconnection is reported.
  bool disconnected = false;
  try {
    if (ended(cancellation, *authorization)) throwCancelled();
    check();
    // Only a transport with the typed search interface can carry the authorization along with the
    // request; there is no fallback to an untyped send.
    auto* typed = dynamic_cast<MCPContextSearchTransport*>(transport_.get());
    if (typed == nullptr) throw context_source_error::disconnected(std::string(kDisconnected));
    result = co_await typed->requestContextSearch("tools/call", params, manifest_.timeoutMilliseconds,
                                                  searchAuthorization, cancellation);
    if (ended(cancellation, *authorization)) throwCancelled();
    check();
  } catch (...) {
    disconnected = true;
  }
  // Tested after success as well as failure, and before the answer is looked at. If only the
  // retrieval authorization was revoked, this test passes and the search ends as a plain
  // disconnection.
  if (cancellation.isCancelled() || !searchAuthorization->validateCurrent()) {
    throw context_source_error::disconnected(std::string(kSearchRevoked));
  }
  if (disconnected) throw context_source_error::disconnected(std::string(kDisconnected));

  // Only a boolean true counts as a tool error; an absent flag or one of another type lets the
  // answer go on to the shape checks.
  if (const json::Value* isError = member(result.value(), "isError"); isError != nullptr && isError->is_boolean() &&
                                                                       isError->get<bool>()) {
    throw context_source_error::invalidResponse("MCP search tool returned an error.");
  }
  const JSONValue payload = structuredPayload(result);
  const json::Value* results = member(payload.value(), "results");
  // An oversized list is refused, not shortened: 50 results pass, 51 fail the whole search.
  if (results == nullptr || !results->is_array() || results->size() > maximumResults) {
    throw context_source_error::invalidResponse("MCP search response had no bounded results.");
  }
  // Read once, so all hits without a usable time of their own share the same retrieval time.
  const Date readAt = clock_.wallNow();
  std::vector<ContextHit> hits;
  hits.reserve(results->size());
  // hitOf throws on a bad element, so one of them discards the hits already built.
  for (const json::Value& element : *results) hits.push_back(hitOf(JSONValue::from(element), query.dataClasses, readAt));
  if (ended(cancellation, *authorization)) throwCancelled();
  check();
  co_return hits;
}

ContextHit MCPContextSource::hitOf(const JSONValue& element, const std::set<std::string>& requestedClasses,
                                   Date readAt) const {
  const json::Value& object = element.value();
  const std::string* recordID = stringMember(object, "record_id");
  const std::string* text = stringMember(object, "text");
  const std::string* citation = stringMember(object, "citation");
  // The text must be present but may be empty; the record ID and the citation must also be
  // non-empty, since a hit is traced back through them.
  if (recordID == nullptr || text == nullptr || citation == nullptr || recordID->empty() || citation->empty()) {
    throw context_source_error::invalidResponse("MCP result omitted its mandatory citation.");
  }
  const std::string* dataClass = stringMember(object, "data_class");
  // The class must be both requested by this query and declared in the manifest, so a server
  // cannot widen either set through its answer.
  if (dataClass == nullptr || !requestedClasses.contains(*dataClass) || !manifest_.dataClasses.contains(*dataClass)) {
    throw context_source_error::invalidResponse("MCP result omitted or exceeded its requested data class.");
  }
  double relevance = 0;
  if (const json::Value* score = member(object, "score"); score != nullptr && score->is_number()) {
    // Keeps relevance within 0 to 1 whatever scale the server uses: 1.7 becomes 1 and -0.2 becomes
    // 0. A missing or non-numeric score counts as 0.
    relevance = std::clamp(score->get<double>(), 0.0, 1.0);
  }
  const std::string* label = stringMember(object, "citation_label");
  const std::string* provenance = stringMember(object, "provenance");
  std::optional<Date> retrievedAt;
  // A date that does not parse is not an error here; the hit falls back to the shared read time.
  if (const std::string* when = stringMember(object, "retrieved_at")) retrievedAt = parseDate(*when);
  std::optional<Date> validUntil;
  if (const std::string* until = stringMember(object, "valid_until")) validUntil = parseDate(*until);
  // The source ID comes from the manifest, not from the answer, so a server cannot attribute a hit
  // to another source.
  return ContextHit{manifest_.sourceID,
                    *recordID,
                    *dataClass,
                    *text,
                    relevance,
                    ContextCitation{manifest_.sourceID, *recordID, *citation,
                                    label != nullptr ? *label : manifest_.displayName},
                    provenance != nullptr ? *provenance : "mcp",
                    retrievedAt.value_or(readAt),
                    validUntil,
                    UntrustedContextPolicy::canonical()};
}

JSONValue MCPContextSource::structuredPayload(const JSONValue& result) {
  const json::Value& object = result.value();
  if (!object.is_object()) throw context_source_error::invalidResponse("MCP result was not an object.");
  // When present, this member wins and the content items are not looked at. Its type is not tested
  // here; retrieve does that when it looks for the results array.
  if (const json::Value* structured = member(object, "structuredContent")) return JSONValue::from(*structured);
  if (const json::Value* content = member(object, "content"); content != nullptr && content->is_array()) {
    for (const json::Value& item : *content) {
      const std::string* type = stringMember(item, "type");
      const std::string* text = stringMember(item, "text");
      // Items that are not text, or are longer than the limit, are skipped without an error, so a
      // later item can still supply the payload.
      if (type == nullptr || *type != "text" || text == nullptr || text->size() > maximumContentTextBytes) continue;
      try {
        // The first item that parses is taken, whatever JSON it holds. With "Found two" followed
        // by an object, the first fails to parse and the object is returned.
        return JSONValue::parse(*text);
      } catch (const std::exception&) {
        continue;  // prose before the JSON item is allowed
      }
    }
  }
  throw context_source_error::invalidResponse("MCP result omitted structured content.");
}

std::optional<Date> MCPContextSource::parseDate(std::string_view text) {
  // yyyy-mm-ddThh:mm:ss then Z or +hh:mm / -hh:mm
  if (text.size() < 20) return std::nullopt;
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // These ranges also catch the -1 that digits returns. Second 60 is let through for leap seconds,
  // and timegm carries it into the next minute, so 23:59:60 becomes midnight.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must have passed its range test before it indexes the table. February gets 29 days
  // in 2024 and 2000, but 28 in 2100.
  const int monthDays = kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (day > monthDays) return std::nullopt;
  const std::string_view zone = text.substr(19);
  long offsetSeconds = 0;
  if (zone == "Z" || zone == "z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int offsetHours = digits(zone, 1, 2), offsetMinutes = digits(zone, 4, 2);
    if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 12:00:00+02:00 gives 7200 seconds and thus 10:00:00 UTC.
    offsetSeconds = (offsetHours * 3600L + offsetMinutes * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm calendar{};
  calendar.tm_year = year - 1900;
  calendar.tm_mon = month - 1;
  calendar.tm_mday = day;
  calendar.tm_hour = hour;
  calendar.tm_min = minute;
  calendar.tm_sec = second;
  // timegm reads the fields as UTC; mktime would apply the machine's own time zone and shift the
  // result.
  const std::time_t utc = ::timegm(&calendar);
  return Date::fromUnixSeconds(static_cast<double>(utc - offsetSeconds));
}

}  // namespace roridud
