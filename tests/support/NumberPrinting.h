#pragma once
// How GoogleTest shows a table's record number in a failure: "#7", or "none".

#include <ostream>

#include "relay/base/TypedIndex.h"

namespace relay {

template <typename Tag>
void PrintTo(const TypedIndex<Tag>& number, std::ostream* out) {
  if (number.IsNone()) {
    *out << "none";
  } else {
    *out << '#' << number.Value();
  }
}

}  // namespace relay
