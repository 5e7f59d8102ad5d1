#include "keeper/server/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "base/io.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "host_proc/supervisor.h"
#include "keeper/server/state.h"

namespace nv {

std::string temp_path_for(const std::string& target, long pid) {
  std::filesystem::path p(target);
  p.replace_extension("tmp-" + std::to_string(pid));
  return p.string();
}

std::string unique_temp_path_for(const std::string& target) {
  static std::atomic<uint64_t> next{0};
  return temp_path_for(target, static_cast<long>(::getpid())) + "-" +
         std::to_string(next.fetch_add(1));
}

Result<void> write_atomically(const std::string& target, std::string_view bytes) {
  // A name of its own for every write, so two writers never share a temporary file; a write
  // that fails takes its temporary file away with it.
  std::string temp = unique_temp_path_for(target);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return last_os_error();
  auto written = [&]() -> Result<void> {
    NV_TRY(write_all_fd(fd.get(), bytes));
    NV_TRY(write_all_fd(fd.get(), "\n"));
    // The file mode whatever the creation mask, and the bytes on the disk before the name
    // points at them, so a crash never leaves an empty or cut file behind.
    if (::fchmod(fd.get(), 0600) != 0) return last_os_error();
    if (::fsync(fd.get()) != 0) return last_os_error();
    fd.reset();
    if (::rename(temp.c_str(), target.c_str()) != 0) return last_os_error();
    return {};
  }();
  if (!written) ::unlink(temp.c_str());
  return written;
}

std::string settings_text(bool background) {
  return std::string("{\n  \"background\": ") + (background ? "true" : "false") + "\n}";
}

Result<void> save_keeper_settings(const std::string& data_dir, bool background) {
  return write_atomically((std::filesystem::path(data_dir) / "keeper-settings.json").string(),
                          settings_text(background));
}

bool parse_background_setting(std::string_view text) {
  if (!utf8_valid(text)) return false;
  // Only "background" named twice in the top-level object is refused; other keys are skipped with
  // their values, whatever they hold.
  int background_keys = 0;
  auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "background") {
      ++background_keys;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, count, /*allow_exceptions=*/false);
  if (value.is_discarded() || background_keys > 1) return false;
  if (value.is_object()) {
    auto it = value.find("background");
    if (it == value.end()) return false;
    return it->is_boolean() && it->get<bool>();
  }
  if (value.is_array()) {
    if (value.empty()) return false;
    if (value.size() > 1 || !value[0].is_boolean()) return false;
    return value[0].get<bool>();
  }
  return false;
}

bool read_background_setting(const std::string& data_dir) {
  auto text = read_file((std::filesystem::path(data_dir) / "keeper-settings.json").string());
  if (!text) return false;
  return parse_background_setting(*text);
}

std::optional<nlohmann::json> keeper_json_value(KeeperState& state) {
  auto shared = state.shared.lock();
  if (!shared) return std::nullopt;
  const KeeperShared& s = **shared;
  auto pid = state.host ? host_pid(*state.host) : std::nullopt;
  nlohmann::json host = {
      {"pid", pid ? nlohmann::json(*pid) : nlohmann::json(nullptr)},
      {"source", s.source ? build_source_to_value(*s.source) : nlohmann::json(nullptr)},
      {"state", std::string(host_state_name(s.status.state))},
  };
  // A path that is not UTF-8 is written in its lossy form rather than failing the whole file.
  return nlohmann::json{
      {"background", s.background},
      {"build",
       state.info.build ? build_source_to_value(*state.info.build) : nlohmann::json(nullptr)},
      {"frontDoor", front_door_address(state)},
      {"host", std::move(host)},
      {"pid", state.info.pid},
      {"protocol", state.info.protocol},
      {"sock", utf8_lossy(state.sock_path)},
      {"startedAt", state.info.started_at},
      {"version", state.info.version},
  };
}

void write_keeper_json(KeeperState& state) {
  if (state.handed_over.load()) return;
  std::lock_guard<std::mutex> turn(state.keeper_json_lock);
  auto value = keeper_json_value(state);
  if (!value) return;
  std::string text = value->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)write_atomically((std::filesystem::path(state.data_dir) / "keeper.json").string(), text);
}

}  // namespace nv
