#pragma once
// How a walk reads ahead, chosen for a scope: with the settings given, or never
// (nullopt); the process's own choice is back when the scope ends.

#include <optional>

#include "sweep/posix/listing_ahead_posix.h"

namespace ts::test {

class ReadAheadChoice {
 public:
  explicit ReadAheadChoice(std::optional<ReadAheadSettings> settings) {
    force_read_ahead(settings);
  }
  ~ReadAheadChoice() { reset_read_ahead(); }
  ReadAheadChoice(const ReadAheadChoice&) = delete;
  ReadAheadChoice& operator=(const ReadAheadChoice&) = delete;
};

}  // namespace ts::test
