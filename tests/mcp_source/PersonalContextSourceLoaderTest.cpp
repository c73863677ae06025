/*
 * Writes a context source file into a temporary home, loads it, and compares either the sources
 * built or the exact text of the refusal. The Home helper carries this path: it writes the file
 * with a chosen mode, then loads it and turns an exception into its message, with an empty string
 * for success. The tables rely on exact messages to show which check refused a file and, where an
 * entry breaks several rules, which check comes first. HTTP entries need a transport factory, so
 * their test calls the loader directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/SystemClock.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "mcp/source/PersonalContextSourceLoader.hpp"
#include "support/ScopedEnvironment.hpp"
#include "ScriptedTransport.hpp"

namespace roridud {
namespace {

// The owner's file under a home of its own.
struct Home {
  testing::TemporaryDirectory home;
  // Members are initialized in the order they are declared, so the directory has to stay above
  // this path, which is derived from it.
  std::filesystem::path file = PersonalContextSourceLoader::defaultPath(home.path());

  // The default mode is the one the loader demands, so a test passes another only when the mode is
  // its subject.
  void write(const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the mode changes or a load begins. Truncation lets a test write the same Home twice.
    // The mode is set separately because the one a new file gets depends on the process umask.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
  }
  // The sources, or the refusal's text.
  std::string load(std::vector<std::shared_ptr<PersonalContextSource>>* sources = nullptr) {
    // A refusal leaves the caller's vector untouched, since it is assigned only after the load has
    // returned. Without a factory argument, an HTTP entry is refused here.
    try {
      auto loaded = PersonalContextSourceLoader::load(OwnerID("owner"), file, SystemClock::shared());
      if (sources != nullptr) *sources = std::move(loaded);
      return "";
    } catch (const std::exception& error) {
      return error.what();
    }
  }
};

// A stdio entry with `extra` members, or with `replace` as its whole body.
std::string stdioEntry(std::string_view extra = "") {
  // The entry is valid as it stands, so a case that adds one member knows what caused the refusal.
  // The body is left open after cwd, which is why the added text has to begin with a comma.
  return std::string(R"({"source_id":"notes","display_name":"Notes","transport":"stdio","read_capabilities":["keyword_search"],
    "trust_zone":"external_personal","data_classes":["notes"],"retention_policy":"kept","search_tool":"context.search.v1",
    "executable":"/usr/bin/node","cwd":"/tmp")") +
         std::string(extra) + "}";
}
std::string document(const std::string& entries) { return R"({"version":1,"sources":[)" + entries + "]}"; }

// The rows also fix the order of the checks. The entry holding only a nested Token lacks every
// required member, yet the secret is what gets reported, so that search runs before the shape
// check. It looks at any depth and in any letter case.
TEST(PersonalContextSourceLoader, RefusesTheWholeFileAtItsFirstProblem) {
  std::string twentyOne;
  // All 21 entries share one source_id, yet the row expects the text about too many sources, while
  // two such entries give an invalid manifest. The count is therefore checked before duplicates.
  for (int i = 0; i < 21; ++i) twentyOne += (i ? "," : "") + stdioEntry();
  // The array holds seventeen arguments, eight from the first piece and nine from the second. None
  // looks like an option or a credential, yet the row expects the same text as one with a --TOKEN
  // argument.
  const std::string sixteen = R"([)" + std::string("\"a\",\"a\",\"a\",\"a\",\"a\",\"a\",\"a\",\"a\",") +
                              "\"a\",\"a\",\"a\",\"a\",\"a\",\"a\",\"a\",\"a\",\"a\"]";
  struct Case {
    std::string text;
    std::string error;
  };
  // Some rows differ by a single step. An auth_ref of "a b" is refused for its form, while
  // notes-key has a good form and is refused because a stdio entry may not have one. A missing cwd
  // and a relative cwd also give different texts. For HTTP, a query or user details in the
  // endpoint refuse it as if there were no endpoint.
  const std::vector<Case> cases = {
      {"not json", "Context source config is malformed."},
      {R"({"version":1,"sources":[{"nested":{"Token":"x"}}]})", "Inline secret field Token is forbidden; use auth_ref."},
      {document(stdioEntry(R"(,"capability_egress":{"context.search.v1":true,"API_KEY":false})")),
       "Inline secret field API_KEY is forbidden; use auth_ref."},
      {document(stdioEntry(R"(,"owner_id":"someone")")), "Owner field owner_id is forbidden in context source config."},
      {R"({"version":1,"sources":[],"extra":1})", "Context source config has an unsupported shape."},
      {document(stdioEntry(R"(,"colour":"red")")), "Context source config has an unsupported shape."},
      {R"({"version":1,"sources":[{"source_id":"n","display_name":"N","transport":"stdio","read_capabilities":[],
          "trust_zone":"ephemeral","data_classes":[]}]})",
       "Context source config has an unsupported shape."},
      {document(stdioEntry(R"(,"timeout_ms":"fast")")), "Context source config is malformed."},
      {document(stdioEntry(R"(,"write_capabilities":["overwrite"])")), "Context source config is malformed."},
      {R"({"version":2,"sources":[]})", "Context source config version is unsupported."},
      {document(twentyOne), "Context source config contains too many sources."},
      {document(stdioEntry() + "," + stdioEntry()), "Context source manifest is invalid."},
      {document(stdioEntry(R"(,"protocol_version":"2025-06-18")")), "Context source manifest is invalid."},
      {document(R"({"source_id":"n","display_name":"","transport":"stdio","read_capabilities":[],"trust_zone":"ephemeral",
          "data_classes":[],"retention_policy":"r","executable":"/usr/bin/node","cwd":"/tmp"})"),
       "Context source manifest is invalid."},
      {document(R"({"source_id":")" + std::string(129, 'n') + R"(","display_name":"N","transport":"stdio","read_capabilities":[],
          "trust_zone":"ephemeral","data_classes":[],"retention_policy":"r","executable":"/usr/bin/node","cwd":"/tmp"})"),
       "Context source manifest is invalid."},
      {document(R"({"source_id":"n","display_name":"N","transport":"local_encrypted","read_capabilities":[],
          "trust_zone":"ephemeral","data_classes":[],"retention_policy":"r"})"),
       "Context source manifest is invalid."},
      {document(stdioEntry(R"(,"supports_citations":false)")),
       "Frozen context.search.v1 or memory.write.v1 tools do not match the manifest."},
      {document(R"({"source_id":"n","display_name":"N","transport":"stdio","read_capabilities":["records"],
          "trust_zone":"ephemeral","data_classes":[],"retention_policy":"r","executable":"/usr/bin/node","cwd":"/tmp"})"),
       "Frozen context.search.v1 or memory.write.v1 tools do not match the manifest."},
      {document(stdioEntry(R"(,"write_capabilities":["delete_records"],"delete_tool":"memory.write.v1")")),
       "Frozen context.search.v1 or memory.write.v1 tools do not match the manifest."},
      {document(stdioEntry(R"(,"capability_egress":{"other":true})")),
       "Frozen context.search.v1 or memory.write.v1 tools do not match the manifest."},
      {document(stdioEntry(R"(,"auth_ref":"a b")")), "auth_ref is not an opaque Keychain reference."},
      {document(stdioEntry(R"(,"auth_ref":"a/b")")), "auth_ref is not an opaque Keychain reference."},
      {document(stdioEntry(R"(,"auth_ref":")" + std::string(129, 'a') + "\"")),
       "auth_ref is not an opaque Keychain reference."},
      {document(stdioEntry(R"(,"auth_ref":"notes-key")")), "STDIO source requires absolute executable and cwd."},
      {document(R"({"source_id":"n","display_name":"N","transport":"stdio","read_capabilities":[],"trust_zone":"ephemeral",
          "data_classes":[],"retention_policy":"r","executable":"/usr/bin/node"})"),
       "STDIO source requires absolute executable and cwd."},
      {document(stdioEntry(R"(,"arguments":["-H"])")), "Inline secret field arguments is forbidden; use auth_ref."},
      {document(stdioEntry(R"(,"arguments":["--TOKEN=abc"])")), "Inline secret field arguments is forbidden; use auth_ref."},
      {document(stdioEntry(R"(,"arguments":[""])")), "Inline secret field arguments is forbidden; use auth_ref."},
      {document(stdioEntry(R"(,"arguments":)" + sixteen)), "Inline secret field arguments is forbidden; use auth_ref."},
      {document(R"({"source_id":"n","display_name":"N","transport":"stdio","read_capabilities":[],"trust_zone":"ephemeral",
          "data_classes":[],"retention_policy":"r","executable":"/usr/bin/node","cwd":"relative"})"),
       "MCP stdio requires exact absolute paths."},
      {document(R"({"source_id":"h","display_name":"H","transport":"streamable_http","read_capabilities":[],
          "trust_zone":"ephemeral","data_classes":[],"retention_policy":"r","endpoint":"https://example.test/mcp?key=1"})"),
       "Streamable HTTP source requires one endpoint."},
      {document(R"({"source_id":"h","display_name":"H","transport":"streamable_http","read_capabilities":[],
          "trust_zone":"ephemeral","data_classes":[],"retention_policy":"r","endpoint":"https://me:pw@example.test/mcp"})"),
       "Streamable HTTP source requires one endpoint."},
  };
  for (const Case& c : cases) {
    // The trace is cut to 160 characters because some texts, such as the one with 21 entries,
    // would flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 160));
    Home home;
    home.write(c.text);
    EXPECT_EQ(home.load(), c.error);
  }
}

// Three entries in one file cover values that are given, out of range and left out, so each
// default is seen beside a case that overrides it.
TEST(PersonalContextSourceLoader, BuildsEachEntryWithItsDefaults) {
  Home home;
  // The argument --tokenizer begins like a secret option but must be accepted, so the secret check
  // may not refuse on the prefix alone. The null auth_ref counts as absent; a real reference would
  // refuse this stdio entry.
  home.write(document(stdioEntry(R"(,"arguments":["--tokenizer","server.js"],"timeout_ms":9000,"auth_ref":null)") + "," +
                      R"({"source_id":"quiet","display_name":"Quiet","transport":"stdio","read_capabilities":[],
                          "trust_zone":"ephemeral","data_classes":["x","x"],"retention_policy":"none","timeout_ms":0,
                          "write_capabilities":["upsert_facts","delete_records"],"supports_delete":true,
                          "write_tool":"memory.write.v1","delete_tool":"memory.forget.v1",
                          "capability_egress":{"memory.write.v1":false,"memory.forget.v1":true},
                          "executable":"/usr/bin/node","cwd":"/tmp"})" +
                      "," +
                      R"({"source_id":"plain","display_name":"Plain","transport":"stdio","read_capabilities":[],
                          "trust_zone":"ephemeral","data_classes":[],"retention_policy":"none",
                          "executable":"/usr/bin/node","cwd":"/tmp"})"));
  std::vector<std::shared_ptr<PersonalContextSource>> sources;
  ASSERT_EQ(home.load(&sources), "");
  ASSERT_EQ(sources.size(), 3U);
  const auto first = std::dynamic_pointer_cast<MCPContextSource>(sources[0]);
  const auto second = std::dynamic_pointer_cast<MCPContextSource>(sources[1]);
  // A failed cast gives a null pointer, so the test has to stop here before the reads below.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ownerID(), OwnerID("owner"));
  // The file asks for 9000, which is lowered to 5000 and not refused. The second entry asks for 0
  // and is raised to 1, and the third names no timeout and gets the loader's default.
  EXPECT_EQ(first->manifest().timeoutMilliseconds, 5000);
  EXPECT_TRUE(first->manifest().supportsCitations) << "citations default on for a readable source";
  EXPECT_FALSE(first->manifest().authReference);
  EXPECT_EQ(first->manifest().health.state, ContextSourceHealthState::healthy);
  // The tool is the one the entry names. The third entry names none, and its configuration leaves
  // the search tool empty instead of assuming this one.
  EXPECT_EQ(first->configuration().searchToolName, "context.search.v1");
  // The entry gives no protocol version, so this is the default; naming 2025-06-18 refuses the
  // file in the table above.
  EXPECT_EQ(first->configuration().protocolVersion, "2025-11-25");
  EXPECT_EQ(first->transport()->connectionGeneration(), 0U) << "nothing is started by loading";
  // The arguments reach the transport in the order of the file and without the executable in
  // front.
  EXPECT_EQ(first->transport()->observedLaunchArguments(), (std::vector<std::string>{"--tokenizer", "server.js"}));
  EXPECT_EQ(second->manifest().timeoutMilliseconds, 1);
  // The second entry has no read capabilities and does not mention citations, so the default
  // follows from whether the source can be read.
  EXPECT_FALSE(second->manifest().supportsCitations);
  EXPECT_TRUE(second->manifest().supportsDelete);
  // The class is listed twice in the file and kept once, without a refusal.
  EXPECT_EQ(second->manifest().dataClasses, (std::set<std::string>{"x"}));
  // The explicit false is kept as an entry of its own, so it stays distinct from a tool the file
  // does not mention.
  EXPECT_EQ(second->configuration().capabilityEgress,
            (std::map<std::string, bool>{{"memory.forget.v1", true}, {"memory.write.v1", false}}));
  EXPECT_EQ(sources[2]->manifest().timeoutMilliseconds, PersonalContextSourceLoader::defaultTimeoutMilliseconds);
  EXPECT_FALSE(std::dynamic_pointer_cast<MCPContextSource>(sources[2])->configuration().searchToolName);
}

// The name is shown in the tray and on memory cards and stands in for a citation's label: it is kept as one clean,
// bounded line, and a name that is a credential refuses the file like an empty one.
TEST(PersonalContextSourceLoader, KeepsADisplayNameOnlyAsCleaned) {
  struct Case {
    std::string name;  // as JSON spells it
    std::string kept;  // empty: the file is refused
  };
  // The escapes sit in raw strings, so the JSON parser decodes them and the loader sees the real
  // characters. In the first name U+202E and the escape character go, but [0m is ordinary text and
  // stays. In the second the line feed becomes a space and the trailing tab leaves nothing. Of 500
  // letters 64 remain. The last name has nothing left after cleaning and is refused like an empty
  // one.
  for (const Case& c : std::vector<Case>{
           {R"(Work\u202e notes\u001b[0m)", "Work notes[0m"},
           {R"(Work\nnotes\t)", "Work notes"},
           {std::string(500, 'w'), std::string(64, 'w')},
           {"password is hunter2 and more", ""},
           {R"(\u200b\u0007)", ""},
       }) {
    Home home;
    // The name is spliced in without encoding, so a case has to spell it as it would stand between
    // JSON quotes.
    home.write(document(R"({"source_id":"notes","display_name":")" + c.name + R"(","transport":"stdio",
        "read_capabilities":[],"trust_zone":"ephemeral","data_classes":[],"retention_policy":"r",
        "executable":"/usr/bin/node","cwd":"/tmp"})"));
    std::vector<std::shared_ptr<PersonalContextSource>> sources;
    // An empty expected name cannot be confused with a kept one, because a name that cleans to
    // nothing refuses the file.
    if (c.kept.empty()) {
      EXPECT_EQ(home.load(&sources), "Context source manifest is invalid.") << c.name;
      continue;
    }
    ASSERT_EQ(home.load(&sources), "") << c.name;
    ASSERT_EQ(sources.size(), 1U);
    EXPECT_EQ(sources[0]->manifest().displayName, c.kept);
  }
}

TEST(PersonalContextSourceLoader, HandsAnHTTPEntryToItsTransportFactory) {
  Home home;
  // The relative cwd would refuse a stdio entry, but an HTTP entry does not use it, and the file
  // still loads once a factory is given.
  home.write(document(R"({"source_id":"memory","display_name":"Memory","transport":"streamable_http","auth_ref":"memory-token",
      "read_capabilities":[],"trust_zone":"organization","data_classes":[],"retention_policy":"r",
      "endpoint":"https://memory.example.test/mcp","arguments":["ignored"],"cwd":"relative is ignored"})"));
  EXPECT_EQ(home.load(), "MCP Streamable HTTP transport is unavailable.") << "no factory, no HTTP source";

  struct Made {
    std::string endpoint;
    std::optional<std::string> authReference;
  };
  // The factory writes here through a reference, so the vector has to outlive the load; its
  // contents show what the loader passed on.
  std::vector<Made> made;
  PersonalContextSourceLoader::HTTPTransportFactory factory = [&](const std::string& endpoint,
                                                                  const std::optional<std::string>& authReference) {
    made.push_back({endpoint, authReference});
    auto transport = std::make_shared<testing::ScriptedTransport>();
    // The loader compares this kind with the entry's, so the factory has to set it. The scripted
    // transport's own default is another kind, which the last part of this test relies on.
    transport->transportKind = PersonalContextTransport::streamableHTTP;
    return transport;
  };
  const auto sources = PersonalContextSourceLoader::load(OwnerID("owner"), home.file, SystemClock::shared(), factory);
  ASSERT_EQ(sources.size(), 1U);
  EXPECT_EQ(sources[0]->manifest().transport, PersonalContextTransport::streamableHTTP);
  EXPECT_EQ(sources[0]->manifest().authReference, "memory-token");
  // One entry must lead to one call, and the reference is handed over by name, just as the file
  // has it.
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(made[0].endpoint, "https://memory.example.test/mcp");
  EXPECT_EQ(made[0].authReference, "memory-token");

  // A factory whose transport is of another kind than the entry's.
  const auto stdioKind = [](const std::string&, const std::optional<std::string>&) {
    // The kind is left at its default, so the transport is built but does not match the
    // streamable_http entry.
    return std::make_shared<testing::ScriptedTransport>();
  };
  try {
    (void)PersonalContextSourceLoader::load(OwnerID("owner"), home.file, SystemClock::shared(), stdioKind);
    // Reached only if the load did not throw. ADD_FAILURE records the failure without throwing, so
    // the handler below does not catch it.
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "MCP transport does not match its source manifest.");
  }
}

// Each block has a Home of its own, so a mode or a link left by one cannot decide another. The
// text is valid in every block that writes a file, which leaves its size, mode or links as the
// only reason to refuse it.
TEST(PersonalContextSourceLoader, ReadsOnlyAnOwnerOnlyFileWithinItsBound) {
  {
    Home home;
    EXPECT_EQ(home.load(), "") << "no file, no sources";
  }
  const std::string empty = R"({"version":1,"sources":[]})";
  {
    Home home;
    // Trailing spaces are legal JSON, so the padding changes the size and nothing else. The file
    // is exactly at the bound here and loads; the next write adds one byte and is refused.
    home.write(empty + std::string(PersonalContextSourceLoader::maximumFileBytes - empty.size(), ' '));
    EXPECT_EQ(home.load(), "");
    home.write(empty + std::string(PersonalContextSourceLoader::maximumFileBytes - empty.size() + 1, ' '));
    EXPECT_EQ(home.load(), "Context source config exceeded the size bound.");
  }
  {
    Home home;
    // Read permission for the group alone is enough to refuse the file, though nobody else could
    // change it.
    home.write(empty, 0640);
    EXPECT_EQ(home.load(), "Context source config must be owned by this user and mode 0600.");
  }
  {
    Home home;
    home.write(empty);
    const auto second = home.file.parent_path() / "second-name.json";
    // The owner and the mode are still right, so only the second name can cause the refusal. It
    // gets the same text as a wrong mode, although that text does not mention links.
    std::filesystem::create_hard_link(home.file, second);
    EXPECT_EQ(home.load(), "Context source config must be owned by this user and mode 0600.");
  }
  {
    Home home;
    home.write(empty);
    const auto real = home.file.parent_path() / "real.json";
    // The real file keeps its owner, its mode and a single name, so only the symbolic link now
    // standing at the expected path can be refused. Its separate text shows that the path itself
    // is examined, not just the file it leads to.
    std::filesystem::rename(home.file, real);
    std::filesystem::create_symlink(real, home.file);
    EXPECT_EQ(home.load(), "Context source config may not be a symbolic link.");
  }
}

}  // namespace
}  // namespace roridud
