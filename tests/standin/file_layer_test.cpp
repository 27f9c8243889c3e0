// The stand-in's own file layer: every kind of source delivers exactly its
// bytes, positions follow the table's modes, and the fault controls do what
// tests built on them rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/open_stream.h"
#include "support/standin_harness.h"

namespace {

const HostFunctionTable& host() {
  return *zova_host_table();
}

// Large enough to cross the local read buffer more than once.
const std::vector<uint8_t> kContent = pattern_bytes(600 * 1024 + 123);

// The application's side of a user file: kVectorProcs gets a pointer to it as its user argument
// and keeps no state elsewhere. It borrows the bytes, so the vector must outlive the file. Opening
// a file does not reset the position or the counts, so use a fresh one for each test.
struct VectorSource {
  const std::vector<uint8_t>* bytes;
  // Never passes bytes->size(): a read adds only what was left and a seek beyond the size is
  // refused. The subtraction in the read procedure depends on this.
  uint64_t position = 0;
  int closes = 0;
  int seeks = 0;
  uint32_t max_read = UINT32_MAX;  // the application's own short reads
};

// In order: close, length, read, seek. The lambdas capture nothing, which is what lets them
// convert to plain function pointers; everything they need comes through user.
const UserFileProcs kVectorProcs = {
    [](void* user) { static_cast<VectorSource*>(user)->closes++; },
    [](void* user) -> uint64_t { return static_cast<VectorSource*>(user)->bytes->size(); },
    [](void* buffer, uint32_t length, void* user) -> uint32_t {
      auto* s = static_cast<VectorSource*>(user);
      // Clamps to what is left, so at position 614500 of 614523 a request for 100 bytes gives 23,
      // and at the end it gives 0. A position beyond the size would wrap this unsigned subtraction
      // into a huge count.
      uint64_t n = std::min<uint64_t>(length, s->bytes->size() - s->position);
      n = std::min<uint64_t>(n, s->max_read);
      std::memcpy(buffer, s->bytes->data() + s->position, static_cast<size_t>(n));
      s->position += n;
      return static_cast<uint32_t>(n);
    },
    [](uint64_t position, void* user) -> int32_t {
      auto* s = static_cast<VectorSource*>(user);
      // Counted before the range check, so refused seeks count too. A test can then prove that the
      // host did not call at all.
      s->seeks++;
      // A position equal to the size is accepted: it is the end, and the next read gives 0 bytes.
      if (position > s->bytes->size()) return 0;
      s->position = position;
      return 1;
    },
};

// One opened host file over kContent (the kinds a file can be opened as);
// closes the file when dropped unless taken.
class Source {
 public:
  // Builds the 777 leading bytes, the content and the trailing noise for every kind, then opens
  // the one asked for. A failed open leaves file_ null, so each test asserts on file() before
  // using it.
  Source(SourceKind kind, uint32_t flags = 0) : padded_(pattern_bytes(777)) {
    padded_.insert(padded_.end(), kContent.begin(), kContent.end());
    // Noise after the used range too, so a length that is ignored shows.
    padded_.insert(padded_.end(), 50, 0xEE);
    const uint64_t size = kContent.size();
    switch (kind) {
      case SourceKind::memory:
        file_ = host().file_open(1, kContent.data(), 0, size, flags, 0);
        break;
      case SourceKind::memory_offset:
        file_ = host().file_open(1, padded_.data(), 777, size, flags, 0);
        break;
      case SourceKind::local:
        temp_ = std::make_unique<TempFile>(kContent);
        // Offset 0 with length 0 selects the whole file, since a length of 0 means up to the end.
        file_ = host().file_open(0, temp_->path().c_str(), 0, 0, flags, 0);
        break;
      case SourceKind::local_offset:
        temp_ = std::make_unique<TempFile>(padded_);
        // The explicit length has to keep out the 50 noise bytes: the temporary file holds 777 +
        // 614523 + 50 bytes, and only the middle part may show.
        file_ = host().file_open(0, temp_->path().c_str(), 777, size, flags, 0);
        break;
      case SourceKind::user:
        user_.bytes = &kContent;
        file_ = host().file_open_user(0, flags, &kVectorProcs, &user_, 0);
        break;
      case SourceKind::url_offset: {
        // Opening by URL takes an offset but no length, so the resource itself must end where the
        // content does. With the noise left on, the size would read 50 bytes too long.
        std::vector<uint8_t> exact = padded_;
        exact.resize(padded_.size() - 50);
        temp_ = std::make_unique<TempFile>(exact);
        file_ = host().file_open_url(temp_->url().c_str(), 777, flags, nullptr, nullptr, 1);
        break;
      }
      case SourceKind::url_arrived: {
        temp_ = std::make_unique<TempFile>(kContent);
        // UINT64_MAX lets every byte arrive at the open, but nobody finishes the download, so the
        // file goes on reporting that it is downloading. The control must be in place before the
        // open; it goes out of scope right after it.
        const ScopedDownload download(manual_download(UINT64_MAX));
        file_ = host().file_open_url(temp_->url().c_str(), 0, flags, nullptr, nullptr, 1);
        break;
      }
      default:
        // A non-fatal failure, as a constructor cannot use gtest's ASSERT macros. file_ stays
        // null, and the test's own check then stops it.
        ADD_FAILURE() << source_name(kind) << " is not a host file's kind";
        break;
    }
  }
  // The body runs before the members are destroyed, so the padded bytes, the temporary file and
  // the VectorSource still exist while the host closes the file.
  ~Source() {
    if (file_ != nullptr) host().file_close(file_);
  }
  // A copy would close the same handle twice, and the host was given the address of this object's
  // user_.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  HostFile file() const { return file_; }
  VectorSource& user() { return user_; }

