// The terminal chat's answers to a strict-mode permission question.

#include <gtest/gtest.h>

#include "tavrel/cli/agent_command.hpp"
#include "tavrel/cli/terminal.hpp"

using tavrel::cli::parse_permission_answer;
using tavrel::cli::PermissionAnswer;

TEST(AgentCommandPermissionQuestion, AnswersAndTheRefusingDefault) {
  using enum PermissionAnswer;
  const std::vector<std::pair<const char*, PermissionAnswer>> cases = {
      {"y", once},  {" YES ", once}, {"always", always}, {"A\r", always}, {"Always ", always}, {"", refuse},
      {"n", refuse}, {"no", refuse},  {"yy", refuse},     {"always please", refuse}, {"ok", refuse},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(parse_permission_answer(answer), expected) << answer;
}

TEST(AgentCommandPermissionQuestion, NamesThePathTheDirectoryAndTheChoices) {
  tavrel::cli::set_color_enabled(false);
  const std::string q = tavrel::cli::permission_question_text("/srv/data/a.txt", "/srv/data");
  EXPECT_NE(q.find("/srv/data/a.txt"), std::string::npos);
  EXPECT_NE(q.find("trust /srv/data from now on"), std::string::npos);
  EXPECT_TRUE(q.ends_with("[y / always / N]: ")) << q;
}
