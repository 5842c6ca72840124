#include "grpc/service.h"

#include "engine/catalogue.h"
#include "engine/plan.h"
#include "engine/text.h"
#include "grpc/request_codec.h"
#include "grpc/service_internal.h"
#include "grpc/tsan_handoff.h"
#include "grpc/update_stream.h"

namespace nuvek {
namespace {

constexpr std::string_view kProgramVersion = NUVEK_VERSION;

// A stream that ends at once with `status` and writes nothing.
class RefusedStream final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  explicit RefusedStream(grpc::Status status) {
    // Not bound yet: gRPC only keeps the status until RunUpdate returns us.
    Finish(std::move(status));
    handing_to_grpc(this);  // the constructed reactor, for OnDone and its delete
  }
  void OnDone() override {
    taken_from_grpc(this);
    delete this;
  }
};

grpc::Status invalid_argument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

}  // namespace

std::string health_response_bytes() {
  nuvek_edge_updater::GetHealthResponse response;
  response.set_ok(true);
  response.set_service(std::string(HEALTH_SERVICE_NAME));
  response.set_version(std::string(kProgramVersion));
  return encode_message(response);
}

GrpcEdgeUpdater::GrpcEdgeUpdater(SigningKeys keys)
    : GrpcEdgeUpdater([keys = std::move(keys)](std::span<const std::string> targets,
                                                const std::optional<std::string>& base_url, ProgressSink& sink) {
        return run_plan(targets, base_url, keys, sink);
      }) {}

GrpcEdgeUpdater::GrpcEdgeUpdater(PlanRunner run_plan) : run_plan_(std::move(run_plan)) {}

grpc::ServerUnaryReactor* GrpcEdgeUpdater::GetHealth(grpc::CallbackServerContext* context,
                                                     const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (auto decoded = decode_request<nuvek_edge_updater::GetHealthRequest>(request); !decoded) {
    reactor->Finish(decoded.error());
    return reactor;
  }
  static const std::string health = health_response_bytes();
  *response = to_byte_buffer(health);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* GrpcEdgeUpdater::RunUpdate(grpc::CallbackServerContext* /*context*/,
                                                                        const grpc::ByteBuffer* request) {
  auto decoded = decode_request<nuvek_edge_updater::RunUpdateRequest>(request);
  if (!decoded) return new RefusedStream(std::move(decoded.error()));
  nuvek_edge_updater::RunUpdateRequest& fields = *decoded;

  if (fields.confirm_token() != CONFIRM_WORD) {
    // Fixed text: the HMI shows it, and the operator learns the word from it.
    return new RefusedStream(invalid_argument("Confirm token required: " + std::string(CONFIRM_WORD)));
  }
  auto targets = ordered_targets_from_binary_field(fields.binary());
  if (!targets) return new RefusedStream(invalid_argument(targets.error().message()));
  std::optional<std::string> base_url;
  if (!trim_white_space(fields.base_url()).empty()) base_url = std::move(*fields.mutable_base_url());

  auto place = line_.enter();
  if (!place) return new RefusedStream(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, place.error().message()));

  return start_update_stream([run_plan = run_plan_, targets = std::move(*targets), base_url = std::move(base_url),
                              place = std::move(*place)](ProgressSink& sink) mutable {
    // The place is given back as soon as the plan returns, before the
    // finished message lets the client send its next call.
    const auto held = std::move(place);
    return run_plan(targets, base_url, sink);
  });
}

}  // namespace nuvek
