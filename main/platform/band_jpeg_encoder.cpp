#include "platform/band_jpeg_encoder.h"

// jpeglib.h needs FILE and size_t declared before it, so the order of these two is kept.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>

namespace sharecap::platform {

namespace {

constexpr int kMcuSize = 16;  // 4:2:0: an MCU is 16 x 16 pixels
constexpr std::int64_t kMaxRestartInterval = 65535;
constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kSof0 = 0xC0;
constexpr std::uint8_t kRst0 = 0xD0;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;

// The bytes of one band: a small JPEG of the band's rows alone, whose entropy-coded segment is
// the band's part of the whole picture's scan. The vector keeps its size between pictures, so a
// band re-encoded at a similar size allocates nothing.
struct Band {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;          // bytes written
  std::size_t sofOffset = 0;     // the SOF0 marker
  std::size_t segmentBegin = 0;  // just after the SOS segment
  std::size_t segmentEnd = 0;    // the EOI marker
};

// libjpeg reports a fatal error by calling error_exit, which must not return; it jumps back to
// the setjmp in BandCompressor::encode. No frame between the two holds anything to destroy.
struct ErrorManager {
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
};

[[noreturn]] void jumpOnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings go nowhere: the program keeps no log.
void ignoreMessage(j_common_ptr) {}

// A destination that writes into a band's vector, doubling it when it is full.
struct VectorDestination {
  jpeg_destination_mgr pub{};
  Band* band = nullptr;
};

bool growBand(Band& band) {
  try {
    band.bytes.resize(std::max<std::size_t>(band.bytes.size() * 2, 4096));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void startBand(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<VectorDestination*>(cinfo->dest);
  Band& band = *destination->band;
  const bool ok = !band.bytes.empty() || growBand(band);
  if (!ok) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  destination->pub.next_output_byte = band.bytes.data();
  destination->pub.free_in_buffer = band.bytes.size();
}

boolean growBandOutput(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<VectorDestination*>(cinfo->dest);
  Band& band = *destination->band;
  // libjpeg calls this only when the whole buffer is full.
  const std::size_t used = band.bytes.size();
  if (!growBand(band)) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  destination->pub.next_output_byte = band.bytes.data() + used;
  destination->pub.free_in_buffer = band.bytes.size() - used;
  return TRUE;
}

void finishBand(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<VectorDestination*>(cinfo->dest);
  destination->band->size = destination->band->bytes.size() - destination->pub.free_in_buffer;
}

// Finds the SOF0 marker and the entropy-coded segment of a JPEG that libjpeg wrote: the segment
// runs from just after the SOS header to the closing EOI marker.
bool locateSegment(Band& band) {
  const std::uint8_t* bytes = band.bytes.data();
  const std::size_t size = band.size;
  if (size < 4 || bytes[0] != kMarker || bytes[1] != kSoi || bytes[size - 2] != kMarker ||
      bytes[size - 1] != kEoi) {
    return false;
  }
  band.sofOffset = 0;
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (bytes[at] != kMarker) return false;
    const std::uint8_t marker = bytes[at + 1];
    const std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (length < 2 || at + 2 + length > size - 2) return false;
    if (marker == kSof0) band.sofOffset = at;
    if (marker == kSos) {
      band.segmentBegin = at + 2 + length;
      band.segmentEnd = size - 2;
      return band.sofOffset != 0;
    }
    at += 2 + length;
  }
  return false;
}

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
    destination_.pub.init_destination = startBand;
    destination_.pub.empty_output_buffer = growBandOutput;
    destination_.pub.term_destination = finishBand;
    cinfo_.dest = &destination_.pub;
  }
  ~BandCompressor() { jpeg_destroy_compress(&cinfo_); }
  BandCompressor(const BandCompressor&) = delete;
  BandCompressor& operator=(const BandCompressor&) = delete;

