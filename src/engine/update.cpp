#include "engine/update.h"

#include <cstdio>
#include <thread>

#include <unistd.h>

#include "engine/catalogue.h"
#include "engine/firmware_source.h"
#include "engine/https_client.h"
#include "engine/install_dir.h"
#include "engine/service_control.h"
#include "engine/staging.h"
#include "engine/text.h"

namespace nuvek {
namespace {

constexpr auto kPauseAfterStop = std::chrono::milliseconds(750);

// Downloads `url` into a staging file in `dir` and returns its path. On any
// failure nothing of the download is left behind.
Result<std::filesystem::path> download_to_staging(const std::filesystem::path& dir, std::string_view binary,
                                                  const std::string& url, ProgressSink& sink) {
  StagingWriter staging(dir, std::string(binary), url);
  if (auto fetched = https_get(url, [&](std::string_view chunk) { return staging.append(chunk); }); !fetched) {
    staging.abandon();
    return std::unexpected(std::move(fetched.error()));
  }
  if (auto finished = staging.finish(); !finished) return std::unexpected(std::move(finished.error()));
  emit(sink, stage_event(binary, staging.size(), display_path(staging.path())));
  return staging.path();
}

}  // namespace

Result<void> run_update(std::string_view binary, const std::optional<std::string>& base_url, ProgressSink& sink) {
  if (!is_allowed_binary(binary)) return fail(unsupported_binary_message(binary));

  auto base = resolve_base_url(base_url);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::filesystem::path dir = install_dir();
  if (auto created = create_install_dir(dir); !created) return created;
  auto url = download_url(*base, binary);
  if (!url) return std::unexpected(std::move(url.error()));

  // From here on the run touches the device: wait for any other run on this
  // install directory (another thread or process) to finish first. Taking it
  // before the download means a waiting run holds no idle server connection.
  auto lock = InstallDirLock::acquire(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));

  emit(sink, download_event(binary, *url));
  auto staging = download_to_staging(dir, binary, *url, sink);
  if (!staging) return std::unexpected(std::move(staging.error()));

  const std::filesystem::path installed = dir / std::string(binary);
  const std::optional<std::string_view> unit = systemd_unit_for(binary);
  if (unit) {
    emit(sink, systemd_stop_event(binary, *unit));
    auto stopped = systemctl_with_timeout("stop", *unit);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    if (!stopped->succeeded()) {
      ::unlink(staging->c_str());
      return fail(explain_systemctl_failure("stop", *unit, *stopped));
    }
    std::this_thread::sleep_for(kPauseAfterStop);
  } else {
    emit(sink, no_unit_event(binary));
  }

  emit(sink, install_event(binary, display_path(*staging), display_path(installed)));
  if (std::rename(staging->c_str(), installed.c_str()) != 0) {
    return std::unexpected(
        os_error(errno).context("rename " + display_path(*staging) + " -> " + display_path(installed)));
  }
  lock->sync();
  if (auto made_executable = chmod_bits(installed); !made_executable) return made_executable;

  if (unit) {
    emit(sink, systemd_start_event(binary, *unit));
    auto started = systemctl_with_timeout("start", *unit);
    if (!started) return std::unexpected(std::move(started.error()));
    if (!started->succeeded()) {
      return fail(explain_systemctl_failure("start", *unit, *started) + service_logs_hint(*unit));
    }
  }
  emit(sink, done_target_event(binary));
  return {};
}

}  // namespace nuvek