 private:
  std::vector<uint8_t> padded_;
  std::unique_ptr<TempFile> temp_;
  VectorSource user_;
  HostFile file_ = nullptr;
};

// Holds no state of its own: each test builds its Source from the parameter, so every kind has to
// meet the same expectations.
class EveryKindTest : public testing::TestWithParam<SourceKind> {};

// Reads of mixed sizes, small ones through the buffer and large ones past it,
// must give back the bytes in order and stop exactly at the end.
TEST_P(EveryKindTest, ReadsTheBytesInOrder) {
  const Source source(GetParam());
  ASSERT_NE(source.file(), nullptr) << zova_error();
  EXPECT_EQ(host().file_get_position(source.file(), zova::kPositionSize), kContent.size());
  std::vector<uint8_t> got;
  // One round adds up to 666260 bytes, more than the content. The first six reads reach 566261, so
  // the seventh asks for 99999 and must get the remaining 48262.
  const uint32_t sizes[] = {1, 7, 4096, 300000, 13, 262144, 99999};
  std::vector<uint8_t> buffer(300000);
  for (size_t i = 0; got.size() < kContent.size(); ++i) {
    // While bytes are left, no kind may claim to be at its end, not even directly after a large
    // read.
    ASSERT_EQ(host().file_at_end(source.file()), 0);
    const uint32_t want = sizes[i % std::size(sizes)];
    const uint32_t n = host().file_read(source.file(), buffer.data(), want);
    const uint64_t left = kContent.size() - got.size();
    ASSERT_EQ(n, std::min<uint64_t>(want, left));
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    ASSERT_EQ(host().file_get_position(source.file(), zova::kPositionCurrent), got.size());
  }
  EXPECT_TRUE(got == kContent);
  EXPECT_NE(host().file_at_end(source.file()), 0);
  EXPECT_EQ(host().file_read(source.file(), buffer.data(), 10), 0u);
}

TEST_P(EveryKindTest, SeeksAnywhereUpToTheEnd) {
  const Source source(GetParam());
  ASSERT_NE(source.file(), nullptr);
  const uint64_t size = kContent.size();
  // The order mixes forward and backward jumps. Eight bytes from 262143 straddle the 256 KiB
  // boundary, size - 3 gives a read of 3 bytes, and size itself is a valid target that reads 0.
  for (const uint64_t at : {uint64_t{0}, size / 2, uint64_t{262143}, uint64_t{5}, size - 3, size}) {
    ASSERT_NE(host().file_seek(source.file(), at), 0) << at;
    EXPECT_EQ(host().file_get_position(source.file(), zova::kPositionCurrent), at);
    uint8_t b[8] = {};
    const uint32_t n = host().file_read(source.file(), b, sizeof b);
    ASSERT_EQ(n, std::min<uint64_t>(8, size - at)) << at;
    EXPECT_EQ(std::memcmp(b, kContent.data() + at, n), 0) << at;
  }
  const uint64_t before = host().file_get_position(source.file(), zova::kPositionCurrent);
  // One past the end is the first refused position. The refusal must leave the file where it was,
  // here at the end after the loop's last seek.
  EXPECT_EQ(host().file_seek(source.file(), size + 1), 0);
  EXPECT_EQ(host().file_get_position(source.file(), zova::kPositionCurrent), before);
}

TEST_P(EveryKindTest, FlagsCarryOnlyTheStreamBitAndTheDownloadBit) {
  const bool download = is_download(GetParam());
  for (const uint32_t flags : {0u, 0x100000u, 0x100u, 0xFFFFFFFFu}) {
    const Source source(GetParam(), flags);
    ASSERT_NE(source.file(), nullptr);
    // Bit 0 reflects the kind of file, not the caller's wish: 0xFFFFFFFF gives 0x100001 for a
    // download and 0x100000 for the rest, while 0x100 alone is dropped.
    const uint32_t want = (flags & 0x100000u) | (download ? 1u : 0u);
    EXPECT_EQ(host().file_get_flags(source.file()), want) << std::hex << flags;
    const uint64_t downloading =
        host().file_get_position(source.file(), zova::kPositionDownloading);
    if (!download) {
      // Only url_arrived is sure to be still downloading, because it waits to be finished by hand.
      // The other download kind opens without a control here, so neither answer is demanded of it.
      EXPECT_EQ(downloading, 0u);
    } else if (GetParam() == SourceKind::url_arrived) {
      EXPECT_NE(downloading, 0u) << "not finished by hand yet";
    }
  }
}

TEST_P(EveryKindTest, ShortReadsAndTruncationNeverDeliverForeignBytes) {
  // The first value caps each read at 1000 bytes and the last cuts the visible file to 70000. The
  // faults are set before the Source opens, so they cover the whole life of the file.
  const ZovaFileFaults faults{1000, -1, 70000};
  const ScopedFileFaults scoped(faults);
  const Source source(GetParam());
  ASSERT_NE(source.file(), nullptr);
  EXPECT_EQ(host().file_get_position(source.file(), zova::kPositionSize), 70000u);
  std::vector<uint8_t> buffer(5000, 0xA5);
  std::vector<uint8_t> got;
  while (host().file_at_end(source.file()) == 0) {
    const uint32_t n = host().file_read(source.file(), buffer.data(), 5000);
    // A read of 0 bytes away from the end would keep this loop going forever, so it must stop the
    // test.
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, 1000u);
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
  }
  // Also shows that a read cut short by the fault is not taken for the end. A user file does end
  // when the application delivers less than asked for, and such a mix-up would stop the loop at
  // 1000 bytes.
  ASSERT_EQ(got.size(), 70000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), kContent.begin()));
  EXPECT_EQ(host().file_seek(source.file(), 70001), 0) << "a seek past the visible end";
}

