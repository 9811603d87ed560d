#pragma once
// How a walk reads ahead, chosen for a scope: with the settings given, or never
// (nullopt); the process's own choice is back when the scope ends, whatever the test
// asserted meanwhile.

#include <optional>

#include "sweep/engine/read_ahead.h"

namespace ts::test {

class ReadAheadChoice {
 public:
  explicit ReadAheadChoice(std::optional<engine::ReadAheadSettings> settings) {
    engine::force_read_ahead(settings);
  }
  ~ReadAheadChoice() { engine::reset_read_ahead(); }
  ReadAheadChoice(const ReadAheadChoice&) = delete;
  ReadAheadChoice& operator=(const ReadAheadChoice&) = delete;
};

}  // namespace ts::test
