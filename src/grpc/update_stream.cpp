#include "grpc/update_stream.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "grpc/progress_mapping.h"
#include "grpc/request_codec.h"
#include "grpc/tsan_handoff.h"

namespace nuvek {
namespace {

class UpdateStream;

// The per-call queue between its producers (the handler, the worker) and the
// reactor. Whoever sets `writing_` owns the reactor's write side until it
// hands it back: it alone starts the next write or ends the call, always
// outside the lock. So at most one write is in flight, a producer never waits,
// and the reactor stays alive while anyone may still call it (it is deleted
// only after the call ended, which only the owner can cause).
class Outbox {
 public:
  explicit Outbox(UpdateStream* stream) : stream_(stream) {}

  // Any thread. Queues `message`, or drops it when the call has ended.
  // `last` ends the call with OK after the message.
  void push(std::string message, bool last);

  // Reactions, on gRPC's threads.
  void write_done(bool ok);
  void cancelled();
  void done();

 private:
  enum class Step { none, write, write_last, finish };

  // Under the lock, by the owner: what to do next.
  Step next_locked(std::string& message);
  // Outside the lock, by the owner.
  void perform(Step step, std::string message);

  std::mutex mutex_;
  UpdateStream* stream_;           // null once the call is done
  std::deque<std::string> queue_;  // encoded messages not yet handed to gRPC
  bool last_queued_ = false;       // the final message is in `queue_`
  bool writing_ = false;           // someone owns the write side
  bool ended_ = false;             // the call is ending or ended: drop the rest
};

class UpdateStream final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  UpdateStream() : outbox_(std::make_shared<Outbox>(this)) {}

  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

  // Only the owner of the write side calls these three. Each hands the
  // reactor to gRPC, whose next reaction may run on another thread.
  void write(std::string message) {
    buffer_ = to_byte_buffer(message);
    handing_to_grpc(this);  // the buffer and the outbox, for OnWriteDone
    StartWrite(&buffer_);
  }
  void write_last(std::string message) {
    buffer_ = to_byte_buffer(message);
    handing_to_grpc(this);  // what this owner did, for OnDone and its delete
    StartWriteAndFinish(&buffer_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void finish_cancelled() {
    handing_to_grpc(this);  // what this owner did, for OnDone and its delete
    // The client has gone; the status reaches no one.
    Finish(grpc::Status::CANCELLED);
  }

  // Reactions: gRPC runs them on its own threads, after the hand-offs above
  // and the one at the end of `start_update_stream`.
  void OnWriteDone(bool ok) override {
    taken_from_grpc(this);
    outbox_->write_done(ok);
  }
  void OnCancel() override {
    taken_from_grpc(this);
    outbox_->cancelled();
  }
  void OnDone() override {
    taken_from_grpc(this);
    outbox_->done();
    delete this;
  }

 private:
  std::shared_ptr<Outbox> outbox_;
  grpc::ByteBuffer buffer_;  // the message being written
};

void Outbox::push(std::string message, bool last) {
  Step step;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || last_queued_) return;
    queue_.push_back(std::move(message));
    last_queued_ = last;
    if (writing_) return;  // the write in flight picks it up when it completes
    writing_ = true;
    step = next_locked(message);
  }
  perform(step, std::move(message));
}

void Outbox::write_done(bool ok) {
  std::string message;
  Step step;
  {
    std::lock_guard lock(mutex_);
    if (!ok) {  // the client is gone
      ended_ = true;
      queue_.clear();
    }
    step = next_locked(message);
  }
  perform(step, std::move(message));
}

void Outbox::cancelled() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    // A write in flight fails (or completes) and its owner then finishes.
    if (writing_) return;
    writing_ = true;
  }
  perform(Step::finish, {});
}

void Outbox::done() {
  std::lock_guard lock(mutex_);
  stream_ = nullptr;
  ended_ = true;
  queue_.clear();
}

Outbox::Step Outbox::next_locked(std::string& message) {
  if (ended_) return Step::finish;
  if (queue_.empty()) {
    writing_ = false;
    return Step::none;
  }
  message = std::move(queue_.front());
  queue_.pop_front();
  if (queue_.empty() && last_queued_) {
    ended_ = true;
    return Step::write_last;
  }
  return Step::write;
}

void Outbox::perform(Step step, std::string message) {
  // The owner's reactor cannot be done yet: only the owner ends the call.
  switch (step) {
    case Step::none:
      return;
    case Step::write:
      stream_->write(std::move(message));
      return;
    case Step::write_last:
      stream_->write_last(std::move(message));
      return;
    case Step::finish:
      stream_->finish_cancelled();
      return;
  }
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked: unknown exception";
  }
}

// The worker thread's body: the plan, then the finished message.
void run_job(const std::shared_ptr<Outbox>& outbox, const PlanJob& job) {
  std::string finished;
  try {
    // The run log belongs to this thread alone: the sink runs here too.
    std::string run_log;
    ProgressSink sink = [&](std::string_view text, ProgressEvent event) {
      run_log.append(text);
      run_log += '\n';
      outbox->push(encode_message(progress_message(event)), false);
    };
    const Result<void> outcome = job(sink);
    finished = encode_message(finished_message(outcome, run_log));
  } catch (...) {
    finished = encode_message(worker_failed_message(describe_current_exception()));
  }
  outbox->push(std::move(finished), true);
}

}  // namespace

grpc::ServerWriteReactor<grpc::ByteBuffer>* start_update_stream(PlanJob job) {
  auto* stream = new UpdateStream();
  std::shared_ptr<Outbox> outbox = stream->outbox();
  // First in the queue before anything else can be.
  outbox->push(encode_message(started_message()), false);
  try {
    std::thread([outbox, job = std::move(job)] { run_job(outbox, job); }).detach();
  } catch (const std::exception& e) {
    outbox->push(encode_message(worker_failed_message(std::string("cannot start worker thread: ") + e.what())), true);
  }
  handing_to_grpc(stream);  // the constructed reactor, for its first reaction
  return stream;
}

}  // namespace nuvek