TEST_P(EveryKindTest, SeekFaultsRefuseAfterTheAllowance) {
  for (const int32_t allowed : {0, 1, 3}) {
    const ZovaFileFaults faults{0, allowed, UINT64_MAX};
    const ScopedFileFaults scoped(faults);
    const Source source(GetParam());
    ASSERT_NE(source.file(), nullptr);
    for (int32_t i = 0; i < 5; ++i) {
      // With an allowance of 3, the seeks to 10, 11 and 12 work and those to 13 and 14 are
      // refused, although all five positions lie inside the file.
      EXPECT_EQ(host().file_seek(source.file(), 10 + i) != 0, i < allowed) << allowed << " " << i;
    }
    // Refused seeks leave the last good position: 10 + 3 - 1 = 12 for an allowance of 3, and the
    // starting 0 when no seek was allowed.
    EXPECT_EQ(host().file_get_position(source.file(), zova::kPositionCurrent),
              allowed == 0 ? 0u : 10u + allowed - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKindTest,
                         testing::Values(SourceKind::memory, SourceKind::memory_offset,
                                         SourceKind::local, SourceKind::local_offset,
                                         SourceKind::user, SourceKind::url_offset,
                                         SourceKind::url_arrived),
                         [](const testing::TestParamInfo<SourceKind>& param) {
                           // The name becomes part of the test's name, so gtest needs it unique
                           // within the suite and made only of letters, digits and underscores.
                           return std::string(source_name(param.param));
                         });

TEST(LocalFile, LengthAndOffsetSelectTheRange) {
  const TempFile temp(kContent);
  struct Case {
    uint64_t offset, length, size;
  };
  const uint64_t total = kContent.size();
  // A length of 0 runs to the end, so offset 10 leaves total - 10. A length beyond the end is cut,
  // so 100 bytes from total - 5 become 5. An offset exactly at the end opens an empty file rather
  // than failing.
  for (const Case c : {Case{0, 0, total}, Case{10, 0, total - 10}, Case{10, 20, 20},
                       Case{total - 5, 100, 5}, Case{total, 0, 0}}) {
    HostFile file = host().file_open(0, temp.path().c_str(), c.offset, c.length, 0, 0);
    ASSERT_NE(file, nullptr) << c.offset << "+" << c.length;
    EXPECT_EQ(host().file_get_position(file, zova::kPositionSize), c.size);
    // Ten bytes more than expected are asked for, so a range that runs on too far shows up as a
    // larger count.
    std::vector<uint8_t> got(c.size + 10);
    EXPECT_EQ(host().file_read(file, got.data(), static_cast<uint32_t>(got.size())), c.size);
    EXPECT_EQ(std::memcmp(got.data(), kContent.data() + c.offset, c.size), 0);
    host().file_close(file);
  }
  // One byte past the end is no empty range but a bad parameter.
  EXPECT_EQ(host().file_open(0, temp.path().c_str(), total + 1, 0, 0, 0), nullptr);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_ILLEGAL_PARAMETER);
}

TEST(UserFile, ClosesOnceAndEndsOnAShortRead) {
  VectorSource source{&kContent};
  source.max_read = 100;
  HostFile file = host().file_open_user(0, 0, &kVectorProcs, &source, 0);
  ASSERT_NE(file, nullptr);
  uint8_t b[200];
  // The host asks for 200 bytes, the source hands over 100, and the host does not ask again to
  // fill the rest.
  EXPECT_EQ(host().file_read(file, b, 200), 100u);
  EXPECT_NE(host().file_at_end(file), 0) << "the application delivered less than asked for";
  // A successful seek clears the end that the short read had set, so the file can be read again.
  ASSERT_NE(host().file_seek(file, 50), 0);
  EXPECT_EQ(host().file_at_end(file), 0);
  const int seeks = source.seeks;
  EXPECT_EQ(host().file_seek(file, kContent.size() + 1), 0);
  EXPECT_EQ(source.seeks, seeks) << "a seek past the known length reached the application";
  // Uses the same source as the file that is still open. The single close counted below therefore
  // also shows that a refused open does not call the application's close.
  EXPECT_EQ(host().file_open_user(2, 0, &kVectorProcs, &source, 0), nullptr);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_ILLEGAL_PARAMETER);
  host().file_close(file);
  EXPECT_EQ(source.closes, 1);
}

