#include "capture/band_jpeg_encoder.h"

// jpeglib.h needs FILE and size_t declared before it, so the order of these two is kept.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>

#include "base/cpu_budget.h"

namespace sharecap::capture {

namespace {

constexpr int kMcuSize = 16;  // 4:2:0: an MCU is 16 x 16 pixels
constexpr std::int64_t kMaxRestartInterval = 65535;
constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kSof0 = 0xC0;
constexpr std::uint8_t kRst0 = 0xD0;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;

// A growable byte buffer that, unlike a vector, leaves what it has not written uninitialised and
// can be swapped with another one at no cost.
struct ByteBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;  // bytes written

  // Makes room for `wanted` bytes, keeping the first `size`.
  bool reserve(std::size_t wanted) {
    if (wanted <= capacity) return true;
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[wanted]);
    if (!grown) return false;
    if (size > 0) std::memcpy(grown.get(), data.get(), size);
    data = std::move(grown);
    capacity = wanted;
    return true;
  }
};

// The bytes of one run of consecutive bands, encoded in one go as a JPEG of their rows alone with
// the picture's restart interval: its scan holds one restart interval per band. The buffer keeps
// its capacity between pictures, so a run of a similar size allocates nothing.
struct Run {
  int firstBand = 0;
  int bandCount = 0;
  std::chrono::nanoseconds took{0};  // the time its encode took
  ByteBuffer bytes;
  std::size_t sofOffset = 0;  // the SOF0 marker
  std::size_t headerEnd = 0;  // just after the SOS segment
  // Where each band's entropy-coded segment lies in `bytes`, without the restart marker after it.
  std::vector<std::pair<std::size_t, std::size_t>> segments;
};

// libjpeg reports a fatal error by calling error_exit, which must not return; it jumps back to
// the setjmp in BandCompressor. No frame between the two holds anything to destroy.
struct ErrorManager {
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
};

[[noreturn]] void jumpOnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings go nowhere: the program keeps no log.
void ignoreMessage(j_common_ptr) {}

// A destination that writes into a run's buffer, doubling it when it is full.
struct BufferDestination {
  jpeg_destination_mgr pub{};
  Run* run = nullptr;
};

void startRun(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<BufferDestination*>(cinfo->dest);
  ByteBuffer& bytes = destination->run->bytes;
  bytes.size = 0;
  if (!bytes.reserve(64 * 1024)) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  destination->pub.next_output_byte = bytes.data.get();
  destination->pub.free_in_buffer = bytes.capacity;
}

boolean growRunOutput(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<BufferDestination*>(cinfo->dest);
  ByteBuffer& bytes = destination->run->bytes;
  // libjpeg calls this only when the whole buffer is full.
  bytes.size = bytes.capacity;
  if (!bytes.reserve(bytes.capacity * 2)) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  destination->pub.next_output_byte = bytes.data.get() + bytes.size;
  destination->pub.free_in_buffer = bytes.capacity - bytes.size;
  return TRUE;
}

void finishRun(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<BufferDestination*>(cinfo->dest);
  ByteBuffer& bytes = destination->run->bytes;
  bytes.size = bytes.capacity - destination->pub.free_in_buffer;
}

// Finds the SOF0 marker and the end of the header of a JPEG that libjpeg wrote, and cuts its scan
// at the restart markers into one segment per band. Inside a scan a 0xFF byte of data is always
// followed by 0x00, so any other byte after 0xFF is a marker.
bool splitRun(Run& run) {
  const std::uint8_t* bytes = run.bytes.data.get();
  const std::size_t size = run.bytes.size;
  if (size < 4 || bytes[0] != kMarker || bytes[1] != kSoi || bytes[size - 2] != kMarker ||
      bytes[size - 1] != kEoi) {
    return false;
  }
  run.sofOffset = 0;
  run.headerEnd = 0;
  std::size_t at = 2;
  while (run.headerEnd == 0) {
    if (at + 4 > size || bytes[at] != kMarker) return false;
    const std::uint8_t marker = bytes[at + 1];
    const std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (length < 2 || at + 2 + length > size - 2) return false;
    if (marker == kSof0) run.sofOffset = at;
    at += 2 + length;
    if (marker == kSos) run.headerEnd = at;
  }
  if (run.sofOffset == 0) return false;
  run.segments.clear();
  const std::uint8_t* const end = bytes + size - 2;  // the EOI marker
  const std::uint8_t* segment = bytes + at;
  const std::uint8_t* p = segment;
  while ((p = static_cast<const std::uint8_t*>(
              std::memchr(p, kMarker, static_cast<std::size_t>(end - p)))) != nullptr) {
    if (p + 1 >= end) return false;
    if (p[1] == 0x00) {  // a 0xFF byte of data
      p += 2;
      continue;
    }
    if ((p[1] & 0xF8) != kRst0) return false;
    run.segments.emplace_back(segment - bytes, p - bytes);
    p += 2;
    segment = p;
  }
  run.segments.emplace_back(segment - bytes, end - bytes);
  return run.segments.size() == static_cast<std::size_t>(run.bandCount);
}

