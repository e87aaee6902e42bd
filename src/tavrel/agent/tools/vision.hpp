#pragma once

// Lets the model have a local image described or analysed: by the user's own model while a custom
// API is chosen (the image as an OpenAI "image_url" content part), else by the vision model of the
// maker's cloud service on behalf of the logged-in user (the token of the message being processed).

#include <chrono>
#include <cstdint>
#include <string>

#include "tavrel/agent/tools/base.hpp"
#include "tavrel/config/schema.hpp"

namespace tavrel::agent::tools {

class VisionTool : public Tool {
 public:
  static constexpr std::chrono::milliseconds kTimeout{60000};
  // A larger image is refused before it is read.
  static constexpr int64_t kMaxImageBytes = int64_t{20} << 20;

  explicit VisionTool(std::chrono::milliseconds timeout = kTimeout) : timeout_(timeout) {}
  explicit VisionTool(config::VisionToolConfig config, std::chrono::milliseconds timeout = kTimeout)
      : config_(std::move(config)), timeout_(timeout) {}

  std::string name() const override { return "vision"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

 private:
  config::VisionToolConfig config_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tavrel::agent::tools
