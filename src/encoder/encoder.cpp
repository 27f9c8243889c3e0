#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "common/channel_order.h"
#include "encoder/bit_sink.h"
#include "encoder/lpc.h"
#include "encoder/residuals.h"
#include "encoder/rice_coder.h"
#include "encoder/vector_warnings.h"
#include "zova/alac_encoder.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kElementSingle = 0;
constexpr uint32_t kElementPair = 1;
constexpr uint32_t kElementLfe = 3;
constexpr uint32_t kElementEnd = 7;
// Type, tag, 12 unused bits, the count flag, low bytes and verbatim flags.
constexpr uint32_t kElementHeaderBits = 3 + 4 + 12 + 1 + 2 + 1;
constexpr uint32_t kCountBits = 32;
// Mixing shift and weight, then per channel: prediction type, shift, Rice
// modifier and order, each coefficient in 16 bits.
constexpr uint32_t kMixBits = 16;
constexpr uint32_t kChannelHeaderBits = 16;
constexpr uint32_t kCoefficientBits = 16;

// The configuration's Rice settings: the values every ALAC decoder is tuned for.
constexpr uint8_t kHistoryMult = 40;
constexpr uint8_t kInitialHistory = 10;
constexpr uint8_t kRiceLimit = 14;

struct ElementLayout {
  uint8_t count;
  uint8_t type[5];
};

constexpr ElementLayout kLayouts[kMaxChannels + 1] = {
    {0, {}},
    {1, {kElementSingle}},
    {1, {kElementPair}},
    {2, {kElementSingle, kElementPair}},
    {3, {kElementSingle, kElementPair, kElementSingle}},
    {3, {kElementSingle, kElementPair, kElementPair}},
    {4, {kElementSingle, kElementPair, kElementPair, kElementLfe}},
    {5, {kElementSingle, kElementPair, kElementPair, kElementSingle, kElementLfe}},
    {5, {kElementSingle, kElementPair, kElementPair, kElementPair, kElementLfe}},
};

// Core Audio channel layout tags of the layouts above, for the "chan" atom.
constexpr uint32_t kLayoutTag[kMaxChannels + 1] = {
    0,
    0,
    0,
    (113u << 16) | 3,  // MPEG 3.0 B: C L R
    (116u << 16) | 4,  // MPEG 4.0 B: C L R Cs
    (120u << 16) | 5,  // MPEG 5.0 D: C L R Ls Rs
    (124u << 16) | 6,  // MPEG 5.1 D: C L R Ls Rs LFE
    (142u << 16) | 7,  // AAC 6.1: C L R Ls Rs Cs LFE
    (127u << 16) | 8,  // MPEG 7.1 B: C Lc Rc L R Ls Rs LFE
};

// What each effort searches. Every order up to `max_order` is ranked by the
// prediction error Levinson-Durbin leaves, which costs nothing beyond the
// autocorrelation; only the best `exact_orders` of them (with `bands`, also
// the best of each band of orders) and the best one's neighbours within
// `refine` are coded for real, at the first shift and Rice modifier. The
// other shifts are tried on the best order and the other modifiers on the
// best residuals. A shift at which the coefficients do not fit 16 bits is
// lowered until they do. The efforts up to the default code one order a
// channel, the one estimated best, and never count: the exact count buys
// little once the order range suits the rate, and costs as much as coding.
// The wider searches that the table can still express (bands, refining,
// several shifts) paid at most 0.3% on 16-bit music for six times the time.
//
// The predictors come from the first differences' correlation (the decoder
// predicts from differences to the oldest sample of its window, so its order
// p is order p of the differences), and pairs rank their mixing weights by
// the same estimates, taken from the two channels' and their difference's
// correlations. The samples' own correlation with rough-cost mixing saved
// the default a tenth of its time at most (the predictor and the Rice coding
// cost every order range up to 16 alike) and was larger on every material
// but silence with bursts. With `mix_trial`, the best two weights are coded
// for real over that many first samples and the cheaper one is kept: the
// estimates often cannot tell two weights apart where their coded sizes
// differ by half a percent.
struct Effort {
  uint8_t max_order;
  uint8_t exact_orders;
  uint8_t bands;
  uint8_t refine;
  uint8_t shifts[4];
  uint8_t shift_count;
  uint8_t modifiers[4];
  uint8_t modifier_count;
  uint8_t mix_shift;      // pairs: weights 0 to 2^mix_shift are estimated
  uint8_t mix_evaluated;  // how many of the best estimates are coded for real
  uint8_t low_evaluated;  // wide samples: how many low byte counts, best estimate first
  // Whether candidates are counted at all: with one candidate only, the
  // written frame tells whether it beat the samples as they are.
  uint8_t counted;
  // The highest order for frames of 16384 samples or more (and half way
  // there from 8192), which share a coefficient's 16 bits among more samples.
  uint8_t long_max_order;
  uint16_t mix_trial;
};

// clang-format off
constexpr Effort kEfforts[ZOVA_ALAC_ENC_EFFORT_MAX + 1] = {
    {8, 1, 0, 0, {12}, 1, {4}, 1, 1, 1, 1, 0, 8, 0},
    {12, 1, 0, 0, {12}, 1, {4}, 1, 2, 1, 1, 0, 12, 0},
    {16, 1, 0, 0, {12}, 1, {4}, 1, 2, 1, 1, 0, 16, 0},
    {16, 1, 0, 0, {15}, 1, {4, 3}, 2, 2, 1, 1, 1, 16, 0},
    {16, 1, 0, 0, {15}, 1, {4, 3}, 2, 2, 2, 1, 1, 30, 1024},
};
// clang-format on

// Residual buffers of each coded channel: the best plan's and those of the
// candidates of one round.
constexpr uint32_t kSlots = 8;

struct ChannelPlan {
  uint32_t order;
  uint32_t shift;
  uint32_t modifier;
  int16_t coefficients[kMaxCodedOrder];
  uint64_t bits;  // the channel header and residual block
};

// What e->coded holds: the pair whose high parts `left` and `right` were
// mixed with `shift` and `weight`.
struct MixKey {
  const int32_t* left;
  const int32_t* right;
  uint32_t count;
  uint32_t shift;
  uint32_t weight;
  bool valid;
};

struct ElementPlan {
  bool verbatim;
  uint32_t low_bytes;
  uint32_t mix_shift;
  uint32_t mix_weight;
  ChannelPlan channel[2];
  uint64_t bits;
};

inline int32_t sign_extend(uint32_t v, uint32_t bits) {
  const uint32_t s = 32 - bits;
  return static_cast<int32_t>(v << s) >> s;
}

}  // namespace