// The previous picture's pixels, for finding the bands of a picture that differ from it when the
// picture comes without a list of changed areas. A picture with a backing is simply held (its
// owner leaves it unchanged meanwhile), which costs no copy; one without is copied (packed rows).
struct KeptPicture {
  std::optional<platform::PixelBuffer> held;
  std::vector<std::uint8_t> copy;
  int width = 0;
  int height = 0;
  bool valid = false;

  std::size_t rowBytes() const { return static_cast<std::size_t>(width) * 4; }
  const std::uint8_t* row(int y) const {
    if (held) return rowOf(*held, y);
    return copy.data() + static_cast<std::size_t>(y) * rowBytes();
  }
  std::uint8_t* copyRow(int y) { return copy.data() + static_cast<std::size_t>(y) * rowBytes(); }
  static const std::uint8_t* rowOf(const platform::PixelBuffer& picture, int y) {
    return picture.baseAddress() + static_cast<std::size_t>(y) * picture.bytesPerRow();
  }

  void drop() {
    held.reset();
    copy = {};
    valid = false;
  }

  // Keeps the whole picture. False when there is no memory for a copy.
  bool keepAll(const platform::PixelBuffer& picture) {
    width = picture.width();
    height = picture.height();
    valid = false;
    if (picture.hasBacking()) {
      held = picture;
      copy = {};
      valid = true;
      return true;
    }
    held.reset();
    try {
      copy.resize(rowBytes() * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc&) {
      copy = {};
      return false;
    }
    for (int y = 0; y < height; ++y) std::memcpy(copyRow(y), rowOf(picture, y), rowBytes());
    valid = true;
    return true;
  }

  // Keeps the picture, whose unmarked bands are the same as the kept picture's.
  void keepChanged(const platform::PixelBuffer& picture, int bandRows,
                   const std::vector<char>& marked) {
    if (picture.hasBacking() || held) {
      keepAll(picture);
      return;
    }
    for (std::size_t b = 0; b < marked.size(); ++b) {
      if (!marked[b]) continue;
      const int first = static_cast<int>(b) * bandRows;
      for (int y = first; y < std::min(first + bandRows, height); ++y) {
        std::memcpy(copyRow(y), rowOf(picture, y), rowBytes());
      }
    }
  }

  // Marks every band whose rows differ from the kept picture's, and keeps this picture instead.
  // A band's rows are compared up to the first one that differs; a copy is brought up to date
  // from there on in the same pass.
  void markChangedBands(const platform::PixelBuffer& picture, int bandRows,
                        std::vector<char>& marked) {
    const bool copying = !picture.hasBacking() && !held;
    for (std::size_t b = 0; b < marked.size(); ++b) {
      const int first = static_cast<int>(b) * bandRows;
      const int end = std::min(first + bandRows, height);
      int y = first;
      while (y < end && std::memcmp(row(y), rowOf(picture, y), rowBytes()) == 0) ++y;
      if (y == end) continue;
      marked[b] = 1;
      if (!copying) continue;
      for (; y < end; ++y) std::memcpy(copyRow(y), rowOf(picture, y), rowBytes());
    }
    if (!copying) keepAll(picture);
  }
};

// What a picture's bands look like; a change of any field drops every cached band.
struct Geometry {
  int width = 0;
  int height = 0;
  int quality = 0;
  int bandRows = 0;
  int bands = 0;
  unsigned restartInterval = 0;  // MCUs per band

