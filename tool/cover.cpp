#include "cover.h"

#include "core/cover_art.h"
#include "core/inspect.h"
#include "core/output_file.h"
#include "core/progress.h"
#include "core/source.h"

namespace tool {

int run_cover(const CoverOptions& options) {
  const std::string& input = options.common.inputs.front();
  // A URL is read by byte ranges: the index and the picture, not the audio.
  InputBytes bytes;
  std::string error;
  if (!bytes.open(input, &error)) {
    print_error_line("zova-alac: " + input + ": " + error);
    return 1;
  }
  const CoverArt cover = cover_find(&bytes);
  if (!cover.present) {
    print_error_line("zova-alac: " + input + ": the file has no cover art");
    return 1;
  }
  std::string target = options.output;
  if (target.empty() && is_stdin(input)) {
    target = "-";
  } else if (target.empty()) {
    const size_t slash = input.rfind('/');
    const size_t dot = input.rfind('.');
    const bool has_extension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    target = (has_extension ? input.substr(0, dot) : input) + cover_extension(cover.type);
  }
  OutputFile output;
  if (!output.open(target, options.force, &error)) {
    print_error_line("zova-alac: " + error);
    return 1;
  }
  if (!cover_copy(bytes, cover, &output)) {
    output.discard();
    print_error_line("zova-alac: " + input + ": cannot read the cover art");
    return 1;
  }
  if (!output.finish(&error)) {
    print_error_line("zova-alac: " + error);
    return 1;
  }
  return 0;
}

}  // namespace tool
