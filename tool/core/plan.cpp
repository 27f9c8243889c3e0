/*
 * Turns the inputs and one request into a list of plans in the same order. It first settles
 * whether -o names a folder, then takes each input through naming, choice of type and clash
 * checks, with small helpers deriving names from paths and URLs. A fault of one input is stored in
 * its own plan and the others go on; a fault of the whole request ends with a nonzero code. No
 * output is opened here, but output folders are created.
 */
#include "core/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "core/files.h"

namespace tool {

namespace {

// Reduces an input to a bare file name. After its scheme, a URL such as host/a/b.flac?x=1 loses
// the query, then the host, and gives "b.flac". Whatever leaves no usable name becomes "stream".
std::string base_name(const std::string& input) {
  if (is_stdin(input)) return "stdin";
  std::string path = input;
  if (is_url(input)) {
    const size_t scheme = path.find("://");
    path = path.substr(scheme + 3);
    // The query goes first, since it may hold slashes that would mislead the searches below.
    path = path.substr(0, path.find_first_of("?#"));
    const size_t slash = path.find('/');
    // A URL with no path leaves nothing here, so that it ends as "stream" and not as the host's
    // name.
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") name = "stream";
  return name;
}

std::string replace_extension(const std::string& name, const char* extension) {
  const size_t dot = name.rfind('.');
  // Only the last dot counts: "a.b.flac" gives "a.b.wav". A leading dot is part of the name, so
  // ".hidden" becomes ".hidden.wav".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return stem + extension;
}

// A local input's output goes beside it, "music/a.m4a" to "music/a.wav"; a URL's goes to the
// current folder.
std::string default_output(const std::string& input, const char* extension) {
  if (is_url(input)) return replace_extension(base_name(input), extension);
  const size_t slash = input.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : input.substr(0, slash + 1);
  return folder + replace_extension(base_name(input), extension);
}

// Compares names by text alone, because the outputs need not exist yet: "x/../a.wav" and "a.wav"
// give one key. Symbolic links are not followed.
std::string normal_key(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// The type an output name asks for, when --type does not say.
OutputType type_of_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder, as in "v1.2/song".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return OutputType::wav;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "flac") return OutputType::flac;
  if (extension == "aiff" || extension == "aif") return OutputType::aiff;
  if (extension == "w64") return OutputType::w64;
  if (extension == "rf64") return OutputType::rf64;
  if (extension == "raw") return OutputType::raw;
  return OutputType::wav;
}

const char* extension_of(OutputType type) {
  switch (type) {
    case OutputType::raw:
      return ".raw";
    case OutputType::flac:
      return ".flac";
    case OutputType::aiff:
      return ".aiff";
    case OutputType::w64:
      return ".w64";
    case OutputType::rf64:
      return ".rf64";
    case OutputType::automatic:
    case OutputType::wav:
      break;
  }
  return ".wav";
}

}  // namespace

int plan_outputs(const std::vector<PlanInput>& inputs, const OutputRequest& request,
                 std::vector<Plan>* plans, std::string* error) {
  const char* extension =
      request.extension != nullptr ? request.extension : extension_of(request.type);
  const std::string& output = request.output;
  const bool named = !output.empty() && output != "-";
  const bool to_folder = named && (request.tree || output.back() == '/' || is_directory(output));
  if (named && inputs.size() > 1 && !to_folder) {
    // As flac does: a name that is not a folder would silently become one.
    *error = "-o " + output + " with several inputs must be an existing folder or end in '/'";
    return 2;
  }
  if (to_folder && !request.none) {
    std::error_code made;
    std::filesystem::create_directories(output, made);
    // The folder itself decides, not the error code, which only adds its text to the message.
    if (!is_directory(output)) {
      *error = "cannot create the output folder " + output + (made ? ": " + made.message() : "");
      return 1;
    }
  }
  std::set<std::string> taken;
  for (const PlanInput& given : inputs) {
    const std::string& input = given.path;
    Plan plan;
    plan.input = input;
    if (request.none) {
      plan.output = "";
    } else if (to_folder) {
      std::string folder = output;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (!given.folder.empty()) folder += "/" + given.folder;
      plan.output = folder + "/" + replace_extension(base_name(input), extension);
    } else if (!output.empty()) {
      plan.output = output;
    } else if (is_stdin(input)) {
      plan.output = "-";  // as flac -d - does
    } else {
      plan.output = default_output(input, extension);
    }
    // An explicit type wins over the name; standard output and a test have no name to go by and
    // get WAV.
    plan.type = request.type != OutputType::automatic       ? request.type
                : plan.output == "-" || plan.output.empty() ? OutputType::wav
                                                            : type_of_name(plan.output);
    plan.error = given.error.empty() ? sink_unavailable(plan.type) : given.error;
    if (!plan.output.empty() && plan.output != "-") {
      struct stat existing;
      // Tested before existence and apart from --force, so that forcing cannot overwrite the file
      // being read.
      if (!is_read_once(input) && same_file(input, plan.output)) {
        plan.error = "the output " + plan.output + " is the input itself";
      } else if (!request.force && stat(plan.output.c_str(), &existing) == 0 &&
                 S_ISREG(existing.st_mode)) {
        if (request.skip_existing)
          plan.skip = true;
        else
          plan.error = plan.output + " exists (use --force to overwrite it)";
      } else if (!taken.insert(normal_key(plan.output)).second) {
        // For example, a.flac and a.m4a in one folder both lead to a.wav: the first keeps it, the
        // second gets this error.
        plan.error = "the output " + plan.output + " is also the output of an earlier input";
      }
      // Mirrored subfolders are made only for plans that will write, so refused or skipped inputs
      // leave no empty folders.
      if (plan.error.empty() && !plan.skip && !given.folder.empty()) {
        std::error_code made;
        std::filesystem::create_directories(std::filesystem::path(plan.output).parent_path(), made);
        if (made) plan.error = "cannot create the output folder: " + made.message();
      }
    }
    plans->push_back(plan);
  }
  // The plans are already filled by now, so a caller must go by the return code and not by the
  // list.
  if (std::count_if(inputs.begin(), inputs.end(),
                    [](const PlanInput& input) { return is_stdin(input.path); }) > 1) {
    *error = "standard input can be read only once";
    return 2;
  }
  return 0;
}

}  // namespace tool
