// Where the tests find the fixtures and the built programs.
#pragma once

#include <string>

inline std::string fixture_path(const std::string& name) {
  return std::string(ZOVA_FIXTURE_DIR) + "/" + name;
}
