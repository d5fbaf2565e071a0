#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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
// shows whether the state was stored before the reporter heard of it; and each user control,
// with how many reports came before it and the thread it ran on. A test may add what it does
// after each report or user control, before the service runs.
class StatusRecorder : public platform::ServiceReporter {
 public:
  /// The service's events: only the user control, recorded.
  platform::ServiceEvents Events() {
    return {.onUserControl = [this] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        userAfter_.push_back(reported_.size());
        userThreads_.push_back(std::this_thread::get_id());
      }
      if (AfterUserControl) AfterUserControl();
    }};
  }

  /// The service whose state each report reads back; set before it reports.
  void Watch(const Service& service) { service_ = &service; }

  void ReportStatus(ServiceState state) override {
    const ServiceState stored = service_->Status();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reported_.push_back(state);
      stored_.push_back(stored);
    }
    if (AfterReport) AfterReport(state);
  }

  void ReportStarted() override {}

  std::function<void(ServiceState)> AfterReport;
  std::function<void()> AfterUserControl;

  std::vector<ServiceState> Reported() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reported_;
  }

  std::vector<ServiceState> Stored() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_;
  }

  /// For each user control executed, the number of reports before it.
  std::vector<std::size_t> UserAfter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return userAfter_;
  }

  std::vector<std::thread::id> UserThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return userThreads_;
  }

 private:
  std::mutex mutex_;
  std::vector<ServiceState> reported_;
  std::vector<ServiceState> stored_;
  std::vector<std::size_t> userAfter_;
  std::vector<std::thread::id> userThreads_;
  const Service* service_ = nullptr;
};

// A service whose reports and user controls its recorder takes.
struct RecordedService {
  RecordedService() { recorder.Watch(service); }
  StatusRecorder recorder;
  Service service{recorder.Events(), {}, recorder};
};

class ServiceRequestThreads : public ::testing::Test {
 protected:
  RecordedService recorded_;
  Service& service_ = recorded_.service;
  StatusRecorder& recorder_ = recorded_.recorder;
};

struct RequestCase {
  const char* name;
  std::vector<ServiceControl> queued;
  std::vector<ServiceState> reported;
  std::vector<std::size_t> userAfter;  // reports before each user control
  bool terminated;
};

// The queued requests and what each must report, in order.
std::vector<RequestCase> RequestCases() {
  using enum ServiceControl;
  using enum ServiceState;
  return {
      {"nothing queued", {}, {}, {}, false},
      {"interrogate repeats the state", {Interrogate}, {StartPending}, {}, false},
      {"continue", {Continue}, {ContinuePending, Running}, {}, false},
      {"stop", {Stop}, {StopPending}, {}, true},
      {"shutdown", {Shutdown}, {StopPending}, {}, true},
      {"pause then continue",
       {Pause, Continue},
       {PausePending, Paused, ContinuePending, Running},
       {},
       false},
      {"stop while paused", {Pause, Stop}, {PausePending, Paused, StopPending}, {}, true},
      {"interrogate while paused",
       {Pause, Interrogate, Continue},
       {PausePending, Paused, Paused, ContinuePending, Running},
       {},
       false},
      {"continue, interrogate, stop",
       {Continue, Interrogate, Stop},
       {ContinuePending, Running, Running, StopPending},
       {},
       true},
      {"requests after a stop still run",
       {Stop, Continue},
       {StopPending, ContinuePending, Running},
       {},
       true},
      {"user control reports nothing", {User}, {}, {0}, false},
      {"user controls in their place",
       {User, Continue, User, Interrogate, User},
       {ContinuePending, Running, Running},
       {0, 2, 3},
       false},
      {"user control while paused",
       {Pause, User, Continue},
       {PausePending, Paused, ContinuePending, Running},
       {2},
       false},
      {"user control after a stop", {Stop, User}, {StopPending}, {1}, true},
  };
}

TEST(ServiceRequests, ExecutesQueuedRequestsInOrder) {
  for (const RequestCase& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    RecordedService recorded;
    Service& service = recorded.service;
    StatusRecorder& recorder = recorded.recorder;
    for (const ServiceControl control : c.queued) service.QueueRequest(control);
    service.ProcessRequests();
    EXPECT_EQ(recorder.Reported(), c.reported);
    EXPECT_EQ(recorder.Stored(), c.reported) << "the state is stored before it is reported";
    EXPECT_EQ(recorder.UserAfter(), c.userAfter);
    for (const std::thread::id thread : recorder.UserThreads())
      EXPECT_EQ(thread, std::this_thread::get_id()) << "on the thread that processes requests";
    EXPECT_EQ(service.Terminated(), c.terminated);
    // Executed requests are gone: a second call executes nothing more.
    service.ProcessRequests();
    EXPECT_EQ(recorder.Reported().size(), c.reported.size());
    EXPECT_EQ(recorder.UserAfter().size(), c.userAfter.size());
  }
}

