// zova-alac: decodes Apple Lossless audio in M4A files by loading the
// libzova_alac add-on into the ZOVA host stand-in, the way an application does.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "args.h"
#include "core/addon.h"
#include "core/flac_sink.h"
#include "core/interrupt.h"
#include "core/progress.h"
#include "core/sndfile_sink.h"
#include "core/source.h"
#include "cover.h"
#include "decode.h"
#include "encode.h"
#include "info.h"
#include "test.h"

#ifndef ZOVA_TOOL_VERSION
// Used when the build does not define a version.
#define ZOVA_TOOL_VERSION "0"
#endif

namespace {

constexpr int kExitUsage = 2;

// Takes the word as four bytes, highest first: 0x01020304 gives 1.2.3.4.
std::string version_word_text(uint32_t word) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", word >> 24, (word >> 16) & 0xFF,
                (word >> 8) & 0xFF, word & 0xFF);
  return text;
}

// Returns 0 even without an add-on: its absence is part of the report, not a failure. An add-on
// can also load and still leave info null, so that is tested before the version and the formats
// are read.
int print_version(const std::string& plugin) {
  std::printf("zova-alac %s\n", ZOVA_TOOL_VERSION);
  std::printf("host: ZOVA stand-in, version %s\n", version_word_text(ZOVA_GetVersion()).c_str());
  std::printf("URLs: file://%s\n", tool::host_downloads_http() ? ", http://, https://" : "");
  std::printf("outputs: wav, rf64, raw%s%s\n", tool::flac_missing().empty() ? ", flac" : "",
              tool::sndfile_available() ? ", aiff, w64" : "");
  tool::Addon addon;
  std::string error;
  if (!tool::addon_load(plugin, &addon, &error)) {
    std::printf("add-on: none (%s)\n", error.c_str());
  } else if (addon.info == nullptr) {
    std::printf("add-on: %s (refused this host)\n", addon.path.c_str());
  } else {
    std::printf("add-on: %s, version %s\n", addon.path.c_str(),
                version_word_text(addon.info->version).c_str());
    for (uint32_t i = 0; i < addon.info->format_count; ++i)
      std::printf("format: %s (%s)\n", addon.info->formats[i].name,
                  addon.info->formats[i].extensions);
  }
  return 0;
}

// Returns 2 for arguments that do not parse and 1 when a command that needs the add-on cannot load
// it; otherwise the status is the command's own.
int run(const std::vector<std::string>& args) {
  const tool::ParseResult parsed = tool::parse_arguments(args);
  if (!parsed.arguments) {
    tool::print_error_line("zova-alac: " + parsed.error);
    // The hint names the command when the parser got that far, as in 'zova-alac decode --help',
    // and is plain 'zova-alac --help' when it did not.
    tool::print_error_line("Try 'zova-alac " +
                           (parsed.command.empty() ? "" : parsed.command + " ") + "--help'.");
    return kExitUsage;
  }
  const tool::Arguments& arguments = *parsed.arguments;
  switch (arguments.command) {
    case tool::Command::help:
      std::fputs(tool::help_text(arguments.help_topic), stdout);
      return 0;
    case tool::Command::version:
      return print_version(arguments.plugin);
    case tool::Command::cover: {
      // Without the add-on the pictures are still found by its reader.
      tool::Addon addon;
      std::string error;
      // Assigning an empty Addon drops whatever the failed load may have left behind. The error is
      // not printed, as the command goes on.
      if (!tool::addon_load(arguments.plugin, &addon, &error)) addon = tool::Addon{};
      return tool::run_cover(arguments.cover, addon);
    }
    case tool::Command::encode: {
      // Encoding needs no add-on: the frames are checked by the decoder's own layer.
      tool::interrupt_install();
      const int status = tool::run_encode(arguments.encode);
      // If a signal was caught this ends the process, so the status is returned only when none
      // was. It has to follow run_encode, which needs the time to clean up.
      tool::interrupt_finish();
      return status;
    }
    // These three share the strict loading below, where a missing add-on is an error.
    case tool::Command::decode:
    case tool::Command::test:
    case tool::Command::info:
      break;
  }
  tool::Addon addon;
  std::string error;
  if (!tool::addon_load(arguments.plugin, &addon, &error)) {
    tool::print_error_line("zova-alac: " + error);
    return 1;
  }
  // Installed after the load, so that until then a signal keeps its usual effect; from here on it
  // is only recorded and the work must poll for it.
  tool::interrupt_install();
  // test takes its options from arguments.decode, as decode does.
  const int status =
      arguments.command == tool::Command::decode ? tool::run_decode(arguments.decode, addon)
      : arguments.command == tool::Command::test ? tool::run_test(arguments.decode, addon)
                                                 : tool::run_info(arguments.info, addon);
  tool::interrupt_finish();
  return status;
}

}  // namespace

// The last stop for exceptions: they become one error line and status 1 instead of std::terminate.
// The program's own name is left out of the arguments.
int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    tool::print_error_line(std::string("zova-alac: ") + e.what());
  } catch (...) {
    tool::print_error_line("zova-alac: unexpected failure");
  }
  return 1;
}