  bool operator==(const Geometry&) const = default;
};

Geometry geometryOf(int width, int height, int quality, int requestedBandRows) {
  const std::int64_t mcusPerRow = (std::int64_t{width} + kMcuSize - 1) / kMcuSize;
  std::int64_t mcuRows = std::max<std::int64_t>(1, requestedBandRows / kMcuSize);
  mcuRows = std::max<std::int64_t>(1, std::min(mcuRows, kMaxRestartInterval / mcusPerRow));
  Geometry geometry;
  geometry.width = width;
  geometry.height = height;
  geometry.quality = quality;
  geometry.bandRows = static_cast<int>(mcuRows * kMcuSize);
  geometry.bands =
      static_cast<int>((std::int64_t{height} + geometry.bandRows - 1) / geometry.bandRows);
  geometry.restartInterval = static_cast<unsigned>(mcusPerRow * mcuRows);
  return geometry;
}

// One libjpeg compressor, used by one thread at a time. It is not movable: libjpeg keeps pointers
// to its error manager and destination.
class BandCompressor {
 public:
  BandCompressor() {
    cinfo_.err = jpeg_std_error(&error_.pub);
    error_.pub.error_exit = jumpOnError;
    error_.pub.output_message = ignoreMessage;
    if (setjmp(error_.jump)) {
      std::fputs("sharecap: cannot create the JPEG encoder\n", stderr);
      std::abort();
    }
    jpeg_create_compress(&cinfo_);
    destination_.pub.init_destination = startRun;
    destination_.pub.empty_output_buffer = growRunOutput;
    destination_.pub.term_destination = finishRun;
    cinfo_.dest = &destination_.pub;
  }
  ~BandCompressor() { jpeg_destroy_compress(&cinfo_); }
  BandCompressor(const BandCompressor&) = delete;
  BandCompressor& operator=(const BandCompressor&) = delete;

  // Encodes the run's bands of the picture as a JPEG of their rows alone into `run`. The settings
  // are tjCompress2's for BGRA input at 4:2:0, so that the coefficients are the ones a plain
  // encode of the whole picture gives these rows: every band starts on a whole MCU row, and the
  // last band of the picture is padded below exactly as the whole picture would be.
  bool encode(const platform::PixelBuffer& picture, const Geometry& geometry, Run& run) {
    const int firstRow = run.firstBand * geometry.bandRows;
    const int rows = std::min(run.bandCount * geometry.bandRows, geometry.height - firstRow);
    rows_.resize(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      const std::size_t offset = static_cast<std::size_t>(firstRow + r) * picture.bytesPerRow();
      // libjpeg's row type is not const, but it only reads the rows.
      rows_[static_cast<std::size_t>(r)] = const_cast<JSAMPROW>(picture.baseAddress() + offset);
    }
    destination_.run = &run;
    if (!compress(geometry, static_cast<JDIMENSION>(rows))) return false;
    return splitRun(run);
  }

 private:
  // Everything between the setjmp and a jump back to it is libjpeg's C code.
  bool compress(const Geometry& geometry, JDIMENSION rows) {
    if (setjmp(error_.jump)) {
      jpeg_abort_compress(&cinfo_);
      return false;
    }
    cinfo_.image_width = static_cast<JDIMENSION>(geometry.width);
    cinfo_.image_height = rows;
    cinfo_.input_components = 4;
    cinfo_.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, geometry.quality, TRUE);
    // tjCompress2 picks the fast integer DCT below quality 96.
    cinfo_.dct_method = geometry.quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
    jpeg_set_colorspace(&cinfo_, JCS_YCbCr);
    cinfo_.comp_info[0].h_samp_factor = 2;
    cinfo_.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
      cinfo_.comp_info[c].h_samp_factor = 1;
      cinfo_.comp_info[c].v_samp_factor = 1;
    }
    cinfo_.restart_interval = geometry.restartInterval;
    jpeg_start_compress(&cinfo_, TRUE);
    while (cinfo_.next_scanline < rows) {
      jpeg_write_scanlines(&cinfo_, rows_.data() + cinfo_.next_scanline,
                           rows - cinfo_.next_scanline);
    }
    jpeg_finish_compress(&cinfo_);
    return true;
  }

  jpeg_compress_struct cinfo_{};
  ErrorManager error_;
  BufferDestination destination_;
  std::vector<JSAMPROW> rows_;
};

}  // namespace

struct BandJpegEncoder::Impl {
  explicit Impl(int threadCount, int bandRows)
      : requestedBandRows(std::max(kMcuSize, (bandRows + kMcuSize - 1) / kMcuSize * kMcuSize)) {
    const int count = std::max(1, threadCount);
    for (int i = 0; i < count; ++i) compressors.push_back(std::make_unique<BandCompressor>());
    for (int i = 1; i < count; ++i) {
      workers.emplace_back([this, i](std::stop_token stop) {
        workerLoop(stop, *compressors[static_cast<std::size_t>(i)]);
      });
    }
  }

