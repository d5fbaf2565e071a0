#pragma once
// What a datagram handler is told when it is made, fixed for its life: no datagram ever meets
// a handler half set.

#include <string>

#include "relay/admission/ClientRules.h"
#include "relay/cache/AnswerLifetime.h"
#include "relay/forward/MessageTap.h"
#include "relay/forward/TcpAsker.h"

namespace relay {

/// A handler's settings; the defaults are the handler's behaviour without any.
struct HandlerSettings {
  /// In debug mode the last forwarded query and the last answer are kept in the files
  /// `logFile` + ".incoming.bin" and `logFile` + ".response.bin", written a moment later by a
  /// thread of their own.
  bool dumps = false;
  std::string logFile = {};
  /// How long answers live in the cache and when an expired one may still be served.
  LifetimeRules lifetimes = {};
  /// Who may send queries, and how much one client may take; every sender without limits by
  /// default.
  ClientRules clientRules = {};
  /// Where an upstream is asked again when an answer that would complete a query comes back
  /// truncated (TC set, no failure): the whole answer is relayed instead, the truncated one only
  /// when that does not come by the asker's deadline, the asker is full, or the query's bytes
  /// were not kept. nullptr relays truncated answers as they came. With an asker, a cached
  /// answer is served whatever the client's UDP payload size: a client whose size it exceeds
  /// would have had it over TCP all the same. The asker must outlive the handler's use of it.
  TcpAsker* tcpAsker = nullptr;
  /// Where every query taken, every datagram to the answer endpoint and every exchange with an
  /// upstream is reported (a dnstap stream); nullptr reports nothing. It must outlive the
  /// handler's use of it.
  MessageTap* tap = nullptr;
};

}  // namespace relay
