// The update stream in-process: the real service and reactor on a loopback
// port, with a plan runner the test controls, so that a plan can block,
// flood the stream or throw.
#include "grpc/update_stream.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "grpc/service.h"
#include "support/grpc_client.h"

namespace nuvek {
namespace {

using namespace std::chrono_literals;
using testing::prepare_call;
using testing::UpdaterClient;
using testing::update_request;

// A one-shot signal that any number of threads may wait for.
class Signal {
 public:
  void fire() {
    // call_once makes fire idempotent: a second set_value on the promise would throw, so later
    // calls from any thread do nothing.
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  bool wait_for(std::chrono::milliseconds limit) const { return future_.wait_for(limit) == std::future_status::ready; }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  // This is declared after promise_, so the promise exists when the initialiser runs. A
  // shared_future lets several threads wait at once, and wait_for returns false on timeout instead
  // of blocking forever.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// What a fake plan saw. Shared with the plan, which may outlive a failing test.
struct PlanLog {
  std::mutex mutex;
  std::vector<std::vector<std::string>> targets;
  std::vector<std::optional<std::string>> base_urls;
  // started is atomic so a plan may bump it without the lock, as ARefusedCallStartsNoPlan does.
  // Only note_started wakes wait_until_started, though.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::condition_variable started_changed;

  // Incrementing and notifying under the mutex means a waiter checking its predicate cannot miss
  // the change between the check and the wait.
  void note_started() {
    std::lock_guard lock(mutex);
    ++started;
    started_changed.notify_all();
  }
  bool wait_until_started(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return started_changed.wait_for(lock, limit, [&] { return started >= count; });
  }
};

class InProcessServer {
 public:
  // Port 0 asks the system for any free loopback port, and AddListeningPort writes the chosen port
  // into port once BuildAndStart has run.
  explicit InProcessServer(GrpcEdgeUpdater::PlanRunner plan) : service_(std::move(plan)) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    if (!server_) throw std::runtime_error("in-process server did not start");
    target_ = "127.0.0.1:" + std::to_string(port);
  }
  // Shutdown with a deadline of now cancels calls still in progress instead of waiting for them.
  // server_ is declared after service_, so it is destroyed first and the service outlives the
  // server that calls into it.
  ~InProcessServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  const std::string& target() const { return target_; }

 private:
  GrpcEdgeUpdater service_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
};

void emit_events(ProgressSink& sink, int count, const std::string& text) {
  // Sends count events with the same text, each as a download-phase PhaseEvent.
  for (int i = 0; i < count; ++i) sink(text, PhaseEvent{.phase = Phase::download, .message = text});
}

TEST(UpdateStream, AnExceptionEscapingThePlanEndsTheStreamWithExitCodeMinusOne) {
  // The expected stream is a kind-1 first message, the plan's event as kind 2 with a [plan] log
  // line, and a kind-3 end. That end reports failure with exit code -1, the exception text in
  // message and an empty log, while the call status itself is OK.
  InProcessServer server([](auto, const auto&, ProgressSink& sink) -> Result<void> {
    sink("Planned 1 binary update(s)", PlanEvent{.targets = {}, .message = "Planned 1 binary update(s)"});
    throw std::runtime_error("boom");
  });
  UpdaterClient client(server.target());
  const auto result = client.run_update(update_request("map-daemon"));
  EXPECT_EQ(result.status.code, grpc::StatusCode::OK) << result.status.message;
  ASSERT_EQ(result.messages.size(), 3u);
  EXPECT_EQ(result.messages[0].kind(), 1);
  EXPECT_EQ(result.messages[1].kind(), 2);
  EXPECT_EQ(result.messages[1].log_line(), "[plan] Planned 1 binary update(s)");
  const auto& last = result.messages[2];
  EXPECT_EQ(last.kind(), 3);
  EXPECT_EQ(last.message(), "blocking task join: task panicked: boom");
  EXPECT_FALSE(last.success());
  EXPECT_EQ(last.exit_code(), -1);
  EXPECT_EQ(last.log(), "");
}

TEST(UpdateStream, ThePlanGetsTheTargetsAndTheUntrimmedOverride) {
  auto log = std::make_shared<PlanLog>();
  // The plan only records what it was given; it emits nothing, so each call gets exactly two
  // messages, a start and a finish. Names arrive trimmed and in the order the expectations list.
  // ALL with spaces expands to the six names, a blank override becomes nullopt, and a non-blank
  // override reaches the plan untrimmed.
  InProcessServer server([log](std::span<const std::string> targets, const std::optional<std::string>& base_url,
                               ProgressSink&) -> Result<void> {
    std::lock_guard lock(log->mutex);
    log->targets.emplace_back(targets.begin(), targets.end());
    log->base_urls.push_back(base_url);
    return {};
  });
  UpdaterClient client(server.target());
  for (const auto& [binary, base_url] : std::vector<std::pair<std::string, std::string>>{
           {"map-daemon, task-engine ,nuvek-finder", ""},
           {" ALL ", " \t "},
           {"trip-planner", " https://firmware.example/Nuvek/ "},
       }) {
    const auto result = client.run_update(update_request(binary, "CONFIRM", base_url));
    EXPECT_EQ(result.status.code, grpc::StatusCode::OK);
    ASSERT_EQ(result.messages.size(), 2u);
    EXPECT_EQ(result.messages[1].message(), "nuvek-edge-updater finished successfully");
  }
  using Names = std::vector<std::string>;
  // The plans wrote under the lock on their worker threads; the finished
  // messages came after, but only through the transport.
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->targets, (std::vector<Names>{
                              {"map-daemon", "nuvek-finder", "task-engine"},
                              {"nuvek-finder", "nuvek-navi-daemon", "map-daemon", "map-prefill", "trip-planner", "task-engine"},
                              {"trip-planner"},
                          }));
  EXPECT_EQ(log->base_urls, (std::vector<std::optional<std::string>>{
                                std::nullopt, std::nullopt, " https://firmware.example/Nuvek/ "}));
}

TEST(UpdateStream, ARefusedCallStartsNoPlan) {
  auto log = std::make_shared<PlanLog>();
  // The plan only counts starts. The third case fails on the token although the binary is also
  // empty, so the token is checked first. A lone comma yields no names, and all is refused when
  // combined with another name. started must stay 0 across all six cases.
  InProcessServer server([log](auto, const auto&, ProgressSink&) -> Result<void> {
    ++log->started;
    return {};
  });
  UpdaterClient client(server.target());
  const struct {
    std::string binary, token, message;
  } cases[] = {
      {"map-daemon", "confirm", "Confirm token required: CONFIRM"},
      {"map-daemon", " CONFIRM", "Confirm token required: CONFIRM"},
      {"", "", "Confirm token required: CONFIRM"},
      {"", "CONFIRM", "binary is required (one name, comma-separated names, or `all`)"},
      {",", "CONFIRM", "No binaries to update: use --all or --binary <name>"},
      {"all,map-daemon", "CONFIRM",
       "Unsupported binary 'all'. Allowed: task-engine, nuvek-finder, nuvek-navi-daemon, map-daemon, map-prefill, "
       "trip-planner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary + "/" + c.token);
    const auto result = client.run_update(update_request(c.binary, c.token));
    EXPECT_EQ(result.status.code, grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(result.status.message, c.message);
    EXPECT_TRUE(result.messages.empty());
  }
  EXPECT_EQ(log->started, 0);
}

TEST(UpdateStream, ThePlanNeverWaitsForAClientThatDoesNotRead) {
  // Far more than HTTP/2 flow control and socket buffers hold in flight.
  constexpr int kEvents = 30'000;
  // 30000 events of 1000 bytes each, about 30 MB of progress text.
  const std::string text(1000, 'x');
  auto done = std::make_shared<Signal>();
  InProcessServer server([done, text](auto, const auto&, ProgressSink& sink) -> Result<void> {
    emit_events(sink, kEvents, text);
    done->fire();
    return {};
  });
  UpdaterClient client(server.target());
  grpc::ClientContext context;
  prepare_call(context);
  auto reader = client.stub().RunUpdate(&context, update_request("map-daemon"));
  nuvek_edge_updater::RunUpdateProgress message;
  // After reading only the first message, the client waits for the plan to fire done. The plan can
  // finish only if the service accepts events the client has not yet read.
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.kind(), 1);
  // Not one more read until the plan has emitted everything.
  ASSERT_TRUE(done->wait_for(60s)) << "the plan waited for the client";
  int progress = 0;
  while (reader->Read(&message) && message.kind() == 2) ++progress;
  EXPECT_EQ(progress, kEvents);
  EXPECT_EQ(message.kind(), 3);
  EXPECT_TRUE(message.success());
  EXPECT_FALSE(reader->Read(&message));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST(UpdateStream, AClientThatCancelsNeverStopsThePlan) {
  auto cancelled = std::make_shared<Signal>();
  auto done = std::make_shared<Signal>();
  auto emitted = std::make_shared<std::atomic<int>>(0);
  // [=] copies the shared pointers, so the plan keeps both signals and the counter alive even if
  // it outlives this scope. The plan blocks on cancelled after one event, and the test fires it
  // only after the client has seen CANCELLED, so the next 100 events go to a stream that is
  // already gone; emitted reaching 101 shows the plan ran to its end.
  InProcessServer server([=](auto, const auto&, ProgressSink& sink) -> Result<void> {
    emit_events(sink, 1, "before");
    ++*emitted;
    cancelled->wait_for(60s);
    // The stream is gone: these are dropped, and the plan goes on regardless.
    for (int i = 0; i < 100; ++i) {
      emit_events(sink, 1, "after");
      ++*emitted;
    }
    done->fire();
    return {};
  });
  UpdaterClient client(server.target());
  {
    grpc::ClientContext context;
    prepare_call(context);
    auto reader = client.stub().RunUpdate(&context, update_request("map-daemon"));
    nuvek_edge_updater::RunUpdateProgress message;
    ASSERT_TRUE(reader->Read(&message));
    EXPECT_EQ(message.kind(), 1);
    context.TryCancel();
    while (reader->Read(&message)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  cancelled->fire();
  ASSERT_TRUE(done->wait_for(30s));
  EXPECT_EQ(*emitted, 101);
  // The server goes on serving.
  nuvek_edge_updater::GetHealthResponse health;
  EXPECT_EQ(client.get_health(health).code, grpc::StatusCode::OK);
  EXPECT_TRUE(health.ok());
}

TEST(UpdateStream, AClientThatCancelsWhileWritesAreQueuedLeavesTheServerSound) {
  constexpr int kEvents = 20'000;
  const std::string text(1000, 'y');
  auto done = std::make_shared<Signal>();
  InProcessServer server([done, text](auto, const auto&, ProgressSink& sink) -> Result<void> {
    emit_events(sink, kEvents, text);
    done->fire();
    return {};
  });
  UpdaterClient client(server.target());
  // Three rounds each read at most ten messages, then cancel while most writes are still queued.
  // done is ready once the first plan finishes, since Signal fires only once. The fresh call
  // afterwards must still get all 20000 events plus its first and last messages, 20002 in all.
  for (int round = 0; round < 3; ++round) {
    grpc::ClientContext context;
    prepare_call(context);
    auto reader = client.stub().RunUpdate(&context, update_request("map-daemon"));
    nuvek_edge_updater::RunUpdateProgress message;
    for (int i = 0; i < 10 && reader->Read(&message); ++i) {
    }
    context.TryCancel();
    while (reader->Read(&message)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  ASSERT_TRUE(done->wait_for(60s));
  const auto result = client.run_update(update_request("map-daemon"));
  EXPECT_EQ(result.status.code, grpc::StatusCode::OK);
  EXPECT_EQ(result.messages.size(), static_cast<size_t>(kEvents + 2));
}

TEST(UpdateStream, HealthIsAnsweredAtOnceWhileUpdatesRunAndEachStreamEndsOnItsOwn) {
  // As many calls as the service accepts at once: one running, the rest waiting.
  constexpr int kCalls = 1 + MAX_WAITING_UPDATES;
  auto release = std::make_shared<Signal>();
  auto log = std::make_shared<PlanLog>();
  // Each plan records its start, emits one event naming its first target and blocks until release,
  // then fails for map-prefill.
  InProcessServer server([=](std::span<const std::string> targets, const auto&, ProgressSink& sink) -> Result<void> {
    log->note_started();
    emit_events(sink, 1, "working on " + targets.front());
    release->wait_for(60s);
    ++log->finished;
    if (targets.front() == "map-prefill") return std::unexpected(Error("it failed"));
    return {};
  });
  std::vector<std::future<testing::UpdateStreamResult>> streams;
  for (int i = 0; i < kCalls; ++i) {
    // Even indices update map-daemon and odd ones map-prefill, each call on its own thread with
    // its own client.
    const std::string binary = i % 2 == 0 ? "map-daemon" : "map-prefill";
    streams.push_back(std::async(std::launch::async, [&server, binary] {
      return UpdaterClient(server.target()).run_update(update_request(binary));
    }));
  }
  // Whatever happens below, the plans end before the streams are waited for.
  const struct ReleaseOnExit {
    std::shared_ptr<Signal> signal;
    ~ReleaseOnExit() { signal->fire(); }
  } release_on_exit{release};
  UpdaterClient client(server.target());
  // Every plan is running (and blocked) while health is asked.
  ASSERT_TRUE(log->wait_until_started(kCalls, 30s));
  const auto asked = std::chrono::steady_clock::now();
  nuvek_edge_updater::GetHealthResponse health;
  EXPECT_EQ(client.get_health(health, 5s).code, grpc::StatusCode::OK);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(log->finished, 0);
  release->fire();
  // Each stream carries the start, the single event and the end. success is true only for
  // map-daemon, and log holds the event text followed by a newline.
  for (int i = 0; i < kCalls; ++i) {
    const auto result = streams[i].get();
    const std::string binary = i % 2 == 0 ? "map-daemon" : "map-prefill";
    EXPECT_EQ(result.status.code, grpc::StatusCode::OK);
    ASSERT_EQ(result.messages.size(), 3u);
    EXPECT_EQ(result.messages[1].message(), "working on " + binary);
    EXPECT_EQ(result.messages[2].success(), binary == "map-daemon");
    EXPECT_EQ(result.messages[2].log(), "working on " + binary + "\n");
  }
}

}  // namespace
}  // namespace nuvek