struct ZovaAlacEncoder {
  uint32_t channels;
  uint32_t sample_size;
  uint32_t sample_rate;
  uint32_t frame_length;
  const Effort* effort;
  uint32_t max_order;
  // Work buffers of frame_length values: each ALAC channel's samples, an
  // element's channels without their low bytes and those low bytes, the
  // channels as coded (after mixing), and residuals: a candidate's, the best
  // of one channel's search, a mixing candidate's channels and the chosen
  // plan's, swapped rather than copied as better ones turn up.
  int32_t* input[kMaxChannels];
  int32_t* high[2];
  int32_t* low[2];
  const int32_t* part[2];  // the high parts as split: the samples themselves without low bytes
  int32_t* coded[2];
  MixKey mixed;
  int32_t* slots[2][kSlots];
  int32_t* chosen[2];
  int64_t* windowed;
  int32_t* differences;
  int32_t* window;  // the weights for frames of window_count samples
  uint32_t window_count;
  ResidualsBatchKernel batch;
  AutocorrelationKernel autocorrelation;
  RoughnessKernels roughness;
  RiceWriter rice_write;
  RiceCounter rice_count;
  // An interleaved pair's channels apart, false where a sample is out of
  // range; null for the plain loop.
  bool (*split_pair)(const int32_t* pcm, uint32_t samples, int32_t* left, int32_t* right,
                     int32_t lowest, int32_t highest);
};