  // The threads a picture of `changedCount` changed bands is encoded on: all of them until a
  // band's cost is known or without an interval; otherwise as many as keep its encode within
  // half the interval.
  int threadsFor(int changedCount) const {
    const int all = static_cast<int>(compressors.size());
    if (interval.count() <= 0 || bandCost.count() <= 0) return all;
    const double alone = static_cast<double>(bandCost.count()) * changedCount;
    const double budget = static_cast<double>(interval.count()) / 2;
    return std::clamp(static_cast<int>(std::ceil(alone / budget)), 1, all);
  }

  // Learns what a band costs one thread from the runs just encoded: a dearer picture counts at
  // once, so that content that got harder to encode gets its threads from the next picture on;
  // a cheaper one only gradually.
  void learnBandCost() {
    std::chrono::nanoseconds took{0};
    int encoded = 0;
    for (std::size_t r = 0; r < runCount; ++r) {
      took += runs[r].took;
      encoded += runs[r].bandCount;
    }
    if (encoded == 0) return;
    const auto cost = took / encoded;
    bandCost = cost > bandCost ? cost : (3 * bandCost + cost) / 4;
  }

  // Cuts the changed bands into runs of consecutive bands, each encoded in one libjpeg pass. On
  // more than one thread, no run is longer than an even share of the changed bands, so that the
  // runs spread over those threads.
  void planRuns() {
    int changedCount = 0;
    for (const char c : changedBands) changedCount += c;
    threadsUsed = threadsFor(changedCount);
    const int longest = (changedCount + threadsUsed - 1) / threadsUsed;
    runCount = 0;
    for (int b = 0; b < geometry.bands; ++b) {
      if (!changedBands[static_cast<std::size_t>(b)]) continue;
      const bool extend = runCount > 0 &&
                          runs[runCount - 1].firstBand + runs[runCount - 1].bandCount == b &&
                          runs[runCount - 1].bandCount < longest;
      if (extend) {
        ++runs[runCount - 1].bandCount;
        continue;
      }
      if (runs.size() == runCount) runs.emplace_back();
      runs[runCount].firstBand = b;
      runs[runCount].bandCount = 1;
      ++runCount;
    }
    changedInRuns = changedCount;
    threadsUsed = std::min(threadsUsed, static_cast<int>(runCount));
  }

  // Encodes the planned runs, sharing them among the caller and the workers. Returns false when
  // one of them failed.
  bool encodeRuns(const platform::PixelBuffer& picture) {
    std::unique_lock lock(mutex);
    job = Job{&picture, runCount, 0, 0, false};
    // The caller takes a run itself, so one worker fewer than the threads the picture is
    // encoded on is woken, and none for a single run.
    const std::size_t helpers =
        std::min({workers.size(), runCount - 1, static_cast<std::size_t>(threadsUsed - 1)});
    if (helpers > 0) {
      ++generation;
      for (std::size_t i = 0; i < helpers; ++i) wake.notify_one();
    }
    drain(lock, *compressors.front());
    finished.wait(lock, [this] { return job.done == job.count; });
    return !job.failed;
  }

  // Takes runs of the current job until none is left. Called with the lock held; the lock is let
  // go while a run is encoded.
  void drain(std::unique_lock<std::mutex>& lock, BandCompressor& compressor) {
    while (job.next < job.count) {
      Run& run = runs[job.next++];
      const platform::PixelBuffer& picture = *job.picture;
      lock.unlock();
      const auto begin = std::chrono::steady_clock::now();
      const bool ok = compressor.encode(picture, geometry, run);
      run.took = std::chrono::steady_clock::now() - begin;
      lock.lock();
      if (!ok) job.failed = true;
      if (++job.done == job.count) finished.notify_one();
    }
  }

