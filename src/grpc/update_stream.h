// One accepted RunUpdate call: the plan runs on a worker thread of its own,
// its messages go through an unbounded per-call queue, and a reactor writes
// them to the client one at a time. The plan never waits on the client, and
// the client never stops the plan: once the call ends (client gone), later
// messages are dropped and the plan runs to its end.
#pragma once

#include <functional>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "engine/error.h"
#include "engine/progress.h"

namespace nuvek {

// The update itself, given the call's sink; run on the worker thread.
using PlanJob = std::function<Result<void>(ProgressSink& sink)>;

// Starts the stream of an accepted call: queues the started message, starts
// the worker thread on `job`, and returns the reactor for gRPC to drive. Does
// not block. The worker's sink appends each event's text line to the run log
// and queues the event's message (`progress_message`). When `job`
// returns, the finished message goes last and the call ends with OK; an
// exception escaping `job` gives the finished message with exit code -1.
grpc::ServerWriteReactor<grpc::ByteBuffer>* start_update_stream(PlanJob job);

}  // namespace nuvek
