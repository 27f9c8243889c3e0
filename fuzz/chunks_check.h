// The check of the chunk reader of encode's inputs (tool/core/input_chunks),
// shared by its fuzz target and the test that replays its regression inputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Null when the header walk of `data` keeps its bounds, else what broke.
const char* chunks_one(const uint8_t* data, size_t size);

}  // namespace fuzz