  void workerLoop(std::stop_token stop, BandCompressor& compressor) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex);
    while (wake.wait(lock, stop, [&] { return generation != seen; })) {
      seen = generation;
      drain(lock, compressor);
    }
  }

  // The whole picture's header: the first run's header with the picture's height in its SOF0
  // marker. Called only when every band was encoded afresh, so the first run starts at band 0.
  void buildHeader() {
    const Run& run = runs.front();
    header.assign(run.bytes.data.get(), run.bytes.data.get() + run.headerEnd);
    // SOF0: marker (2), length (2), precision (1), then the height, big-endian.
    header[run.sofOffset + 5] = static_cast<std::uint8_t>(geometry.height >> 8);
    header[run.sofOffset + 6] = static_cast<std::uint8_t>(geometry.height & 0xFF);
  }

  // Writes the whole picture into `output`: the header, then every band's segment, fresh from its
  // run or as it was in `previous`, each followed by its restart marker (EOI after the last).
  // A run that starts at band 0 already holds the header and its bands with the restart numbers
  // of the whole picture, so its buffer becomes the output and only the other bands are copied.
  bool assemble() {
    std::size_t total = header.size();
    std::size_t r = 0;
    for (int b = 0; b < geometry.bands; ++b) total += segmentOf(b, r).second + 2;
    std::size_t firstCopied = 0;
    std::size_t at = 0;
    if (runs.front().firstBand == 0) {
      Run& run = runs.front();
      std::swap(output, run.bytes);
      if (!output.reserve(total)) return false;
      std::copy(header.begin(), header.end(), output.data.get());
      for (std::size_t b = 0; b < run.segments.size(); ++b) bands[b] = run.segments[b];
      firstCopied = run.segments.size();
      at = run.segments.back().second;
      writeMarkerAfter(firstCopied - 1, at);
    } else {
      output.size = 0;
      if (!output.reserve(total)) return false;
      std::copy(header.begin(), header.end(), output.data.get());
      at = header.size();
    }
    r = 0;
    for (std::size_t b = firstCopied; b < bands.size(); ++b) {
      const auto [from, length] = segmentOf(static_cast<int>(b), r);
      bands[b] = {at, at + length};
      std::memcpy(output.data.get() + at, from, length);
      at += length;
      writeMarkerAfter(b, at);
    }
    output.size = at;
    return at == total;
  }

  // Where band `b`'s segment is now: in its run when it changed (`r` walks the runs in order), in
  // the previous picture otherwise.
  std::pair<const std::uint8_t*, std::size_t> segmentOf(int b, std::size_t& r) const {
    const auto band = static_cast<std::size_t>(b);
    if (!changedBands[band]) {
      return {previous.data.get() + bands[band].first, bands[band].second - bands[band].first};
    }
    while (runs[r].firstBand + runs[r].bandCount <= b) ++r;
    const auto [begin, end] = runs[r].segments[static_cast<std::size_t>(b - runs[r].firstBand)];
    return {runs[r].bytes.data.get() + begin, end - begin};
  }

  void writeMarkerAfter(std::size_t band, std::size_t& at) {
    output.data[at++] = kMarker;
    output.data[at++] =
        band + 1 < bands.size() ? static_cast<std::uint8_t>(kRst0 + band % 8) : kEoi;
  }

  struct Job {
    const platform::PixelBuffer* picture = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t done = 0;
    bool failed = false;
  };

  const int requestedBandRows;
  std::vector<std::unique_ptr<BandCompressor>> compressors;  // [0] is the caller's
  Geometry geometry;
  // True when `previous` holds the last picture, encoded at `geometry`, and `bands` says where
  // each band's segment lies in it.
  bool previousValid = false;
  std::vector<std::pair<std::size_t, std::size_t>> bands;
  std::vector<char> changedBands;
  KeptPicture kept;
  std::vector<Run> runs;  // the first `runCount` are the current picture's
  std::size_t runCount = 0;
  std::vector<std::uint8_t> header;
  Geometry headerGeometry;  // the geometry `header` was made for
  // The picture being written and the one before it; swapped after each picture, so that the
  // bytes handed out stay intact until the next call.
  ByteBuffer output;
  ByteBuffer previous;
  // The number of the stream's picture encoded last, 0 when the last call numbered none.
  std::uint64_t lastSequence = 0;
  int changedInRuns = 0;  // bands in the current picture's runs
  int bandsEncoded = 0;
  int threadsUsed = 0;
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds bandCost{0};  // what one band costs one thread, as learned

  // The job the workers share; everything below is guarded by `mutex`. `runs` and `geometry`
  // are written by the caller only while no job runs.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::condition_variable finished;
  std::uint64_t generation = 0;
  Job job;
  // Last, so that the workers are stopped and joined before anything they use is destroyed.
  std::vector<std::jthread> workers;
};

BandJpegEncoder::BandJpegEncoder(int threads, int bandRows)
    : impl_(std::make_unique<Impl>(threads, bandRows)) {}

BandJpegEncoder::~BandJpegEncoder() = default;

