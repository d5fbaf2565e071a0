/*
 * Sums the clients' socket counts once, at construction, into the table that lookups read.
 */
#include "relay/io/UpstreamClients.h"

#include <stdexcept>
#include <utility>

namespace relay {

UpstreamClients::UpstreamClients(std::vector<UdpClient*> clients) : clients_(std::move(clients)) {
  if (clients_.empty()) throw std::invalid_argument("UpstreamClients: no upstream");
  first_.push_back(0);
  // Counts 2 and 3 give 0, 2, 5.
  for (const UdpClient* client : clients_) first_.push_back(first_.back() + client->SocketCount());
}

}  // namespace relay
