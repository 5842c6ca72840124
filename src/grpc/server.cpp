#include "grpc/server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <google/protobuf/stubs/logging.h>
#include <grpc/compression.h>
#include <grpc/support/log.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "engine/interruption.h"
#include "engine/unique_fd.h"
#include "grpc/listen_address.h"
#include "grpc/listener.h"
#include "grpc/request_codec.h"
#include "grpc/service.h"

namespace nuvek {
namespace {

// gRPC refuses larger messages itself (RESOURCE_EXHAUSTED) before we see
// them; up to this size we read them and answer OUT_OF_RANGE above 4 MiB.
// The bound keeps a client from making us buffer arbitrary amounts.
constexpr int kReceiveLimitBytes = 2 * static_cast<int>(MAX_REQUEST_BYTES);

// After a deferred stop signal, how long the calls get to deliver their
// finished message: interrupted runs need only their next step, but one
// waiting for a slow server's answer is cut off rather than waited for.
constexpr auto kWindDownGrace = std::chrono::seconds(10);

void discard_grpc_log(gpr_log_func_args* /*args*/) {}

// Both libraries write their own diagnostics to standard error (a refused
// compressed request, a bad header, a parse error); the program prints only
// its banner and its errors.
void silence_library_logging() {
  gpr_set_log_function(discard_grpc_log);
  google::protobuf::SetLogHandler(nullptr);
}

// A server without ports of its own: connections come from our listener.
std::unique_ptr<grpc::Server> start_grpc_server(GrpcEdgeUpdater& service) {
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(kReceiveLimitBytes);
  // Only "identity" requests are served: gzip and deflate are refused with
  // UNIMPLEMENTED. Responses are never compressed.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  return builder.BuildAndStart();
}

// glibc gives each thread that allocates under contention an arena of its
// own and keeps what was freed there: after a burst of 200 callers the
// server stayed about 26 MiB larger than before it, with two arenas (enough
// for the device's cores) about 13 MiB (scripts/soak.sh).
void share_malloc_arenas() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace

Result<void> run_server(const SigningKeys& keys) {
  share_malloc_arenas();
  silence_library_logging();
  auto address = listen_address_from_environment();
  if (!address) return std::unexpected(std::move(address.error()));

  // Listen before the banner, so that a client that waits for the banner
  // finds the port open; a failure to listen is still reported after it.
  auto listener = listen_exclusively(*address);
  // Fixed text: scripts and the test harness wait for this line before they connect.
  // A failed write (no reader) must not keep the server from serving.
  (void)write_all(STDOUT_FILENO, "nuvek-edge-updater gRPC listening on http://" + address->to_string() + "\n");
  if (!listener) return std::unexpected(std::move(listener.error()));

  GrpcEdgeUpdater service(keys);
  std::unique_ptr<grpc::Server> server = start_grpc_server(service);
  if (!server) return std::unexpected(Error("the gRPC server did not start").context("transport error"));

  // A deferred stop signal winds the server down once no unit is down any
  // more: no new connection is taken, and the calls get a grace period in
  // which interrupted runs, which end at their next step, deliver their
  // finished message. Closing the listener wakes accept() below.
  // The thread outlives this function when accepting fails; it may then
  // touch none of the locals below (the listener's number could even be
  // reused), so the error path marks it abandoned under the lock it works in.
  struct WindDown {
    std::mutex mutex;
    bool abandoned = false;
  };
  const auto wind_down = std::make_shared<WindDown>();
  const int listening_fd = listener->get();
  std::promise<void> wound_down;
  std::thread([wind_down, &server, &wound_down, listening_fd] {
    wait_until_interrupted();
    const std::lock_guard lock(wind_down->mutex);
    if (wind_down->abandoned) return;
    ::shutdown(listening_fd, SHUT_RDWR);
    server->Shutdown(std::chrono::system_clock::now() + kWindDownGrace);
    wound_down.set_value();
  }).detach();

  // This thread does nothing else: it blocks in accept() and hands each
  // connection to gRPC, which serves it on its own threads.
  while (true) {
    auto connection = accept_connection(listening_fd);
    if (!connection) {
      if (deferred_stop_signal()) {
        wound_down.get_future().wait();
        return {};
      }
      {
        const std::lock_guard lock(wind_down->mutex);
        wind_down->abandoned = true;
      }
      // Cancel what is in flight rather than wait for running updates.
      server->Shutdown(std::chrono::system_clock::now());
      return std::unexpected(std::move(connection.error()));
    }
    grpc::AddInsecureChannelFromFd(server.get(), connection->release());
  }
}

}  // namespace nuvek
