#pragma once

// Large components fetched on demand (speech models, a browser build): readiness, resumable
// downloads with SHA-256 verification, safe unpacking, cancel and delete, and notices for the
// desktop application. One instance per process (`resource_manager()`).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::resources {

struct ResourceDef {
  std::string name;
  std::string display_name;
  std::string zip_filename;
  std::string local_dir;   // relative to the base directory, e.g. "models/vosk-model-small-cn-0.22"
  std::string check_file;  // relative to local_dir; the resource is ready exactly when it exists
  bool auto_download = true;
  std::optional<std::string> url;  // own address; else the store base, "/" and zip_filename
  std::optional<int> size_mb;
  std::string sha256;  // expected digest of the archive, lower-case hex
};

// The definitions, in order: "vosk", "chromium", "vosk-large".
const std::vector<ResourceDef>& RESOURCE_DEFS();

// A running download, as seen by status requests.
struct DownloadState {
  int percent = 0;           // 0..99
  std::string status;        // "downloading" or "extracting"
  bool cancel = false;
};

class ResourceManager {
 public:
  // Receives a notice map. Called on the loop that awaits the download (download_resource or
  // download_missing_resources), never on a download thread.
  using ProgressCallback = std::function<void(const json::Json&)>;
  // Receives the name of a resource that became ready; called on that same loop.
  using ReadyCallback = std::function<void(const std::string&)>;

  ResourceManager();
  // With other definitions (tests point the large model's own address at a local store).
  explicit ResourceManager(std::vector<ResourceDef> defs);
  // Asks running downloads to stop and waits for their threads to let go of the manager.
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // name -> {"name", "display_name", "ready", "downloading", "progress"}, in definition order.
  json::Json check_all_resources() const;
  bool is_resource_ready(const std::string& name) const;
  std::string get_missing_message(const std::string& name) const;
  // The running download of `name`, if any (a copy taken under the lock).
  std::optional<DownloadState> download_state(const std::string& name) const;

  // Fetches every missing automatic resource, one after the other (the work runs on worker threads).
  // Cancelling the caller stops the running download within about a second (an extraction under
  // way is finished first) and keeps its partial file for the next start, then throws `Cancelled`.
  awaitable<void> download_missing_resources();
  // {"success": true} or {"error": text}. Cancelling the caller: as above.
  awaitable<json::Json> download_resource(std::string name);
  // {"success": true} or {"error": "未在下载中"}.
  json::Json cancel_download(const std::string& name);
  // {"success": true} or {"error": text}.
  json::Json delete_resource(const std::string& name);

  void set_ws_callback(ProgressCallback callback);
  void set_on_resource_ready(ReadyCallback callback);

  // TAVREL_RESOURCES_DIR when set; else "dist-resources" in the source tree when the program runs
  // from a build directory of it; else $XDG_DATA_HOME/tavrel/resources (~/.local/share when unset).
  // Created with its parents when missing.
  std::filesystem::path _get_resources_base_dir() const;

 private:
  struct Impl;
  Impl* impl_;
};

ResourceManager& resource_manager();

}  // namespace tavrel::resources
