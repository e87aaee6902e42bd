#pragma once

// Installing `lark-cli` when the lookup finds no program: the release archive for this platform is
// downloaded from the project's release downloads, checked against the digest published with the
// release before anything in it is touched, unpacked beside the managed install path and put in
// place with one rename, so a failed or interrupted install never leaves a broken program there.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/core/loop.hpp"
#include "tavrel/lark_cli/lark_cli.hpp"

namespace tavrel::lark_cli {

// The release project on the code-hosting site.
inline constexpr std::string_view REPO = "larksuite/cli";
// The checksum file published with each release: lines of "<sha256 hex>  <file name>".
inline constexpr std::string_view CHECKSUMS_FILE = "checksums.txt";

inline constexpr std::string_view DOWNLOAD_FAILED_TEXT = "下载飞书组件失败，请检查网络后重试: ";
inline constexpr std::string_view PREPARE_FAILED_TEXT = "准备飞书组件失败，请重试: ";
inline constexpr std::string_view NO_EXECUTABLE_TEXT = "飞书 CLI 下载完成，但未找到可执行文件";

// $TAVREL_LARK_CLI_VERSION as it was at the first call, else "1.0.0".
const std::string& lark_cli_version();

// "lark-cli-{version}-{platform}-{arch}{extension}".
std::string archive_name(const Platform& platform, std::string_view version);

// {base}/{REPO}/releases/download/v{version}/{file}; `base` without its trailing slashes.
std::string release_url(std::string_view base, std::string_view version, std::string_view file);

// The digest a checksum file gives for `file` (lower case), or nothing. Lines are
// "<hex>  <name>" or "<hex> *<name>"; anything else is skipped.
std::optional<std::string> find_published_digest(std::string_view checksums, std::string_view file);

// Downloads, verifies and installs the program at managed_binary_path(), whatever is there now.
// Failures throw LarkCliError with the download, preparation or launch-error text.
awaitable<std::filesystem::path> install_cli_binary();

// After a failed installation, how long the next request waits before another is tried (it is
// told the same failure meanwhile): doubling from the first wait to the ceiling, within a quarter.
inline constexpr std::chrono::seconds INSTALL_RETRY_FIRST_WAIT{2};
inline constexpr std::chrono::seconds INSTALL_RETRY_MAX_WAIT{60};

// find_cli_binary(), else install_cli_binary(), one installation at a time in the process: a
// request that comes while one runs waits for it and takes its outcome (the program, or its
// failure); after a failure, requests within the retry wait fail at once with the same text.
awaitable<std::filesystem::path> ensure_cli_binary();

}  // namespace tavrel::lark_cli
