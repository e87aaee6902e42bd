// Installing lark-cli from a local release store (tests/fakes/fake_release_store.py): the archive
// is checked against the published digest before anything is unpacked, the program is put in place
// with mode 0755 in one step, and every failure leaves what was installed before untouched. One
// installation runs at a time, and after a failure the next one waits.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/lark_cli/lark_cli.hpp"
#include "tavrel/lark_cli/lark_cli_install.hpp"
#include "tavrel/net/http_client.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace lark = tavrel::lark_cli;
using namespace std::chrono_literals;
using tavrel::awaitable;
using tavrel::json::Json;

// A file that cannot be opened reads as empty text, so a program that has vanished shows up as a
// failed comparison and not as an exception.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LarkCliRelease, NamesAndPublishedDigests) {
  const auto linux_amd64 = lark::platform_for("Linux", "x86_64");
  EXPECT_EQ(lark::archive_name(linux_amd64, "1.2.3"), "lark-cli-1.2.3-linux-amd64.tar.gz");
  EXPECT_EQ(lark::archive_name(lark::platform_for("Windows", "AMD64"), "1.0.0"), "lark-cli-1.0.0-windows-amd64.zip");
  // Both slashes at the end of the base are dropped before the path is joined on, and version
  // 1.2.3 becomes the tag v1.2.3.
  EXPECT_EQ(lark::release_url("https://code.example//", "1.2.3", "x.tar.gz"),
            "https://code.example/larksuite/cli/releases/download/v1.2.3/x.tar.gz");

  const std::string a(64, 'a');
  const std::string B(64, 'B');
  // The list mixes the line forms a lookup has to cope with: two spaces or " *" before the name, a
  // CRLF ending, capital hex digits, a first word that is no digest, a line without a file name,
  // an empty line, and a longer name that begins with a wanted one.
  const std::string sums = a + "  lark-cli-1.0.0-linux-amd64.tar.gz\n" + B + " *lark-cli-1.0.0-linux-arm64.tar.gz\r\n" +
                           "xyz  lark-cli-1.0.0-darwin-amd64.tar.gz\n" + "garbage line\n\n" + a +
                           "  lark-cli-1.0.0-linux-amd64.tar.gz.sig\n";
  EXPECT_EQ(lark::find_published_digest(sums, "lark-cli-1.0.0-linux-amd64.tar.gz"), a);
  // The 64 capital B's come back as small b's, so a digest can be compared with a computed one
  // whatever case the list uses.
  EXPECT_EQ(lark::find_published_digest(sums, "lark-cli-1.0.0-linux-arm64.tar.gz"), std::string(64, 'b'));
  EXPECT_EQ(lark::find_published_digest(sums, "lark-cli-1.0.0-darwin-amd64.tar.gz"), std::nullopt)
      << "not a SHA-256 digest";
  EXPECT_EQ(lark::find_published_digest(sums, "lark-cli-1.0.0-windows-amd64.zip"), std::nullopt);
}

class LarkCliInstallTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the settings are reread when env_ already points
  // at the store. Without the reload, settings cached by an earlier test would still name another
  // address.
  LarkCliInstallTest() { tavrel::config::reload_settings(); }
  ~LarkCliInstallTest() override {
    // Members are destroyed after this body, so env_ has to be ended by hand before the reload.
    // Otherwise the reread settings would keep the address of a store that is about to go away.
    // This is why env_ is an optional.
    env_.reset();
    tavrel::config::reload_settings();
  }

  // The directory carries the version as a literal while the file name takes it from
  // lark_cli_version(). The two have to name the same version, so a change there needs a change
  // here.
  std::string archive_path() const {
    return "larksuite/cli/releases/download/v1.0.0/" +
           lark::archive_name(lark::current_platform(), lark::lark_cli_version());
  }

  // Publishes the release archive with its digest line ("right", "wrong" or "none").
  void publish(const Json& entries, const std::string& digest = "right") {
    Json plan = Json::object();
    plan["path"] = archive_path();
    plan["format"] = "tar.gz";
    plan["entries"] = entries;
    // The word goes to the store as it is. Besides the three named above, the refusal test sends
    // "other" for a list that has no digest for this archive.
    plan["digest"] = digest;
    tavrel::net::HttpRequest req;
    req.method = "POST";
    req.url = store_.url() + "/_control/archive";
    req.body = tavrel::json::dumps(plan);
    req.fail_on_http_error = true;
    tavrel::net::HttpClient::instance().request_blocking(req);
  }

  // The mode travels as a plain JSON number: 0755 is sent as 493 and 0644 as 420.
  static Json file(const std::string& name, const std::string& data, int mode = 0755) {
    Json e = Json::object();
    e["name"] = name;
    e["data"] = data;
    e["mode"] = mode;
    return e;
  }

  // Installs; returns the failure text, or "" with the path in `installed`.
  std::string install(std::optional<stdfs::path>* installed = nullptr) {
    // Only a LarkCliError becomes text. The path is stored after the co_await has succeeded, so
    // after a failure the caller's `installed` is still empty.
    std::string failure;
    tavrel::testing::run_loop(
        [&]() -> awaitable<void> {
          try {
            auto path = co_await lark::install_cli_binary();
            if (installed) *installed = path;
          } catch (const lark::LarkCliError& e) {
            failure = e.what();
          }
        },
        20s);
    return failure;
  }

  // Spelled out here and not asked of lark::managed_binary_path(), which creates the directory as
  // a side effect and would hide an installer that puts the file elsewhere.
  stdfs::path managed() const { return home_.data_dir() / "bin" / "lark-cli"; }

  // Nothing but the program itself (when installed) is left in the install directory.
  void expect_no_leftovers() const {
    // The iterator throws when the directory does not exist, so bin must be there by now. An empty
    // bin passes.
    for (const auto& entry : stdfs::directory_iterator(home_.data_dir() / "bin"))
      EXPECT_EQ(entry.path().filename(), "lark-cli") << "left behind: " << entry.path();
  }

  // The order of these members matters: the store's root lies inside home_, and env_ needs the
  // address of the running store_. Destruction runs the other way round, so the store ends before
  // its directory does.
  tavrel::testing::TempHome home_;
  tavrel::testing::FakeService store_{"fake_release_store.py", {"--root", (home_.path() / "store").string()}};
  std::optional<tavrel::testing::ScopedEnv> env_{std::in_place, "TAVREL_LARK_CLI_RELEASES_BASE", store_.url()};
  // A short PATH keeps a lark-cli from the developer's own directories from being found ahead of
  // the managed copy.
  tavrel::testing::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  tavrel::testing::ScopedEnv override_{"TAVREL_LARK_CLI_PATH", ""};
};

TEST_F(LarkCliInstallTest, VerifiedArchiveIsInstalledExecutableAndFound) {
  Json entries = Json::array();
  entries.push_back(file("lark-cli-1.0.0/README.md", "read me", 0644));
  // The program sits two directories deep and is packed as 0644, so the 0755 checked below has to
  // come from the installer and not from the archive.
  entries.push_back(file("lark-cli-1.0.0/bin/lark-cli", "#!/bin/sh\necho installed\n", 0644));
  publish(entries);

  std::optional<stdfs::path> installed;
  EXPECT_EQ(install(&installed), "");
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, managed());
  EXPECT_EQ(read_text(managed()), "#!/bin/sh\necho installed\n");
  // perms::all is 0777, so setuid, setgid and sticky bits take no part in the comparison.
  EXPECT_EQ(stdfs::status(managed()).permissions() & stdfs::perms::all, stdfs::perms(0755));
  EXPECT_EQ(lark::find_cli_binary(), managed());
  expect_no_leftovers();

  // Once found, ensuring the program downloads nothing more.
  Json before = tavrel::json::parse(
      tavrel::net::HttpClient::instance().request_blocking({.url = store_.url() + "/_control/requests"}).body);
  tavrel::testing::run_loop([&]() -> awaitable<void> { EXPECT_EQ(co_await lark::ensure_cli_binary(), managed()); });
  Json after = tavrel::json::parse(
      tavrel::net::HttpClient::instance().request_blocking({.url = store_.url() + "/_control/requests"}).body);
  // Equal counts also rely on the store leaving its own /_control requests out of the list, since
  // one such query lies between the two readings.
  EXPECT_EQ(after.size(), before.size());
}