// An application that cannot tell the length: the size reads as unknown and
// every byte is read until the application's read comes back short.
TEST(UserFile, UnknownLengthReadsUntilAShortRead) {
  // Differs from kVectorProcs only in the length procedure: its 0 means unknown, not empty.
  static const UserFileProcs procs = {kVectorProcs.close, [](void*) -> uint64_t { return 0; },
                                      kVectorProcs.read, kVectorProcs.seek};
  VectorSource source{&kContent};
  HostFile file = host().file_open_user(0, 0, &procs, &source, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionSize), 0u);
  ZovaCounters before{};
  zova_counters(&before);
  // The 10 extra bytes make the application's last delivery fall short, which is the only sign of
  // the end when the length is unknown.
  std::vector<uint8_t> got(kContent.size() + 10);
  EXPECT_EQ(host().file_read(file, got.data(), static_cast<uint32_t>(got.size())), kContent.size());
  got.resize(kContent.size());
  EXPECT_TRUE(got == kContent);
  EXPECT_NE(host().file_at_end(file), 0);
  ZovaCounters after{};
  zova_counters(&after);
  EXPECT_EQ(after.file_read_bytes - before.file_read_bytes, kContent.size());
  // Exactly two table calls lie between the snapshots, file_read and file_at_end. Another host()
  // call in between would change this count.
  EXPECT_EQ(after.file_calls - before.file_calls, 2u);
  // With no known length the host cannot judge the target itself, so it passes the seek on; the
  // source accepts 10 as it lies within its bytes.
  ASSERT_NE(host().file_seek(file, 10), 0) << "the application decides";
  EXPECT_EQ(host().file_at_end(file), 0);
  host().file_close(file);
}