namespace {

template <class T>
inline void swap_pointers(T*& a, T*& b) {
  T* t = a;
  a = b;
  b = t;
}

RiceCoding coding_for(uint32_t sample_bits, uint32_t modifier) {
  return RiceCoding{sample_bits, kInitialHistory, kRiceLimit,
                    static_cast<int32_t>(kHistoryMult * modifier / 4)};
}

// One coded channel's search: its analysis, its best plan so far and where
// that plan's residuals are (slot kSlots: the samples themselves, order 0).
struct ChannelSearch {
  const int32_t* x;
  uint32_t solved;
  double lpc[kMaxLpcOrder * kMaxLpcOrder];
  double estimate[kMaxLpcOrder + 1];
  uint16_t tried[kMaxLpcOrder + 1];  // a bit for each shift coded so far
  uint32_t headroom;                 // steps every coefficient keeps inside 16 bits
  uint32_t count;
  uint32_t (*lag_spread)(const int32_t* x, uint32_t count, uint32_t lag);
  ChannelPlan best;
  uint32_t best_slot;
  uint32_t next_slot;
};

struct Trial {
  uint32_t channel;
  uint32_t slot;
  ChannelPlan plan;
};

void ensure_window(ZovaAlacEncoder* e, uint32_t count) {
  if (e->window_count != count) {
    lpc_window(count, e->window);
    e->window_count = count;
  }
}

uint32_t order_limit(const ZovaAlacEncoder* e, uint32_t count) {
  return e->max_order < count - 2 ? e->max_order : count - 2;
}

// The windowed correlation of x's first differences in the units of the
// differences themselves (times the window's 2^16): the kernel scales its
// windowed values down to below 2^20 by the loudest one (the drop below is
// its rule, in lpc.cpp), and correlations of different channels are only
// added up in the same units.
void difference_correlation(ZovaAlacEncoder* e, const int32_t* x, uint32_t count,
                            uint32_t max_order, double* r) {
  int32_t* d = e->differences;
  const uint32_t loudest = e->roughness.differences(x, count, d);
  e->autocorrelation(d, e->window, count, max_order, e->windowed, r);
  const uint32_t width = 32 - static_cast<uint32_t>(std::countl_zero(loudest));
  const int drop = width + 16 > 20 ? static_cast<int>(width + 16 - 20) : 0;
  for (uint32_t k = 0; k <= max_order; ++k) r[k] = std::ldexp(r[k], 2 * drop);
}

// Levinson on the differences' correlation r, each order turned into the
// frame's weights: the differences' predictor b gives the taps 1 + b_1,
// b_k - b_(k-1), whose last partner is the oldest sample's implied weight.
uint32_t solve_differences(const double* r, uint32_t max_order, double* lpc, double* errors) {
  const uint32_t solved = lpc_levinson(r, max_order, lpc, errors);
  for (uint32_t p = 1; p <= solved; ++p) {
    double* row = &lpc[(p - 1) * kMaxLpcOrder];
    double b[kMaxLpcOrder];
    for (uint32_t k = 0; k < p; ++k) b[k] = row[k];
    row[0] = 1.0 + b[0];
    for (uint32_t k = 1; k < p; ++k) row[k] = b[k] - b[k - 1];
  }
  return solved;
}

// The window's weight on the energy of a sample: its squares average 8/15
// of 2^32.
constexpr double kWindowedUnit = 4294967296.0 * 8.0 / 15.0;

// The coarsest shift worth holding a frame's coefficients at, and so the
// largest coefficients: 2^7.
constexpr uint32_t kCoarsestShift = 8;

// solve_differences, with white noise added to r (tenfold a step) while the
// highest order's coefficients need a shift below kCoarsestShift: an
// ill-conditioned frame (band-limited 96 kHz audio, say) solves to weights
// so large that their rounding costs more than the noise, which shrinks them.
uint32_t solve_conditioned(const double* r, uint32_t max_order, double* lpc, double* errors) {
  uint32_t solved = solve_differences(r, max_order, lpc, errors);
  double noisy[kMaxLpcOrder + 1];
  std::memcpy(noisy, r, sizeof(double) * (max_order + 1));
  int16_t q[kMaxLpcOrder];
  for (double noise = 1e-8; solved != 0 && noise < 1e-3; noise *= 10.0) {
    if (lpc_quantize(&lpc[(solved - 1) * kMaxLpcOrder], solved, kCoarsestShift, q)) break;
    noisy[0] = r[0] * (1.0 + noise);
    solved = solve_differences(noisy, max_order, lpc, errors);
  }
  return solved;
}

// Bits a Gaussian residual of order p's error takes, but for a constant, and
// the coefficients' own. A residual of integers takes some bits however
// small its variance: the floor of one step keeps near-silent channels from
// looking all but free, which would make every mix of them look as good.
double order_estimate(double error, uint32_t order, uint32_t count) {
  return 0.5 * count * std::log2(error + kWindowedUnit * count) + double{kCoefficientBits} * order;
}

// `r`, when given, is x's differences' correlation, already taken.
void analyse(ZovaAlacEncoder* e, ChannelSearch* s, const int32_t* x, uint32_t count,
             const double* r_given) {
  const Effort& f = *e->effort;
  s->x = x;
  s->solved = 0;
  s->best.bits = UINT64_MAX;
  s->best_slot = kSlots;
  std::memset(s->tried, 0, sizeof s->tried);
  // Frames longer than 16 bits can hold keep the old rule: fit alone.
  s->headroom = count < 32767 ? count : 0;
  s->count = count;
  s->lag_spread = e->roughness.lag_spread;
  double r[kMaxLpcOrder + 1];
  double errors[kMaxLpcOrder + 1];
  errors[0] = 0.0;
  if (count >= 3 && f.max_order != 0) {
    const uint32_t max_order = order_limit(e, count);
    ensure_window(e, count);
    if (r_given != nullptr) {
      std::memcpy(r, r_given, sizeof(double) * (max_order + 1));
    } else {
      difference_correlation(e, x, count, max_order, r);
    }
    s->solved = solve_conditioned(r, max_order, s->lpc, errors);
    // Order 0 codes the samples themselves: their energy under the
    // window, whose squares average 8/15 of 2^32.
    // Squares of 25-bit values: 4096 of them fit 64 bits.
    double energy = 0.0;
    for (uint32_t at = 0; at < count; at += 4096) {
      const uint32_t end = count - at < 4096 ? count : at + 4096;
      energy += static_cast<double>(e->roughness.squares(x + at, end - at));
    }
    errors[0] = energy * kWindowedUnit;
  }
  for (uint32_t p = 0; p <= s->solved; ++p) s->estimate[p] = order_estimate(errors[p], p, count);
}

// Whether every coefficient stays `headroom` steps inside 16 bits. The
// weights move by one a sample at most, so with a frame's count of headroom
// the fast predictors need not wrap them, and take their vector path.
bool has_headroom(const int16_t* coefficients, uint32_t order, uint32_t headroom) {
  int32_t largest = 0;
  for (uint32_t j = 0; j < order; ++j) {
    const int32_t v = coefficients[j] < 0 ? -int32_t{coefficients[j]} : coefficients[j];
    largest = v > largest ? v : largest;
  }
  return static_cast<uint32_t>(largest) + headroom <= 32767;
}

// The finest shift at which order p's prediction, about as far from the
// oldest sample of its window as the frame's samples p + 1 apart ever are,
// still fits the 32 bits the decoder sums it in (with a bit to spare for
// the error): a loud, slow 24-bit channel at shift 15 would wrap, and its
// residuals come out as large as the samples.
uint32_t widest_shift(const ChannelSearch* s, uint32_t order) {
  const uint32_t widest = s->lag_spread(s->x, s->count, order + 1);
  const uint32_t width = 32 - static_cast<uint32_t>(std::countl_zero(widest));
  return width >= 30 ? 0 : 30 - width;
}

// Adds the trial of `order` at `shift` (or the finest shift below it at
// which the coefficients fit) unless it was coded already or cannot win.
void propose(ChannelSearch* s, uint32_t channel, uint32_t order, uint32_t shift, uint32_t modifier,
             Trial* trials, uint32_t* n) {
  if (order > s->solved) return;
  // No coefficient uses the shift of order 0, but ffmpeg's decoder (and
  // GStreamer's, which is the same) refuses a channel whose shift is 0: it
  // keeps the one it was given.
  Trial t{channel, kSlots, ChannelPlan{order, shift, modifier, {}, 0}};
  if (order != 0) {
    const uint32_t finest = widest_shift(s, order);
    if (t.plan.shift > finest) t.plan.shift = finest;
  }
  if (order != 0) {
    if (kChannelHeaderBits + uint64_t{kCoefficientBits} * order >= s->best.bits) return;
    while (!lpc_quantize(&s->lpc[(order - 1) * kMaxLpcOrder], order, t.plan.shift,
                         t.plan.coefficients) ||
           !has_headroom(t.plan.coefficients, order, s->headroom)) {
      if (t.plan.shift == 0) return;
      --t.plan.shift;
    }
  }
  if ((s->tried[order] >> t.plan.shift & 1) != 0) return;
  if (order != 0) {
    if (s->next_slot == s->best_slot) ++s->next_slot;
    if (s->next_slot >= kSlots) return;
    t.slot = s->next_slot++;
  }
  s->tried[order] = static_cast<uint16_t>(s->tried[order] | 1u << t.plan.shift);
  trials[(*n)++] = t;
}

// Bits of a plan whose residuals are `residuals`, or UINT64_MAX when it is
// no better than `than`.
uint64_t plan_bits(const ZovaAlacEncoder* e, const int32_t* residuals, uint32_t count,
                   uint32_t sample_bits, const ChannelPlan& plan, uint64_t than) {
  const uint64_t header = kChannelHeaderBits + uint64_t{kCoefficientBits} * plan.order;
  if (header >= than) return UINT64_MAX;
  const uint64_t bits =
      e->rice_count(residuals, count, coding_for(sample_bits, plan.modifier), than - header);
  return bits == UINT64_MAX || bits + header >= than ? UINT64_MAX : bits + header;
}

// Codes every trial, the predictors of all channels side by side, and keeps
// each channel's cheapest (every trial, unscored, when the effort does not
// count: there is one a channel).
void run_round(ZovaAlacEncoder* e, ChannelSearch* search, uint32_t c0, const Trial* trials,
               uint32_t n, uint32_t count, uint32_t sample_bits) {
  ResidualsJob jobs[2 * kSlots] = {};
  uint32_t jobs_n = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Trial& t = trials[i];
    if (t.plan.order == 0) continue;
    jobs[jobs_n++] = ResidualsJob{search[t.channel].x, e->slots[c0 + t.channel][t.slot],
                                  t.plan.coefficients, t.plan.order, t.plan.shift};
  }
  e->batch(jobs, jobs_n, count, sample_bits);
  for (uint32_t i = 0; i < n; ++i) {
    const Trial& t = trials[i];
    ChannelSearch& s = search[t.channel];
    const int32_t* residuals = t.slot == kSlots ? s.x : e->slots[c0 + t.channel][t.slot];
    const uint64_t bits = e->effort->counted == 0
                              ? 0
                              : plan_bits(e, residuals, count, sample_bits, t.plan, s.best.bits);
    if (bits == UINT64_MAX || (e->effort->counted != 0 && bits >= s.best.bits)) continue;
    s.best = t.plan;
    s.best.bits = bits;
    s.best_slot = t.slot;
  }
  for (uint32_t c = 0; c < 2; ++c) search[c].next_slot = 0;
}

