// The program entry: creates the service object and runs it.

#include <clocale>

#include "platform/LocalTime.h"
#include "shell/Unit1.h"

int main() {
  // Dates and times in the log follow the regional settings the process starts with.
  std::setlocale(LC_TIME, "");
  shell::TService1 service(platform::RegionalFormat::CaptureFromSystem());
  service.ServiceCreate();
  shell::LoadSettings(service.Settings, service);
  return 0;
}
