/*
 * Reads a remote file through HTTP range requests made with libcurl, holding one fetched block in
 * memory. The opening request brings the first block and the file's size; later reads copy from
 * the block and fetch another when the position falls outside it. A seek only moves the position,
 * so its cost falls on the next read. Transfer gathers what libcurl's callbacks see, and fetch()
 * turns that into a new block or a failure text.
 */
#include "core/range_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/curl_api.h"
#include "core/interrupt.h"
#include "core/progress.h"
#include "core/source.h"
#include "core/url_reason.h"

namespace tool {

void RangeReader::keep(KeptBytes* into) {
  keep_ = into;
  copy_to_keep();
}

void RangeReader::copy_to_keep() {
  if (keep_ == nullptr || buffer_.empty()) return;
  // The index and a few reads around it; more is the audio.
  kept_bytes_ += buffer_.size();
  // Eight blocks of 1 MiB just fit, and a ninth empties the copy. With keep_ then null, later
  // blocks cannot start a new copy that lacks the beginning.
  if (kept_bytes_ > kKeepLimit) {
    *keep_ = KeptBytes{};
    keep_ = nullptr;
    return;
  }
  keep_->blocks.push_back(KeptBytes::Block{buffer_start_, buffer_});
  keep_->size = size_;
}

#ifdef ZOVA_TOOL_CURL

// One request's state, seen by libcurl's callbacks.
struct RangeReader::Transfer {
  std::vector<uint8_t>* to = nullptr;
  uint64_t limit = 0;  // bytes taken at most
  uint64_t total = 0;  // the file's size, from Content-Range
  bool partial = false;
  bool stalled = false;
  bool interrupted = false;
  uint32_t stall_ms = 0;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  char error_text[CURL_ERROR_SIZE] = "";

  static size_t header(char* bytes, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    const size_t length = size * count;
    const std::string line(bytes, length);
    // Each response on the way, such as a redirect, starts with its own status line, so the flag
    // ends up describing the last one.
    if (line.rfind("HTTP/", 0) == 0) t->partial = line.find(" 206") != std::string::npos;
    static const char kRange[] = "content-range: bytes ";
    // Header names may come in any case, so the prefix is lowered before comparing; its length
    // leaves out the closing NUL.
    std::string lower = line.substr(0, sizeof kRange - 1);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower == kRange) {
      const size_t slash = line.find('/');
      if (slash != std::string::npos)
        t->total = std::strtoull(line.c_str() + slash + 1, nullptr, 10);
    }
    return length;
  }
  static size_t write(char* bytes, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    const size_t length = size * count;
    // A server that ignores the range would send the whole file from its start.
    if (!t->partial) return 0;
    t->last_byte = std::chrono::steady_clock::now();
    // Bytes beyond the limit are dropped while the full length is still returned, since libcurl
    // takes a smaller count as a write error.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, t->limit - t->to->size()));
    t->to->insert(t->to->end(), bytes, bytes + take);
    return length;
  }
  static int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(context);
    if (interrupt_requested()) return (t->interrupted = true), 1;
    // last_byte starts at construction, so connecting counts towards the stall too. A nonzero
    // return makes libcurl abort, and the flag tells fetch() the cause.
    if (std::chrono::steady_clock::now() - t->last_byte > std::chrono::milliseconds(t->stall_ms))
      return (t->stalled = true), 1;
    return 0;
  }
};

RangeReader::~RangeReader() {
  if (easy_ != nullptr) curl_api()->easy_cleanup(static_cast<CURL*>(easy_));
}