// A buffered user file reads the application's procedures in order, never
// seeking them: forward seeks read on and drop, a seek back reaches only the
// 256 KiB the host still holds, and the file says it is streamed.
TEST(BufferedUserFile, ReadsInOrderAndLooksBackOnlyAsFarAsItsWindow) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "length known" : "length unknown");
    static const UserFileProcs unknown = {kVectorProcs.close, [](void*) -> uint64_t { return 0; },
                                          kVectorProcs.read, kVectorProcs.seek};
    VectorSource source{&kContent};
    HostFile file = host().file_open_user(ZOVA_USER_FILE_BUFFERED, 0,
                                          known ? &kVectorProcs : &unknown, &source, 0);
    ASSERT_NE(file, nullptr);
    // The file was opened with flags 0, so the bit comes from the buffered mode and not from the
    // caller.
    EXPECT_EQ(host().file_get_flags(file) & zova::kFileStreamed, zova::kFileStreamed);
    EXPECT_EQ(host().file_get_position(file, zova::kPositionSize), known ? kContent.size() : 0u);
    struct Step {
      uint64_t seek;  // UINT64_MAX: read on from where the file is
      uint32_t read;
      bool seek_works;
    };
    const uint64_t far = 500 * 1024;
    // Reading reaches 70010, and 5 is still held. Later it reaches 513000: 412000 is 101000 back
    // and works, while 1000 and 112000 are 512000 and 401000 back, beyond the 262144 held. The
    // last step asks for more than is left and gets the final 202453 bytes.
    const Step steps[] = {
        {UINT64_MAX, 10, true}, {UINT64_MAX, 70000, true}, {5, 100, true},
        {300000, 4096, true},   {far, 1000, true},         {far - 100000, 50, true},
        {1000, 10, false},      {far - 400000, 10, false}, {UINT64_MAX, 999999, true},
    };
    std::vector<uint8_t> got(1 << 20);
    // The test's own idea of the position. Only a seek that works and the bytes read move it, so
    // the read after a refused seek must carry on from the old place.
    uint64_t at = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(testing::Message() << "seek " << step.seek << " read " << step.read);
      if (step.seek != UINT64_MAX) {
        ASSERT_EQ(host().file_seek(file, step.seek) != 0, step.seek_works);
        if (step.seek_works) at = step.seek;
      }
      EXPECT_EQ(host().file_get_position(file, zova::kPositionCurrent), at);
      const uint32_t n = host().file_read(file, got.data(), step.read);
      ASSERT_EQ(n, std::min<uint64_t>(step.read, kContent.size() - at));
      EXPECT_EQ(std::memcmp(got.data(), kContent.data() + at, n), 0);
      at += n;
    }
    EXPECT_EQ(at, kContent.size());
    EXPECT_NE(host().file_at_end(file), 0);
    EXPECT_EQ(source.seeks, 0) << "the application's seek was called";
    // What it read of the application, as a download's arrived bytes.
    EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloaded), kContent.size());
    host().file_close(file);
    EXPECT_EQ(source.closes, 1);
  }
}

