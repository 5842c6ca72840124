#include "engine/update.h"

#include <cstdio>
#include <thread>

#include "engine/catalogue.h"
#include "engine/disk_reserve.h"
#include "engine/firmware_source.h"
#include "engine/https_client.h"
#include "engine/install_dir.h"
#include "engine/interruption.h"
#include "engine/object_signature.h"
#include "engine/service_control.h"
#include "engine/staging.h"
#include "engine/text.h"
#include "engine/url.h"

namespace nuvek {
namespace {

// systemctl returns once the unit's main process is gone; the pause gives the
// unit's other processes and the kernel a moment to let go of the old
// executable and what it held before the new build replaces it.
constexpr auto kPauseAfterStop = std::chrono::milliseconds(750);

// Where one binary's update happens and what it touches.
struct UpdateTarget {
  std::string_view binary;
  std::filesystem::path dir;
  std::string url;
  std::filesystem::path installed;
  std::optional<std::string_view> unit;
  std::optional<uint64_t> disk_reserve;  // the setting; nothing: the default
};

Result<UpdateTarget> resolve_target(std::string_view binary, const std::optional<std::string>& base_url) {
  if (!is_allowed_binary(binary)) return fail(unsupported_binary_message(binary));
  auto base = resolve_base_url(base_url);
  if (!base) return std::unexpected(std::move(base.error()));
  std::filesystem::path dir = install_dir();
  if (auto created = create_install_dir(dir); !created) return std::unexpected(std::move(created.error()));
  auto url = download_url(*base, binary);
  if (!url) return std::unexpected(std::move(url.error()));
  auto reserve = disk_reserve_setting();
  if (!reserve) return std::unexpected(std::move(reserve.error()));
  std::filesystem::path installed = dir / std::string(binary);
  return UpdateTarget{binary, std::move(dir), std::move(*url), std::move(installed), systemd_unit_for(binary), *reserve};
}

// Downloads the build into a staging file beside the installed one; with
// `keys`, its signature first, and the build is checked against it as it
// streams. On any failure nothing of the download is left behind; on success
// the returned guard owns the file.
Result<StagedFile> download_to_staging(const UpdateTarget& target, const SigningKeys& keys, ProgressSink& sink) {
  const std::string shown_url = display_url(target.url);
  emit(sink, download_event(target.binary, shown_url));
  std::optional<SignatureVerifier> signature;
  if (!keys.empty()) {
    auto fetched = fetch_object_signature(keys, target.url, DOWNLOAD_TIME_LIMIT);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    signature.emplace(std::move(*fetched));
  }
  StagingWriter staging(target.dir, std::string(target.binary), shown_url, target.disk_reserve);
  const auto on_chunk = [&](std::string_view chunk) -> Result<void> {
    // Another run's unit may be down while this one downloads: a stop signal
    // deferred for it ends this run here.
    if (auto going_on = check_not_interrupted(target.binary); !going_on) return going_on;
    if (signature) {
      if (auto fed = signature->update(chunk); !fed) {
        return std::unexpected(signature_check_failed(target.url, std::move(fed.error())));
      }
    }
    return staging.append(chunk);
  };
  if (auto fetched = https_get(target.url, on_chunk, DOWNLOAD_TIME_LIMIT); !fetched) {
    staging.abandon();
    return std::unexpected(std::move(fetched.error()));
  }
  if (auto finished = staging.finish(); !finished) return std::unexpected(std::move(finished.error()));
  StagedFile staged(staging.path());
  if (signature) {
    if (auto verified = signature->finish(); !verified) {
      return std::unexpected(signature_check_failed(target.url, std::move(verified.error())));
    }
  }
  emit(sink, stage_event(target.binary, staging.size(), display_path(staging.path())));
  return staged;
}

// Stops the binary's unit, if it has one, and lets it settle. The returned
// window stays open until the unit runs again.
Result<std::optional<UnitDownWindow>> stop_unit(const UpdateTarget& target, ProgressSink& sink) {
  if (!target.unit) {
    emit(sink, no_unit_event(target.binary));
    return std::nullopt;
  }
  auto window = UnitDownWindow::open(target.binary);
  if (!window) return std::unexpected(std::move(window.error()));
  emit(sink, systemd_stop_event(target.binary, *target.unit));
  auto stopped = systemctl_with_timeout("stop", *target.unit);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  if (!stopped->succeeded()) return fail(explain_systemctl_failure("stop", *target.unit, *stopped));
  std::this_thread::sleep_for(kPauseAfterStop);
  return std::optional<UnitDownWindow>(std::move(*window));
}

// Renames the staged file over the installed one. The rename commits the
// staged file: from then on it is the installed build.
Result<void> replace_installed(const UpdateTarget& target, StagedFile& staged, const InstallDirLock& lock,
                               ProgressSink& sink) {
  emit(sink, install_event(target.binary, display_path(staged.path()), display_path(target.installed)));
  if (std::rename(staged.path().c_str(), target.installed.c_str()) != 0) {
    return std::unexpected(os_error(errno).context("rename " + display_path(staged.path()) + " -> " +
                                                   display_path(target.installed)));
  }
  staged.commit();
  lock.sync();
  return {};
}

// Starts the binary's unit again, if it has one.
Result<void> start_unit(const UpdateTarget& target, ProgressSink& sink) {
  if (!target.unit) return {};
  emit(sink, systemd_start_event(target.binary, *target.unit));
  auto started = systemctl_with_timeout("start", *target.unit);
  if (!started) return std::unexpected(std::move(started.error()));
  if (!started->succeeded()) {
    return fail(explain_systemctl_failure("start", *target.unit, *started) + service_logs_hint(*target.unit));
  }
  return {};
}

// The rename failed after the stop: the old build is still in place and
// whole, so the unit is started again on it. The rename error stays the
// cause; the outermost message says whether the old build runs again.
Error restart_old_build(const UpdateTarget& target, StagedFile& staged, Error rename_error, ProgressSink& sink) {
  staged.remove();
  if (!target.unit) return rename_error;
  const std::string unit(*target.unit);
  emit(sink, systemd_start_event(target.binary, unit));
  auto started = systemctl_with_timeout("start", unit);
  if (started && started->succeeded()) {
    return std::move(rename_error).context("started " + unit + " again with the old build");
  }
  const std::string why = started ? explain_systemctl_failure("start", unit, *started) : started.error().one_line();
  return std::move(rename_error).context("could not start " + unit + " again with the old build (" + why + ")");
}

}  // namespace

Result<void> run_update(std::string_view binary, const std::optional<std::string>& base_url, const SigningKeys& keys,
                        ProgressSink& sink) {
  auto target = resolve_target(binary, base_url);
  if (!target) return std::unexpected(std::move(target.error()));

  // From here on the run touches the device: wait for any other run on this
  // install directory (another thread or process) to finish first. Taking it
  // before the download means a waiting run holds no idle server connection.
  auto lock = InstallDirLock::acquire(target->dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto going_on = check_not_interrupted(binary); !going_on) return going_on;
  // The lock keeps live runs out, so what matches now was left by dead ones.
  remove_stale_staging_files(target->dir, binary);

  auto staged = download_to_staging(*target, keys, sink);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto window = stop_unit(*target, sink);
  if (!window) return std::unexpected(std::move(window.error()));
  if (auto replaced = replace_installed(*target, *staged, *lock, sink); !replaced) {
    return std::unexpected(restart_old_build(*target, *staged, std::move(replaced.error()), sink));
  }
  if (auto made_executable = chmod_bits(target->installed); !made_executable) return made_executable;
  if (auto started = start_unit(*target, sink); !started) return started;
  emit(sink, done_target_event(binary));
  return {};
}

}  // namespace nuvek