TEST_F(LarkCliInstallTest, RefusedArchivesLeaveThePreviousProgramAlone) {
  struct Case {
    const char* what;
    Json entries;
    std::string digest;
    std::string text_start;
  };
  auto one = [](Json e) {
    Json list = Json::array();
    list.push_back(std::move(e));
    return list;
  };
  Json escaping = Json::array();
  escaping.push_back(file("../../escaped", "outside"));
  // A proper program is packed as well, so the refusal must come from the climbing entry and not
  // from a missing program.
  escaping.push_back(file("lark-cli", "#!/bin/sh\n"));
  Json linked = Json::array();
  Json link = Json::object();
  link["name"] = "bin";
  // The link has to come before the file: once bin points to /tmp, writing bin/lark-cli would
  // create /tmp/lark-cli.
  link["symlink"] = "/tmp";
  linked.push_back(link);
  linked.push_back(file("bin/lark-cli", "#!/bin/sh\n"));
  // The last three cases carry the right digest, so they get past the checksum and fail on what
  // the archive contains. Where the text stops after the colon, the detail is left open.
  const Case cases[] = {
      {"no checksum file", one(file("lark-cli", "#!/bin/sh\n")), "none", "准备飞书组件失败，请重试: no published"},
      {"digest does not match", one(file("lark-cli", "#!/bin/sh\n")), "wrong", "准备飞书组件失败，请重试: SHA-256 mismatch"},
      {"no digest for this archive", one(file("lark-cli", "#!/bin/sh\n")), "other", "准备飞书组件失败，请重试: no published"},
      {"no program inside", one(file("other-tool", "#!/bin/sh\n")), "right", "飞书 CLI 下载完成，但未找到可执行文件"},
      {"an entry climbs out", escaping, "right", "准备飞书组件失败，请重试: "},
      {"an entry passes through a link", linked, "right", "准备飞书组件失败，请重试: "},
  };
  stdfs::create_directories(managed().parent_path());
  // The temporary stream is closed at the end of this statement, so the old content is on disk
  // before the first attempt.
  std::ofstream(managed()) << "previous";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The store is emptied for each case, because a checksum list left by the one before could
    // answer for this one.
    stdfs::remove_all(home_.path() / "store", ec);
    publish(c.entries, c.digest);
    // The cases follow one another without a pause, so install_cli_binary() has to make a real
    // attempt each time. Repeating a recent failure is the business of ensure_cli_binary().
    const std::string text = install();
    EXPECT_TRUE(text.starts_with(c.text_start)) << text;
    EXPECT_EQ(read_text(managed()), "previous");
    expect_no_leftovers();
    // Two steps up from a directory inside bin is the data directory; the next check covers the
    // root of the home.
    EXPECT_FALSE(stdfs::exists(home_.data_dir() / "escaped"));
    EXPECT_FALSE(stdfs::exists(home_.path() / "escaped"));
  }
}

TEST_F(LarkCliInstallTest, DownloadFailuresSayTheNetworkFailed) {
  {
    SCOPED_TRACE("the archive is missing from the release");
    Json entries = Json::array();
    entries.push_back(file("lark-cli", "#!/bin/sh\n"));
    publish(entries);
    // Only the archive goes. The checksum list stays, so the 404 belongs to the second download.
    stdfs::remove(home_.path() / "store" / archive_path());
    const std::string text = install();
    EXPECT_TRUE(text.starts_with("下载飞书组件失败，请检查网络后重试: ")) << text;
    EXPECT_NE(text.find("404"), std::string::npos) << text;
  }
  {
    SCOPED_TRACE("nobody listening");
    tavrel::testing::ScopedEnv env("TAVREL_LARK_CLI_RELEASES_BASE", "http://127.0.0.1:9");
    // The settings are cached, so the new address counts only after a reload. They keep it after
    // this block ends, which does no harm because nothing more is installed before the destructor
    // reloads.
    tavrel::config::reload_settings();
    const std::string text = install();
    EXPECT_TRUE(text.starts_with("下载飞书组件失败，请检查网络后重试: ")) << text;
  }
  EXPECT_FALSE(stdfs::exists(managed()));
  expect_no_leftovers();
}