TEST(ServiceRequests, UserControlWithoutAnEventIsTakenAndDropped) {
  Service service;
  service.QueueRequest(ServiceControl::User);
  service.QueueRequest(ServiceControl::Stop);
  service.ProcessRequests();
  EXPECT_TRUE(service.Terminated());
}

// The default reporter is the service manager's, which hears nothing outside a run.
TEST(ServiceRequests, ReportStatusWithoutReporterStillStoresTheState) {
  Service service;
  service.ReportStatus(ServiceState::Running);
  EXPECT_EQ(service.Status(), ServiceState::Running);
  EXPECT_FALSE(service.Terminated());
}

TEST_F(ServiceRequestThreads, PauseWaitsUntilContinueArrivesFromAnotherThread) {
  std::promise<void> paused;
  std::atomic<bool> pausedOnce{false};
  recorder_.AfterReport = [&](ServiceState state) {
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

// What a paused service is asked besides continue or stop it answers on its own thread, and it
// stays paused: the caller of ProcessRequests, which would otherwise go on with its own work,
// is still held.
TEST_F(ServiceRequestThreads, PausedServiceAnswersUserControlAndInterrogateAndStaysPaused) {
  std::promise<void> paused;
  std::atomic<bool> pausedOnce{false};
  std::atomic<int> reports{0};
  recorder_.AfterReport = [&](ServiceState state) {
    ++reports;
    if (state == ServiceState::Paused && !pausedOnce.exchange(true)) paused.set_value();
  };
  std::atomic<int> userControls{0};
  recorder_.AfterUserControl = [&] { ++userControls; };
  service_.QueueRequest(ServiceControl::Pause);
  std::atomic<bool> returned{false};
  std::thread serviceThread([&] {
    service_.ProcessRequests();
    returned = true;
  });
  const auto waitFor = [](const std::atomic<int>& count, int wanted) {
    for (int i = 0; i < 500 && count.load() < wanted; ++i) std::this_thread::sleep_for(10ms);
    return count.load() >= wanted;
  };

  ASSERT_EQ(paused.get_future().wait_for(5s), std::future_status::ready);
  service_.QueueRequest(ServiceControl::User);
  EXPECT_TRUE(waitFor(userControls, 1));
  service_.QueueRequest(ServiceControl::Interrogate);
  EXPECT_TRUE(waitFor(reports, 3));
  service_.QueueRequest(ServiceControl::User);
  EXPECT_TRUE(waitFor(userControls, 2));
  // Long enough for a ProcessRequests that had ended the pause to have returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "a user control or an interrogate must not end the pause";
  EXPECT_EQ(service_.Status(), ServiceState::Paused);

  service_.QueueRequest(ServiceControl::Continue);
  for (int i = 0; i < 500 && !returned.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(returned.load());
  if (!returned.load()) service_.QueueRequest(ServiceControl::Stop);
  const std::thread::id serviceThreadId = serviceThread.get_id();
  serviceThread.join();

  using enum ServiceState;
  EXPECT_EQ(recorder_.Reported(),
            (std::vector<ServiceState>{PausePending, Paused, Paused, ContinuePending, Running}));
  EXPECT_EQ(recorder_.UserAfter(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(recorder_.UserThreads(),
            (std::vector<std::thread::id>{serviceThreadId, serviceThreadId}));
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

// The relay's service loop waits for requests between its ticks: a request queued from another
// thread must end the wait at once, however far away the tick is, and nothing queued must leave
// it waiting until the deadline.
TEST_F(ServiceRequestThreads, WaitForRequestEndsWhenARequestArrivesAndOtherwiseAtItsDeadline) {
  const auto start = std::chrono::steady_clock::now();
  service_.WaitForRequestUntil(start + 20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms) << "the wait ended with nothing queued";

  // A deadline this far off is never reached within ctest's time-out, so only the request can
  // end the wait.
  std::thread waiter([this] {
    service_.WaitForRequestUntil(std::chrono::steady_clock::now() + std::chrono::hours(24));
    service_.ProcessRequests();
  });
  service_.QueueRequest(ServiceControl::Stop);
  waiter.join();
  EXPECT_TRUE(service_.Terminated());
}
