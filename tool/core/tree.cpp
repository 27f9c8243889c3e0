#include "core/tree.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/files.h"
#include "core/inspect.h"
#include "core/source.h"

namespace tool {

namespace {

namespace fs = std::filesystem;

bool has_alac_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".m4a" || extension == ".m4b" || extension == ".mp4" || extension == ".mov" ||
         extension == ".caf";
}

// An extension says little (an .m4a is as often AAC), so the add-on's own
// probe decides; a file it cannot even read is kept, to fail with its reason.
bool holds_alac(const std::string& path) {
  if (!has_alac_extension(path)) return false;
  InputBytes bytes;
  std::string error;
  if (!bytes.open(path, &error)) return true;
  const RefusalReason reason = inspect(&bytes, false).refusal.reason;
  return reason != RefusalReason::kNotMp4 && reason != RefusalReason::kNoAlacTrack;
}

}  // namespace

TreeInputs expand_folders(const std::vector<std::string>& inputs) {
  TreeInputs tree;
  for (const std::string& input : inputs) {
    if (is_url(input) || is_stdin(input) || !is_directory(input)) {
      tree.inputs.push_back(PlanInput{input, "", ""});
      continue;
    }
    ++tree.folders;
    std::vector<fs::path> files;
    std::error_code error;
    // Links to folders are not followed: a link back up would never end.
    fs::recursive_directory_iterator walk(input, fs::directory_options::skip_permission_denied,
                                          error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error))
      if (walk->is_regular_file(error)) files.push_back(walk->path());
    if (error) {
      // The folder itself then fails, with the reason, as an input that cannot be opened.
      tree.inputs.push_back(PlanInput{input, "", "cannot read the folder: " + error.message()});
      continue;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      if (!holds_alac(file.string())) {
        ++tree.passed_over;
        continue;
      }
      const fs::path folder = file.lexically_relative(input).parent_path();
      tree.inputs.push_back(PlanInput{file.string(), folder.string(), ""});
    }
  }
  return tree;
}

}  // namespace tool
