// The tool's MD5, shared with the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../../tool/core/md5.h"

inline std::string md5_hex(const std::vector<uint8_t>& bytes) {
  return md5_hex(bytes.data(), bytes.size());
}
