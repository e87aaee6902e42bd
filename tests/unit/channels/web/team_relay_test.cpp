// The member store and the relay's addresses, without sockets.

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"
#include "tavrel/channels/web/relay.hpp"
#include "tavrel/channels/web/team.hpp"
#include "tavrel/core/fs.hpp"

namespace tavrel {
namespace {

namespace team = channels::web::team;
namespace stdfs = std::filesystem;
using json::Json;

TEST(TeamStore, MemberIdsThatMayNameADirectory) {
  // Letters, digits, hyphen and underscore appear in the accepted ids. Separators of both
  // platforms, dots and a trailing space are refused, because the id becomes a directory name.
  const std::pair<const char*, bool> cases[] = {
      {"team-3f9a1c2e", true}, {"Team_1", true},     {"", false},      {"../x", false},  {"..", false},
      {".", false},            {"a/b", false},       {"a\\b", false},  {"team-3f9a1c2e ", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(team::is_safe_member_id(id), ok) << id;
  EXPECT_FALSE(team::is_safe_member_id(std::string(65, 'a')));
  // The explicit length keeps the NUL inside the view. A file system call would stop there and use
  // "x", a different name from the one checked.
  EXPECT_FALSE(team::is_safe_member_id(std::string_view("x\0y", 3)));
}

TEST(TeamStore, MembersFileStates) {
  testing::TempHome home;
  const stdfs::path ws = home.path() / "ws";
  stdfs::create_directories(ws / "team");
  const stdfs::path file = ws / "team" / "members.json";
  // Each call replaces the whole file. The temporary stream is closed at the end of the statement,
  // so the text is on file before the next read, and binary mode keeps newlines as written.
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };

  EXPECT_EQ(team::read_members(ws), Json::array());  // missing
  write("  \n");
  EXPECT_EQ(team::read_members(ws), Json::array());  // empty
  write("{\"id\": \"team-1\"}");
  // Valid JSON that is not an array makes read_members throw, while find_member turns the same
  // file into "not found". Callers that must notice a damaged file need the first one.
  EXPECT_THROW(team::read_members(ws), std::runtime_error);
  EXPECT_EQ(team::find_member(ws, "team-1"), std::nullopt);
  // The wanted record sits between one with a refused id and a bare number, so the search has to
  // skip entries it cannot use and not give up on them.
  write("[{\"id\": \"../x\"}, {\"id\": \"team-1\", \"nickname\": \"a\"}, 3]");
  ASSERT_TRUE(team::find_member(ws, "team-1"));
  EXPECT_EQ((*team::find_member(ws, "team-1"))["nickname"], "a");
  // A record whose id could leave the team directory is never found.
  EXPECT_EQ(team::find_member(ws, "../x"), std::nullopt);
  write("[not json");
  EXPECT_EQ(team::find_member(ws, "team-1"), std::nullopt);
}

TEST(TeamStore, CreatedMembersAppendInOrder) {
  testing::TempHome home;
  const stdfs::path ws = home.path() / "ws";
  // The test does not create the workspace directory, so create_member has to make the folders
  // itself.
  const Json a = team::create_member(ws, "Ann", "第一");
  const Json b = team::create_member(ws, "Bob", "second");
  EXPECT_NE(a["id"], b["id"]);
  const Json members = team::read_members(ws);
  ASSERT_EQ(members.size(), 2u);
  // The stored record equals the returned one in every field, and later members go behind earlier
  // ones.
  EXPECT_EQ(members[0], a);
  EXPECT_EQ(members[1]["nickname"], "Bob");
  // Read as raw text because parsed JSON would look the same whether or not the characters were
  // escaped.
  const std::string text = *fs::read_file(ws / "team" / "members.json");
  EXPECT_NE(text.find("第一"), std::string::npos);  // not escaped
  // The id is a component of this path, which is why ids are restricted to names that cannot leave
  // the members directory.
  EXPECT_EQ(a["workspace"], (ws / "team" / "members" / a["id"].get<std::string>() / "workspace").string());
  // No temporary file of the atomic writer is left behind.
  for (const auto& entry : stdfs::directory_iterator(ws / "team"))
    EXPECT_FALSE(fs::is_atomic_temp_name(entry.path().filename().string())) << entry.path();
}

TEST(RelayAddress, TokenOnlyInTheConnectionAddress) {
  struct Case {
    const char* endpoint;
    const char* token;
    const char* address;
    const char* logged;
  };
  // The token is added with "?", or with "&" when the endpoint already has a query, and a fragment
  // is dropped first because anything after it would not be sent. Reserved characters are
  // percent-encoded: a bare "&" in "a&b=c d/+" would end the token at "a". The form for logs loses
  // user info, query and fragment but keeps the port.
  const Case cases[] = {
      {"wss://relay.example/ws", "abc", "wss://relay.example/ws?token=abc&source=backend", "wss://relay.example/ws"},
      {"wss://relay.example/ws", "a&b=c d/+", "wss://relay.example/ws?token=a%26b%3Dc%20d%2F%2B&source=backend",
       "wss://relay.example/ws"},
      {"wss://relay.example/ws?region=eu", "t", "wss://relay.example/ws?region=eu&token=t&source=backend",
       "wss://relay.example/ws"},
      {"wss://user:pw@relay.example:8443/ws#x", "t", "wss://user:pw@relay.example:8443/ws?token=t&source=backend",
       "wss://relay.example:8443/ws"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channels::web::relay_address(c.endpoint, c.token), c.address) << c.endpoint;
    EXPECT_EQ(channels::web::relay_endpoint_for_log(c.endpoint), c.logged) << c.endpoint;
  }
}

}  // namespace
}  // namespace tavrel