// ---------------------------------------------------------------------------
// Downloads.

struct Received {
  std::vector<uint8_t> bytes;
  int blocks = 0;
};

// Appends blocks in the order they are delivered, so the bytes match the resource only if none is
// missing, repeated or out of order. It takes no lock; tests look at the result once the download
// is over.
void receive(const void* buffer, uint32_t length, void* user) {
  auto* r = static_cast<Received*>(user);
  const auto* b = static_cast<const uint8_t*>(buffer);
  r->bytes.insert(r->bytes.end(), b, b + length);
  r->blocks++;
}

TEST(ManualDownload, ReadsOnlyWhatArrivedWithoutWaiting) {
  const TempFile temp(kContent);
  const ScopedDownload scoped(manual_download(1000));
  Received received;
  HostFile file = host().file_open_url(temp.url().c_str(), 0, 0, &receive, &received, 1);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloaded), 1000u);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionSize), kContent.size());
  EXPECT_NE(host().file_get_position(file, zova::kPositionDownloading), 0u);
  std::vector<uint8_t> b(5000);
  EXPECT_EQ(host().file_read(file, b.data(), 5000), 1000u);
  // Nothing has arrived beyond the first 1000 bytes, so the read returns 0 at once. In a manual
  // download 0 does not mean the end, which is why file_at_end is asked separately.
  EXPECT_EQ(host().file_read(file, b.data(), 5000), 0u);
  EXPECT_EQ(host().file_at_end(file), 0) << "more is still coming";
  // Returns the total that has arrived, 1000 + 500, not the amount just released.
  EXPECT_EQ(zova_download_release(file, 500), 1500u);
  EXPECT_EQ(host().file_read(file, b.data(), 5000), 500u);
  EXPECT_EQ(std::memcmp(b.data(), kContent.data() + 1000, 500), 0);
  zova_download_finish(file);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloading), 0u);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloaded), kContent.size());
  // One block for each step: 1000 bytes at the open, 500 from the release and the remaining 613023
  // from the finish.
  EXPECT_EQ(received.blocks, 3);
  EXPECT_TRUE(received.bytes == kContent);
  host().file_close(file);
}

TEST(ManualDownload, UnknownSizeStaysUnknownUntilTheEnd) {
  const TempFile temp(kContent);
  ZovaDownloadControl control = manual_download(kContent.size());
  // Hides the length although every byte is there from the start, so the size must read 0 while
  // the downloaded count is already complete.
  control.unknown_size = 1;
  const ScopedDownload scoped(control);
  HostFile file = host().file_open_url(temp.url().c_str(), 0, 0, nullptr, nullptr, 1);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionSize), 0u);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloaded), kContent.size());
  std::vector<uint8_t> b(kContent.size() + 10);
  EXPECT_EQ(host().file_read(file, b.data(), static_cast<uint32_t>(b.size())), kContent.size());
  EXPECT_EQ(host().file_at_end(file), 0) << "more may still come";
  // Only finishing settles the length: the size turns from 0 into the real one, and the same
  // position now counts as the end.
  zova_download_finish(file);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionSize), kContent.size());
  EXPECT_NE(host().file_at_end(file), 0);
  host().file_close(file);
}

