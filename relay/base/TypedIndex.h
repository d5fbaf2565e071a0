#pragma once
// The number of a record in one table, of a type of its own for each table, so that the number
// of a record of one table cannot be handed where another table's is wanted.

#include <compare>
#include <cstdint>

namespace relay {

/// Stands for "no record" in a comparison with the number of any table.
struct NoRecord {};
inline constexpr NoRecord kNoRecord{};

/// The number of a record in the table that `Tag` names, or none (the default). Numbers of
/// different tags neither convert into each other nor compare; a bare integer becomes one only
/// by name. They order as their values do, so that they can key an ordered map.
template <typename Tag>
class TypedIndex {
 public:
  static constexpr std::uint32_t kNoneValue = 0xFFFFFFFFu;

  constexpr TypedIndex() = default;
  constexpr explicit TypedIndex(std::uint32_t value) : value_(value) {}
  /// None, where kNoRecord stands for a number of this kind.
  constexpr TypedIndex(NoRecord /*none*/) {}  // NOLINT(google-explicit-constructor)

  constexpr std::uint32_t Value() const { return value_; }
  constexpr bool IsNone() const { return value_ == kNoneValue; }

  friend constexpr bool operator==(TypedIndex, TypedIndex) = default;
  friend constexpr auto operator<=>(TypedIndex, TypedIndex) = default;
  friend constexpr bool operator==(TypedIndex index, NoRecord) { return index.IsNone(); }

 private:
  std::uint32_t value_ = kNoneValue;
};

}  // namespace relay
