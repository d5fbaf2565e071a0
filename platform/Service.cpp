#include "platform/Service.h"

#include <utility>

#include "platform/ServiceBackend.h"

namespace platform {

Service::Service(ServiceEvents events, ServiceRegistration registration, ServiceReporter& reporter)
    : events_(std::move(events)), registration_(std::move(registration)), reporter_(reporter) {}

void Service::ProcessRequests() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!requests_.empty()) {
      const ServiceControl control = requests_.front();
      requests_.pop_front();
      Execute(control, lock);
    }
    // A paused service does nothing of its own until it is told to continue or stop; what else
    // arrives meanwhile is answered without ending the pause.
    if (!paused_) return;
    requestArrived_.wait(lock, [this] { return !requests_.empty(); });
  }
}

void Service::WaitForRequestUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  requestArrived_.wait_until(lock, deadline, [this] { return !requests_.empty(); });
}

bool Service::Terminated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminated_;
}

ServiceState Service::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void Service::QueueRequest(ServiceControl control) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(control);
  }
  requestArrived_.notify_all();
}

void Service::ReportStatus(ServiceState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
  }
  // Called without the lock so a reporter may ask for the state or queue a request.
  reporter_.ReportStatus(state);
}

void Service::ReportStarted() { reporter_.ReportStarted(); }

void Service::ReportRunFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  runFailed_ = true;
}

bool Service::RunFailed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runFailed_;
}

void Service::WriteInformation(std::string_view text) const {
  WriteEventLogInformation(registration_.name, text);
}

void Service::Execute(ServiceControl control, std::unique_lock<std::mutex>& lock) {
  // Reports go out unlocked; requests queued meanwhile wait in the queue for this loop.
  switch (control) {
    case ServiceControl::Stop:
    case ServiceControl::Shutdown:
      lock.unlock();
      ReportStatus(ServiceState::StopPending);
      lock.lock();
      terminated_ = true;
      paused_ = false;
      break;
    case ServiceControl::Pause:
      lock.unlock();
      ReportStatus(ServiceState::PausePending);
      ReportStatus(ServiceState::Paused);
      lock.lock();
      paused_ = true;
      break;
    case ServiceControl::Continue:
      lock.unlock();
      ReportStatus(ServiceState::ContinuePending);
      ReportStatus(ServiceState::Running);
      lock.lock();
      paused_ = false;
      break;
    case ServiceControl::Interrogate: {
      const ServiceState current = state_;
      lock.unlock();
      ReportStatus(current);
      lock.lock();
      break;
    }
    case ServiceControl::User:
      lock.unlock();
      if (events_.onUserControl) events_.onUserControl();
      lock.lock();
      break;
  }
}

}  // namespace platform
