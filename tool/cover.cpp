#include "cover.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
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

// Writes a picture through `copy` under `target`, which appears only whole.
bool write_picture(const std::string& input, const std::string& target, bool force,
                   const std::function<bool(OutputFile*)>& copy) {
  OutputFile output;
  std::string error;
  if (!output.open(target, force, &error)) {
    print_error_line("zova-alac: " + error);
    return false;
  }
  if (!copy(&output)) {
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

const char* extension_of_picture_type(uint32_t type) {
  switch (type) {
    case ZOVA_PICTURE_PNG:
      return ".png";
    case ZOVA_PICTURE_GIF:
      return ".gif";
    case ZOVA_PICTURE_BMP:
      return ".bmp";
    default:
      return ".jpg";
  }
}

void say_no_cover(const std::string& input, bool caf) {
  print_error_line(
      "zova-alac: " + input +
      (caf ? ": CAF files have no standard cover art" : ": the file has no cover art"));
}

// The cover of a local file as a player gets it: a stream of the add-on and
// the host's picture call. -1 when the add-on does not play the file (the
// file is then read by the add-on's reader alone), else whether it was written.
int cover_from_stream(const Addon& addon, const std::string& input, const CoverOptions& options,
                      bool to_folder) {
  Stream stream;
  Failure failure;
  if (addon.create_file == nullptr || !stream.open(addon, input, SourceKind::file, 0, &failure))
    return -1;
  ZovaPicture picture{};
  if (zova_stream_picture(stream.handle(), &picture) == 0) {
    Stream::Format format;
    Failure ignored;
    say_no_cover(input,
                 stream.query(&format, &ignored) && is_caf_format(addon, format.channel_type));
    return 0;
  }
  const std::string target =
      target_for(input, options, to_folder, 0, extension_of_picture_type(picture.type));
  return write_picture(input, target, options.force,
                       [&](OutputFile* output) {
                         if (picture.size > SIZE_MAX) return false;
                         std::vector<uint8_t> bytes(static_cast<size_t>(picture.size));
                         if (zova_stream_picture_bytes(stream.handle(), bytes.data(),
                                                       bytes.size()) != picture.size)
                           return false;
                         return output->write(bytes.data(), bytes.size());
                       })
             ? 1
             : 0;
}

bool cover_one(const Addon& addon, const std::string& input, const CoverOptions& options,
               bool to_folder) {
  // Only the first picture has a host call, and only a file the host can go
  // back in: URLs (read by ranges: the index and the pictures, not the
  // audio), standard input and --all are read by the add-on's reader.
  if (!options.all && !is_url(input) && !is_stdin(input)) {
    const int written = cover_from_stream(addon, input, options, to_folder);
    if (written >= 0) return written > 0;
  }
  // A pipe whose index comes first is not read whole: a stream's opening
  // keeps its start, which holds the pictures.
  if (is_stdin(input) && addon.create_file_user != nullptr) {
    Stream piped;
    Failure ignored;
    piped.open(addon, input, SourceKind::file, 0, &ignored);
  }
  InputBytes bytes;
  std::string error;
  if (!bytes.open(input, &error)) {
    print_error_line("zova-alac: " + input + ": " + error);
    return false;
  }
  std::vector<Wanted> pictures;
  if (options.all) {
    Metadata metadata;
    if (read_metadata(input, nullptr, &metadata))
      for (const Picture& p : metadata.pictures)
        pictures.push_back(Wanted{p.offset, p.size, extension_of_mime(p.mime)});
  } else {
    const CoverArt cover = cover_find(&bytes);
    if (cover.present)
      pictures.push_back(Wanted{cover.offset, cover.size, cover_extension(cover.type)});
  }
  if (pictures.empty()) {
    char head[4] = {};
    say_no_cover(input, bytes.read_at(0, head, sizeof head) && std::memcmp(head, "caff", 4) == 0);
    return false;
  }
  bool ok = true;
  for (size_t n = 0; n < pictures.size(); ++n) {
    const std::string target = target_for(input, options, to_folder, n, pictures[n].extension);
    CoverArt cover;
    cover.present = true;
    cover.offset = pictures[n].offset;
    cover.size = pictures[n].size;
    ok = write_picture(input, target, options.force,
                       [&](OutputFile* output) { return cover_copy(bytes, cover, output); }) &&
         ok;
  }
  return ok;
}

}  // namespace

int run_cover(const CoverOptions& options, const Addon& addon) {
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
    ok = cover_one(addon, input, options, to_folder) && ok;
  return ok ? 0 : 1;
}

}  // namespace tool
