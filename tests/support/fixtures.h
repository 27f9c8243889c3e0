// Reading fixture files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/paths.h"

// The whole file, or an empty vector when it cannot be read.
std::vector<uint8_t> read_file_bytes(const std::string& path);