TEST(ManualDownload, FailureEndsTheFileAtWhatArrived) {
  const TempFile temp(kContent);
  const ScopedDownload scoped(manual_download(3000));
  HostFile file = host().file_open_url(temp.url().c_str(), 0, 0, nullptr, nullptr, 1);
  ASSERT_NE(file, nullptr);
  zova_download_fail(file);
  // The return value is still the total arrived, so an unchanged 3000 shows that the 100 bytes
  // were not added.
  EXPECT_EQ(zova_download_release(file, 100), 3000u) << "a failed download takes no more bytes";
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloading), 0u);
  ZovaFileState state{};
  ASSERT_NE(zova_file_state(file, &state), 0);
  EXPECT_NE(state.failed, 0);
  std::vector<uint8_t> b(4000);
  // Failing discards nothing: the 3000 bytes that came before it can still be read, and only then
  // is the file at its end.
  EXPECT_EQ(host().file_read(file, b.data(), 4000), 3000u);
  EXPECT_NE(host().file_at_end(file), 0);
  host().file_close(file);
}

// After file_start_download the caller counts positions from the given byte.
TEST(ManualDownload, StartShiftsPositionsButNotTheSize) {
  const TempFile temp(kContent);
  const ScopedDownload scoped(manual_download(2000));
  HostFile file = host().file_open_url(temp.url().c_str(), 0, 0, nullptr, nullptr, 1);
  ASSERT_NE(file, nullptr);
  uint8_t b[600];
  ASSERT_EQ(host().file_read(file, b, 600), 600u);
  // Byte 600 becomes position 0, so the 2000 arrived bytes now count as 1400. The size keeps
  // counting from the start of the resource.
  host().file_start_download(file, 176400, 600);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionCurrent), 0u);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloaded), 1400u);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionSize), kContent.size());
  // Position 100 is byte 700 of the resource, as the comparison below checks.
  ASSERT_NE(host().file_seek(file, 100), 0);
  ASSERT_EQ(host().file_read(file, b, 4), 4u);
  EXPECT_EQ(std::memcmp(b, kContent.data() + 700, 4), 0);
  // size - 599 is below the reported size, but adding the base of 600 gives size + 1, one byte too
  // far.
  EXPECT_EQ(host().file_seek(file, kContent.size() - 599), 0) << "beyond the end, counted from 600";
  ZovaFileState state{};
  ASSERT_NE(zova_file_state(file, &state), 0);
  EXPECT_EQ(state.byte_rate, 176400u);
  EXPECT_EQ(state.download_base, 600u);
  // The state holds the unshifted position: 600 + 100 + the 4 bytes read. The refused seek did not
  // change it.
  EXPECT_EQ(state.position, 704u);
  host().file_close(file);
}

TEST(ThreadDownload, StallsExactlyAtTheMarkAndResumes) {
  const TempFile temp(kContent);
  ZovaDownloadControl control = thread_download();
  control.chunk_bytes = 10000;
  // Not a multiple of the chunk size, so the thread must cut a chunk short: twelve chunks of 10000
  // and then 3457 bytes.
  control.stall_at = 123457;
  const ScopedDownload scoped(control);
  Received received;
  HostFile file = host().file_open_url(temp.url().c_str(), 0, 0, &receive, &received, 1);
  ASSERT_NE(file, nullptr);
  // Asks for more than the stall lets through, so the wait has to return at the stall with what
  // arrived instead of hanging.
  EXPECT_EQ(zova_download_wait(file, 200000), 123457u) << "the stall ended early";
  EXPECT_NE(host().file_get_position(file, zova::kPositionDownloading), 0u);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloaded), 123457u);
  zova_download_resume(file);
  // One read for everything: it waits for the download instead of returning short.
  std::vector<uint8_t> got(kContent.size());
  EXPECT_EQ(host().file_read(file, got.data(), static_cast<uint32_t>(got.size())), got.size());
  EXPECT_TRUE(got == kContent);
  // The read needs only the last byte, not the end of the download, so this waits for the end
  // before the downloading state is checked.
  zova_download_wait(file, UINT64_MAX);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloading), 0u);
  host().file_close(file);
  // Compared only after the wait and the close, when no further block can be added to the vector.
  EXPECT_TRUE(received.bytes == kContent);
}

