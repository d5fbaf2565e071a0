#pragma once
// What RegionalFormat takes from each system: the pictures of its regional settings and the
// writing of a time by them. Each backend's LocalTime.cpp implements these;
// platform/RegionalFormat.cpp is their only caller.

#include <string>

#include "platform/LocalTime.h"

namespace platform {

/// A short date picture and a time picture, in the backend's own notation (see RegionalFormat).
struct RegionalPictures {
  std::string date;
  std::string time;
};

/// The pictures of the system's regional settings for the calling thread; either is empty
/// where the system gives none.
RegionalPictures SystemRegionalPictures();

/// The pictures used where the system gives none.
RegionalPictures FallbackRegionalPictures();

/// The date of `when` written by `picture`, which is not empty; empty when the system cannot
/// write it.
std::string FormatDateByPicture(const std::string& picture, const LocalDateTime& when);

/// The time of `when` written by `picture`, which is not empty; empty when the system cannot
/// write it.
std::string FormatTimeByPicture(const std::string& picture, const LocalDateTime& when);

}  // namespace platform
