#pragma once

namespace tavrel::cli {

// `tavrel status`: where the configuration and workspace are, the model choice and whether a login
// token is set (never any part of it). Returns the exit status.
int cmd_status();

}  // namespace tavrel::cli
