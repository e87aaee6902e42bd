/*
 * Collects one row from each channel folder into a constant table. It is built on the first call
 * and does not change afterwards, so callers may keep the returned reference while the program
 * runs.
 */
#include "tavrel/channels/registry.hpp"

#include "tavrel/channels/dingtalk/registration.hpp"
#include "tavrel/channels/email/registration.hpp"
#include "tavrel/channels/feishu/registration.hpp"
#include "tavrel/channels/qq/registration.hpp"
#include "tavrel/channels/web/registration.hpp"
#include "tavrel/channels/weixin/registration.hpp"

namespace tavrel::channels {

const std::vector<ChannelRegistration>& channel_registry() {
  static const std::vector<ChannelRegistration> rows = {
      feishu::registration(), dingtalk::registration(), email::registration(),
      weixin::registration(), qq::registration(),       web::registration(),
  };
  return rows;
}

}  // namespace tavrel::channels