// The cheapest plans for an element's coded channels, each in search[c].best,
// with its residuals in its slot. `r`, when given, holds each channel's
// differences' correlation. With `trial` samples (not 0), the predictors are
// fitted to all `count` but coded and counted over the first `trial` only.
void choose_channels(ZovaAlacEncoder* e, ChannelSearch* search, const int32_t* const* coded,
                     uint32_t channels, uint32_t count, uint32_t sample_bits,
                     const double* const* r = nullptr, uint32_t trial = 0) {
  const Effort& f = *e->effort;
  Trial trials[2 * kSlots];
  uint32_t n = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    analyse(e, &search[c], coded[c], count, r != nullptr ? r[c] : nullptr);
  }
  // A trial codes the estimated order alone, at the first modifier.
  const bool search_more = f.counted != 0 && trial == 0;
  if (trial != 0) count = trial;
  for (uint32_t c = 0; c < channels; ++c) {
    ChannelSearch& s = search[c];
    s.next_slot = 0;
    // The best estimates are coded for real, and at the higher efforts also
    // the best of each band of orders: the estimates favour high orders,
    // whose adaptation the errors do not see.
    bool taken[kMaxLpcOrder + 1] = {};
    const uint32_t exact = f.exact_orders < s.solved + 1 ? f.exact_orders : s.solved + 1;
    for (uint32_t i = 0; i < exact; ++i) {
      uint32_t at = UINT32_MAX;
      for (uint32_t p = 0; p <= s.solved; ++p) {
        if (!taken[p] && (at == UINT32_MAX || s.estimate[p] < s.estimate[at])) at = p;
      }
      taken[at] = true;
      propose(&s, c, at, f.shifts[0], f.modifiers[0], trials, &n);
    }
    constexpr uint32_t kBandEnd[] = {4, 8, 16, kMaxLpcOrder};
    for (uint32_t band = 0; band < 4 && f.bands != 0; ++band) {
      const uint32_t low = band == 0 ? 1 : kBandEnd[band - 1] + 1;
      if (low > s.solved) break;
      uint32_t at = low;
      for (uint32_t p = low; p <= kBandEnd[band] && p <= s.solved; ++p) {
        if (s.estimate[p] < s.estimate[at]) at = p;
      }
      if (!taken[at]) propose(&s, c, at, f.shifts[0], f.modifiers[0], trials, &n);
      taken[at] = true;
    }
    // Order 0 costs a count only, and catches the noise the estimates miss.
    if (search_more && !taken[0]) propose(&s, c, 0, f.shifts[0], f.modifiers[0], trials, &n);
  }
  run_round(e, search, 0, trials, n, count, sample_bits);
  // A channel none of whose orders could be quantised codes its samples.
  n = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    if (search[c].best.bits == UINT64_MAX)
      propose(&search[c], c, 0, f.shifts[0], f.modifiers[0], trials, &n);
  }
  if (n != 0) run_round(e, search, 0, trials, n, count, sample_bits);
  if (!search_more) return;
  // The neighbours of each best order and its other shifts.
  n = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    ChannelSearch& s = search[c];
    if (s.best.bits == UINT64_MAX || s.best.order == 0) continue;
    const uint32_t centre = s.best.order;
    for (uint32_t d = 1; d <= f.refine; ++d) {
      propose(&s, c, centre + d, s.best.shift, s.best.modifier, trials, &n);
      if (centre > d) propose(&s, c, centre - d, s.best.shift, s.best.modifier, trials, &n);
    }
    for (uint32_t i = 1; i < f.shift_count; ++i) {
      propose(&s, c, centre, f.shifts[i], s.best.modifier, trials, &n);
    }
  }
  if (n != 0) run_round(e, search, 0, trials, n, count, sample_bits);
  // The other Rice modifiers on each best's residuals.
  for (uint32_t c = 0; c < channels; ++c) {
    ChannelSearch& s = search[c];
    if (s.best.bits == UINT64_MAX) continue;
    const int32_t* residuals = s.best_slot == kSlots ? s.x : e->slots[c][s.best_slot];
    const uint32_t tried = s.best.modifier;
    for (uint32_t i = 0; i < f.modifier_count; ++i) {
      if (f.modifiers[i] == tried) continue;
      ChannelPlan plan = s.best;
      plan.modifier = f.modifiers[i];
      const uint64_t bits = plan_bits(e, residuals, count, sample_bits, plan, s.best.bits);
      if (bits == UINT64_MAX) continue;
      s.best = plan;
      s.best.bits = bits;
    }
  }
}
// Splits an element's channels into their high parts and low bytes.
void split_low_bytes(ZovaAlacEncoder* e, const int32_t* const* x, uint32_t channels, uint32_t count,
                     uint32_t low_bytes) {
  const uint32_t bits = 8 * low_bytes;
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  for (uint32_t c = 0; c < channels; ++c) {
    e->part[c] = low_bytes == 0 ? x[c] : e->high[c];
    if (low_bytes == 0) continue;
    // The high parts change under the same buffers.
    e->mixed.valid = false;
    for (uint32_t i = 0; i < count; ++i) {
      e->high[c][i] = x[c][i] >> bits;
      e->low[c][i] = static_cast<int32_t>(static_cast<uint32_t>(x[c][i]) & mask);
    }
  }
}

// The two coded channels of a pair from its high parts: the first carries the
// weighted mix, the second the difference (left and right as they are for
// weight 0), both as the decoder's `sample_bits`-bit values.
void mix_pair(ZovaAlacEncoder* e, uint32_t count, uint32_t shift, uint32_t weight,
              uint32_t sample_bits) {
  const MixKey key{e->part[0], e->part[1], count, shift, weight, true};
  // The writer's mix is mostly the plan's last one, still in place.
  if (e->mixed.valid && e->mixed.left == key.left && e->mixed.right == key.right &&
      e->mixed.count == count && e->mixed.shift == shift && e->mixed.weight == weight) {
    return;
  }
  e->mixed = key;
  const int32_t* left = e->part[0];
  const int32_t* right = e->part[1];
  if (weight == 0) {
    std::memcpy(e->coded[0], left, size_t{count} * 4);
    std::memcpy(e->coded[1], right, size_t{count} * 4);
    return;
  }
  const auto w = static_cast<int32_t>(weight);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t b = wrap_sub(left[i], right[i]);
    e->coded[1][i] = b;
    e->coded[0][i] = sign_extend(static_cast<uint32_t>(wrap_add(right[i], wrap_mul(w, b) >> shift)),
                                 sample_bits);
  }
}

// Puts the `keep` cheapest of n items first, cheapest first.
void cheapest_first(double* cost, uint32_t* items, uint32_t n, uint32_t keep) {
  for (uint32_t i = 0; i < keep; ++i) {
    uint32_t at = i;
    for (uint32_t j = i + 1; j < n; ++j) {
      if (cost[j] < cost[at]) at = j;
    }
    const double c = cost[i];
    cost[i] = cost[at];
    cost[at] = c;
    const uint32_t item = items[i];
    items[i] = items[at];
    items[at] = item;
  }
}