TEST_F(LarkCliInstallTest, OneInstallationAtATimeAndAFailureWaitsBeforeTheNext) {
  auto control = [&](const std::string& path, std::optional<Json> body = std::nullopt) {
    tavrel::net::HttpRequest req;
    req.url = store_.url() + path;
    if (body) {
      req.method = "POST";
      req.body = tavrel::json::dumps(*body);
    }
    req.fail_on_http_error = true;
    return tavrel::json::parse(tavrel::net::HttpClient::instance().request_blocking(req).body);
  };
  // An installation asks for checksums.txt once, before the archive, so these requests count the
  // attempts even when the store fails them.
  auto attempts = [&] {
    size_t n = 0;
    for (const Json& r : control("/_control/requests"))
      if (r["path"].get<std::string>().ends_with("/checksums.txt")) ++n;
    return n;
  };
  Json slow_failure = Json::object();
  slow_failure["status"] = 503;
  // The delay holds the first download open long enough for the waiter to queue up and for the
  // cancellation to arrive in the middle of it.
  slow_failure["delay"] = 1.0;
  control("/_control/fail", slow_failure);

  std::string waiter_failure;
  bool first_cancelled = false;
  tavrel::testing::run_loop(
      [&]() -> awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        // Started first, so this one does the installing and the next one finds an installation
        // under way.
        auto first = tavrel::Task<stdfs::path>::spawn(ex, lark::ensure_cli_binary());
        auto waiter = tavrel::Task<stdfs::path>::spawn(ex, lark::ensure_cli_binary());
        while (attempts() < 1) co_await tavrel::sleep_for(20ms);
        // Gives a second download that should not happen the time to reach the store's list.
        co_await tavrel::sleep_for(100ms);
        EXPECT_EQ(attempts(), 1u) << "the second request waits for the first one's installation";
        // The request that installs goes away: the one waiting takes over with an attempt of its own.
        first.cancel();
        try {
          co_await first.wait();
        } catch (const tavrel::Cancelled&) {
          first_cancelled = true;
        }
        try {
          co_await waiter.wait();
        } catch (const lark::LarkCliError& e) {
          waiter_failure = e.what();
        }
      },
      20s);
  EXPECT_TRUE(first_cancelled);
  EXPECT_TRUE(waiter_failure.starts_with("下载飞书组件失败，请检查网络后重试: ")) << waiter_failure;
  // One attempt was cancelled and one was the waiter's own.
  EXPECT_EQ(attempts(), 2u);

  // Right after the failure a request is told the same failure without a download.
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    try {
      co_await lark::ensure_cli_binary();
      ADD_FAILURE() << "installed while the store fails";
    } catch (const lark::LarkCliError& e) {
      EXPECT_EQ(e.what(), waiter_failure);
    }
  });
  EXPECT_EQ(attempts(), 2u);

  // Once the wait has passed the next request tries again, and this time succeeds.
  control("/_control/fail", Json::object());
  Json entries = Json::array();
  entries.push_back(file("lark-cli", "#!/bin/sh\n"));
  publish(entries);
  std::optional<stdfs::path> installed;
  // Taken after the failure, so the time measured from here is a little shorter than the real
  // wait.
  const auto asked = std::chrono::steady_clock::now();
  tavrel::testing::run_loop(
      [&]() -> awaitable<void> {
        while (!installed) {
          try {
            // During the wait this throws the remembered failure at once, and the loop asks again
            // 50 ms later.
            installed = co_await lark::ensure_cli_binary();
          } catch (const lark::LarkCliError&) {
          }
          if (!installed) co_await tavrel::sleep_for(50ms);
        }
      },
      10s);
  EXPECT_EQ(installed, managed());
  // The many polls during the wait added no request; just the successful attempt did.
  EXPECT_EQ(attempts(), 3u);
  // Two seconds less a quarter is 1.5 s. The bound of 1 s leaves half a second for what ran
  // between the failure and `asked`.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s) << "the first wait is 2 s, within a quarter";
}

}  // namespace
