#include "cover.h"

#include <cstring>
#include <filesystem>
#include <vector>

#include "core/cover_art.h"
#include "core/files.h"
#include "core/inspect.h"
#include "core/metadata.h"
#include "core/output_file.h"
#include "core/progress.h"
#include "core/source.h"

namespace tool {

namespace {

// A picture to write: where it lies in the input, and its extension.
struct Wanted {
  uint64_t offset = 0;
  uint64_t size = 0;
  const char* extension = ".jpg";
};

const char* extension_of_mime(const std::string& mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/bmp") return ".bmp";
  return ".jpg";
}

std::string without_extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_extension =
      dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  return has_extension ? path.substr(0, dot) : path;
}

// The N-th picture (from 0) of an input: the first takes the plain name, the
// others "-2", "-3" ... before their own extension, so that song.jpg stays
// the cover a player looks for.
std::string picture_name(const std::string& stem, size_t n, const char* extension) {
  return stem + (n == 0 ? "" : "-" + std::to_string(n + 1)) + extension;
}

// Where the N-th picture (from 0) of `input` goes: -o FILE names the first
// as given, and the others after it.
std::string target_for(const std::string& input, const CoverOptions& options, bool to_folder,
                       size_t n, const char* extension) {
  const std::string& output = options.output;
  const std::string name = is_stdin(input) ? "stdin" : input;
  if (to_folder) {
    std::string folder = output;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return picture_name(folder + "/" + without_extension(name.substr(name.rfind('/') + 1)), n,
                        extension);
  }
  if (output == "-" || (output.empty() && is_stdin(input) && !options.all)) return "-";
  if (!output.empty())
    return n == 0 ? output : picture_name(without_extension(output), n, extension);
  return picture_name(without_extension(name), n, extension);
}

bool write_picture(const InputBytes& bytes, const std::string& input, const Wanted& picture,
                   const std::string& target, bool force) {
  OutputFile output;
  std::string error;
  if (!output.open(target, force, &error)) {
    print_error_line("zova-alac: " + error);
    return false;
  }
  CoverArt cover;
  cover.present = true;
  cover.offset = picture.offset;
  cover.size = picture.size;
  if (!cover_copy(bytes, cover, &output)) {
    output.discard();
    print_error_line("zova-alac: " + input + ": cannot read the cover art");
    return false;
  }
  if (!output.finish(&error)) {
    print_error_line("zova-alac: " + error);
    return false;
  }
  return true;
}

bool cover_one(const std::string& input, const CoverOptions& options, bool to_folder) {
  // A URL is read by byte ranges: the index and the pictures, not the audio.
  InputBytes bytes;
  std::string error;
  if (!bytes.open(input, &error)) {
    print_error_line("zova-alac: " + input + ": " + error);
    return false;
  }
  std::vector<Wanted> pictures;
  if (options.all) {
    Metadata metadata;
    if (read_metadata(input, &metadata))
      for (const Picture& p : metadata.pictures)
        pictures.push_back(Wanted{p.offset, p.size, extension_of_mime(p.mime)});
  } else {
    const CoverArt cover = cover_find(&bytes);
    if (cover.present)
      pictures.push_back(Wanted{cover.offset, cover.size, cover_extension(cover.type)});
  }
  if (pictures.empty()) {
    char head[4] = {};
    const bool caf = bytes.read_at(0, head, sizeof head) && std::memcmp(head, "caff", 4) == 0;
    print_error_line(
        "zova-alac: " + input +
        (caf ? ": CAF files have no standard cover art" : ": the file has no cover art"));
    return false;
  }
  bool ok = true;
  for (size_t n = 0; n < pictures.size(); ++n) {
    const std::string target = target_for(input, options, to_folder, n, pictures[n].extension);
    ok = write_picture(bytes, input, pictures[n], target, options.force) && ok;
  }
  return ok;
}

}  // namespace

int run_cover(const CoverOptions& options) {
  const std::string& output = options.output;
  const bool to_folder =
      !output.empty() && output != "-" && (output.back() == '/' || is_directory(output));
  if (to_folder) {
    std::error_code made;
    std::filesystem::create_directories(output, made);
    if (!is_directory(output)) {
      print_error_line("zova-alac: cannot create the output folder " + output +
                       (made ? ": " + made.message() : ""));
      return 1;
    }
  }
  bool ok = true;
  for (const std::string& input : options.common.inputs)
    ok = cover_one(input, options, to_folder) && ok;
  return ok ? 0 : 1;
}

}  // namespace tool
