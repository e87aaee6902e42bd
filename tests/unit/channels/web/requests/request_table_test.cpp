// The table from desktop frame type to handler: every request the desktop application sends has its
// handler, and a type is never claimed twice.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "tavrel/channels/web/requests/request_table.hpp"

namespace tavrel {
namespace {

using channels::web::request_table;
using channels::web::RequestTable;

// Holds the shared request table against a list written out by hand, so that dropping or renaming
// a handler shows up here. Lookup is checked both ways: listed types must be found with the right
// handler, and similar strings must not be. A walk over the entries then checks their order and
// uniqueness. Refusal of a second claim is tried on a separate empty table, which leaves the
// shared one untouched.
TEST(WebRequestTable, EveryRequestOfTheProtocolHasItsHandler) {
  // The frame types of the desktop protocol and the handler that serves each.
  const std::pair<const char*, const char*> expected[] = {
      {"auth", "on_auth"},
      {"logout", "on_logout"},
      {"message", "on_message"},
      {"interrupt", "on_interrupt"},
      {"ping", "on_ping"},
      {"load_more_history", "on_load_more_history"},
      {"set_active_provider", "on_set_active_provider"},
      {"get_active_provider", "on_get_active_provider"},
      {"test_custom_model", "on_test_custom_model"},
      {"tts_toggle", "on_tts_toggle"},
      {"tts_params_update", "on_tts_params_update"},
      {"stt_start", "on_stt_start"},
      {"stt_stop", "on_stt_stop"},
      {"permission_response", "on_permission_response"},
      {"get_permission_mode", "on_get_permission_mode"},
      {"set_permission_mode", "on_set_permission_mode"},
      {"get_trusted_paths", "on_get_trusted_paths"},
      {"add_trusted_path", "on_add_trusted_path"},
      {"remove_trusted_path", "on_remove_trusted_path"},
      {"pick_directory", "on_pick_directory"},
      {"check_resources", "on_check_resources"},
      {"resource_download", "on_resource_download"},
      {"resource_delete", "on_resource_delete"},
      {"team_list_members", "on_team_request"},
      {"team_create_member", "on_team_request"},
      {"team_member_history", "on_team_request"},
      {"team_member_send", "on_team_request"},
      {"list_skills", "on_skill_request"},
      {"install_skill", "on_install_skill"},
      {"uninstall_skill", "on_skill_request"},
      {"feishu_get_status", "on_feishu_request"},
      {"feishu_bind", "on_feishu_request"},
      {"feishu_cancel_bind", "on_feishu_request"},
      {"feishu_scope_authorize", "on_feishu_request"},
      {"feishu_unbind", "on_feishu_request"},
      {"weixin_get_qrcode", "on_weixin_request"},
      {"weixin_check_status", "on_weixin_request"},
      {"weixin_get_status", "on_weixin_request"},
      {"weixin_unbind", "on_weixin_request"},
  };
  const RequestTable& table = request_table();
  for (const auto& [type, name] : expected) {
    // A failed lookup gives a null pointer, so the ASSERT has to end the test before the pointer
    // is used. Several types may share one handler, as the team and feishu requests do.
    const auto* handler = table.find(type);
    ASSERT_NE(handler, nullptr) << type;
    EXPECT_EQ(handler->name, name) << type;
    EXPECT_NE(handler->run, nullptr) << type;
  }
  // Near misses of known types are not requests: they get what any unknown type gets (nothing).
  for (const char* type : {"", "PING", "ping ", "weixin_", "weixin_get_qr", "team_", "feishu", "skills_list"})
    EXPECT_EQ(table.find(type), nullptr) << '"' << type << '"';
  // The table lists each type once, in order.
  std::set<std::string_view> seen;
  std::string_view previous;
  for (const auto& [type, handler] : table.entries()) {
    EXPECT_TRUE(seen.insert(type).second) << type;
    // Strictly less, starting from an empty string, also rules out an empty type and equal
    // neighbours.
    EXPECT_LT(previous, type);
    previous = type;
  }
  // A lower bound, so a request can be added to the table without this list failing; the listed
  // ones remain required.
  EXPECT_GE(seen.size(), std::size(expected));
}

TEST(WebRequestTable, ATypeClaimedTwiceIsRefused) {
  RequestTable table;
  // Nothing here runs a handler, so a null function will do.
  channels::web::RequestFn none = nullptr;
  table.add("ping", "first", none);
  try {
    table.add("ping", "second", none);
    // Reached only if the second add did not throw.
    FAIL() << "a second handler for one type was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "desktop frame type 'ping' has two handlers: first and second");
  }
  // The refused claim must leave the first handler in place.
  EXPECT_EQ(table.find("ping")->name, "first");
}

}  // namespace
}  // namespace tavrel
