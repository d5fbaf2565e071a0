#pragma once
// The numbers of the records of the pending queries' three tables, each of a type of its own.

#include "relay/base/TypedIndex.h"

namespace relay {

/// A query in flight upstream, in the ExchangeTable.
using ExchangeNumber = TypedIndex<struct ExchangeNumberTag>;
/// One datagram of a query in flight, in the RouteTable.
using RouteNumber = TypedIndex<struct RouteNumberTag>;
/// A client waiting for an answer, in the WaiterTable.
using WaiterNumber = TypedIndex<struct WaiterNumberTag>;

}  // namespace relay
