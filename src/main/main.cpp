// Entry point: start-up hygiene, the command line, and the choice between the
// one-shot plan and the gRPC server.
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "engine/catalogue.h"
#include "engine/firmware_keys.h"
#include "engine/interruption.h"
#include "engine/plan.h"
#include "engine/unique_fd.h"
#include "grpc/server.h"
#include "main/command_line.h"
#include "main/console.h"

namespace {

// A descriptor 0-2 that is closed at start would be handed to the next file
// we open, and progress lines would land in it: park /dev/null there instead.
void occupy_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    nuvek::UniqueFd null_fd(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
    if (null_fd.get() == fd) {
      null_fd.release();  // it took the free slot itself: keep it there
    } else if (null_fd.valid()) {
      ::dup2(null_fd.get(), fd);
    }
  }
}

int run_one_shot(const nuvek::UpdaterArgs& args) {
  auto targets = nuvek::ordered_target_binaries(args.all, args.binary);
  if (!targets) {
    nuvek::write_line(STDERR_FILENO, targets.error().one_line());
    return 2;
  }
  // Before anything leaves the device: a key file that cannot be used fails
  // the run rather than let unsigned firmware through.
  auto keys = nuvek::firmware_signing_keys();
  if (!keys) {
    nuvek::write_line(STDERR_FILENO, keys.error().one_line());
    return 1;
  }
  nuvek::ProgressSink sink = nuvek::print_progress(nuvek::progress_json_lines_requested());
  if (auto planned = nuvek::run_plan(*targets, args.base_url, *keys, sink); !planned) {
    nuvek::write_line(STDERR_FILENO, planned.error().one_line());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  occupy_closed_standard_descriptors();
  // A write to a closed pipe or socket must fail with EPIPE, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the blocked signals.
  if (auto taken = nuvek::take_over_stop_signals(); !taken) {
    nuvek::write_line(STDERR_FILENO, taken.error().one_line());
    return 1;
  }

  const nuvek::UpdaterArgs args = nuvek::parse_updater_args(argc, argv);
  if (args.one_shot()) return run_one_shot(args);

  // Read once, before the server listens: it refuses to start without
  // usable keys when some are asked for.
  auto keys = nuvek::firmware_signing_keys();
  auto served = keys ? nuvek::run_server(*keys) : std::unexpected(std::move(keys.error()));
  // Wound down after a stop signal: runs still going (none that has a unit
  // down) must not outlive their staging files, nor run under exit handlers.
  if (served) nuvek::end_process_after_interrupt(0);
  (void)nuvek::write_all(STDERR_FILENO, served.error().report());  // nowhere left to report a failed write
  return 1;
}
