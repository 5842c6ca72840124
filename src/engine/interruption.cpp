/*
 * Routes SIGTERM and SIGINT to one detached thread that decides, under a single mutex, whether to
 * end the process now or defer the signal. Runs open a UnitDownWindow around each stop-to-start
 * span and register staging files with RemovedOnStop, and both update the shared State. With no
 * window open and nothing deferred, the signal thread unlinks the registered files and dies by the
 * signal. Otherwise it records the signal; runs see it through deferred_stop_signal, and the
 * server waits in wait_until_interrupted for the last window to close.
 */
#include "engine/interruption.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace nuvek {
namespace {

// Everything the signal thread and the runs share, under one mutex: the
// signal thread decides with the whole picture at once.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  // Count of live UnitDownWindow objects; the signal thread defers while it is above zero.
  int open_windows = 0;
  std::optional<int> deferred;
  std::vector<std::filesystem::path> staging_files;
};

State& state() {
  static State shared;
  return shared;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

void remove_staging_files_locked(const State& shared) {
  for (const auto& path : shared.staging_files) ::unlink(path.c_str());
}

// The end a signal would have brought without us: the default action, which
// for both signals ends the process with that signal as its status.
[[noreturn]] void die_by(int signal) {
  // Restoring SIG_DFL and unblocking only this signal lets raise deliver it with its default
  // action, so the exit status reports the signal.
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached
}

// The signal thread: blocked in sigwait, it never spins.
void wait_for_stop_signals(sigset_t set) {
  while (true) {
    int signal = 0;
    // A failed sigwait is retried.
    if (::sigwait(&set, &signal) != 0) continue;
    State& shared = state();
    std::unique_lock lock(shared.mutex);
    // Once one signal is deferred, every later one is deferred too, even after all windows close,
    // and the first stays recorded: SIGINT then SIGTERM keeps SIGINT.
    if (shared.open_windows > 0 || shared.deferred) {
      if (!shared.deferred) shared.deferred = signal;
      shared.changed.notify_all();
      continue;
    }
    // Holding the lock keeps every run from registering another file.
    remove_staging_files_locked(shared);
    die_by(signal);
  }
}

Error interrupted_before(std::string_view binary, int signal) {
  return Error("interrupted by " + signal_name(signal) + " before updating '" + std::string(binary) + "'");
}

}  // namespace

Result<void> take_over_stop_signals() {
  const sigset_t set = stop_signals();
  // pthread_sigmask returns its error code instead of setting errno, so that code is wrapped
  // directly.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    return std::unexpected(os_error(error).context("block SIGTERM and SIGINT"));
  }
  try {
    // The new thread inherits the mask blocked just above, which sigwait needs in order to receive
    // the signals.
    std::thread(wait_for_stop_signals, set).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(os_error(error.code().value()).context("start the signal thread"));
  }
  return {};
}

std::optional<int> deferred_stop_signal() {
  State& shared = state();
  std::lock_guard lock(shared.mutex);
  return shared.deferred;
}

Result<void> check_not_interrupted(std::string_view binary) {
  if (const auto signal = deferred_stop_signal()) return std::unexpected(interrupted_before(binary, *signal));
  return {};
}

Error interrupted_after(std::string_view binary, int signal) {
  return Error("interrupted by " + signal_name(signal) + " after updating '" + std::string(binary) +
               "'; no further binary was updated");
}

Result<UnitDownWindow> UnitDownWindow::open(std::string_view binary) {
  State& shared = state();
  std::lock_guard lock(shared.mutex);
  // Checked under the lock the signal thread takes, so no window opens after a signal has been
  // deferred.
  if (shared.deferred) return std::unexpected(interrupted_before(binary, *shared.deferred));
  ++shared.open_windows;
  return UnitDownWindow();
}

// The moved-from window is marked closed, so only one destructor decrements open_windows.
UnitDownWindow::UnitDownWindow(UnitDownWindow&& other) noexcept : open_(std::exchange(other.open_, false)) {}

UnitDownWindow::~UnitDownWindow() {
  if (!open_) return;
  State& shared = state();
  std::lock_guard lock(shared.mutex);
  --shared.open_windows;
  // Wakes wait_until_interrupted, which needs open_windows to reach zero.
  shared.changed.notify_all();
}

RemovedOnStop::RemovedOnStop(std::filesystem::path path) : path_(std::move(path)) {
  State& shared = state();
  std::lock_guard lock(shared.mutex);
  shared.staging_files.push_back(path_);
}

RemovedOnStop::~RemovedOnStop() {
  if (path_.empty()) return;
  State& shared = state();
  std::lock_guard lock(shared.mutex);
  auto& files = shared.staging_files;
  // Only the first matching entry is removed, so a path registered twice needs two destructors to
  // leave the list.
  if (const auto found = std::find(files.begin(), files.end(), path_); found != files.end()) files.erase(found);
}

int wait_until_interrupted() {
  State& shared = state();
  std::unique_lock lock(shared.mutex);
  shared.changed.wait(lock, [&] { return shared.deferred && shared.open_windows == 0; });
  return *shared.deferred;
}

void end_process_after_interrupt(int status) {
  State& shared = state();
  // _exit skips destructors and atexit handlers, so no RemovedOnStop destructor runs after the
  // unlinking.
  shared.mutex.lock();  // held to the end: no run registers another file
  remove_staging_files_locked(shared);
  ::_exit(status);
}

}  // namespace nuvek
