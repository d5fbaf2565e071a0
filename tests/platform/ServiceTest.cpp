#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Service.h"

namespace {

using platform::Service;
using platform::ServiceControl;
using platform::ServiceState;
using namespace std::chrono_literals;

// Records each report of a service together with the state it reads back right then, which
// shows whether the state was stored before the reporter heard of it.
class StatusRecorder {
 public:
  explicit StatusRecorder(Service& service) {
    service.StatusReporter = [this, &service](ServiceState state) {
      const ServiceState stored = service.Status();
      std::lock_guard<std::mutex> lock(mutex_);
      reported_.push_back(state);
      stored_.push_back(stored);
    };
  }

  std::vector<ServiceState> Reported() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reported_;
  }

  std::vector<ServiceState> Stored() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_;
  }

 private:
  std::mutex mutex_;
  std::vector<ServiceState> reported_;
  std::vector<ServiceState> stored_;
};

class ServiceRequestThreads : public ::testing::Test {
 protected:
  Service service_;
  StatusRecorder recorder_{service_};
};

struct RequestCase {
  const char* name;
  std::vector<ServiceControl> queued;
  std::vector<ServiceState> reported;
  bool terminated;
};

TEST(ServiceRequests, ExecutesQueuedRequestsInOrder) {
  using enum ServiceControl;
  using enum ServiceState;
  const std::vector<RequestCase> cases = {
      {"nothing queued", {}, {}, false},
      {"interrogate repeats the state", {Interrogate}, {StartPending}, false},
      {"continue", {Continue}, {ContinuePending, Running}, false},
      {"stop", {Stop}, {StopPending}, true},
      {"shutdown", {Shutdown}, {StopPending}, true},
      {"pause then continue",
       {Pause, Continue},
       {PausePending, Paused, ContinuePending, Running},
       false},
      {"stop while paused", {Pause, Stop}, {PausePending, Paused, StopPending}, true},
      {"interrogate after pause", {Pause, Interrogate}, {PausePending, Paused, Paused}, false},
      {"continue, interrogate, stop",
       {Continue, Interrogate, Stop},
       {ContinuePending, Running, Running, StopPending},
       true},
      {"requests after a stop still run",
       {Stop, Continue},
       {StopPending, ContinuePending, Running},
       true},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    StatusRecorder recorder(service);
    for (const ServiceControl control : c.queued) service.QueueRequest(control);
    service.ProcessRequests();
    EXPECT_EQ(recorder.Reported(), c.reported);
    EXPECT_EQ(recorder.Stored(), c.reported) << "the state is stored before it is reported";
    EXPECT_EQ(service.Terminated(), c.terminated);
    // Executed requests are gone: a second call reports nothing more.
    service.ProcessRequests();
    EXPECT_EQ(recorder.Reported().size(), c.reported.size());
  }
}

TEST(ServiceRequests, ReportStatusWithoutReporterStillStoresTheState) {
  Service service;
  service.ReportStatus(ServiceState::Running);
  EXPECT_EQ(service.Status(), ServiceState::Running);
  EXPECT_FALSE(service.Terminated());
}

TEST_F(ServiceRequestThreads, PauseWaitsUntilContinueArrivesFromAnotherThread) {
  std::promise<void> paused;
  std::atomic<bool> pausedOnce{false};
  service_.StatusReporter = [&, inner = service_.StatusReporter](ServiceState state) {
    inner(state);
    if (state == ServiceState::Paused && !pausedOnce.exchange(true)) paused.set_value();
  };
  service_.QueueRequest(ServiceControl::Pause);
  std::atomic<bool> returned{false};
  std::thread serviceThread([&] {
    service_.ProcessRequests();
    returned = true;
  });

  ASSERT_EQ(paused.get_future().wait_for(5s), std::future_status::ready);
  // Long enough for a ProcessRequests that did not wait to have returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "a paused service must wait for the next request";

  service_.QueueRequest(ServiceControl::Continue);
  for (int i = 0; i < 500 && !returned.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(returned.load());
  if (!returned.load()) service_.QueueRequest(ServiceControl::Stop);
  serviceThread.join();

  using enum ServiceState;
  EXPECT_EQ(recorder_.Reported(),
            (std::vector<ServiceState>{PausePending, Paused, ContinuePending, Running}));
  EXPECT_EQ(service_.Status(), Running);
  EXPECT_FALSE(service_.Terminated());
}

TEST_F(ServiceRequestThreads, StopQueuedFromAnotherThreadEndsALoopOnProcessRequests) {
  std::thread serviceThread([this] {
    for (int i = 0; i < 500 && !service_.Terminated(); ++i) {
      service_.ProcessRequests();
      std::this_thread::sleep_for(10ms);
    }
  });
  service_.QueueRequest(ServiceControl::Stop);
  serviceThread.join();
  EXPECT_TRUE(service_.Terminated());
  EXPECT_EQ(recorder_.Reported(), std::vector<ServiceState>{ServiceState::StopPending});
}

}  // namespace
