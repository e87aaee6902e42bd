// The message tool: targets, attachment checks and what goes on the bus.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/temp_home.hpp"
#include "tavrel/agent/tools/message.hpp"
#include "tavrel/core/json.hpp"

using namespace tavrel;
using namespace tavrel::agent::tools;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

// Feeds JSON arguments to the message tool and checks both the text it returns and the messages
// that reach its send callback. The fixture puts small files in a temporary home and makes that
// the start directory, so bare names such as "a.png" resolve there. A test sets the conversation
// with in_chat, runs the tool to its end through call, then reads sent_. That list grows for the
// length of a test, so a test that counts messages per call clears it first.
class MessageToolTest : public ::testing::Test {
 protected:
  MessageToolTest() : start_(home_.path()) {
    // With fail_ set the callback throws before recording, so sent_ holds just the messages that
    // were accepted.
    tool_.set_send_callback([this](bus::OutboundMessage m) -> awaitable<void> {
      if (fail_) throw std::runtime_error("queue closed");
      sent_.push_back(std::move(m));
      co_return;
    });
    for (const char* name : {"a.png", "b.png", "c.png", "report.pdf"}) std::ofstream(home_.path() / name) << "x";
    stdfs::create_directory(home_.path() / "dir");
  }

  std::string call(const std::string& args) { return run_sync(tool_.execute(json::parse(args), turn_)); }
  // The calls that follow are made by a turn of that conversation.
  void in_chat(const std::string& channel, const std::string& chat_id) {
    turn_.channel = channel;
    turn_.chat_id = chat_id;
  }

  // Order matters: start_ is built from home_.path(), and reverse destruction ends start_ before
  // the home goes away.
  tavrel::testing::TempHome home_;
  tavrel::testing::ScopedStartDir start_;
  MessageTool tool_;
  TurnContext turn_;
  std::vector<bus::OutboundMessage> sent_;
  bool fail_ = false;
};

}  // namespace

TEST_F(MessageToolTest, TargetsAndResultTexts) {
  // Must come before in_chat: neither the turn nor the arguments name a target yet.
  EXPECT_EQ(call(R"({"content": "hi"})"), "Error: No target channel/chat specified");
  in_chat("main", "desktop");
  const std::string sixty(60, 'z');
  const std::string png = (home_.path() / "a.png").string();
  // An empty target marks a refused call. Channel and chat id fall back separately: "channel":
  // "weixin" alone gives weixin:desktop, "chat_id": "other" alone gives main:other.
  struct Case {
    std::string args;
    std::string result;
    std::string target;
  } cases[] = {
      {"{}", "Error: Message must have either content or images/files", ""},
      {R"({"content": ""})", "Error: Message must have either content or images/files", ""},
      {R"({"images": ["a.png"]})", "Sent 1 image(s) to main:desktop", "main:desktop"},
      {R"({"content": ")" + sixty + R"("})", "Sent message: '" + std::string(50, 'z') + "...' to main:desktop",
       "main:desktop"},
      {R"({"content": "你好", "channel": "weixin"})", "Sent message: '你好' to weixin:desktop", "weixin:desktop"},
      {R"({"content": "x", "chat_id": "other", "images": [")" + png + R"("], "files": ["report.pdf", "b.png"]})",
       "Sent message: 'x', 1 image(s), 2 file(s) to main:other", "main:other"},
  };
  for (const auto& c : cases) {
    sent_.clear();
    EXPECT_EQ(call(c.args), c.result) << c.args;
    ASSERT_EQ(sent_.size(), c.target.empty() ? 0u : 1u) << c.args;
    if (!sent_.empty()) EXPECT_EQ(sent_[0].channel + ":" + sent_[0].chat_id, c.target);
  }
  // Relative paths count from the start directory and go out absolute; no metadata.
  sent_.clear();
  // Both paths come out normalised too: "dir/../report.pdf" is expected as report.pdf directly
  // under the home.
  call(R"({"images": ["./a.png"], "files": ["dir/../report.pdf"]})");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].content, "");
  EXPECT_EQ(sent_[0].media, (std::vector<std::string>{png}));
  EXPECT_EQ(sent_[0].files, (std::vector<std::string>{(home_.path() / "report.pdf").string()}));
  EXPECT_TRUE(sent_[0].metadata.empty());
}

TEST_F(MessageToolTest, NothingIsSentWhenAnAttachmentIsNotAFile) {
  in_chat("main", "desktop");
  // A fifo exists but is no regular file, and opening one for reading would block while it has no
  // writer.
  ASSERT_EQ(mkfifo((home_.path() / "fifo").c_str(), 0600), 0);
  // The first bad path is the one named: missing.png is reported, gone.png is not. A good
  // attachment ahead of a bad one does not get the message sent.
  struct Case {
    std::string args;
    std::string result;
  } cases[] = {
      {R"({"images": ["a.png", "missing.png", "gone.png"]})", "Error: Image file not found: missing.png"},
      {R"({"images": ["dir"]})", "Error: Image file not found: dir"},
      {R"({"images": ["fifo"]})", "Error: Image file not found: fifo"},
      {R"({"images": [""]})", "Error: Image file not found: "},
      {R"({"images": ["a.png/x"]})", "Error: Image file not found: a.png/x"},
      {R"({"content": "x", "files": ["a.png", "nope.txt"]})", "Error: File not found: nope.txt"},
      {R"({"images": ["a.png"], "files": ["dir"]})", "Error: File not found: dir"},
      {R"({"images": ")" + std::string(5000, 'p') + R"("})", "Error: images should be array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.args), c.result) << c.args;
  }
  // A path that cannot be examined at all.
  const std::string too_long = std::string(5000, 'p') + ".png";
  // A name of 5004 bytes is over the system's limit, so the lookup itself fails. The system's own
  // wording follows the prefix and is not compared.
  EXPECT_TRUE(call(R"({"images": [")" + too_long + R"("]})").starts_with("Error: Invalid image path " + too_long + ": "));
  // Covers the whole test, since sent_ is not cleared above.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(MessageToolTest, UnknownChannelsAndSendFailuresAreRefusedByText) {
  in_chat("main", "desktop");
  tool_.set_channel_check([](const std::string& name) { return name == "main" || name == "weixin"; });
  EXPECT_EQ(call(R"({"content": "hi", "channel": "telegram"})"), "Error: Unknown channel: telegram");
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(call(R"({"content": "hi", "channel": "weixin", "chat_id": "u1"})"), "Sent message: 'hi' to weixin:u1");
  // The callback's exception has to come back as result text, not escape through run_sync.
  fail_ = true;
  EXPECT_EQ(call(R"({"content": "hi"})"), "Error sending message: queue closed");

  // This tool has no callback, while turn_ still names main:desktop, so a missing target cannot be
  // the cause of the error.
  MessageTool unconfigured;
  EXPECT_EQ(run_sync(unconfigured.execute(json::parse(R"({"content": "hi"})"), turn_)),
            "Error: Message sending not configured");
}
