#include "stream/convert.h"

#include <cstddef>
#include <cstring>

// The host's buffer never overlaps the decoder's: saying so lets both loops
// vectorise.
void convert_s24_to_float(const int32_t* __restrict source, uint8_t* __restrict destination,
                          uint32_t n) {
  for (size_t i = 0; i < n; ++i) {
    const float value = static_cast<float>(source[i]) * 0x1p-23f;
    std::memcpy(destination + 4 * i, &value, 4);
  }
}

void convert_s24_to_s16(const int32_t* __restrict source, uint8_t* __restrict destination,
                        uint32_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int16_t value = static_cast<int16_t>(source[i] >> 8);
    std::memcpy(destination + 2 * i, &value, 2);
  }
}
