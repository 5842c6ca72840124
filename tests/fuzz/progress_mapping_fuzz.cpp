// The event-to-message mapping of the update stream: any progress event
// (texts of arbitrary bytes, any counts), any failure chain and any run log
// become messages that encode, decode back unchanged, and carry only valid
// UTF-8 text; the log stays within its limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "engine/text.h"
#include "fuzz/fuzz_failure.h"
#include "grpc/progress_mapping.h"

namespace {

using nuvek::fuzzing::fail;
using nuvek::ProgressEvent;
using nuvek_edge_updater::RunUpdateProgress;

// Every text field is valid UTF-8 (else the client cannot decode the
// message), and the message survives its own encoding.
void check(const RunUpdateProgress& message) {
  for (const std::string* text : {&message.binary(), &message.phase(), &message.message(), &message.log_line(),
                                  &message.log()}) {
    if (!nuvek::is_valid_utf8(*text)) fail("a message carries invalid UTF-8");
  }
  std::string bytes;
  if (!message.SerializeToString(&bytes)) fail("a message does not encode");
  RunUpdateProgress decoded;
  if (!decoded.ParseFromString(bytes) || decoded.SerializeAsString() != bytes) fail("a message does not decode back");
}

ProgressEvent event_from(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      nuvek::PlanEvent plan;
      const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
      for (size_t i = 0; i < count; ++i) plan.targets.push_back(in.ConsumeRandomLengthString(64));
      plan.message = in.ConsumeRandomLengthString(256);
      return plan;
    }
    case 1: {
      nuvek::StepEvent step;
      step.binary = in.ConsumeRandomLengthString(64);
      step.step = in.ConsumeIntegral<size_t>();
      step.steps = in.ConsumeIntegral<size_t>();
      step.message = in.ConsumeRandomLengthString(256);
      return step;
    }
    default: {
      nuvek::PhaseEvent phase;
      phase.phase = static_cast<nuvek::Phase>(in.ConsumeIntegralInRange(0, static_cast<int>(nuvek::Phase::all_done)));
      if (in.ConsumeBool()) phase.binary = in.ConsumeRandomLengthString(64);
      phase.message = in.ConsumeRandomLengthString(256);
      return phase;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const RunUpdateProgress progress = nuvek::progress_message(event_from(in));
  if (progress.kind() != nuvek::KIND_PROGRESS) fail("an event is not a kind 2 message");
  check(progress);

  nuvek::Error error(in.ConsumeRandomLengthString(256));
  while (in.ConsumeBool()) error = std::move(error).context(in.ConsumeRandomLengthString(64));
  const std::string log = in.ConsumeRemainingBytesAsString();
  for (const auto& outcome : {nuvek::Result<void>{}, nuvek::Result<void>(std::unexpected(error))}) {
    const RunUpdateProgress finished = nuvek::finished_message(outcome, log);
    if (finished.kind() != nuvek::KIND_FINISHED) fail("a finished message is not kind 3");
    if (finished.log().size() > nuvek::LOG_LIMIT_BYTES + nuvek::LOG_CUT_MARKER.size()) fail("the log exceeds its limit");
    check(finished);
  }
  check(nuvek::worker_failed_message(log));
  return 0;
}
