// The resource manager against a download store on 127.0.0.1 (tests/fakes/fake_resource_store.py):
// automatic downloads, resumption, verification, safe unpacking, cancel, delete, notices and texts.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/resources/resource_manager.hpp"

using namespace tavrel;
using namespace tavrel::resources;
using namespace std::chrono_literals;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives 64 lower-case digits. The width in {:02x} keeps leading zeros: a byte of 7 becomes "07",
// not "7". The result is compared with the digest in the manager's own error text, so the letter
// case counts.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Replaces what the file held. The temporary stream is flushed and closed at the end of the
// statement, so the file is complete when the function returns.
void write_all(const stdfs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The archives as the store publishes them: each holds the resource's own directory at its top.
const Json kSmallModel = {{"vosk-model-small-cn-0.22/am/final.mdl", "small model"},
                          {"vosk-model-small-cn-0.22/conf/model.conf", "--sample-frequency=16000"}};
const Json kBrowser = {{"chromium-1200/chrome-linux64/chrome", "#!/bin/sh\n"}};
// The second entry gives the archive the bulk that the throttled tests need. At 16384 bytes every
// 0.1 s, 600000 bytes take about 3.7 s, time enough to act in the middle of a download.
const Json kLargeModel = {{"vosk-model-cn-0.22/am/final.mdl", "large model"},
                          {"vosk-model-cn-0.22/graph/HCLG.fst", "random:600000"}};

}  // namespace

// Runs a real ResourceManager against a store process that serves files from a temporary
// directory. Tests put archives into the store, steer its behaviour through control requests, and
// judge the manager by its answers, its log, the files on disk and the requests the store has
// seen.
class ResourceManagerTest : public ::testing::Test {
 protected:
  // Each step needs the one before: the store's directory exists before the service is pointed at
  // it, the service's address goes into the environment, the settings are reloaded from there, and
  // the manager comes last. The resources directory is deliberately not created, since one test
  // checks that the manager does so itself.
  void SetUp() override {
    store_ = home_.path() / "store";
    resources_ = home_.path() / "resources";
    stdfs::create_directories(store_);
    fake_ = std::make_unique<tavrel::testing::FakeService>("fake_resource_store.py",
                                                           std::vector<std::string>{"--root", store_.string()});
    env_.push_back(std::make_unique<tavrel::testing::ScopedEnv>("TAVREL_RESOURCES_DIR", resources_.string()));
    env_.push_back(std::make_unique<tavrel::testing::ScopedEnv>("TAVREL_RESOURCES_BASE_URL", fake_->url() + "/resources"));
    env_.push_back(std::make_unique<tavrel::testing::ScopedEnv>("TAVREL_RESOURCES_SHA256", ""));
    config::reload_settings();

    std::vector<ResourceDef> defs = RESOURCE_DEFS();
    // The large model carries its own full address, which has to be redirected by hand; the other
    // two are found under the base address set above. Index 2 relies on the order vosk, chromium,
    // vosk-large.
    defs.at(2).url = fake_->url() + "/vosk/vosk-model-cn-0.22.zip";
    manager_ = std::make_unique<ResourceManager>(defs);
    // Notices are kept as serialized text, so the tests compare key order and spacing too. The
    // lock allows the callback to come from another thread than the one reading the list.
    manager_->set_ws_callback([this](const Json& notice) {
      std::lock_guard lock(mutex_);
      notices_.push_back(json::dumps(notice));
    });
    manager_->set_on_resource_ready([this](const std::string& name) {
      std::lock_guard lock(mutex_);
      ready_.push_back(name);
    });
  }

  void TearDown() override {
    // The manager goes first because its callbacks use mutex_, notices_ and ready_, which are
    // declared after it and would otherwise be destroyed before it.
    manager_.reset();
    // This scope was opened later than the one in env_ for the same variable, so it is closed
    // first.
    digest_env_.reset();
    env_.clear();
    config::reload_settings();
  }

