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
  uint64_t frames = 0;  // PCM frames in `pcm`
  std::vector<uint8_t> out;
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

  void encode(const Shape& shape, Batch* batch) {
    batch->sizes.clear();
    for (uint64_t at = 0; at < batch->frames; at += shape.frame_length) {
      const auto samples =
          static_cast<uint32_t>(std::min<uint64_t>(shape.frame_length, batch->frames - at));
      const int32_t* pcm = batch->pcm.data() + at * shape.channels;
      uint8_t* out = batch->out.data() + batch->sizes.size() * size_t{shape.max_frame_bytes};
      uint32_t written = 0;
      const int result = zova_alac_encoder_encode_s32(encoder_, pcm, samples, out,
                                                      shape.max_frame_bytes, &written, nullptr);
      if (result != ZOVA_ALAC_ENC_OK) {
        batch->error = result == ZOVA_ALAC_ENC_SAMPLE_RANGE
                           ? "a sample lies outside the input's sample size"
                           : "the encoder refused a frame (code " + std::to_string(result) + ")";
        return;
      }
      if (decoder_ != nullptr && !same(shape, out, written, pcm, samples)) {
        batch->error = "--verify: frame " + std::to_string(at / shape.frame_length) +
                       " of this batch does not decode to its input";
        return;
      }
      batch->sizes.push_back(written);
    }
  }

 private:
  bool same(const Shape& shape, const uint8_t* frame, uint32_t size, const int32_t* pcm,
            uint32_t samples) {
    if (decoder_decode_frame(decoder_, frame, size, decoded_.data()) != samples) return false;
    const size_t values = size_t{samples} * shape.channels;
    if (shape.bits == 16) {
      const auto* decoded = reinterpret_cast<const int16_t*>(decoded_.data());
      for (size_t i = 0; i < values; ++i)
        if (decoded[i] != pcm[i]) return false;
      return true;
    }
    return std::memcmp(decoded_.data(), pcm, values * 4) == 0;
  }

  ZovaAlacEncoder* encoder_ = nullptr;
  AlacDecoder* decoder_ = nullptr;
  std::vector<int32_t> decoded_;
};

// Fills a batch with whole frames, or what the input has left.
bool fill(EncodeInput* input, const Shape& shape, uint64_t frames_wanted, Batch* batch,
          std::string* error) {
  batch->frames = 0;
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

class Pipeline {
 public:
  Pipeline(EncodeInput* input, EncodedOutput* output, const Shape& shape, Progress::Job* job)
      : input_(input), output_(output), shape_(shape), job_(job) {}

  // Reads, encodes and writes every frame; false with `error` set.
  bool run(std::vector<std::unique_ptr<Coder>>& coders, std::string* error);
  uint32_t max_frame() const { return max_frame_; }
  uint64_t payload() const { return payload_; }
  uint64_t frames() const { return frames_; }

 private:
  bool write(const Batch& batch, std::string* error);
  void size_batch(Batch* batch) const {
    batch->pcm.resize(static_cast<size_t>(batch_frames_) * shape_.channels);
    batch->out.resize(static_cast<size_t>(batch_frames_ / shape_.frame_length) *
                      shape_.max_frame_bytes);
  }

  EncodeInput* input_;
  EncodedOutput* output_;
  const Shape shape_;
  Progress::Job* job_;
  uint64_t batch_frames_ = 0;
  uint32_t max_frame_ = 0;
  uint64_t payload_ = 0;
  uint64_t frames_ = 0;
};

bool Pipeline::write(const Batch& batch, std::string* error) {
  if (!batch.error.empty()) {
    *error = batch.error;
    return false;
  }
  uint64_t left = batch.frames;
  for (size_t i = 0; i < batch.sizes.size(); ++i) {
    const auto samples = static_cast<uint32_t>(std::min<uint64_t>(left, shape_.frame_length));
    const uint8_t* bytes = batch.out.data() + i * size_t{shape_.max_frame_bytes};
    if (!output_->write_frame(bytes, batch.sizes[i], samples, error)) return false;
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
      if (!fill(input_, shape_, batch_frames_, &batch, error)) return false;
      if (batch.frames == 0) return true;
      coders[0]->encode(shape_, &batch);
      if (!write(batch, error)) return false;
      if (batch.frames < batch_frames_) return true;
    }
    *error = "interrupted";
    return false;
  }

  std::vector<Batch> batches(coders.size() + 2);
  for (Batch& batch : batches) size_batch(&batch);
  std::mutex mutex;
  std::condition_variable work, done;
  std::deque<size_t> queue;
  bool stop = false;
  std::vector<std::thread> threads;
  for (auto& coder : coders) {
    threads.emplace_back([&, coder = coder.get()] {
      std::unique_lock lock(mutex);
      while (true) {
        work.wait(lock, [&] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        const size_t i = queue.front();
        queue.pop_front();
        lock.unlock();
        coder->encode(shape_, &batches[i]);
        lock.lock();
        batches[i].state = Batch::State::done;
        done.notify_one();
      }
    });
  }
  size_t next_fill = 0, next_write = 0, in_flight = 0;
  bool ended = false, ok = true;
  std::unique_lock lock(mutex);
  while (ok) {
    if (interrupt_requested()) {
      *error = "interrupted";
      ok = false;
      break;
    }
    Batch& oldest = batches[next_write];
    if (in_flight > 0 && oldest.state == Batch::State::done) {
      lock.unlock();
      ok = write(oldest, error);
      lock.lock();
      oldest.state = Batch::State::free;
      next_write = (next_write + 1) % batches.size();
      --in_flight;
      continue;
    }
    Batch& free = batches[next_fill];
    if (!ended && free.state == Batch::State::free) {
      lock.unlock();
      ok = fill(input_, shape_, batch_frames_, &free, error);
      ended = !ok || free.frames < batch_frames_;
      lock.lock();
      if (ok && free.frames > 0) {
        free.error.clear();
        free.state = Batch::State::filled;
        queue.push_back(next_fill);
        work.notify_one();
        next_fill = (next_fill + 1) % batches.size();
        ++in_flight;
      }
      continue;
    }
    if (ended && in_flight == 0) break;
    done.wait_for(lock, std::chrono::milliseconds(100));
  }
  stop = true;
  queue.clear();
  lock.unlock();
  work.notify_all();
  for (std::thread& thread : threads) thread.join();
  return ok;
}

// Threads beyond what the memory allows are left out (the bytes are the same
// for any count): each takes its batch in flight, and two more wait, within
// 4 MiB and 1 MiB a thread. Only frames far longer than the default reach it
// (8 channels of 65536 samples: 3.5 MiB a batch).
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