int BandJpegEncoder::defaultBandThreads() { return std::min(base::usableCores(), 4); }

int BandJpegEncoder::threads() const { return static_cast<int>(impl_->compressors.size()); }

int BandJpegEncoder::bandsEncodedLastTime() const { return impl_->bandsEncoded; }

int BandJpegEncoder::threadsUsedLastTime() const { return impl_->threadsUsed; }

void BandJpegEncoder::setPictureInterval(std::chrono::nanoseconds interval) {
  impl_->interval = interval;
}

void BandJpegEncoder::forgetPrevious() {
  impl_->previousValid = false;
  impl_->lastSequence = 0;
}

std::span<const std::uint8_t> BandJpegEncoder::encode(const platform::PixelBuffer& picture,
                                                      ColorSpace colorSpace, double quality,
                                                      const platform::PictureInfo& info) {
  static const std::optional<std::vector<platform::PixelRect>> kUnknown;
  const bool chained = info.changedSince != 0 && info.changedSince == impl_->lastSequence;
  const auto jpeg = encode(picture, colorSpace, quality, chained ? info.changedAreas : kUnknown);
  // An empty result leaves nothing encoded to count from.
  impl_->lastSequence = jpeg.empty() ? 0 : info.sequence;
  return jpeg;
}

std::span<const std::uint8_t> BandJpegEncoder::encode(
    const platform::PixelBuffer& picture, ColorSpace, double quality,
    const std::optional<std::vector<platform::PixelRect>>& changed) {
  Impl& impl = *impl_;
  impl.lastSequence = 0;
  const int width = picture.width();
  const int height = picture.height();
  if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION ||
      picture.baseAddress() == nullptr || picture.pixelFormat() != platform::kPixelFormat32BGRA ||
      picture.bytesPerRow() < static_cast<std::size_t>(width) * 4) {
    return {};
  }
  const Geometry geometry =
      geometryOf(width, height, jpegQualityPercent(quality), impl.requestedBandRows);
  if (impl.kept.width != width || impl.kept.height != height) impl.kept.drop();
  const bool sameGeometry = impl.previousValid && geometry == impl.geometry;
  // Without a list, the bands that differ from the kept previous picture are found
  // by comparison; a list, when there is one, is trusted as it stands.
  const bool compare = sameGeometry && !changed && impl.kept.valid;
  const bool reuse = sameGeometry && (changed.has_value() || compare);
  impl.previousValid = false;
  impl.geometry = geometry;
  const auto bandCount = static_cast<std::size_t>(geometry.bands);
  impl.bands.resize(bandCount);
  impl.changedBands.assign(bandCount, reuse ? 0 : 1);
  if (compare) {
    impl.kept.markChangedBands(picture, geometry.bandRows, impl.changedBands);
  } else if (reuse) {
    for (const platform::PixelRect& rect : *changed) {
      const std::int64_t x0 = std::max<std::int64_t>(rect.x, 0);
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, width);
      const std::int64_t y0 = std::max<std::int64_t>(rect.y, 0);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, height);
      if (rect.width <= 0 || rect.height <= 0 || x0 >= x1 || y0 >= y1) continue;
      for (std::int64_t b = y0 / geometry.bandRows; b <= (y1 - 1) / geometry.bandRows; ++b) {
        impl.changedBands[static_cast<std::size_t>(b)] = 1;
      }
    }
    // The kept picture stays the previous one, for a later picture that comes without a list.
    if (impl.kept.valid) impl.kept.keepChanged(picture, geometry.bandRows, impl.changedBands);
  } else if (!changed || impl.kept.valid) {
    // A picture is kept from the first one without a list on, and then every picture.
    impl.kept.keepAll(picture);
  }
  impl.planRuns();
  if (impl.runCount == 0) {  // nothing changed: the previous picture's bytes are this one's
    impl.bandsEncoded = 0;
    impl.previousValid = true;
    return {impl.previous.data.get(), impl.previous.size};
  }
  if (!impl.encodeRuns(picture)) return {};
  impl.learnBandCost();
  // Every band, band 0 among them, was encoded afresh whenever the geometry is new.
  if (!(impl.headerGeometry == geometry)) {
    impl.buildHeader();
    impl.headerGeometry = geometry;
  }
  if (!impl.assemble()) return {};
  std::swap(impl.output, impl.previous);
  impl.bandsEncoded = impl.changedInRuns;
  impl.previousValid = true;
  return {impl.previous.data.get(), impl.previous.size};
}

}  // namespace sharecap::capture
