#pragma once
// What the executable tests run the real program with: a machine folder of its own (registry,
// unit folder, install folder) given as VELLOMIR_ROOT (Machine.h), the program started the way
// the service manager starts it (Process.h), a notification socket (NotifyReceiver.h), the
// tests' fake upstream resolver and answer endpoint (support/), a client socket (UdpPeer.h),
// and a service run made of them all (ServiceRun.h). Every wait here is bounded.

#include <chrono>
#include <cstdint>
#include <vector>

#include "app/Machine.h"
#include "app/NotifyReceiver.h"
#include "app/Process.h"
#include "app/ServiceRun.h"
#include "app/UdpPeer.h"
#include "support/DnsMessages.h"
#include "support/TempDir.h"
#include "support/Utf16.h"

namespace e2e {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using testsupport::AnswerTtl;
using testsupport::BuildAnswer;
using testsupport::BuildQuery;
using testsupport::kClassIn;
using testsupport::kTypeA;
using testsupport::kTypeAAAA;
using testsupport::WaitUntil;
using testsupport::WithAnswerTtl;
using testsupport::WithId;
using testsupport::WithoutId;
using testsupport::WithoutIds;

}  // namespace e2e