// The mixing weights worth coding for real, best estimate first. Second
// differences are linear, so those of each mix are those of the right channel
// plus the weighted ones of the difference: all come from one walk over the
// pair.
uint32_t mix_candidates(ZovaAlacEncoder* e, uint32_t count, uint32_t* out) {
  const Effort& f = *e->effort;
  const uint32_t shift = f.mix_shift;
  const uint32_t top = uint32_t{1} << shift;
  double cost[9];
  uint32_t weights[9];
  weights[0] = 0;
  cost[0] = 0.0;
  uint32_t n = 1;
  if (count >= 3) {
    uint64_t sums[3 + 8];
    e->roughness.pair(e->part[0], e->part[1], count, top, sums);
    const double samples = count - 2;
    const auto rough = [samples](uint64_t sum) {
      return std::log2(static_cast<double>(sum) / samples + 1.0);
    };
    cost[0] = rough(sums[0]) + rough(sums[1]);
    const double difference = rough(sums[2]);
    for (uint32_t w = 1; w <= top; ++w) {
      cost[n] = difference + std::log2(static_cast<double>(sums[2 + w]) / top / samples + 1.0);
      weights[n++] = w;
    }
  }
  const uint32_t keep = f.mix_evaluated < n ? f.mix_evaluated : n;
  cheapest_first(cost, weights, n, keep);
  for (uint32_t i = 0; i < keep; ++i) out[i] = weights[i];
  return keep;
}

// The differences' correlations of each mixing weight's two coded channels.
struct MixCorrelations {
  double r[9][2][kMaxLpcOrder + 1];
};

// The mixing weights worth coding for real, best estimate first, ranked as
// the orders are, by the Levinson errors of each weight's channels. Mixes
// and differences are linear: weight w's first channel, (1 - a) right +
// a left with a = w / 2^shift, correlates as (1 - a)^2 r_right + a^2 r_left
// + a (1 - a) (r_left + r_right - r_difference), so three correlations
// serve every weight.
uint32_t mix_estimates(ZovaAlacEncoder* e, uint32_t count, MixCorrelations* m, uint32_t* out) {
  const Effort& f = *e->effort;
  const uint32_t max_order = order_limit(e, count);
  ensure_window(e, count);
  const int32_t* left = e->part[0];
  const int32_t* right = e->part[1];
  int32_t* difference = e->coded[1];
  for (uint32_t i = 0; i < count; ++i) difference[i] = wrap_sub(left[i], right[i]);
  double rl[kMaxLpcOrder + 1], rr[kMaxLpcOrder + 1], rd[kMaxLpcOrder + 1];
  difference_correlation(e, left, count, max_order, rl);
  difference_correlation(e, right, count, max_order, rr);
  difference_correlation(e, difference, count, max_order, rd);
  const uint32_t top = uint32_t{1} << f.mix_shift;
  double cost[9];
  uint32_t weights[9];
  double of_difference = 0.0;
  for (uint32_t w = 0; w <= top; ++w) {
    const double a = static_cast<double>(w) / top;
    for (uint32_t k = 0; k <= max_order; ++k) {
      const double cross = rl[k] + rr[k] - rd[k];
      m->r[w][0][k] =
          w == 0 ? rl[k] : (1 - a) * (1 - a) * rr[k] + a * a * rl[k] + a * (1 - a) * cross;
      m->r[w][1][k] = w == 0 ? rr[k] : rd[k];
    }
    cost[w] = 0.0;
    for (uint32_t c = 0; c < 2; ++c) {
      // Every weight above 0 codes the same difference second.
      if (c == 1 && w > 1) {
        cost[w] += of_difference;
        continue;
      }
      double errors[kMaxLpcOrder + 1];
      const uint32_t solved = lpc_levinson(m->r[w][c], max_order, nullptr, errors);
      double best = order_estimate(errors[0], 0, count);
      for (uint32_t p = 1; p <= solved; ++p) {
        const double v = order_estimate(errors[p], p, count);
        best = v < best ? v : best;
      }
      cost[w] += best;
      if (c == 1) of_difference = best;
    }
    weights[w] = w;
  }
  const uint32_t n = top + 1;
  const uint32_t keep = f.mix_evaluated < n ? f.mix_evaluated : n;
  cheapest_first(cost, weights, n, keep);
  for (uint32_t i = 0; i < keep; ++i) out[i] = weights[i];
  return keep;
}

uint64_t element_header_bits(bool has_count) {
  return kElementHeaderBits + (has_count ? kCountBits : 0);
}

// The low byte counts an element may use, best estimate first: the bytes
// themselves, and the rest as rough as its second differences say.
uint32_t low_candidates(const ZovaAlacEncoder* e, const int32_t* const* x, uint32_t channels,
                        uint32_t count, uint32_t* out) {
  if (e->sample_size == 16) {
    out[0] = 0;
    return 1;
  }
  // A 32-bit pair needs at least one low byte apart: its difference would
  // otherwise take 33 bits.
  const uint32_t first = e->sample_size == 32 ? 1 : 0;
  const uint32_t last = (e->sample_size - 8) / 8 < 3 ? (e->sample_size - 8) / 8 : 3;
  // The rough cost of a channel: the size of its second differences, with
  // the low bytes dropped; every count of low bytes in one walk.
  double cost[4];
  const uint32_t n = last - first + 1;
  for (uint32_t l = 0; l < n; ++l) {
    cost[l] = 8.0 * (first + l) * channels;
    out[l] = first + l;
  }
  for (uint32_t ch = 0; ch < channels && count >= 3; ++ch) {
    uint64_t sums[3];
    e->roughness.second_differences(x[ch], count, 8 * first, n, sums);
    for (uint32_t l = 0; l < n; ++l) {
      cost[l] += std::log2(static_cast<double>(sums[l]) / (count - 2) + 1.0);
    }
  }
  cheapest_first(cost, out, n, n);
  return n;
}

