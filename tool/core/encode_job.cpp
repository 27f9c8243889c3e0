#include "core/encode_job.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/encoded_output.h"
#include "core/interrupt.h"
#include "decoder/decoder.h"
#include "zova/alac_encoder.h"

namespace tool {

namespace {

// The input PCM one batch of frames holds: a batch is the unit a thread
// takes, and N + 2 of them in flight keep the memory within 1 MiB a thread
// with the frames they make.
constexpr size_t kBatchInputBytes = 256 * 1024;
// The decoder's codec block: its configuration sits after a prefix and the
// codec atom's header, as the container hands it over.
constexpr uint32_t kCodecPrefix = 12;

struct Batch {
  std::vector<int32_t> pcm;
  std::vector<int16_t> pcm16;  // instead of `pcm` for 16-bit input read directly
  uint64_t first = 0;          // the input's frame the batch starts at
  uint64_t frames = 0;         // PCM frames in the batch
  bool unread = false;         // the thread that encodes it reads it first
  // Left uninitialised: the pages the frames never reach cost no memory.
  std::unique_ptr<uint8_t[]> out;
  size_t used = 0;  // bytes of `out` the frames take
  std::vector<uint32_t> sizes;
  std::string error;
  enum class State { free, filled, done } state = State::free;
};

struct Shape {
  uint32_t channels;
  uint32_t bits;
  uint32_t frame_length;
  uint32_t max_frame_bytes;
};

// One thread's encoder, and with --verify its decoder.
class Coder {
 public:
  ~Coder() {
    zova_alac_encoder_free(encoder_);
    if (decoder_ != nullptr) decoder_free(decoder_);
  }
  bool create(const ZovaAlacEncoderSettings& settings, bool verify, std::string* error) {
    if (zova_alac_encoder_create(&settings, &encoder_) != ZOVA_ALAC_ENC_OK) {
      *error = "the encoder could not be created (out of memory)";
      return false;
    }
    if (!verify) return true;
    uint8_t block[kCodecPrefix + 12 + 24] = {};
    block[kCodecPrefix + 3] = 12 + 24;
    std::memcpy(block + kCodecPrefix + 4, "alac", 4);
    uint8_t config[ZOVA_ALAC_ENC_CONFIG_MAX_BYTES];
    if (zova_alac_encoder_config(encoder_, 0, 0, config, sizeof config) == 0) return false;
    std::memcpy(block + kCodecPrefix + 12, config, 24);
    decoder_ = decoder_create(block, sizeof block);
    if (decoder_ == nullptr) {
      *error = "the decoder for --verify could not be created";
      return false;
    }
    decoded_.resize(size_t{settings.frame_length} * settings.channels);
    return true;
  }
  ZovaAlacEncoder* encoder() const { return encoder_; }

  // Reads the batch first when it is unread. Its frames go one after the
  // other into `out`, so that only the pages they take are ever touched.
  void encode(const Shape& shape, const DirectPcm* direct, Batch* batch) {
    batch->sizes.clear();
    batch->used = 0;
    const bool sixteen = direct != nullptr && direct->sixteen();
    if (batch->unread) {
      void* to = sixteen ? static_cast<void*>(batch->pcm16.data()) : batch->pcm.data();
      if (!direct->read(batch->first, static_cast<size_t>(batch->frames), to, &batch->error))
        return;
    }
    for (uint64_t at = 0; at < batch->frames; at += shape.frame_length) {
      const auto samples =
          static_cast<uint32_t>(std::min<uint64_t>(shape.frame_length, batch->frames - at));
      const size_t from = static_cast<size_t>(at) * shape.channels;
      uint8_t* out = batch->out.get() + batch->used;
      uint32_t written = 0;
      const int result =
          sixteen ? zova_alac_encoder_encode_s16(encoder_, batch->pcm16.data() + from, samples, out,
                                                 shape.max_frame_bytes, &written, nullptr)
                  : zova_alac_encoder_encode_s32(encoder_, batch->pcm.data() + from, samples, out,
                                                 shape.max_frame_bytes, &written, nullptr);
      if (result != ZOVA_ALAC_ENC_OK) {
        batch->error = result == ZOVA_ALAC_ENC_SAMPLE_RANGE
                           ? "a sample lies outside the input's sample size"
                           : "the encoder refused a frame (code " + std::to_string(result) + ")";
        return;
      }
      const bool decodes = decoder_ == nullptr ||
                           (sixteen ? same(shape, out, written, batch->pcm16.data() + from, samples)
                                    : same(shape, out, written, batch->pcm.data() + from, samples));
      if (!decodes) {
        batch->error = "--verify: frame " + std::to_string(at / shape.frame_length) +
                       " of this batch does not decode to its input";
        return;
      }
      batch->sizes.push_back(written);
      batch->used += written;
    }
  }

