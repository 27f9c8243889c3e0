// Pulls the ALAC track out of an M4A file for decoder tests: the codec data
// block laid out as the movie parser captures it (configuration at offset 24)
// and every compressed frame in track order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct M4aTrack {
  std::vector<uint8_t> codec_data;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint32_t> durations;  // PCM frames of each frame, from the time-to-sample table
};

// False, with a reason in *error, when the file has no readable ALAC track.
bool m4a_read_track(const std::string& path, M4aTrack* track, std::string* error);