  // Blocks until the store has answered, so a new behaviour is in force before the test goes on.
  Json control(const std::string& path, const Json& body) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = fake_->url() + path;
    req.body = json::dumps(body);
    req.headers = {{"Content-Type", "application/json"}};
    return net::HttpClient::instance().request_blocking(req).json();
  }

  // The store's record covers the whole test and grows with each download; tests that repeat
  // downloads have to skip the older entries. Control requests do not appear in it.
  Json requests() {
    net::HttpRequest req;
    req.url = fake_->url() + "/_control/requests";
    return net::HttpClient::instance().request_blocking(req).json();
  }

  // The directories must agree with the addresses in SetUp: "vosk/" for the large model,
  // "resources/" for the rest. An unknown name throws, so a typing mistake in a test does not pass
  // for a missing archive.
  static std::string store_path(const std::string& name) {
    for (const auto& def : RESOURCE_DEFS())
      if (def.name == name) return (name == "vosk-large" ? "vosk/" : "resources/") + def.zip_filename;
    throw std::logic_error("no such resource");
  }

  stdfs::path archive(const std::string& name) const { return store_ / store_path(name); }

  // Builds the archive in the store and makes its digest the expected one.
  void publish(const std::string& name, const Json& entries) {
    // The digest comes from the store's reply, so it describes the archive exactly as it was
    // built.
    Json built = control("/_control/zip", {{"path", store_path(name)}, {"entries", entries}});
    set_digest(name, built["sha256"].get<std::string>());
  }

  // Digests add up over a test, since one variable holds them all. After vosk and chromium have
  // been published the value reads "chromium=<hex>, vosk=<hex>", in the map's order.
  void set_digest(const std::string& name, const std::string& hex) {
    digests_[name] = hex;
    std::string value;
    for (const auto& [n, d] : digests_) value += (value.empty() ? "" : ", ") + n + "=" + d;
    // The old scope must end before the new one begins. With a plain assignment the new object
    // would be built first, and the old one's destructor would then undo the value just set.
    digest_env_.reset();
    digest_env_ = std::make_unique<tavrel::testing::ScopedEnv>("TAVREL_RESOURCES_SHA256", value);
    // The manager already exists at this point, so these tests rely on it looking up the digest
    // when a download runs and not when it is constructed.
    config::reload_settings();
  }

  // Runs one download to its end on a loop of its own and gives up after 20 seconds, so a hanging
  // transfer fails the test instead of blocking the run.
  Json download(const std::string& name) {
    Json answer;
    tavrel::testing::run_loop([&]() -> awaitable<void> { answer = co_await manager_->download_resource(name); }, 20s);
    return answer;
  }

  // Has to match the manager's own naming, because tests plant partial files here as well as look
  // for them. For vosk it is ".vosk-model-small-cn-0.22.zip.downloading".
  stdfs::path partial(const std::string& name) const {
    for (const auto& def : RESOURCE_DEFS())
      if (def.name == name) return resources_ / ("." + def.zip_filename + ".downloading");
    throw std::logic_error("no such resource");
  }

  // Names in the base directory other than the installed folders: partial files, unpacking leftovers.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // With the error code a base directory that does not exist counts as having no leftovers
    // instead of throwing.
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(resources_, ec))
      if (e.path().filename() != "models" && e.path().filename() != "chromium") names.push_back(e.path().filename().string());
    return names;
  }

  // Returns a copy made under the lock, so the caller can compare it while the callbacks go on
  // adding.
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::string> ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }

  // Declared first and so destroyed last: the directory outlives the service and the manager that
  // work in it.
  tavrel::testing::TempHome home_;
  stdfs::path store_, resources_;
  std::unique_ptr<tavrel::testing::FakeService> fake_;
  std::vector<std::unique_ptr<tavrel::testing::ScopedEnv>> env_;
  std::unique_ptr<tavrel::testing::ScopedEnv> digest_env_;
  std::map<std::string, std::string> digests_;
  std::unique_ptr<ResourceManager> manager_;
  std::mutex mutex_;
  std::vector<std::string> notices_, ready_;
};

