// The program entry: creates the service object and hands it to the service framework.

#include <clocale>
#include <string>
#include <vector>

#include "platform/LocalTime.h"
#include "platform/Service.h"
#include "shell/RelayService.h"
#include "tap/ServiceTap.h"

int main(int argc, char** argv) {
  // Dates and times in the log follow the regional settings the process starts with.
  std::setlocale(LC_TIME, "");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  shell::RelayService service(platform::RegionalFormat::CaptureFromSystem());
  service.SetMessageTapMaker(tap::MakeServiceTap);
  return platform::RunServiceApplication(service, args);
}
