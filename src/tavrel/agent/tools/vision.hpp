#pragma once

// Lets the model have a local image described or analysed by the vision model of the maker's cloud
// service, on behalf of the logged-in user (the token of the message being processed).

#include <chrono>
#include <string>

#include "tavrel/agent/tools/base.hpp"

namespace tavrel::agent::tools {

class VisionTool : public Tool {
 public:
  static constexpr std::chrono::milliseconds kTimeout{60000};

  explicit VisionTool(std::chrono::milliseconds timeout = kTimeout) : timeout_(timeout) {}

  std::string name() const override { return "vision"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tavrel::agent::tools