bool RangeReader::fetch(uint64_t from, uint64_t count) {
  const CurlApi* curl = curl_api();
  // The allowance follows the furthest byte read, not the current position, so seeking back does
  // not lower it. At 100000 bytes per second with 1000000 bytes reached, it is 16 + 4 * 10 = 56
  // requests; with no rate set it stays at 16.
  const uint64_t audio_seconds =
      bytes_per_second_ > 0 ? static_cast<uint64_t>(furthest_ / bytes_per_second_) : 0;
  const uint64_t allowed = kBaseRequests + kRequestsPerAudioSecond * audio_seconds;
  if (requests_ >= allowed) {
    failure_ = "the reads of the file took more than " + std::to_string(allowed) +
               " range requests by " + std::to_string(audio_seconds) + " s of audio";
    return false;
  }
  ++requests_;
  CURL* easy = static_cast<CURL*>(easy_);
  Transfer transfer;
  transfer.to = &buffer_;
  transfer.limit = count;
  transfer.stall_ms = stall_timeout_ms();
  buffer_.clear();
  buffer_start_ = from;
  curl_common_options(curl, easy, url_, &Transfer::progress, &transfer, transfer.error_text);
  const std::string range = std::to_string(from) + "-" + std::to_string(from + count - 1);
  curl->easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header);
  curl->easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
  curl->easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  NetworkWait wait(url_);
  const CURLcode result = curl->easy_perform(easy);
  // Asked past the end (as the first request is, before the size is known),
  // the answer stops at the end.
  const uint64_t total = size_ != 0 ? size_ : transfer.total;
  // For a 300000-byte file the first request asks for 1048576 bytes, and 300000 are due. The
  // comparison keeps the unsigned subtraction from wrapping.
  const uint64_t due = from < total ? std::min<uint64_t>(count, total - from) : 0;
  if (result == CURLE_OK && transfer.partial && due != 0 && buffer_.size() == due) {
    fetched_ += due;
    // Set before copy_to_keep(), which stores size_ along with the block.
    size_ = total;
    copy_to_keep();
    return true;
  }
  const uint64_t received = buffer_.size();
  // Dropping a partial block makes the next read miss and ask again instead of serving it.
  buffer_.clear();
  if (transfer.partial && size_ == 0) size_ = transfer.total;
  // The flags are checked before the result code, because an abort from progress() would otherwise
  // be worded as a plain libcurl error.
  if (transfer.interrupted) {
    failure_ = "interrupted";
  } else if (transfer.stalled) {
    failure_ = "the server sent nothing for " + seconds_words(transfer.stall_ms);
  } else if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && !transfer.partial)) {
    failure_ = result == CURLE_OK && transfer.partial
                   ? "the server sent " + std::to_string(received) + " of the " +
                         std::to_string(count) + " bytes asked for"
                   : "the server stopped accepting byte ranges";
  } else if (result == CURLE_PARTIAL_FILE) {
    failure_ = "the connection was closed after " + byte_count_words(from + received) + " of " +
               byte_count_words(size_ != 0 ? size_ : from + count);
  } else {
    failure_ = curl_failure_words(curl, easy, result, transfer.error_text);
  }
  return false;
}

RangeReader::Probe RangeReader::open(const std::string& url, std::string* why) {
  const CurlApi* curl = curl_api();
  if (curl == nullptr) return (*why = "libcurl cannot be loaded"), Probe::failed;
  easy_ = curl->easy_init();
  if (easy_ == nullptr) return (*why = "libcurl cannot start a transfer"), Probe::failed;
  url_ = url;
  if (fetch(0, kReadAhead) && size_ > 0) {
    furthest_ = 0;
    return Probe::ranges;
  }
  // Matched against the exact text that fetch() sets, so the two must change together.
  if (failure_ == "the server stopped accepting byte ranges") return Probe::no_ranges;
  // Once the server has answered with the file's size, the transfer broke.
  *why = (size_ != 0 ? "the download broke off: " : "cannot open the URL: ") + failure_;
  return Probe::failed;
}

uint32_t RangeReader::read(void* buffer, uint32_t length) {
  auto* to = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  // A read may span blocks: with 2000 bytes left in the block, a read of 4096 copies 2000,
  // fetches, then copies 2096. A failed fetch ends it with the bytes copied so far.
  while (done < length && position_ < size_) {
    if (position_ < buffer_start_ || position_ >= buffer_start_ + buffer_.size()) {
      const uint64_t want = std::max<uint64_t>(length - done, kReadAhead);
      if (!fetch(position_, std::min<uint64_t>(want, size_ - position_))) break;
    }
    const uint64_t in_buffer = buffer_start_ + buffer_.size() - position_;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(in_buffer, length - done));
    std::memcpy(to + done, buffer_.data() + (position_ - buffer_start_), n);
    done += n;
    position_ += n;
    furthest_ = std::max(furthest_, position_);
  }
  return done;
}

// The first entry does nothing, so the reader's owner still has to destroy it. Seeking to exactly
// size_ is accepted, and a read there returns 0.
const UserFileProcs RangeReader::procs = {
    [](void*) {}, [](void* user) { return self(user)->size_; },
    [](void* buffer, uint32_t length, void* user) { return self(user)->read(buffer, length); },
    [](uint64_t position, void* user) -> int32_t {
      if (position > self(user)->size_) return 0;
      self(user)->position_ = position;
      return 1;
    }};

#else

RangeReader::~RangeReader() = default;
RangeReader::Probe RangeReader::open(const std::string&, std::string* why) {
  *why = "this build has no HTTP of its own";
  return Probe::failed;
}
const UserFileProcs RangeReader::procs = {};

#endif

}  // namespace tool