 private:
  template <typename Value>
  bool same(const Shape& shape, const uint8_t* frame, uint32_t size, const Value* pcm,
            uint32_t samples) {
    if (decoder_decode_frame(decoder_, frame, size, decoded_.data()) != samples) return false;
    const size_t values = size_t{samples} * shape.channels;
    if (shape.bits == 16) {
      const auto* decoded = reinterpret_cast<const int16_t*>(decoded_.data());
      for (size_t i = 0; i < values; ++i)
        if (decoded[i] != pcm[i]) return false;
      return true;
    }
    return std::memcmp(decoded_.data(), pcm, values * sizeof(Value)) == 0;
  }

  ZovaAlacEncoder* encoder_ = nullptr;
  AlacDecoder* decoder_ = nullptr;
  std::vector<int32_t> decoded_;
};

// Fills a batch with whole frames, or what the input has left; a batch to
// read directly gets only its place.
bool fill(EncodeInput* input, const Shape& shape, uint64_t first, uint64_t frames_wanted,
          Batch* batch, std::string* error) {
  batch->first = first;
  batch->frames = 0;
  if (const DirectPcm* direct = input->direct(); direct != nullptr) {
    batch->frames = std::min(frames_wanted, direct->layout().frames - first);
    batch->unread = true;
    return true;
  }
  while (batch->frames < frames_wanted) {
    const size_t got = input->read(batch->pcm.data() + batch->frames * shape.channels,
                                   static_cast<size_t>(frames_wanted - batch->frames));
    if (got == 0) break;
    batch->frames += got;
  }
  if (batch->frames < frames_wanted && !input->error().empty()) {
    *error = input->error();
    return false;
  }
  return true;
}

// PCM frames in one batch, and the bytes a batch holds with its frames.
uint64_t batch_frames(const Shape& shape) {
  const uint64_t frame_bytes = uint64_t{shape.frame_length} * shape.channels * 4;
  return std::max<uint64_t>(1, kBatchInputBytes / frame_bytes) * shape.frame_length;
}
uint64_t batch_bytes(const Shape& shape) {
  const uint64_t frames = batch_frames(shape);
  return frames * shape.channels * 4 + frames / shape.frame_length * shape.max_frame_bytes;
}

// Batches in flight for `threads` encoders: one a thread, two more, and half
// as many again, so that a batch that takes long does not hold the others
// back (on 8 threads more gained nothing), as far as they fit 4 MiB and 1 MiB
// a thread; never fewer than a thread's and two.
size_t batches_within_memory(const Shape& shape, size_t threads) {
  const uint64_t budget = (uint64_t{4} << 20) + (uint64_t{threads} << 20);
  return static_cast<size_t>(
      std::clamp<uint64_t>(budget / batch_bytes(shape), threads + 2, threads + 2 + threads / 2));
}

class Pipeline {
 public:
  Pipeline(EncodeInput* input, EncodedOutput* output, const Shape& shape, Progress::Job* job)
      : input_(input), direct_(input->direct()), output_(output), shape_(shape), job_(job) {}

  // Reads, encodes and writes every frame; false with `error` set.
  bool run(std::vector<std::unique_ptr<Coder>>& coders, std::string* error);
  uint32_t max_frame() const { return max_frame_; }
  uint64_t payload() const { return payload_; }
  uint64_t frames() const { return frames_; }