TEST_F(ResourceManagerTest, StartFetchesTheCoreResourcesInOrderAndLeavesTheLargeModel) {
  publish("vosk", kSmallModel);
  publish("chromium", kBrowser);
  // The large model is available in the store too, so its absence below shows the manager's choice
  // and not a missing archive.
  publish("vosk-large", kLargeModel);
  log::Capture log;
  tavrel::testing::run_loop([&]() -> awaitable<void> { co_await manager_->download_missing_resources(); }, 30s);

  EXPECT_EQ(ready(), (std::vector<std::string>{"vosk", "chromium"}));
  Json seen = Json::array();
  // Reduces each request to method and path. The comparison then fixes the whole sequence: a HEAD
  // before each GET, and vosk finished before chromium begins.
  for (const auto& r : requests()) seen.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  EXPECT_EQ(seen, Json({"HEAD /resources/vosk-model-small-cn-0.22.zip", "GET /resources/vosk-model-small-cn-0.22.zip",
                        "HEAD /resources/chromium-1200-linux64.zip", "GET /resources/chromium-1200-linux64.zip"}));
  EXPECT_EQ(read_all(resources_ / "models/vosk-model-small-cn-0.22/am/final.mdl"), "small model");
  EXPECT_EQ(read_all(resources_ / "chromium/chromium-1200/chrome-linux64/chrome"), "#!/bin/sh\n");
  EXPECT_TRUE(manager_->is_resource_ready("vosk"));
  EXPECT_TRUE(manager_->is_resource_ready("chromium"));
  EXPECT_FALSE(manager_->is_resource_ready("vosk-large"));
  EXPECT_TRUE(notices().empty()) << "automatic resources download silently";
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(log.contains("[ResourceManager] Checking resources in: " + resources_.string()));
  EXPECT_TRUE(log.contains(fmt::format("[ResourceManager] Checking vosk: {}/models/vosk-model-small-cn-0.22/am/final.mdl exists=False",
                                       resources_.string())));
  EXPECT_TRUE(log.contains(fmt::format("[ResourceManager] Starting download: 语音识别组件 ({}/resources/vosk-model-small-cn-0.22.zip)",
                                       fake_->url())));
  EXPECT_TRUE(log.contains("[ResourceManager] 浏览器组件 installed successfully"));

  // The next start finds everything in place and asks the store nothing.
  tavrel::testing::run_loop([&]() -> awaitable<void> { co_await manager_->download_missing_resources(); }, 10s);
  // Still the four requests of the first start: a check of the files on disk is enough when they
  // are in place.
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_TRUE(log.contains("[ResourceManager] Checking chromium: " + resources_.string() +
                           "/chromium/chromium-1200/chrome-linux64/chrome exists=True"));
}