TEST(ThreadDownload, FailsAtTheMarkAndReadsStopThere) {
  const TempFile temp(kContent);
  ZovaDownloadControl control = thread_download();
  control.fail_at = 54321;
  const ScopedDownload scoped(control);
  HostFile file = host().file_open_url(temp.url().c_str(), 0, 0, nullptr, nullptr, 1);
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> got(kContent.size());
  // The read asks for everything and would wait for more, so the failure has to wake it and hand
  // back the bytes that came before the mark.
  EXPECT_EQ(host().file_read(file, got.data(), static_cast<uint32_t>(got.size())), 54321u);
  EXPECT_EQ(std::memcmp(got.data(), kContent.data(), 54321), 0);
  EXPECT_NE(host().file_at_end(file), 0);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloading), 0u);
  ZovaFileState state{};
  ASSERT_NE(zova_file_state(file, &state), 0);
  EXPECT_NE(state.failed, 0);
  host().file_close(file);
}

TEST(ThreadDownload, CloseWhileStalledStopsTheThread) {
  const TempFile temp(kContent);
  ZovaDownloadControl control = thread_download();
  control.stall_at = 10;
  const ScopedDownload scoped(control);
  // Taken before the open, so that a delta of 0 means the open and the close balance out.
  const ZovaCounters before = standin_counters();
  HostFile file = host().file_open_url(temp.url().c_str(), 0, 0, nullptr, nullptr, 1);
  ASSERT_NE(file, nullptr);
  // Makes sure the download has reached its stall, so the close meets a thread that is held up and
  // not one still starting.
  zova_download_wait(file, 10);
  host().file_close(file);
  EXPECT_EQ(counter_delta(before, standin_counters()).files_live, 0);
}

TEST(Url, UnopenableUrlsFailQuicklyWithAnError) {
  const auto start = std::chrono::steady_clock::now();
  for (const char* url : {"file:///nonexistent/x.m4a", "file://relative/x.m4a", "file:///", "",
                          "nonsense", "file:///tmp/%zz", "http://127.0.0.1:1/x.m4a"}) {
    // Clears the error left by the previous URL, which would otherwise satisfy the check below
    // even if this open set none.
    zova_host_table()->set_error(0);
    EXPECT_EQ(host().file_open_url(url, 0, 0, nullptr, nullptr, 1), nullptr) << url;
    EXPECT_NE(zova_error(), 0) << url;
  }
  // One bound for all seven URLs together, so a single open that hangs for long is enough to fail
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Url, OffsetStartsTheResourceLater) {
  const TempFile temp(kContent);
  // Both ways of downloading must apply the offset alike: the size shrinks to 609523 and the first
  // byte read is byte 5000 of the resource.
  for (const int32_t manual : {0, 1}) {
    ZovaDownloadControl control = manual != 0 ? manual_download(UINT64_MAX) : thread_download();
    const ScopedDownload scoped(control);
    HostFile file = host().file_open_url(temp.url().c_str(), 5000, 0, nullptr, nullptr, 1);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(host().file_get_position(file, zova::kPositionSize), kContent.size() - 5000);
    uint8_t b[16];
    ASSERT_EQ(host().file_read(file, b, 16), 16u);
    EXPECT_EQ(std::memcmp(b, kContent.data() + 5000, 16), 0);
    host().file_close(file);
  }
}

TEST(IntToFloat, ScalesBy32768) {
  const int16_t source[] = {-32768, -16384, -1, 0, 1, 16384, 32767};
  float out[std::size(source)] = {};
  host().int_to_float(source, out, static_cast<uint32_t>(std::size(source)), 2);
  for (size_t i = 0; i < std::size(source); ++i) {
    // Exact comparison is right here: a float holds every 16-bit integer, and dividing by a power
    // of two does not round. The top value 32767 stays just below 1, while -32768 gives exactly
    // -1.
    EXPECT_EQ(out[i], static_cast<float>(source[i]) / 32768.0f) << source[i];
  }
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[5], 0.5f);
}

}  // namespace