  // Encodes rows [firstRow, firstRow + rows) of the picture as a JPEG of their own into `band`.
  // The settings are tjCompress2's for BGRA input at 4:2:0, so that the coefficients are the ones
  // a plain encode of the whole picture gives these rows.
  bool encode(const PixelBuffer& picture, const Geometry& geometry, int firstRow, int rows,
              Band& band) {
    rows_.resize(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      const std::size_t offset = static_cast<std::size_t>(firstRow + r) * picture.bytesPerRow();
      // libjpeg's row type is not const, but it only reads the rows.
      rows_[static_cast<std::size_t>(r)] = const_cast<JSAMPROW>(picture.baseAddress() + offset);
    }
    destination_.band = &band;
    if (!compress(geometry, static_cast<JDIMENSION>(rows))) return false;
    return locateSegment(band);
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
  VectorDestination destination_;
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

  // Encodes the bands in `pending`, sharing them among the caller and the workers. Returns false
  // when one of them failed.
  bool encodeBands(const PixelBuffer& picture) {
    std::unique_lock lock(mutex);
    job = Job{&picture, pending.size(), 0, 0, false};
    if (!workers.empty() && pending.size() > 1) {
      ++generation;
      wake.notify_all();
    }
    drain(lock, *compressors.front());
    finished.wait(lock, [this] { return job.done == job.count; });
    return !job.failed;
  }

  // Takes bands of the current job until none is left. Called with the lock held; the lock is
  // let go while a band is encoded.
  void drain(std::unique_lock<std::mutex>& lock, BandCompressor& compressor) {
    while (job.next < job.count) {
      const int index = pending[job.next++];
      const PixelBuffer& picture = *job.picture;
      lock.unlock();
      const int firstRow = index * geometry.bandRows;
      const int rows = std::min(geometry.bandRows, geometry.height - firstRow);
      const bool ok = compressor.encode(picture, geometry, firstRow, rows,
                                        bands[static_cast<std::size_t>(index)]);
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

  // The whole picture's header: a band's header with the picture's height in its SOF0 marker.
  void buildHeader() {
    const Band& band = bands.front();
    header.assign(band.bytes.begin(),
                  band.bytes.begin() + static_cast<std::ptrdiff_t>(band.segmentBegin));
    // SOF0: marker (2), length (2), precision (1), then the height, big-endian.
    header[band.sofOffset + 5] = static_cast<std::uint8_t>(geometry.height >> 8);
    header[band.sofOffset + 6] = static_cast<std::uint8_t>(geometry.height & 0xFF);
  }

  void assemble() {
    // Each band's segment is followed by two bytes: a restart marker, or EOI after the last.
    std::size_t total = header.size();
    for (const Band& band : bands) total += band.segmentEnd - band.segmentBegin + 2;
    output.resize(total);
    std::uint8_t* at = std::copy(header.begin(), header.end(), output.data());
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const Band& band = bands[i];
      at =
          std::copy(band.bytes.data() + band.segmentBegin, band.bytes.data() + band.segmentEnd, at);
      *at++ = kMarker;
      *at++ = i + 1 < bands.size() ? static_cast<std::uint8_t>(kRst0 + i % 8) : kEoi;
    }
  }

  struct Job {
    const PixelBuffer* picture = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t done = 0;
    bool failed = false;
  };

  const int requestedBandRows;
  std::vector<std::unique_ptr<BandCompressor>> compressors;  // [0] is the caller's
  Geometry geometry;
  bool previousValid = false;  // the bands hold the previous picture, encoded at `geometry`
  std::vector<Band> bands;
  std::vector<char> changedBands;
  std::vector<int> pending;  // the bands to encode for the current picture
  std::vector<std::uint8_t> header;
  Geometry headerGeometry;  // the geometry `header` was made for
  std::vector<std::uint8_t> output;
  int bandsEncoded = 0;

  // The job the workers share; everything below is guarded by `mutex`. `pending`, `geometry` and
  // `bands` are written by the caller only while no job runs.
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

int BandJpegEncoder::defaultBandThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores <= 2) return 1;
  return static_cast<int>(std::min(cores, 4u));
}

int BandJpegEncoder::threads() const { return static_cast<int>(impl_->compressors.size()); }

int BandJpegEncoder::bandsEncodedLastTime() const { return impl_->bandsEncoded; }

void BandJpegEncoder::forgetPrevious() { impl_->previousValid = false; }

std::span<const std::uint8_t> BandJpegEncoder::encode(
    const PixelBuffer& picture, ColorSpace, double quality,
    const std::optional<std::vector<PixelRect>>& changed) {
  Impl& impl = *impl_;
  const int width = picture.width();
  const int height = picture.height();
  if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION ||
      picture.baseAddress() == nullptr || picture.pixelFormat() != kPixelFormat32BGRA ||
      picture.bytesPerRow() < static_cast<std::size_t>(width) * 4) {
    return {};
  }
  const Geometry geometry =
      geometryOf(width, height, jpegQualityPercent(quality), impl.requestedBandRows);
  const bool reuse = impl.previousValid && geometry == impl.geometry && changed.has_value();
  impl.previousValid = false;
  impl.geometry = geometry;
  const auto bandCount = static_cast<std::size_t>(geometry.bands);
  impl.bands.resize(bandCount);
  impl.changedBands.assign(bandCount, reuse ? 0 : 1);
  if (reuse) {
    for (const PixelRect& rect : *changed) {
      const std::int64_t x0 = std::max<std::int64_t>(rect.x, 0);
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, width);
      const std::int64_t y0 = std::max<std::int64_t>(rect.y, 0);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, height);
      if (rect.width <= 0 || rect.height <= 0 || x0 >= x1 || y0 >= y1) continue;
      for (std::int64_t b = y0 / geometry.bandRows; b <= (y1 - 1) / geometry.bandRows; ++b) {
        impl.changedBands[static_cast<std::size_t>(b)] = 1;
      }
    }
  }
  impl.pending.clear();
  for (std::size_t b = 0; b < bandCount; ++b) {
    if (impl.changedBands[b]) impl.pending.push_back(static_cast<int>(b));
  }
  if (!impl.encodeBands(picture)) return {};
  // Every band, band 0 among them, was encoded afresh whenever the geometry is new.
  if (!(impl.headerGeometry == geometry)) {
    impl.buildHeader();
    impl.headerGeometry = geometry;
  }
  impl.assemble();
  impl.bandsEncoded = static_cast<int>(impl.pending.size());
  impl.previousValid = true;
  return impl.output;
}

}  // namespace sharecap::platform
