/*
 * Opens each input as a stream, gathers what is known of it in a Description, and prints that as
 * text or as one JSON object a line. describe fills the record; as_text and as_json only read it,
 * so both forms draw on the same values. An input that fails is reported on standard error, the
 * status becomes 1, and the next input is still tried.
 */
#include "info.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cover_art.h"
#include "core/inspect.h"
#include "core/job.h"
#include "core/json.h"
#include "core/metadata.h"
#include "core/progress.h"
#include "core/source.h"
#include "core/wav.h"

namespace tool {

namespace {

// For a terminal: control characters shown as escapes rather than obeyed.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for below 0x20;
    // the cast lets UTF-8 text through unchanged.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Room for four characters and the closing null: byte 0x1B becomes \x1b.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// What describe learned of one input. The two known flags tell a value that could not be had from
// a real absence or a real zero.
struct Description {
  std::string format;
  Stream::Format stream;
  uint64_t pcm_frames = 0;
  Tags tags;
  std::string md5;  // with --md5
  bool cover_known = false;
  CoverArt cover;
  bool size_known = false;  // not for a URL
  uint64_t file_size = 0;
};

// A rate of 0 gives 0 seconds, which bit_rate then takes as having no duration.
double seconds_of(const Description& d) {
  return d.stream.rate == 0 ? 0.0 : static_cast<double>(d.pcm_frames) / d.stream.rate;
}

// The whole file's bits a second, as ffprobe gives a container's bit rate.
uint64_t bit_rate(const Description& d) {
  const double seconds = seconds_of(d);
  // The added 0.5 makes the cast round to the nearest: 1000000 bytes over 48 seconds is 166666.67,
  // returned as 166667.
  return seconds > 0 ? static_cast<uint64_t>(static_cast<double>(d.file_size) * 8 / seconds + 0.5)
                     : 0;
}

// The file's size over the PCM it holds at the source's sample size.
double compression_ratio(const Description& d) {
  // The first factor is a double, so the product cannot overflow an integer. For 441000 frames, 2
  // channels and 16 bits this is 1764000 bytes, and a file of 882000 bytes has the ratio 0.5.
  const double pcm = static_cast<double>(d.pcm_frames) * d.stream.channels * d.stream.bits / 8;
  return pcm > 0 ? static_cast<double>(d.file_size) / pcm : 0.0;
}

// std::to_string offers no choice of decimals, hence snprintf.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string as_text(const std::string& input, const Description& d) {
  std::string out = printable(input) + ":\n";
  const auto line = [&out](const char* label, const std::string& value) {
    char head[32];
    // Pads the label to 13 columns so that the values line up; the longest labels here have 11
    // characters.
    std::snprintf(head, sizeof head, "  %-13s", label);
    out += head + value + "\n";
  };
  line("format", d.format);
  line("channels", std::to_string(d.stream.channels));
  if (channel_layout_name(d.stream.channels) != nullptr)
    line("layout", channel_layout_name(d.stream.channels));
  line("sample rate", std::to_string(d.stream.rate) + " Hz");
  line("bits", std::to_string(d.stream.bits));
  // For 441000 frames at 44100 Hz this reads "0:10.000 (441000 PCM frames)".
  line("duration", format_clock(d.pcm_frames, d.stream.rate, 3) + " (" +
                       std::to_string(d.pcm_frames) + " PCM frames)");
  line("seconds", fixed(seconds_of(d), 3));
  // What the host reports as the stream's length: always 16-bit PCM, whatever
  // the source's sample size, so it is labelled as such.
  line("host length", std::to_string(d.stream.length) + " bytes (as 16-bit PCM)");
  // Bit rate and compression are both worked out from the file size, so they go when it is
  // unknown.
  if (d.size_known) {
    line("file size", std::to_string(d.file_size) + " bytes");
    line("bit rate", fixed(static_cast<double>(bit_rate(d)) / 1000, 1) + " kbit/s");
    line("compression", fixed(compression_ratio(d) * 100, 1) + "% of " +
                            std::to_string(d.stream.bits) + "-bit PCM");
  }
  // Empty unless --md5 was given, since describe fails the input when the sum cannot be made.
  if (!d.md5.empty()) line("md5", d.md5);
  if (d.cover.present) line("cover", d.cover.type + ", " + std::to_string(d.cover.size) + " bytes");
  if (d.tags.empty()) {
    line("tags", "none");
  } else {
    out += "  tags\n";
    for (const auto& [name, value] : d.tags)
      out += "    " + printable(name) + ": " + printable(value) + "\n";
  }
  return out;
}

// Puts the object together by hand on a single line, so that a reader can take one line for each
// input. Optional members bring their own leading comma, which works because "file" comes first.
std::string as_json(const std::string& input, const Description& d) {
  std::string out = "{\"file\": ";
  json_append_string(&out, input);
  out += ", \"format\": ";
  json_append_string(&out, d.format);
  out += ", \"channels\": " + std::to_string(d.stream.channels);
  out += ", \"layout\": ";
  if (channel_layout_name(d.stream.channels) != nullptr)
    json_append_string(&out, channel_layout_name(d.stream.channels));
  else
    out += "null";
  out += ", \"sample_rate\": " + std::to_string(d.stream.rate);
  out += ", \"bits\": " + std::to_string(d.stream.bits);
  out += ", \"pcm_frames\": " + std::to_string(d.pcm_frames);
  // Counts 16-bit PCM like the text form's host length, so for a 24-bit source it is less than the
  // samples take at their own size.
  out += ", \"length_bytes\": " + std::to_string(d.stream.length);
  out += ", \"duration_seconds\": " + fixed(seconds_of(d), 6);
  // null where the size is not known (a URL).
  if (d.size_known) {
    out += ", \"file_size\": " + std::to_string(d.file_size);
    out += ", \"bit_rate\": " + std::to_string(bit_rate(d));
    out += ", \"compression_ratio\": " + fixed(compression_ratio(d), 6);
  } else {
    out += ", \"file_size\": null, \"bit_rate\": null, \"compression_ratio\": null";
  }
  if (!d.md5.empty()) {
    out += ", \"pcm_md5\": ";
    json_append_string(&out, d.md5);
  }
  // null: no picture; no key at all: not looked for (a URL).
  if (d.cover_known) {
    out += ", \"cover\": ";
    if (d.cover.present) {
      out += "{\"type\": ";
      json_append_string(&out, d.cover.type);
      out += ", \"size\": " + std::to_string(d.cover.size) + "}";
    } else {
      out += "null";
    }
  }
  // Pairs in an array keep the order and the repeats of a name, which an object with one key for
  // each name would lose.
  out += ", \"tags\": [";
  for (size_t i = 0; i < d.tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += "[";
    json_append_string(&out, d.tags[i].first);
    out += ", ";
    json_append_string(&out, d.tags[i].second);
    out += "]";
  }
  // The same values by name, in the order of their first appearance.
  std::vector<std::pair<std::string, std::vector<const std::string*>>> by_name;
  // Tags A=1, B=2, A=3 become "A": ["1", "3"], "B": ["2"]. Names are compared exactly, so two
  // spellings that differ in case stay apart. The search is linear, which also keeps the order.
  for (const auto& tag : d.tags) {
    auto at = std::find_if(by_name.begin(), by_name.end(),
                           [&](const auto& entry) { return entry.first == tag.first; });
    if (at == by_name.end()) at = by_name.insert(by_name.end(), {tag.first, {}});
    // Points into d.tags instead of copying; d is const and outlives by_name, so the pointers
    // hold.
    at->second.push_back(&tag.second);
  }
  out += "], \"tags_by_name\": {";
  for (size_t i = 0; i < by_name.size(); ++i) {
    if (i > 0) out += ", ";
    json_append_string(&out, by_name[i].first);
    out += ": [";
    for (size_t j = 0; j < by_name[i].second.size(); ++j) {
      if (j > 0) out += ", ";
      json_append_string(&out, *by_name[i].second[j]);
    }
    out += "]";
  }
  out += "}}\n";
  return out;
}

// A program reading the lines keeps its place: a failed input has its line.
std::string error_json(const std::string& input, const std::string& error) {
  std::string out = "{\"file\": ";
  json_append_string(&out, input);
  out += ", \"error\": ";
  json_append_string(&out, error);
  out += "}\n";
  return out;
}

// Fills d for one input. A stream that cannot be opened or queried, or a requested MD5 that fails,
// fails the input and leaves the reason in failure; a missing picture or size does not. On false,
// d may be partly filled and must not be printed.
bool describe(const InfoOptions& options, const Addon& addon, const std::string& input,
              Description* d, Failure* failure) {
  Stream stream;
  if (!stream.open(addon, input, options.common.source, 0, failure) ||
      !stream.query(&d->stream, failure))
    return false;
  d->format = format_name(addon, d->stream.channel_type);
  // The length counts 2 bytes a sample, so 1764000 bytes of stereo are 1764000 / (2 * 2) = 441000
  // frames. The channel count must not be 0 here.
  d->pcm_frames = d->stream.length / (uint64_t{d->stream.channels} * 2);
  d->tags = stream_tags(stream.handle());
  // The picture is looked up in local files and standard input; a download
  // would have to be fetched again for it.
  if (!is_url(input)) {
    std::string error;
    InputBytes bytes;
    // If the second opening fails, the input still counts as described, and the JSON leaves out
    // the cover key.
    d->cover_known = bytes.open(input, &error);
    if (d->cover_known) d->cover = cover_find(&bytes);
    d->size_known = input_size(input, &d->file_size);
  }
  // The tags have been taken by now, and decode_md5 gets the input's name rather than this stream.
  stream.close();
  if (options.md5 && !decode_md5(addon, options.common.source, input, &d->md5, failure))
    return false;
  return true;
}

}  // namespace

int run_info(const InfoOptions& options, const Addon& addon) {
  int status = 0;
  bool first = true;
  for (const std::string& input : options.common.inputs) {
    Description d;
    Failure failure;
    if (!describe(options, addon, input, &d, &failure)) {
      // Earlier descriptions may still be buffered; flushing them first keeps the error in its
      // place when both outputs go to one terminal or file.
      std::fflush(stdout);
      print_error_line("zova-alac: " + input + ": " + failure_text(failure));
      if (options.json) {
        const std::string line = error_json(input, failure_text(failure));
        std::fwrite(line.data(), 1, line.size(), stdout);
      }
      status = 1;
      continue;
    }
    if (!options.json && !first) std::fputs("\n", stdout);
    // Cleared only after a success, so a failed first input does not put a blank line before the
    // first description.
    first = false;
    const std::string text = options.json ? as_json(input, d) : as_text(input, d);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  // A full disk may show only when the buffer is written out, so this result counts towards the
  // status too.
  if (std::fflush(stdout) != 0) {
    print_error_line("zova-alac: cannot write standard output");
    status = 1;
  }
  return status;
}

}  // namespace tool
