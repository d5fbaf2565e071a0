#include "platform/Service.h"

#include <utility>

namespace platform {

Service::Service(ServiceRegistration registration) : registration_(std::move(registration)) {}

void Service::ProcessRequests() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!requests_.empty()) {
    const ServiceControl control = requests_.front();
    requests_.pop_front();
    Execute(control, lock);
  }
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
  if (StatusReporter) StatusReporter(state);
}

void Service::ReportStarted() {
  if (StartedReporter) StartedReporter();
}

void Service::ReportRunFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  runFailed_ = true;
}

bool Service::RunFailed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runFailed_;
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
      break;
    case ServiceControl::Pause:
      lock.unlock();
      ReportStatus(ServiceState::PausePending);
      ReportStatus(ServiceState::Paused);
      lock.lock();
      // A paused service does nothing until it is told otherwise: continue, stop or anything.
      requestArrived_.wait(lock, [this] { return !requests_.empty(); });
      break;
    case ServiceControl::Continue:
      lock.unlock();
      ReportStatus(ServiceState::ContinuePending);
      ReportStatus(ServiceState::Running);
      lock.lock();
      break;
    case ServiceControl::Interrogate: {
      const ServiceState current = state_;
      lock.unlock();
      ReportStatus(current);
      lock.lock();
      break;
    }
  }
}

}  // namespace platform
