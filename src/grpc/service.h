// The service object behind "nuvek_edge_updater.NuvekEdgeUpdater": GetHealth
// and RunUpdate, both taking their request as raw bytes so that every codec
// failure gets the status and message our clients are promised.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "engine/error.h"
#include "engine/progress.h"
#include "engine/signature.h"
#include "grpc/update_line.h"
#include "proto/nuvek_edge_updater.grpc.pb.h"

namespace nuvek {

// The confirmation word a RunUpdate request must carry, byte for byte.
inline constexpr std::string_view CONFIRM_WORD = "CONFIRM";

// What GetHealth reports as `service`; `version` is the program's version.
inline constexpr std::string_view HEALTH_SERVICE_NAME = "nuvek-edge-updater gRPC";

using RawEdgeUpdaterService = nuvek_edge_updater::NuvekEdgeUpdater::WithRawCallbackMethod_GetHealth<
    nuvek_edge_updater::NuvekEdgeUpdater::WithRawCallbackMethod_RunUpdate<
        nuvek_edge_updater::NuvekEdgeUpdater::Service>>;

class GrpcEdgeUpdater final : public RawEdgeUpdaterService {
 public:
  // How an accepted update runs: the engine's `run_plan` (tests put in their own).
  using PlanRunner = std::function<Result<void>(std::span<const std::string> targets,
                                                const std::optional<std::string>& base_url, ProgressSink& sink)>;

  // Updates run the engine's `run_plan` with `keys` (none: not checked).
  explicit GrpcEdgeUpdater(SigningKeys keys);
  explicit GrpcEdgeUpdater(PlanRunner run_plan);

  // ok true, service "nuvek-edge-updater gRPC", version "0.1.0"; the request
  // is only decoded (its content is skipped), the device is not consulted.
  grpc::ServerUnaryReactor* GetHealth(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override;

  // Checks, first failure decides: the request decodes; confirm_token is
  // CONFIRM_WORD (INVALID_ARGUMENT "Confirm token required: CONFIRM");
  // `binary` gives a target list (INVALID_ARGUMENT with the catalogue's
  // message); the line of updates has room (`UpdateLine`, else
  // RESOURCE_EXHAUSTED). A refused call starts nothing. An accepted one
  // streams (`start_update_stream`) and always ends with OK.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* RunUpdate(grpc::CallbackServerContext* context,
                                                         const grpc::ByteBuffer* request) override;

 private:
  const PlanRunner run_plan_;
  UpdateLine line_;
};

}  // namespace nuvek