TEST_F(ResourceManagerTest, PartialFileFromAnEndedProcessIsResumed) {
  publish("vosk", kSmallModel);
  const std::string whole = read_all(archive("vosk"));
  struct Case {
    const char* label;
    // Bytes already on disk. Half of the archive leads to a range request, while the full size is
    // recognised from the HEAD alone and needs no GET.
    size_t have;
    // The store then sends the whole archive although a range was asked for. Appending that to the
    // half already on disk would give a file one and a half times too long, which could not match
    // the digest.
    bool server_ignores_range;
    bool expect_get;
  };
  const Case cases[] = {
      {"half", whole.size() / 2, false, true},
      {"complete", whole.size(), false, false},
      {"server ignores the range", whole.size() / 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the second case would be answered with "already installed" and download
    // nothing.
    stdfs::remove_all(resources_ / "models");
    // The partial file is planted before the manager has had a reason to create the directory.
    stdfs::create_directories(resources_);
    write_all(partial("vosk"), whole.substr(0, c.have));
    control("/_control/behave", {{"ignore_range", c.server_ignores_range}});
    const size_t before = requests().size();
    log::Capture log;

    EXPECT_EQ(download("vosk"), Json({{"success", true}}));

    Json fresh = requests();
    // Drops the requests of the earlier cases, so the indexes below refer to this download alone.
    fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(fresh.size(), c.expect_get ? 2u : 1u);
    EXPECT_EQ(fresh[0]["method"], "HEAD");
    if (c.expect_get) {
      EXPECT_EQ(fresh[1]["method"], "GET");
      // The range begins at the first byte that is missing. The header is the same in the case
      // where the store ignores it, as the client cannot know that beforehand.
      EXPECT_EQ(fresh[1]["range"], fmt::format("bytes={}-", c.have));
      EXPECT_TRUE(log.contains(fmt::format("[ResourceManager] Resuming download from {}/{} bytes", c.have, whole.size())));
    } else {
      EXPECT_TRUE(log.contains(fmt::format("[ResourceManager] Found complete download ({} bytes), skipping download", c.have)));
    }
    EXPECT_EQ(read_all(resources_ / "models/vosk-model-small-cn-0.22/am/final.mdl"), "small model");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ResourceManagerTest, FailedDownloadCleansUpAndInstallsNothing) {
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::function<std::string()> error;  // the whole text; empty: any text
    // False for the archive without the check file: the lack shows up only after unpacking, so a
    // models directory may remain. In the other cases not even that directory may appear,
    // including the climbing entry, whose archive also holds a valid model file.
    bool unpacks_nothing;
  };
  // As long as a real digest, so the comparison fails on the value and not on the form.
  const std::string expected_digest(64, 'a');
  const Case cases[] = {
      {"digest differs",
       [&] {
         publish("vosk", kSmallModel);
         // Has to follow publish, which sets the correct digest.
         set_digest("vosk", expected_digest);
       },
       [&] {
         // The text is built by a function because the archive's real digest is not known until
         // setup has run.
         return fmt::format("SHA-256 mismatch for vosk-model-small-cn-0.22.zip: expected {}, got {}", expected_digest,
                            sha256_hex(read_all(archive("vosk"))));
       },
       true},
      {"archive without the check file", [&] { publish("vosk", {{"vosk-model-small-cn-0.22/README", "no model"}}); },
       [] { return std::string("Extraction failed: am/final.mdl not found"); }, false},
      {"entry climbing out of the target",
       [&] { publish("vosk", {{"vosk-model-small-cn-0.22/am/final.mdl", "m"}, {"../evil", "x"}}); },
       [] { return std::string(); }, true},
      {"connection lost mid-body",
       [&] {
         publish("vosk", kSmallModel);
         control("/_control/behave", {{"cut_after", 100}});
       },
       [] { return std::string(); }, true},
      {"archive missing in the store", [&] { stdfs::remove(archive("vosk")); },
       [] { return std::string("HTTP 404 Not Found"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(resources_ / "models");
    // Lifts the cut of an earlier case. It comes before setup, which may ask for a cut of its own.
    control("/_control/behave", {{"cut_after", nullptr}});
    c.setup();
    log::Capture log;

    Json answer = download("vosk");

    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_FALSE(answer.contains("success"));
    const std::string error = answer["error"];
    if (const std::string expected = c.error(); !expected.empty()) {
      EXPECT_EQ(error, expected);
    } else {
      EXPECT_FALSE(error.empty());
    }
    EXPECT_TRUE(log.contains("Failed to download vosk: " + error));
    EXPECT_FALSE(manager_->is_resource_ready("vosk"));
    // No state may remain, or the next request would be told that a download is still running.
    EXPECT_FALSE(manager_->download_state("vosk"));
    EXPECT_TRUE(leftovers().empty()) << fmt::format("{}", fmt::join(leftovers(), ", "));
    if (c.unpacks_nothing) {
      EXPECT_FALSE(stdfs::exists(resources_ / "models"));
    }
    // The entry "../evil" could land in several places: beside models if unpacked there, in the
    // home directory if unpacked in the base directory, or inside models if the dots were merely
    // stripped.
    EXPECT_FALSE(stdfs::exists(resources_ / "evil"));
    EXPECT_FALSE(stdfs::exists(resources_ / "models" / "evil"));
    EXPECT_FALSE(stdfs::exists(home_.path() / "evil"));
  }
  EXPECT_TRUE(ready().empty());
}

TEST_F(ResourceManagerTest, FailedDownloadStartsAgainFromTheBeginning) {
  publish("vosk", kSmallModel);
  control("/_control/behave", {{"cut_after", 200}});
  EXPECT_TRUE(download("vosk").contains("error"));
  // A transfer that fails while the process goes on loses its partial file, unlike one whose
  // process ended.
  EXPECT_FALSE(stdfs::exists(partial("vosk")));

  control("/_control/behave", {{"cut_after", nullptr}});
  EXPECT_EQ(download("vosk"), Json({{"success", true}}));
  Json log = requests();
  // HEAD and GET for each of the two attempts, so index 3 is the second GET. Its missing range
  // shows that it asked for the whole archive again.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3]["method"], "GET");
  EXPECT_TRUE(log[3]["range"].is_null());
}

TEST_F(ResourceManagerTest, CancelStopsASlowDownloadWithoutAnError) {
  publish("vosk-large", kLargeModel);
  // About four seconds for the whole archive: the first 64 KiB piece lands well before the end.
  control("/_control/behave", {{"throttle", {{"chunk", 16384}, {"interval", 0.1}}}});
  log::Capture log;
  Json answer, while_running, second_request, delete_answer;
  std::string message;

  tavrel::testing::run_loop(
      [&]() -> awaitable<void> {
        // Spawned and not awaited, so that this coroutine can question and cancel the manager
        // while the download runs on the same loop.
        auto task = Task<Json>::spawn(co_await asio::this_coro::executor, manager_->download_resource("vosk-large"));
        for (;;) {
          auto state = manager_->download_state("vosk-large");
          // Waits until some bytes have arrived, so the checks and the cancel fall in the middle
          // of the transfer. The sleep lets the download proceed; the 20 second limit of run_loop
          // ends the wait if nothing comes.
          if (state && state->percent > 0) break;
          co_await sleep_for(10ms);
        }
        while_running = manager_->check_all_resources()["vosk-large"];
        message = manager_->get_missing_message("vosk-large");
        // A second request is turned away at once and leaves the running download alone.
        second_request = co_await manager_->download_resource("vosk-large");
        // A model that is still being downloaded counts as not installed, so there is nothing to
        // delete.
        delete_answer = manager_->delete_resource("vosk-large");
        EXPECT_EQ(manager_->cancel_download("vosk-large"), Json({{"success", true}}));
        answer = co_await task.wait();
      },
      20s);

  EXPECT_EQ(while_running["downloading"], true);
  EXPECT_GT(while_running["progress"].get<int>(), 0);
  EXPECT_LT(while_running["progress"].get<int>(), 99);
  EXPECT_TRUE(message.starts_with("高精度语音识别模型正在下载中（") && message.ends_with("%），请稍后再使用此功能")) << message;
  EXPECT_EQ(second_request, Json({{"error", "正在下载中"}}));
  EXPECT_EQ(delete_answer, Json({{"error", "未安装"}}));

  // A cancelled download also answers with success, so this answer alone does not mean that the
  // resource is installed.
  EXPECT_EQ(answer, Json({{"success", true}}));
  // The transfer itself stopped: the store saw the client hang up before the end of the body.
  Json get;
  // The store notices the hang-up a little later than the client. The loop allows 250 times 20 ms,
  // about 5 seconds, for the record of the GET to be completed.
  for (int i = 0; i < 250 && (get.is_null() || get["complete"].is_null()); ++i) {
    std::this_thread::sleep_for(20ms);
    get = requests().back();
  }
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["complete"], false);
  EXPECT_TRUE(log.contains("[ResourceManager] Download cancelled: vosk-large"));
  EXPECT_FALSE(log.contains("Failed to download"));
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(ready().empty());
  // A cancel asked for through the manager discards the partial file, whereas cancelling the
  // waiting task, as in the next test, keeps it.
  EXPECT_FALSE(stdfs::exists(partial("vosk-large")));
  EXPECT_FALSE(stdfs::exists(resources_ / "models"));
  EXPECT_FALSE(manager_->download_state("vosk-large"));
  EXPECT_EQ(manager_->cancel_download("vosk-large"), Json({{"error", "未在下载中"}}));
}

// Ctrl+C while a download runs: the waiter is cancelled, the job stops within a second instead of
// finishing the whole archive, and its partial file stays for the next start, which resumes it.
TEST_F(ResourceManagerTest, CancelledWaiterStopsTheDownloadAndKeepsItsPartialFile) {
  publish("vosk-large", kLargeModel);
  control("/_control/behave", {{"throttle", {{"chunk", 16384}, {"interval", 0.1}}}});
  log::Capture log;
  bool cancelled = false;
  Clock::duration took{};
  tavrel::testing::run_loop(
      [&]() -> awaitable<void> {
        auto task = Task<Json>::spawn(co_await asio::this_coro::executor, manager_->download_resource("vosk-large"));
        // At most 1000 rounds of 10 ms, so about 10 seconds.
        for (int i = 0; i < 1000; ++i) {
          auto state = manager_->download_state("vosk-large");
          if (state && state->percent > 0) break;
          co_await sleep_for(10ms);
        }
        // Taken just before the cancel, so the time measured is how long the job needs to stop.
        const auto asked = Clock::now();
        task.cancel();
        try {
          // The wait is still needed after the cancel: it ends when the job has stopped, and the
          // partial file is examined after that.
          co_await task.wait();
        } catch (const Cancelled&) {
          cancelled = true;
        }
        took = Clock::now() - asked;
      },
      20s);
  EXPECT_TRUE(cancelled);
  // The throttled archive would take well over this limit, so passing shows that the transfer was
  // broken off and not completed.
  EXPECT_LT(took, 1500ms);
  // ASSERT, because file_size would throw if the file were missing.
  ASSERT_TRUE(stdfs::exists(partial("vosk-large")));
  const auto kept = stdfs::file_size(partial("vosk-large"));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, stdfs::file_size(archive("vosk-large")));
  EXPECT_FALSE(manager_->download_state("vosk-large"));
  EXPECT_TRUE(log.contains("[ResourceManager] Download stopped: vosk-large (resumed at the next start)"));
  EXPECT_FALSE(log.contains("Failed to download"));
  EXPECT_TRUE(notices().empty());

  // Lifts the throttle, so the rest of the archive arrives quickly.
  control("/_control/behave", {{"throttle", nullptr}});
  EXPECT_EQ(download("vosk-large"), Json({{"success", true}}));
  // The second download starts at exactly the size the file had after the stop: no byte is fetched
  // twice and none is left out.
  EXPECT_EQ(requests().back()["range"], fmt::format("bytes={}-", kept));
  EXPECT_TRUE(manager_->is_resource_ready("vosk-large"));
}

TEST_F(ResourceManagerTest, LargeModelIsAnnouncedInstalledAndDeletable) {
  publish("vosk-large", kLargeModel);
  std::string message_while_extracting;
  bool downloading_while_extracting = false;
  // Replaces the callback from SetUp. It asks the manager questions while being notified, so the
  // manager must not hold a non-recursive lock of its own during the call, or both would hang.
  manager_->set_ws_callback([&](const Json& notice) {
    std::lock_guard lock(mutex_);
    if (notice["status"] == "extracting") {
      message_while_extracting = manager_->get_missing_message("vosk-large");
      downloading_while_extracting = manager_->check_all_resources()["vosk-large"]["downloading"];
    }
    notices_.push_back(json::dumps(notice));
  });
  // A failing listener is logged and does not undo the installation.
  manager_->set_on_resource_ready([&](const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(name);
    }
    throw std::runtime_error("listener gone");
  });
  log::Capture log;

  EXPECT_EQ(download("vosk-large"), Json({{"success", true}}));

  // Exactly two notices, extracting and done, and none while the bytes arrive. The automatic
  // downloads in the first test send none at all.
  EXPECT_EQ(notices(), (std::vector<std::string>{
                           R"({"type": "resource_progress", "resource": "vosk-large", "percent": 100, "status": "extracting", "error": ""})",
                           R"({"type": "resource_progress", "resource": "vosk-large", "percent": 100, "status": "done", "error": ""})"}));
  EXPECT_EQ(message_while_extracting, "高精度语音识别模型正在安装中，请稍后再使用此功能");
  // Unpacking still counts as downloading, although the transfer has reached 100 percent.
  EXPECT_TRUE(downloading_while_extracting);
  // The name was recorded before the listener threw, so the listener was called once and its
  // exception went no further than the log.
  EXPECT_EQ(ready(), std::vector<std::string>{"vosk-large"});
  EXPECT_TRUE(log.contains("[ResourceManager] on_resource_ready callback error: listener gone"));
  EXPECT_TRUE(log.contains("[ResourceManager] Download complete, extracting vosk-large..."));
  EXPECT_TRUE(manager_->is_resource_ready("vosk-large"));
  // Asking again for an installed resource is refused, not treated as a repair or an update.
  EXPECT_EQ(download("vosk-large"), Json({{"error", "已安装"}}));

  EXPECT_EQ(manager_->delete_resource("vosk-large"), Json({{"success", true}}));
  EXPECT_TRUE(log.contains("[ResourceManager] Deleted resource: vosk-large"));
  EXPECT_FALSE(stdfs::exists(resources_ / "models/vosk-model-cn-0.22"));
  EXPECT_FALSE(manager_->is_resource_ready("vosk-large"));
}

TEST_F(ResourceManagerTest, RequestsAnswerWithTheirTexts) {
  // Neither SetUp nor constructing the manager has created the directory. It appears with the
  // first request for its path.
  EXPECT_FALSE(stdfs::exists(resources_));
  EXPECT_EQ(manager_->_get_resources_base_dir(), resources_);
  EXPECT_TRUE(stdfs::is_directory(resources_)) << "created on first use";
  stdfs::create_directories(resources_ / "models/vosk-model-small-cn-0.22/am");
  // One character is enough: a resource counts as ready when its check file exists, whatever that
  // file contains.
  write_all(resources_ / "models/vosk-model-small-cn-0.22/am/final.mdl", "m");

  struct Case {
    const char* call;
    // The calls are stored and run one after another on the same manager. None of them changes its
    // state, so their order does not matter.
    std::function<Json()> run;
    Json expected;
  };
  const Case cases[] = {
      {"download unknown", [&] { return download("x"); }, {{"error", "未知资源: x"}}},
      {"download installed", [&] { return download("vosk"); }, {{"error", "已安装"}}},
      {"delete chromium", [&] { return manager_->delete_resource("chromium"); }, {{"error", "核心资源不可删除"}}},
      {"delete vosk", [&] { return manager_->delete_resource("vosk"); }, {{"error", "核心资源不可删除"}}},
      {"delete missing large model", [&] { return manager_->delete_resource("vosk-large"); }, {{"error", "未安装"}}},
      {"delete unknown", [&] { return manager_->delete_resource("nope"); }, {{"error", "未知资源: nope"}}},
      {"cancel idle", [&] { return manager_->cancel_download("vosk"); }, {{"error", "未在下载中"}}},
      {"message unknown", [&] { return Json(manager_->get_missing_message("nope")); }, "所需组件尚未就绪，请稍后再试"},
      {"message idle", [&] { return Json(manager_->get_missing_message("chromium")); },
       "浏览器组件尚未就绪，正在后台下载中，请稍后再使用此功能"},
      {"readiness of an unknown name", [&] { return Json(manager_->is_resource_ready("nope")); }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.call;

  // The resources come in the order of their definitions. An installed one also shows progress 0,
  // so progress does not tell whether a resource is ready.
  EXPECT_EQ(json::dumps(manager_->check_all_resources(), {.ensure_ascii = false}),
            R"({"vosk": {"name": "vosk", "display_name": "语音识别组件", "ready": true, "downloading": false, "progress": 0}, )"
            R"("chromium": {"name": "chromium", "display_name": "浏览器组件", "ready": false, "downloading": false, "progress": 0}, )"
            R"("vosk-large": {"name": "vosk-large", "display_name": "高精度语音识别模型", "ready": false, "downloading": false, "progress": 0}})");
  // Every answer above was given from local state, without contacting the store.
  EXPECT_TRUE(requests().empty());
}

// A resource is a tree of its own: symbolic links in its archive that lead out of its directory
// (to the system, or into another resource) are left out of the installed tree, with a log line.
TEST_F(ResourceManagerTest, LinksLeadingOutOfTheResourceAreNotInstalled) {
  const stdfs::path src = home_.path() / "pack";
  const stdfs::path model = src / "vosk-model-cn-0.22";
  stdfs::create_directories(model / "am");
  std::ofstream(model / "am" / "final.mdl") << "large model";
  // Points to a file within the model and so has to survive the installation.
  stdfs::create_symlink("am/final.mdl", model / "final.mdl");
  stdfs::create_symlink("/etc/passwd", model / "passwd");
  // Leads into the small model's directory, which is installed beside this one under models. That
  // is still inside the base directory but belongs to another resource.
  stdfs::create_symlink("../vosk-model-small-cn-0.22/am", model / "neighbour");
  // Counted from the installed model, the four steps lead to models, the resources directory, the
  // home directory and the directory above it.
  stdfs::create_symlink("../../../../outside", model / "climbs");
  // Needed here because publish, which otherwise builds the archive in the store, is not used.
  stdfs::create_directories(archive("vosk-large").parent_path());
  // The store's name ends in .zip; the content is recognised whatever its kind.
  const std::string command = "tar -czf '" + archive("vosk-large").string() + "' -C '" + src.string() +
                              "' vosk-model-cn-0.22";
  // The tar runs with -C, so the model's directory is at the top of the archive, as in the
  // published ones.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The digest is computed from the finished file, since no reply from the store supplies it this
  // time.
  set_digest("vosk-large", sha256_hex(read_all(archive("vosk-large"))));
  log::Capture log;

  EXPECT_EQ(download("vosk-large"), Json({{"success", true}}));

  const stdfs::path installed = resources_ / "models" / "vosk-model-cn-0.22";
  EXPECT_EQ(read_all(installed / "am" / "final.mdl"), "large model");
  // The link is kept as a link with its relative target, not replaced by a copy of the file.
  EXPECT_EQ(stdfs::read_symlink(installed / "final.mdl"), "am/final.mdl");
  for (const char* name : {"passwd", "neighbour", "climbs"}) {
    // symlink_status looks at the link itself. A plain exists would follow it and report false for
    // a dangling link, so a link that had been installed could go unnoticed.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(installed / name))) << name;
    EXPECT_TRUE(log.contains(fmt::format("Dropped symbolic link vosk-model-cn-0.22/{} -> ", name))) << name;
  }
  // Leaving out links does not make the installation fail.
  EXPECT_TRUE(manager_->is_resource_ready("vosk-large"));
}