// The cheapest plan for one element with `count` low byte counts from
// `lows`; samples in x[0 .. channels-1]. A predicted channel's residuals are
// left in e->chosen.
ElementPlan plan_element(ZovaAlacEncoder* e, const int32_t* const* x, uint32_t channels,
                         uint32_t count, bool has_count, const uint32_t* lows, uint32_t low_count) {
  const Effort& f = *e->effort;
  ElementPlan best{};
  best.verbatim = true;
  best.bits = element_header_bits(has_count) + uint64_t{count} * channels * e->sample_size;
  ChannelSearch search[2];
  for (uint32_t l = 0; l < low_count; ++l) {
    const uint32_t low = lows[l];
    const uint32_t sample_bits = e->sample_size - 8 * low + (channels - 1);
    split_low_bytes(e, x, channels, count, low);
    const uint64_t fixed =
        element_header_bits(has_count) + kMixBits + uint64_t{count} * channels * 8 * low;
    uint32_t weights[9] = {0};
    MixCorrelations mixes;
    const bool by_correlation = channels == 2 && count >= 3 && f.max_order != 0;
    uint32_t candidates = channels != 2    ? 1
                          : by_correlation ? mix_estimates(e, count, &mixes, weights)
                                           : mix_candidates(e, count, weights);
    const auto correlations = [&](uint32_t weight, const double** r) {
      r[0] = by_correlation ? mixes.r[weight][0] : nullptr;
      r[1] = by_correlation ? mixes.r[weight][1] : nullptr;
      return by_correlation ? r : nullptr;
    };
    if (candidates > 1 && f.mix_trial != 0 && count > f.mix_trial) {
      uint64_t cheapest = UINT64_MAX;
      uint32_t kept = weights[0];
      for (uint32_t m = 0; m < candidates; ++m) {
        mix_pair(e, count, weights[m] == 0 ? 0 : f.mix_shift, weights[m], sample_bits);
        const int32_t* coded[2] = {e->coded[0], e->coded[1]};
        const double* r[2];
        choose_channels(e, search, coded, channels, count, sample_bits, correlations(weights[m], r),
                        f.mix_trial);
        const uint64_t a = search[0].best.bits, b = search[1].best.bits;
        const uint64_t bits = a == UINT64_MAX || b == UINT64_MAX ? UINT64_MAX : a + b;
        if (bits < cheapest) {
          cheapest = bits;
          kept = weights[m];
        }
      }
      weights[0] = kept;
      candidates = 1;
    }
    for (uint32_t m = 0; m < candidates; ++m) {
      ElementPlan plan{};
      plan.low_bytes = low;
      plan.mix_shift = weights[m] == 0 ? 0 : f.mix_shift;
      plan.mix_weight = weights[m];
      const int32_t* coded[2] = {e->part[0], e->part[1]};
      if (channels == 2) {
        mix_pair(e, count, plan.mix_shift, plan.mix_weight, sample_bits);
        coded[0] = e->coded[0];
        coded[1] = e->coded[1];
      }
      const double* r[2];
      choose_channels(e, search, coded, channels, count, sample_bits, correlations(weights[m], r));
      plan.bits = fixed;
      for (uint32_t c = 0; c < channels; ++c) {
        plan.channel[c] = search[c].best;
        plan.bits = plan.bits == UINT64_MAX || search[c].best.bits == UINT64_MAX
                        ? UINT64_MAX
                        : plan.bits + search[c].best.bits;
      }
      if (plan.bits < best.bits) {
        best = plan;
        for (uint32_t c = 0; c < channels; ++c) {
          if (search[c].best_slot != kSlots) {
            swap_pointers(e->slots[c][search[c].best_slot], e->chosen[c]);
          }
        }
      }
    }
  }
  return best;
}

// False when the residuals cannot be coded (a zero run too long for its
// count), which only a plan that was not counted can meet.
bool write_element(ZovaAlacEncoder* e, BitSink* sink, const int32_t* const* x, uint32_t type,
                   uint32_t tag, uint32_t channels, uint32_t count, bool has_count,
                   const ElementPlan& plan) {
  sink_put(sink, type, 3);
  sink_put(sink, tag, 4);
  sink_put(sink, 0, 12);
  sink_put(sink, has_count ? 1 : 0, 1);
  sink_put(sink, plan.verbatim ? 0 : plan.low_bytes, 2);
  sink_put(sink, plan.verbatim ? 1 : 0, 1);
  if (has_count) sink_put(sink, count, 32);
  if (plan.verbatim) {
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t c = 0; c < channels; ++c) {
        sink_put(sink, static_cast<uint32_t>(x[c][i]), e->sample_size);
      }
    }
    return true;
  }
  const uint32_t sample_bits = e->sample_size - 8 * plan.low_bytes + (channels - 1);
  split_low_bytes(e, x, channels, count, plan.low_bytes);
  const int32_t* coded[2] = {e->part[0], e->part[1]};
  if (channels == 2) {
    mix_pair(e, count, plan.mix_shift, plan.mix_weight, sample_bits);
    coded[0] = e->coded[0];
    coded[1] = e->coded[1];
  }
  sink_put(sink, plan.mix_shift, 8);
  sink_put(sink, plan.mix_weight, 8);
  for (uint32_t c = 0; c < channels; ++c) {
    const ChannelPlan& p = plan.channel[c];
    sink_put(sink, 0, 4);
    sink_put(sink, p.shift, 4);
    sink_put(sink, p.modifier, 3);
    sink_put(sink, p.order, 5);
    for (uint32_t j = 0; j < p.order; ++j) {
      sink_put(sink, static_cast<uint16_t>(p.coefficients[j]), 16);
    }
  }
  if (plan.low_bytes != 0) {
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t c = 0; c < channels; ++c) {
        sink_put(sink, static_cast<uint32_t>(e->low[c][i]), 8 * plan.low_bytes);
      }
    }
  }
  for (uint32_t c = 0; c < channels; ++c) {
    const ChannelPlan& p = plan.channel[c];
    const int32_t* residuals = p.order != 0 ? e->chosen[c] : coded[c];
    if (!e->rice_write(sink, residuals, count, coding_for(sample_bits, p.modifier))) {
      return false;
    }
  }
  return true;
}

