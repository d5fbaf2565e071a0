/*
 * Turns the senders' socket counts into running totals, fixed at construction.
 */
#include "relay/io/UpstreamSenders.h"

#include <stdexcept>
#include <utility>

namespace relay {

UpstreamSenders::UpstreamSenders(std::vector<UdpSender*> senders) : senders_(std::move(senders)) {
  if (senders_.empty()) throw std::invalid_argument("UpstreamSenders: no upstream");
  first_.push_back(0);
  // Counts 1 and 4 give 0, 1, 5.
  for (const UdpSender* sender : senders_) first_.push_back(first_.back() + sender->SocketCount());
}

}  // namespace relay
