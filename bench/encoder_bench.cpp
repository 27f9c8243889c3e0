// Encodes WAV files frame by frame from memory and reports the size (kB per
// second of audio) and the time, and what checking each frame with the
// decoder would cost (a verify mode). With THREADS, that many threads, each
// with an encoder of its own, take runs of frames in turn; the stream's hash
// shows that the bytes are the same for every count. With "kernels", the
// predictor batches alone on the first two channels of one file, in ns a
// value for each processor form, checked against the plain form.
//   zova_encoder_bench EFFORT[:THREADS] FILE.wav...
//   zova_encoder_bench kernels FILE.wav
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decoder.h"
#include "encoder/lpc.h"
#include "encoder/residuals.h"
#include "zova/alac_encoder.h"

namespace {

struct Wav {
  uint32_t channels = 0, bits = 0, rate = 0;
  std::vector<int32_t> pcm;
};

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool read_wav(const std::string& path, Wav* w) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t size = le(&b[at + 4], 4);
    if (std::memcmp(&b[at], "fmt ", 4) == 0) {
      w->channels = le(&b[at + 10], 2);
      w->rate = le(&b[at + 12], 4);
      w->bits = le(&b[at + 22], 2);
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      const uint32_t bytes = w->bits / 8;
      const size_t n = (b.size() - at - 8 < size ? b.size() - at - 8 : size) / bytes;
      w->pcm.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t u = le(&b[at + 8 + i * bytes], static_cast<int>(bytes));
        const uint32_t s = 32 - w->bits;
        w->pcm[i] = static_cast<int32_t>(u << s) >> s;
      }
      return w->channels != 0;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Up to 200 frames of each order, for batches of 1, 2 and 4 predictors over
// the first two channels (the last two copies of them), with the encoder's
// own coefficients at the finest shift up to 12 that fits, over a pair's
// sample size (one bit above the file's).
int bench_kernels(const Wav& w) {
  constexpr uint32_t kFrame = 4096;
  const size_t frames = std::min<size_t>(w.pcm.size() / w.channels / kFrame, 200);
  if (w.channels < 2 || frames == 0) return 1;
  const uint32_t sample_bits = w.bits + 1;
  std::vector<int32_t> x[2];
  for (uint32_t c = 0; c < 2; ++c) {
    x[c].resize(frames * kFrame);
    for (size_t i = 0; i < x[c].size(); ++i) x[c][i] = w.pcm[i * w.channels + c];
  }
  std::vector<int32_t> window(kFrame);
  std::vector<int64_t> windowed(kFrame);
  lpc_window(kFrame, window.data());
  const AutocorrelationKernel autocorrelation = lpc_autocorrelation_select(0);
  const uint32_t forms[] = {0, kEncoderCpuAvx2, kEncoderCpuAll};
  std::printf("%5s %4s %9s %9s %9s\n", "order", "jobs", "plain_ns", "avx2_ns", "all_ns");
  for (const uint32_t order : {4u, 8u, 12u, 16u, 20u, 30u}) {
    std::vector<int16_t> coefficients(frames * 2 * kMaxCodedOrder);
    std::vector<uint32_t> shifts(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
      for (uint32_t c = 0; c < 2; ++c) {
        double r[kMaxLpcOrder + 1], lpc[kMaxLpcOrder * kMaxLpcOrder], errors[kMaxLpcOrder + 1];
        autocorrelation(x[c].data() + f * kFrame, window.data(), kFrame, order, windowed.data(), r);
        int16_t* q = &coefficients[(f * 2 + c) * kMaxCodedOrder];
        uint32_t shift = 12;
        if (lpc_levinson(r, order, lpc, errors) == order) {
          while (shift > 0 && !lpc_quantize(&lpc[(order - 1) * kMaxLpcOrder], order, shift, q))
            --shift;
        }
        shifts[f * 2 + c] = shift;
      }
    }
    for (const uint32_t n : {1u, 2u, 4u}) {
      std::vector<int32_t> out[3];
      double ns[3];
      for (uint32_t form = 0; form < 3; ++form) {
        const ResidualsBatchKernel batch =
            residuals_batch_select(forms[form] & encoder_cpu_probe());
        out[form].assign(size_t{n} * frames * kFrame, 0);
        const auto start = std::chrono::steady_clock::now();
        for (size_t f = 0; f < frames; ++f) {
          ResidualsJob jobs[4];
          for (uint32_t k = 0; k < n; ++k) {
            const uint32_t c = k % 2;
            jobs[k] = ResidualsJob{
                x[c].data() + f * kFrame, out[form].data() + (size_t{k} * frames + f) * kFrame,
                &coefficients[(f * 2 + c) * kMaxCodedOrder], order, shifts[f * 2 + c]};
          }
          batch(jobs, n, kFrame, sample_bits);
        }
        ns[form] = seconds_since(start) * 1e9 / (static_cast<double>(n) * frames * kFrame);
      }
      std::printf("%5u %4u %9.2f %9.2f %9.2f%s\n", order, n, ns[0], ns[1], ns[2],
                  out[1] == out[0] && out[2] == out[0] ? "" : "  NOT EXACT");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s EFFORT FILE.wav... | kernels FILE.wav\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "kernels") == 0) {
    Wav w;
    if (!read_wav(argv[2], &w)) {
      std::fprintf(stderr, "%s: not a PCM WAV file\n", argv[2]);
      return 1;
    }
    return bench_kernels(w);
  }
  const auto effort = static_cast<uint32_t>(std::atoi(argv[1]));
  const char* colon = std::strchr(argv[1], ':');
  const uint32_t threads = colon == nullptr ? 1 : static_cast<uint32_t>(std::atoi(colon + 1));
  if (threads == 0) return 2;
  std::printf("%-24s %6s %7s %9s %9s %9s %9s %16s\n", "file", "effort", "threads", "kB/s",
              "encode_s", "x_real", "verify_s", "stream_hash");
  for (int f = 2; f < argc; ++f) {
    Wav w;
    if (!read_wav(argv[f], &w)) {
      std::fprintf(stderr, "%s: not a PCM WAV file\n", argv[f]);
      return 1;
    }
    const ZovaAlacEncoderSettings s{w.channels, w.bits, w.rate, 4096, effort};
    const size_t samples = w.pcm.size() / w.channels;
    const size_t frames = (samples + 4095) / 4096;
    // Threads take runs of kRun frames in turn from a shared count, so that
    // one slowed by other work on its core takes fewer: fixed shares would
    // all wait for the slowest. Each run's output is in place before the
    // clock starts, as a writer's buffers would be: growing it on the way
    // would time the allocator and the page faults, which all threads take
    // under one lock.
    constexpr size_t kRun = 16;
    const size_t runs = (frames + kRun - 1) / kRun;
    size_t bound = 0;
    {
      ZovaAlacEncoder* probe = nullptr;
      if (zova_alac_encoder_create(&s, &probe) != ZOVA_ALAC_ENC_OK) return 1;
      bound = zova_alac_encoder_max_frame_bytes(probe, 4096);
      zova_alac_encoder_free(probe);
    }
    std::vector<uint8_t> output(frames * bound);
    std::vector<uint32_t> frame_sizes(frames);
    std::atomic<size_t> next_run{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::thread> pool;
      for (uint32_t t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          ZovaAlacEncoder* e = nullptr;
          if (zova_alac_encoder_create(&s, &e) != ZOVA_ALAC_ENC_OK) {
            failed = true;
            return;
          }
          for (size_t run = next_run++; run < runs && !failed; run = next_run++) {
            for (size_t frame = run * kRun; frame < frames && frame < (run + 1) * kRun; ++frame) {
              const size_t at = frame * 4096;
              const auto n = static_cast<uint32_t>(samples - at < 4096 ? samples - at : 4096);
              if (zova_alac_encoder_encode_s32(e, w.pcm.data() + at * w.channels, n,
                                               output.data() + frame * bound,
                                               static_cast<uint32_t>(bound), &frame_sizes[frame],
                                               nullptr) != ZOVA_ALAC_ENC_OK) {
                failed = true;
              }
            }
          }
          zova_alac_encoder_free(e);
        });
      }
      for (std::thread& th : pool) th.join();
    }
    if (failed) return 1;
    const double encode = seconds_since(start);
    std::vector<uint8_t> stream;
    const std::vector<uint32_t>& sizes = frame_sizes;
    for (size_t frame = 0; frame < frames; ++frame) {
      const uint8_t* from = output.data() + frame * bound;
      stream.insert(stream.end(), from, from + frame_sizes[frame]);
    }
    uint64_t hash = 14695981039346656037u;
    for (const uint8_t byte : stream) hash = (hash ^ byte) * 1099511628211u;
    ZovaAlacEncoder* e = nullptr;
    if (zova_alac_encoder_create(&s, &e) != ZOVA_ALAC_ENC_OK) return 1;
    // The verify mode's cost: every frame decoded and compared.
    std::vector<uint8_t> block(24 + ZOVA_ALAC_ENC_CONFIG_MAX_BYTES, 0);
    (void)zova_alac_encoder_config(e, 0, 0, block.data() + 24, ZOVA_ALAC_ENC_CONFIG_MAX_BYTES);
    AlacDecoder* d = decoder_create(block.data(), static_cast<uint32_t>(block.size()));
    std::vector<uint8_t> decoded(4096 * 4 * w.channels);
    const auto verify_start = std::chrono::steady_clock::now();
    size_t offset = 0, at = 0;
    bool exact = true;
    for (const uint32_t size : sizes) {
      const uint32_t n = decoder_decode_frame(d, stream.data() + offset, size, decoded.data());
      for (size_t i = 0; i < size_t{n} * w.channels; ++i) {
        int32_t v;
        if (w.bits == 16) {
          int16_t h;
          std::memcpy(&h, &decoded[2 * i], 2);
          v = h;
        } else {
          std::memcpy(&v, &decoded[4 * i], 4);
        }
        exact = exact && v == w.pcm[at * w.channels + i];
      }
      offset += size;
      at += n;
    }
    const double verify = seconds_since(verify_start);
    decoder_free(d);
    zova_alac_encoder_free(e);
    const double duration = static_cast<double>(samples) / w.rate;
    std::string name = argv[f];
    name = name.substr(name.find_last_of('/') + 1);
    std::printf("%-24s %6u %7u %9.2f %9.3f %9.1f %9.3f %016llx%s\n", name.c_str(), effort, threads,
                static_cast<double>(stream.size()) / 1000.0 / duration, encode, duration / encode,
                verify, static_cast<unsigned long long>(hash),
                exact && at == samples ? "" : "  NOT EXACT");
  }
  return 0;
}