// Encodes the frame whose samples are in e->input.
int encode_input(ZovaAlacEncoder* e, uint32_t count, uint8_t* out, uint32_t capacity,
                 uint32_t* written, ZovaAlacFrameStats* stats) {
  const bool has_count = count != e->frame_length;
  const ElementLayout& layout = kLayouts[e->channels];
  BitSink sink = sink_begin(out, capacity);
  // A new frame's samples lie in the same buffers as the last one's.
  e->mixed.valid = false;
  uint32_t tags[8] = {};
  uint32_t next = 0;
  if (stats != nullptr) std::memset(stats, 0, sizeof *stats);
  for (uint32_t el = 0; el < layout.count; ++el) {
    const uint32_t type = layout.type[el];
    const uint32_t channels = type == kElementPair ? 2 : 1;
    const int32_t* x[2] = {e->input[next], channels == 2 ? e->input[next + 1] : nullptr};
    // A plan chosen by estimate alone may come out larger than the samples
    // as they are (wide samples' sums wrap with too few low bytes apart, say):
    // then the next low byte counts are tried, and at last the samples are
    // written as they are.
    uint32_t lows[4];
    const uint32_t low_count = low_candidates(e, x, channels, count, lows);
    const uint32_t step = e->effort->low_evaluated;
    const BitSink before = sink;
    const uint64_t verbatim_bits =
        element_header_bits(has_count) + uint64_t{count} * channels * e->sample_size;
    ElementPlan plan{};
    plan.verbatim = true;
    for (uint32_t first = 0; first < low_count; first += step) {
      plan = plan_element(e, x, channels, count, has_count, lows + first,
                          low_count - first < step ? low_count - first : step);
      if (plan.verbatim) continue;
      if (write_element(e, &sink, x, type, tags[type], channels, count, has_count, plan) &&
          !sink.overflow && sink_bits(&sink) - sink_bits(&before) <= verbatim_bits) {
        break;
      }
      sink = before;
      plan.verbatim = true;
    }
    if (plan.verbatim) {
      sink = before;
      (void)write_element(e, &sink, x, type, tags[type], channels, count, has_count, plan);
    }
    plan.bits = sink_bits(&sink) - sink_bits(&before);
    ++tags[type];
    if (stats != nullptr) {
      ZovaAlacElementChoice& s = stats->element[el];
      s.channels = static_cast<uint8_t>(channels);
      s.verbatim = plan.verbatim ? 1 : 0;
      s.low_bytes = static_cast<uint8_t>(plan.verbatim ? 0 : plan.low_bytes);
      s.mix_shift = static_cast<uint8_t>(plan.mix_shift);
      s.mix_weight = static_cast<uint8_t>(plan.mix_weight);
      for (uint32_t c = 0; c < channels && !plan.verbatim; ++c) {
        s.channel[c] = ZovaAlacChannelChoice{static_cast<uint8_t>(plan.channel[c].order),
                                             static_cast<uint8_t>(plan.channel[c].shift),
                                             static_cast<uint8_t>(plan.channel[c].modifier)};
      }
      s.bits = static_cast<uint32_t>(plan.bits);
      stats->element_count = el + 1;
    }
    next += channels;
  }
  sink_put(&sink, kElementEnd, 3);
  const size_t bytes = sink_finish(&sink);
  if (sink.overflow) return ZOVA_ALAC_ENC_BUFFER;
  *written = static_cast<uint32_t>(bytes);
  return ZOVA_ALAC_ENC_OK;
}

#if defined(__x86_64__) || defined(__i386__)
ZOVA_AVX512_INTRINSICS_BEGIN
// Eight frames a step: one permutation parts the channels, and the range is
// checked on the running extremes.
[[gnu::target("avx512f")]] bool split_pair_avx512(const int32_t* pcm, uint32_t samples,
                                                  int32_t* left, int32_t* right, int32_t lowest,
                                                  int32_t highest) {
  const __m512i parted = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  __m512i low = _mm512_set1_epi32(INT32_MAX);
  __m512i high = _mm512_set1_epi32(INT32_MIN);
  uint32_t i = 0;
  for (; i + 8 <= samples; i += 8) {
    const __m512i v = _mm512_loadu_si512(pcm + size_t{2} * i);
    low = _mm512_min_epi32(low, v);
    high = _mm512_max_epi32(high, v);
    const __m512i s = _mm512_permutexvar_epi32(parted, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + i), _mm512_castsi512_si256(s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(right + i), _mm512_extracti64x4_epi64(s, 1));
  }
  bool inside = _mm512_reduce_min_epi32(low) >= lowest && _mm512_reduce_max_epi32(high) <= highest;
  for (; i < samples; ++i) {
    const int32_t l = pcm[size_t{2} * i];
    const int32_t r = pcm[size_t{2} * i + 1];
    inside = inside && l >= lowest && l <= highest && r >= lowest && r <= highest;
    left[i] = l;
    right[i] = r;
  }
  return inside;
}
ZOVA_AVX512_INTRINSICS_END
#endif

int check_frame(const ZovaAlacEncoder* e, const void* pcm, uint32_t samples, const uint8_t* out,
                uint32_t capacity, const uint32_t* written) {
  if (e == nullptr || pcm == nullptr || out == nullptr || written == nullptr) {
    return ZOVA_ALAC_ENC_NULL_ARGUMENT;
  }
  if (samples == 0 || samples > e->frame_length) return ZOVA_ALAC_ENC_FRAME_COUNT;
  if (capacity < zova_alac_encoder_max_frame_bytes(e, samples)) return ZOVA_ALAC_ENC_BUFFER;
  return ZOVA_ALAC_ENC_OK;
}

}  // namespace

int zova_alac_encoder_create(const ZovaAlacEncoderSettings* settings, ZovaAlacEncoder** encoder) {
  if (encoder == nullptr) return ZOVA_ALAC_ENC_NULL_ARGUMENT;
  *encoder = nullptr;
  if (settings == nullptr) return ZOVA_ALAC_ENC_NULL_ARGUMENT;
  const ZovaAlacEncoderSettings& s = *settings;
  if (s.channels < 1 || s.channels > kMaxChannels) return ZOVA_ALAC_ENC_CHANNELS;
  if (s.sample_size != 16 && s.sample_size != 20 && s.sample_size != 24 && s.sample_size != 32) {
    return ZOVA_ALAC_ENC_SAMPLE_SIZE;
  }
  if (s.sample_rate == 0) return ZOVA_ALAC_ENC_SAMPLE_RATE;
  const uint32_t frame_length =
      s.frame_length == 0 ? ZOVA_ALAC_ENC_DEFAULT_FRAME_LENGTH : s.frame_length;
  if (frame_length > ZOVA_ALAC_ENC_MAX_FRAME_LENGTH ||
      uint64_t{frame_length} * s.channels > ZOVA_ALAC_ENC_MAX_FRAME_VALUES) {
    return ZOVA_ALAC_ENC_FRAME_LENGTH;
  }
  if (s.effort > ZOVA_ALAC_ENC_EFFORT_MAX) return ZOVA_ALAC_ENC_EFFORT;

  // The context and every work buffer in one block, each buffer on its own
  // cache line; at most 2^18 values a buffer, so the size cannot overflow.
  const size_t head = (sizeof(ZovaAlacEncoder) + 63) & ~size_t{63};
  // Buffers one cache line and a half apart from the multiples of 4 KiB:
  // the predictors read some of them while storing into others, and
  // addresses equal in their low 12 bits stall each other's loads.
  const size_t buffer = ((size_t{frame_length} * 4 + 63) & ~size_t{63}) + 192;
  const size_t int_buffers = s.channels + 2 * (3 + kSlots + 1) + 4;
  const size_t bytes = head + int_buffers * buffer;
  auto* block = static_cast<uint8_t*>(mem_alloc_zeroed(1, bytes));
  if (block == nullptr) return ZOVA_ALAC_ENC_MEMORY;
  auto* e = reinterpret_cast<ZovaAlacEncoder*>(block);
  uint8_t* at = block + head;
  const auto take = [&at](size_t n) {
    uint8_t* p = at;
    at += n;
    return p;
  };
  for (uint32_t c = 0; c < s.channels; ++c) e->input[c] = reinterpret_cast<int32_t*>(take(buffer));
  for (uint32_t c = 0; c < 2; ++c) {
    e->high[c] = reinterpret_cast<int32_t*>(take(buffer));
    e->low[c] = reinterpret_cast<int32_t*>(take(buffer));
    e->coded[c] = reinterpret_cast<int32_t*>(take(buffer));
  }
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t k = 0; k < kSlots; ++k) e->slots[c][k] = reinterpret_cast<int32_t*>(take(buffer));
    e->chosen[c] = reinterpret_cast<int32_t*>(take(buffer));
  }
  e->windowed = reinterpret_cast<int64_t*>(take(2 * buffer));
  e->differences = reinterpret_cast<int32_t*>(take(buffer));
  e->window = reinterpret_cast<int32_t*>(take(buffer));
  e->channels = s.channels;
  e->sample_size = s.sample_size;
  e->sample_rate = s.sample_rate;
  e->frame_length = frame_length;
  e->effort = &kEfforts[s.effort];
  const Effort& f = *e->effort;
  e->max_order = frame_length >= 16384  ? f.long_max_order
                 : frame_length >= 8192 ? (f.max_order + f.long_max_order) / 2
                                        : f.max_order;
  const uint32_t cpu = encoder_cpu_probe() & encoder_cpu_mask_from_environment();
  e->batch = residuals_batch_select(cpu);
  e->rice_write = rice_writer_select(cpu);
  e->rice_count = rice_counter_select(cpu);
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu & kEncoderCpuAvx512) != 0) e->split_pair = &split_pair_avx512;
#endif
  e->autocorrelation = lpc_autocorrelation_select(cpu);
  e->roughness = roughness_select(cpu);
  *encoder = e;
  return ZOVA_ALAC_ENC_OK;
}

