/*
 * Turns the encode options into one EncodeSettings, loads the cover pictures into it, and has
 * run_batch call encode_one for the inputs. Covers are read before the batch starts, so a bad one
 * ends the command with status 2 before anything is encoded. The callback shares the settings by
 * reference, so they must not change while the batch runs.
 */
#include "encode.h"

#include <fstream>
#include <iterator>

#include "core/batch.h"
#include "core/encode_job.h"
#include "core/progress.h"

namespace tool {

namespace {

constexpr int kExitUsage = 2;

// A cover picture, its type told by its first bytes rather than its name.
bool read_cover(const std::string& path, EncodePicture* picture, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read the cover " + path;
    return false;
  }
  picture->data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  const std::vector<uint8_t>& d = picture->data;
  // The sizes are tested before the bytes, so an empty or cut-off file reaches the error branch
  // instead of being indexed past its end.
  if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
    picture->mime = "image/jpeg";
  } else if (d.size() >= 8 && d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G') {
    picture->mime = "image/png";
  } else {
    *error = "the cover " + path + " is neither JPEG nor PNG, the pictures M4A holds";
    return false;
  }
  picture->type = 3;
  return true;
}

}  // namespace

int run_encode(const EncodeOptions& options) {
  EncodeSettings settings;
  settings.raw = RawSettings{options.rate, options.channels, options.bits};
  settings.effort = options.level;
  settings.frame_length = options.frame_length;
  settings.threads = options.threads;
  settings.verify = options.verify;
  settings.container = options.caf ? EncodeContainer::caf : EncodeContainer::m4a;
  settings.index_last = options.index_last;
  settings.force = options.force;
  settings.quiet = options.quiet;
  settings.no_tags = options.no_tags;
  settings.tags = options.tags;
  for (const std::string& path : options.covers) {
    EncodePicture picture;
    std::string error;
    if (!read_cover(path, &picture, &error)) {
      print_error_line("zova-alac: " + error);
      print_error_line("Try 'zova-alac encode --help'.");
      return kExitUsage;
    }
    // Moved rather than copied, as a picture can be large and this one is not used again.
    settings.covers.push_back(std::move(picture));
  }
  BatchSettings batch;
  batch.command = "encode";
  batch.verb = "encoded";
  batch.quiet = options.quiet;
  batch.jobs = options.jobs;
  // Holding settings by reference works because it is declared before batch and so outlives the
  // callback stored there.
  batch.run_input = [&settings](const Plan& plan, Progress* progress, Failure* failure) {
    return encode_one(settings, plan, progress, failure);
  };
  OutputRequest request{options.output, OutputType::automatic, options.force, false};
  request.extension = options.caf ? ".caf" : ".m4a";
  return run_batch(options.common.inputs, request, batch, Addon{});
}

}  // namespace tool