 private:
  bool run_threads(std::vector<std::unique_ptr<Coder>>& coders, std::string* error);
  bool write(const Batch& batch, std::string* error);
  bool fill(Batch* batch, std::string* error) {
    if (!tool::fill(input_, shape_, filled_, batch_frames_, batch, error)) return false;
    filled_ += batch->frames;
    return true;
  }
  void size_batch(Batch* batch) const {
    const size_t values = static_cast<size_t>(batch_frames_) * shape_.channels;
    if (direct_ != nullptr && direct_->sixteen())
      batch->pcm16.resize(values);
    else
      batch->pcm.resize(values);
    batch->out = std::make_unique_for_overwrite<uint8_t[]>(
        static_cast<size_t>(batch_frames_ / shape_.frame_length) * shape_.max_frame_bytes);
  }

  EncodeInput* input_;
  const DirectPcm* direct_;
  EncodedOutput* output_;
  const Shape shape_;
  Progress::Job* job_;
  uint64_t batch_frames_ = 0;
  uint32_t max_frame_ = 0;
  uint64_t payload_ = 0;
  uint64_t frames_ = 0;
  uint64_t filled_ = 0;  // frames handed to batches
};

bool Pipeline::write(const Batch& batch, std::string* error) {
  if (!batch.error.empty()) {
    *error = batch.error;
    return false;
  }
  uint64_t left = batch.frames;
  const uint8_t* bytes = batch.out.get();
  for (size_t i = 0; i < batch.sizes.size(); ++i) {
    const auto samples = static_cast<uint32_t>(std::min<uint64_t>(left, shape_.frame_length));
    if (!output_->write_frame(bytes, batch.sizes[i], samples, error)) return false;
    bytes += batch.sizes[i];
    max_frame_ = std::max(max_frame_, batch.sizes[i]);
    payload_ += batch.sizes[i];
    left -= samples;
  }
  frames_ += batch.frames;
  Progress::advance(job_, batch.frames);
  return true;
}

bool Pipeline::run(std::vector<std::unique_ptr<Coder>>& coders, std::string* error) {
  batch_frames_ = batch_frames(shape_);
  if (coders.size() == 1) {
    Batch batch;
    size_batch(&batch);
    while (!interrupt_requested()) {
      if (!fill(&batch, error)) return false;
      if (batch.frames == 0) return true;
      coders[0]->encode(shape_, direct_, &batch);
      if (!write(batch, error)) return false;
      if (batch.frames < batch_frames_) return true;
    }
    *error = "interrupted";
    return false;
  }

  return run_threads(coders, error);
}

// Each thread takes a batch (reading it itself from a direct input; else this
// thread reads the batches ahead), encodes it, and whichever holds the oldest
// finished batch writes it and those done after it: no one thread stands
// between the encoders and the file, and the bytes are those of one thread.
bool Pipeline::run_threads(std::vector<std::unique_ptr<Coder>>& coders, std::string* error) {
  std::vector<Batch> batches(batches_within_memory(shape_, coders.size()));
  for (Batch& batch : batches) size_batch(&batch);
  const uint64_t slots = batches.size();
  std::mutex mutex;
  std::condition_variable wake;   // the encoders: a batch to take, or the end
  std::condition_variable moved;  // this thread: a batch free to read into, or the end
  std::deque<size_t> queue;       // batches read, for the next encoder
  uint64_t begun = 0;             // batches taken to encode
  uint64_t written = 0;
  bool ended = false;  // the input has no batch after `begun`
  bool writing = false;
  bool stop = false;
  std::string failure;

  // With the lock held, as the batch's encoder: writes what is ready in order.
  const auto write_ready = [&](std::unique_lock<std::mutex>& lock) {
    if (writing) return;
    writing = true;
    const uint64_t from = written;
    while (!stop && batches[written % slots].state == Batch::State::done) {
      Batch& oldest = batches[written % slots];
      lock.unlock();
      std::string why;
      const bool ok = write(oldest, &why);
      lock.lock();
      oldest.state = Batch::State::free;
      ++written;
      if (!ok) {
        failure = why;
        stop = true;
      }
    }
    writing = false;
    if (written - from > 1 || stop) wake.notify_all();
    if (written - from == 1) wake.notify_one();
    if (direct_ == nullptr || stop || (ended && written == begun)) moved.notify_one();
  };

  // With the lock held: the batch a direct input's encoder takes next, or
  // `slots` when there is none now.
  const auto take_direct = [&]() -> size_t {
    if (ended || begun == written + slots) return slots;
    Batch& batch = batches[begun % slots];
    std::string ignored;
    fill(&batch, &ignored);
    if (batch.frames < batch_frames_) ended = true;
    if (batch.frames == 0) return slots;
    batch.state = Batch::State::filled;
    batch.error.clear();
    return begun++ % slots;
  };

  std::vector<std::thread> threads;
  for (auto& coder : coders) {
    threads.emplace_back([&, coder = coder.get()] {
      std::unique_lock lock(mutex);
      while (!stop) {
        size_t i = slots;
        if (!queue.empty()) {
          i = queue.front();
          queue.pop_front();
        } else if (direct_ != nullptr) {
          i = take_direct();
        }
        if (i == slots) {
          if (ended) break;
          wake.wait(lock);
          continue;
        }
        lock.unlock();
        coder->encode(shape_, direct_, &batches[i]);
        lock.lock();
        batches[i].state = Batch::State::done;
        write_ready(lock);
      }
      if (ended && written == begun) moved.notify_one();
    });
  }
  std::unique_lock lock(mutex);
  while (!stop && !(ended && written == begun)) {
    if (interrupt_requested()) {
      failure = "interrupted";
      stop = true;
      break;
    }
    Batch& next = batches[begun % slots];
    if (direct_ != nullptr || ended || next.state != Batch::State::free) {
      moved.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    lock.unlock();
    std::string why;
    const bool ok = fill(&next, &why);
    lock.lock();
    if (!ok) {
      failure = why;
      stop = true;
      break;
    }
    ended = next.frames < batch_frames_;
    if (next.frames > 0) {
      next.state = Batch::State::filled;
      next.error.clear();
      queue.push_back(begun++ % slots);
    }
    if (ended)
      wake.notify_all();
    else
      wake.notify_one();
  }
  stop = true;
  lock.unlock();
  wake.notify_all();
  for (std::thread& thread : threads) thread.join();
  if (!failure.empty()) *error = failure;
  return failure.empty();
}

// Threads beyond what the memory allows are left out (the bytes are the same
// for any count): each takes its batch in flight, and two more wait, within
// 4 MiB and 1 MiB a thread (batches_within_memory adds more where they fit). Only frames far longer
// than the default reach it (8 channels of 65536 samples: 3.5 MiB a batch).
unsigned threads_within_memory(const Shape& shape, unsigned threads) {
  if (threads == 1) return 1;
  const uint64_t bytes = batch_bytes(shape);
  unsigned allowed = threads;
  while (allowed > 1 && (allowed + 2) * bytes > (uint64_t{4} << 20) + (uint64_t{allowed} << 20))
    --allowed;
  return allowed;
}

std::string number(uint64_t value) {
  return std::to_string(value);
}

}  // namespace

std::string unrepresentable(const EncodeFormat& format, uint32_t frame_length) {
  if (format.channels < 1 || format.channels > 8)
    return number(format.channels) + " channels: ALAC holds 1 to 8";
  if (format.bits != 16 && format.bits != 20 && format.bits != 24 && format.bits != 32)
    return number(format.bits) + "-bit samples: ALAC holds 16, 20, 24 or 32 bits";
  if (format.rate == 0) return "a sample rate of 0 Hz";
  if (frame_length == 0 || frame_length > ZOVA_ALAC_ENC_MAX_FRAME_LENGTH ||
      uint64_t{frame_length} * format.channels > ZOVA_ALAC_ENC_MAX_FRAME_VALUES)
    return "frames of " + number(frame_length) + " samples of " + number(format.channels) +
           " channels: a frame holds at most " + number(ZOVA_ALAC_ENC_MAX_FRAME_LENGTH) +
           " samples and " + number(ZOVA_ALAC_ENC_MAX_FRAME_VALUES) + " values";
  return "";
}

EncodeMetadata output_metadata(const EncodeMetadata& input, const EncodeSettings& settings) {
  EncodeMetadata out;
  if (!settings.no_tags) out = input;
  const std::vector<EncodeTag> given = itunes_tags(settings.tags);
  // A name given with --tag replaces the input's values of that item.
  out.tags.erase(std::remove_if(out.tags.begin(), out.tags.end(),
                                [&](const EncodeTag& tag) {
                                  return std::any_of(
                                      given.begin(), given.end(), [&](const EncodeTag& g) {
                                        return g.key == tag.key && g.name == tag.name;
                                      });
                                }),
                 out.tags.end());
  out.tags.insert(out.tags.end(), given.begin(), given.end());
  if (!settings.covers.empty()) out.pictures = settings.covers;
  return out;
}

bool encode_one(const EncodeSettings& settings, const Plan& plan, Progress* progress,
                Failure* failure) {
  std::string error;
  bool unrepresentable_input = false;
  std::unique_ptr<EncodeInput> input =
      open_encode_input(plan.input, settings.raw, &error, &unrepresentable_input);
  if (!input) {
    failure->reason = error;
    failure->unrepresentable = unrepresentable_input;
    return false;
  }
  const EncodeFormat& format = input->format();
  failure->reason = unrepresentable(format, settings.frame_length);
  if (!failure->reason.empty()) {
    failure->unrepresentable = true;
    return false;
  }
  if (format.frames && *format.frames == 0) {
    failure->reason = "the input holds no audio";
    return false;
  }
  ZovaAlacEncoderSettings encoder_settings{format.channels, format.bits, format.rate,
                                           settings.frame_length, settings.effort};
  std::vector<std::unique_ptr<Coder>> coders;
  coders.push_back(std::make_unique<Coder>());
  if (!coders[0]->create(encoder_settings, settings.verify, &failure->reason)) return false;
  ZovaAlacEncoder* first = coders[0]->encoder();
  const Shape shape{format.channels, format.bits, settings.frame_length,
                    zova_alac_encoder_max_frame_bytes(first, settings.frame_length)};
  const unsigned threads = threads_within_memory(shape, std::max(1u, settings.threads));
  while (coders.size() < threads) {
    coders.push_back(std::make_unique<Coder>());
    if (!coders.back()->create(encoder_settings, settings.verify, &failure->reason)) return false;
  }

  const EncodeMetadata metadata = output_metadata(input->metadata(), settings);
  if (settings.container == EncodeContainer::caf && !metadata.pictures.empty() && !settings.quiet) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      print_error_line(
          "zova-alac: warning: CAF files have no standard cover art; "
          "the pictures are left out");
  }
  std::unique_ptr<EncodedOutput> output = settings.container == EncodeContainer::caf
                                              ? make_caf_output()
                                              : make_m4a_output(settings.index_last);
  if (!output->file().open(plan.output, settings.force, &failure->reason)) return false;
  EncodedStream stream;
  stream.channels = format.channels;
  stream.rate = format.rate;
  stream.bits = format.bits;
  stream.frame_length = settings.frame_length;
  stream.max_frame_bytes = shape.max_frame_bytes;
  stream.frames = format.frames;
  stream.metadata = &metadata;
  if (!output->begin(stream, &failure->reason)) {
    output->abandon();
    return false;
  }

  Progress::Job* job = progress->begin(plan.input, format.rate, format.frames.value_or(0));
  Pipeline pipeline(input.get(), output.get(), shape, job);
  const bool encoded = pipeline.run(coders, &error);
  progress->end(job);
  if (!encoded) {
    failure->reason = error;
    output->abandon();
    return false;
  }
  if (pipeline.frames() == 0) {
    failure->reason = "the input holds no audio";
    output->abandon();
    return false;
  }
  // The configuration as a player's buffer needs it: the largest frame and
  // the average rate of the frames, in bits per second.
  const uint64_t bit_rate = pipeline.payload() * 8 * format.rate / pipeline.frames();
  std::vector<uint8_t> config(ZOVA_ALAC_ENC_CONFIG_MAX_BYTES);
  config.resize(zova_alac_encoder_config(
      first, pipeline.max_frame(), static_cast<uint32_t>(std::min<uint64_t>(bit_rate, UINT32_MAX)),
      config.data(), static_cast<uint32_t>(config.size())));
  if (!output->finish(config, &failure->reason)) {
    output->abandon();
    return false;
  }
  return true;
}

}  // namespace tool