void zova_alac_encoder_free(ZovaAlacEncoder* encoder) {
  mem_free(encoder);
}

uint32_t zova_alac_encoder_frame_length(const ZovaAlacEncoder* encoder) {
  return encoder == nullptr ? 0 : encoder->frame_length;
}

uint32_t zova_alac_encoder_max_frame_bytes(const ZovaAlacEncoder* encoder, uint32_t samples) {
  if (encoder == nullptr || samples == 0 || samples > encoder->frame_length) return 0;
  // Counted with each element's sample count, so that the bound of a full
  // frame holds for every shorter one too.
  const uint64_t bits = kLayouts[encoder->channels].count * element_header_bits(true) +
                        uint64_t{samples} * encoder->channels * encoder->sample_size + 3;
  return static_cast<uint32_t>((bits + 7) / 8);
}

uint32_t zova_alac_encoder_config(const ZovaAlacEncoder* encoder, uint32_t max_frame_bytes,
                                  uint32_t average_bit_rate, uint8_t* out, uint32_t capacity) {
  if (encoder == nullptr || out == nullptr) return 0;
  const bool layout = encoder->channels >= 3;
  const uint32_t size = layout ? 48 : 24;
  if (capacity < size) return 0;
  const auto be32 = [out](uint32_t at, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  be32(0, encoder->frame_length);
  out[4] = 0;  // compatible version
  out[5] = static_cast<uint8_t>(encoder->sample_size);
  out[6] = kHistoryMult;
  out[7] = kInitialHistory;
  out[8] = kRiceLimit;
  out[9] = static_cast<uint8_t>(encoder->channels);
  out[10] = 0;  // the largest run, which no decoder reads
  out[11] = 255;
  be32(12, max_frame_bytes);
  be32(16, average_bit_rate);
  be32(20, encoder->sample_rate);
  if (layout) {
    be32(24, 24);
    std::memcpy(out + 28, "chan", 4);
    be32(32, 0);  // version and flags
    be32(36, kLayoutTag[encoder->channels]);
    be32(40, 0);  // channel bitmap
    be32(44, 0);  // channel descriptions
  }
  return size;
}

int zova_alac_encoder_encode_s32(ZovaAlacEncoder* encoder, const int32_t* pcm, uint32_t samples,
                                 uint8_t* out, uint32_t capacity, uint32_t* written,
                                 ZovaAlacFrameStats* stats) {
  const int checked = check_frame(encoder, pcm, samples, out, capacity, written);
  if (checked != ZOVA_ALAC_ENC_OK) return checked;
  ZovaAlacEncoder* e = encoder;
  const uint32_t channels = e->channels;
  const uint8_t* from = kAlacChannelOrder[channels];
  const int32_t lowest = e->sample_size == 32 ? INT32_MIN : -(int32_t{1} << (e->sample_size - 1));
  const int32_t highest =
      e->sample_size == 32 ? INT32_MAX : (int32_t{1} << (e->sample_size - 1)) - 1;
  if (channels == 2 && e->split_pair != nullptr) {
    if (!e->split_pair(pcm, samples, e->input[0], e->input[1], lowest, highest)) {
      return ZOVA_ALAC_ENC_SAMPLE_RANGE;
    }
    return encode_input(e, samples, out, capacity, written, stats);
  }
  // Flags rather than a test per value, which would keep the loops from
  // running free.
  uint32_t outside = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    int32_t* to = e->input[c];
    const int32_t* src = pcm + from[c];
    for (uint32_t i = 0; i < samples; ++i) {
      const int32_t v = src[size_t{i} * channels];
      outside |= static_cast<uint32_t>(v < lowest) | static_cast<uint32_t>(v > highest);
      to[i] = v;
    }
  }
  if (outside != 0) return ZOVA_ALAC_ENC_SAMPLE_RANGE;
  return encode_input(e, samples, out, capacity, written, stats);
}

int zova_alac_encoder_encode_s16(ZovaAlacEncoder* encoder, const int16_t* pcm, uint32_t samples,
                                 uint8_t* out, uint32_t capacity, uint32_t* written,
                                 ZovaAlacFrameStats* stats) {
  const int checked = check_frame(encoder, pcm, samples, out, capacity, written);
  if (checked != ZOVA_ALAC_ENC_OK) return checked;
  ZovaAlacEncoder* e = encoder;
  if (e->sample_size != 16) return ZOVA_ALAC_ENC_INPUT_FORMAT;
  const uint32_t channels = e->channels;
  const uint8_t* from = kAlacChannelOrder[channels];
  for (uint32_t c = 0; c < channels; ++c) {
    int32_t* to = e->input[c];
    const int16_t* src = pcm + from[c];
    for (uint32_t i = 0; i < samples; ++i) to[i] = src[size_t{i} * channels];
  }
  return encode_input(e, samples, out, capacity, written, stats);
}
