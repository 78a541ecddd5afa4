#include "platform/pulse/pulse_audio_source.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/process_tree.h"
#include "base/recycling_pool.h"

namespace sharecap::platform::pulse {

namespace {

// Each block holds 10 ms of sound; the source lends out at most 320 ms of them at once.
constexpr std::int64_t kBlockMs = 10;
constexpr std::size_t kBlocksInFlight = 32;
// A recorded playback stream may run ahead of the monitor that paces the mix by this much; older
// samples are dropped, so a stream that the server delivers in bursts never grows memory.
constexpr std::int64_t kBacklogMs = 200;
// After the last excluded stream has gone, the mix goes on this long before the plain monitor
// takes over again, so that monitor data still on its way (which may hold the excluded stream's
// last sound) is never delivered.
constexpr std::int64_t kMixGraceMs = 200;
// How far the mix may lag the monitor while it waits for the recorded streams' data.
constexpr std::int64_t kMixLagMs = 100;
// How long each step of connecting and of starting (the connection, each query, the monitor's
// stream) may wait for the server: one that accepts the connection and then says nothing must not
// hold the capture's start.
constexpr pa_usec_t kAnswerBoundUsec = 5 * PA_USEC_PER_SEC;
// The longest server address handed to libpulse. A host name or socket path is far shorter, and
// libpulse aborts the process on a host name that does not fit its resolver's request (about
// 10 kB).
constexpr std::size_t kLongestServerAddress = 4096;

// The property in which PipeWire gives a client's process id as the kernel reported it for the
// client's socket; PulseAudio itself has only the client's claim, application.process.id.
// PipeWire's pulse server (0.3.65, say) shows there the process id of its own connection to
// PipeWire for every pulse client, so the property is trusted only when it names this process for
// its own client.
constexpr const char* kKernelPidProperty = "pipewire.sec.pid";

Error serverError(int code) {
  return Error{std::string(kSoundServerErrorDomain), code, pa_strerror(code)};
}

pid_t parsePid(const char* text) {
  if (text == nullptr) return 0;
  long value = 0;
  const char* end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, value);
  if (error != std::errc() || last != end || value <= 0 || value > 0x3fffffff) return 0;
  return static_cast<pid_t>(value);
}

struct MainloopFree {
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
struct ContextRelease {
  void operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
// Releasing a stream drops its callbacks first, so none of them runs once it is gone.
struct StreamRelease {
  void operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
struct OperationUnref {
  void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using StreamHandle = std::unique_ptr<pa_stream, StreamRelease>;
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

// Holds the threaded mainloop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The samples of one recorded playback stream that the mix has not taken yet, at most `frames`
// frames: when the stream runs further ahead, its oldest samples go.
class Backlog {
 public:
  Backlog(std::size_t frames, std::size_t channels)
      : channels_(channels), ring_(frames * channels) {}

  // Appends `frames` frames of `data`, or of silence when `data` is null (a hole in the stream).
  void push(const void* data, std::size_t frames) {
    const std::size_t capacity = ring_.size();
    std::size_t count = frames * channels_;
    std::size_t skip = 0;
    if (count > capacity) {
      skip = count - capacity;
      count = capacity;
    }
    if (size_ + count > capacity) {
      const std::size_t dropped = size_ + count - capacity;
      head_ = (head_ + dropped) % capacity;
      size_ -= dropped;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i) {
      float value = 0.0f;
      if (bytes != nullptr) std::memcpy(&value, bytes + (skip + i) * sizeof(float), sizeof value);
      ring_[(head_ + size_ + i) % capacity] = value;
    }
    size_ += count;
  }

  // Adds the next `frames` frames (fewer when fewer are there) into `out` and takes them out of
  // the backlog; with `out` null they are only taken out.
  void mixInto(float* out, std::size_t frames) {
    const std::size_t capacity = ring_.size();
    const std::size_t count = std::min(frames * channels_, size_);
    if (out != nullptr) {
      for (std::size_t i = 0; i < count; ++i) out[i] += ring_[(head_ + i) % capacity];
    }
    head_ = (head_ + count) % capacity;
    size_ -= count;
  }

  std::size_t frames() const { return size_ / channels_; }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::size_t channels_;
  std::vector<float> ring_;
  std::size_t head_ = 0;  // in samples
  std::size_t size_ = 0;  // in samples, always whole frames
};

using Block = std::vector<float>;

// Everything below runs under the mainloop's lock: libpulse calls the callbacks on its own thread
// with the lock held, and start() and stop() take it.
class PulseAudioSource final : public AudioSource {
 public:
  explicit PulseAudioSource(const AudioSourceSettings& settings)
      : excluded_(settings.excludedProcesses),
        channels_(static_cast<std::size_t>(std::max(settings.channelCount, 1))),
        blockFrames_(static_cast<std::size_t>(
            std::max<std::int64_t>(std::int64_t{settings.sampleRate} * kBlockMs / 1000, 1))),
        backlogFrames_(
            static_cast<std::size_t>(std::int64_t{settings.sampleRate} * kBacklogMs / 1000) + 1),
        graceFrames_(
            static_cast<std::size_t>(std::int64_t{settings.sampleRate} * kMixGraceMs / 1000)),
        lagFrames_(static_cast<std::size_t>(std::int64_t{settings.sampleRate} * kMixLagMs / 1000)),
        pool_(kBlocksInFlight, [samples = blockFrames_ * channels_] {
          return std::make_unique<Block>(samples, 0.0f);
        }) {
    spec_.format = PA_SAMPLE_FLOAT32NE;
    spec_.rate = static_cast<std::uint32_t>(std::max(settings.sampleRate, 0));
    spec_.channels = static_cast<std::uint8_t>(std::min<std::size_t>(channels_, PA_CHANNELS_MAX));
  }

  ~PulseAudioSource() override {
    stop();
    // The loop thread has ended, so the handles can go without its lock.
    inputs_.clear();
    monitor_.reset();
    context_.reset();
    loop_.reset();
  }

  // Connects and waits until the server has accepted us or refused, or kAnswerBoundUsec has
  // passed.
  std::optional<Error> connect() {
    if (!pa_sample_spec_valid(&spec_) || channels_ > PA_CHANNELS_MAX) {
      return serverError(PA_ERR_INVALID);
    }
    if (const char* address = std::getenv("PULSE_SERVER");
        address != nullptr && std::strlen(address) > kLongestServerAddress) {
      return serverError(PA_ERR_INVALIDSERVER);
    }
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) return serverError(PA_ERR_INTERNAL);
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "sharecap"));
    if (!context_) return serverError(PA_ERR_INTERNAL);
    pa_context_set_state_callback(context_.get(), &PulseAudioSource::onContextState, this);
    // No server address: libpulse looks it up as every client does. Never spawn a server.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return serverError(pa_context_errno(context_.get()));
    }
    if (pa_threaded_mainloop_start(loop_.get()) < 0) return serverError(PA_ERR_INTERNAL);
    loopRunning_ = true;
    LoopLock lock(loop_.get());
    const bool answered = waitFor([this] {
      return pa_context_get_state(context_.get()) == PA_CONTEXT_READY ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()));
    });
    if (!answered) return serverError(PA_ERR_TIMEOUT);
    if (pa_context_get_state(context_.get()) == PA_CONTEXT_READY) return std::nullopt;
    return serverError(pa_context_errno(context_.get()));
  }

  std::optional<Error> start(std::function<void(std::shared_ptr<const SampleBuffer>)> deliver,
                             std::function<void(const Error&)> failed) override {
    LoopLock lock(loop_.get());
    if (finished_) return serverError(failureCode_);
    if (auto error = findMonitoredSink()) return error;
    if (auto error = learnStreams()) return error;
    if (auto error = openMonitor()) return error;
    deliver_ = std::move(deliver);
    failed_ = std::move(failed);
    running_ = true;
    updateMode();
    return std::nullopt;
  }

  void stop() override {
    std::lock_guard stopping(stopMutex_);
    if (!loop_) return;
    if (pa_threaded_mainloop_in_thread(loop_.get())) {
      // Called from a callback, which holds the lock: just deliver nothing more.
      running_ = false;
      return;
    }
    {
      LoopLock lock(loop_.get());
      running_ = false;
      inputs_.clear();
      monitor_.reset();
    }
    if (loopRunning_) {
      pa_threaded_mainloop_stop(loop_.get());
      loopRunning_ = false;
    }
  }

 private:
  struct Input {
    Input(PulseAudioSource& owner, std::uint32_t index, std::size_t frames, std::size_t channels)
        : owner(owner), index(index), backlog(frames, channels) {}
    PulseAudioSource& owner;
    std::uint32_t index;
    std::uint32_t sink = PA_INVALID_INDEX;
    bool excluded = false;
    bool corked = false;       // paused: the mix does not wait for its sound
    bool streamEnded = false;  // its recording failed or was ended by the server: not retried
    Backlog backlog;
    StreamHandle stream;  // last: released first, before the backlog its callback fills
  };

  // Waits (under the lock, off the loop thread) until `done()` holds, for at most
  // kAnswerBoundUsec; false when the time ran out. Whatever `done` looks at signals when it
  // changes.
  template <typename Done>
  bool waitFor(Done done) {
    struct Timer {
      PulseAudioSource* source;
      bool late = false;
    } timer{this};
    pa_time_event* event = pa_context_rttime_new(
        context_.get(), pa_rtclock_now() + kAnswerBoundUsec,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto& timer = *static_cast<Timer*>(userdata);
          timer.late = true;
          timer.source->signal();
        },
        &timer);
    while (!done() && !timer.late) pa_threaded_mainloop_wait(loop_.get());
    if (event != nullptr) pa_threaded_mainloop_get_api(loop_.get())->time_free(event);
    return !timer.late;
  }

  // Waits until the operation has finished or the connection failed; every callback of an
  // awaited operation signals. False when the server did not answer in time (the operation is
  // then cancelled, and none of its callbacks runs).
  bool await(pa_operation* raw) {
    Operation operation(raw);
    if (!operation) return true;
    const bool answered =
        waitFor([&] { return pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING; });
    if (!answered) pa_operation_cancel(operation.get());
    return answered;
  }

  // The error that ends a start: the connection's failure, or no answer in time.
  std::optional<Error> startFailure(bool answered) const {
    if (finished_) return serverError(failureCode_);
    if (!answered) return serverError(PA_ERR_TIMEOUT);
    return std::nullopt;
  }

  // The default sink and its monitor; events of streams and clients are subscribed first, so
  // that none is missed between the listing and the events.
  std::optional<Error> findMonitoredSink() {
    pa_context* context = context_.get();
    pa_context_set_subscribe_callback(context, &PulseAudioSource::onEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_CLIENT);
    bool answered = await(pa_context_subscribe(context, mask, &PulseAudioSource::onSuccess, this));
    answered = answered &&
               await(pa_context_get_server_info(context, &PulseAudioSource::onServerInfo, this));
    if (auto error = startFailure(answered)) return error;
    if (defaultSink_.empty()) return serverError(PA_ERR_NOENTITY);
    answered = await(pa_context_get_sink_info_by_name(context, defaultSink_.c_str(),
                                                      &PulseAudioSource::onSinkInfo, this));
    if (auto error = startFailure(answered)) return error;
    if (monitorSource_.empty()) return serverError(PA_ERR_NOENTITY);
    return std::nullopt;
  }

  // The clients and the playback streams there are now: clients first, so that each stream's
  // owner is known when the streams come in.
  std::optional<Error> learnStreams() {
    pa_context* context = context_.get();
    bool answered =
        await(pa_context_get_client_info_list(context, &PulseAudioSource::onClientInfo, this));
    const auto own = clientPids_.find(pa_context_get_index(context));
    kernelPids_ = own != clientPids_.end() && own->second == getpid();
    answered = answered && await(pa_context_get_sink_input_info_list(
                               context, &PulseAudioSource::onSinkInputInfo, this));
    return startFailure(answered);
  }

  // The monitor's record stream, ready to deliver.
  std::optional<Error> openMonitor() {
    monitor_ = recordStream("system sound", PA_INVALID_INDEX, &PulseAudioSource::onMonitorRead,
                            &PulseAudioSource::onMonitorState, this);
    if (!monitor_) return serverError(pa_context_errno(context_.get()));
    const bool answered = waitFor(
        [this] { return pa_stream_get_state(monitor_.get()) != PA_STREAM_CREATING || finished_; });
    if (auto error = startFailure(answered)) return error;
    if (pa_stream_get_state(monitor_.get()) != PA_STREAM_READY) {
      return serverError(pa_context_errno(context_.get()));
    }
    return std::nullopt;
  }

  void signal() { pa_threaded_mainloop_signal(loop_.get(), 0); }

  // A record stream of the monitored sink's monitor, of one playback stream when `monitorOf` is a
  // sink input's index. It never moves: if its source goes, the stream ends instead of recording
  // something else (a microphone).
  StreamHandle recordStream(const char* name, std::uint32_t monitorOf,
                            pa_stream_request_cb_t onRead, pa_stream_notify_cb_t onState,
                            void* userdata) {
    StreamHandle stream(pa_stream_new(context_.get(), name, &spec_, nullptr));
    if (!stream) return {};
    if (monitorOf != PA_INVALID_INDEX &&
        pa_stream_set_monitor_stream(stream.get(), monitorOf) < 0) {
      return {};
    }
    pa_stream_set_read_callback(stream.get(), onRead, userdata);
    pa_stream_set_state_callback(stream.get(), onState, userdata);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    // A small fragment, so that the first block comes within milliseconds, not after the
    // server's default of two seconds.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kBlockMs * 1000, &spec_));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream.get(), monitorSource_.c_str(), &attributes, flags) < 0) {
      return {};
    }
    return stream;
  }

  // Ends the source after a failure of the connection or of the monitor. `failed` runs once, and
  // only for a source that was started.
  void fail(int code) {
    if (finished_) return;
    finished_ = true;
    failureCode_ = code;
    if (!running_) return;
    running_ = false;
    if (failed_) failed_(serverError(code));
  }

  // Plain monitor or mix: mixing while an excluded stream plays on the monitored sink (and for a
  // short grace after), each other stream of that sink then recorded on its own.
  void updateMode() {
    if (!running_) return;
    mixWanted_ = false;
    for (const auto& [index, input] : inputs_) {
      if (input->sink == sinkIndex_ && input->excluded) mixWanted_ = true;
    }
    if (mixWanted_) {
      mixing_ = true;
      graceLeft_ = graceFrames_;
    }
    if (!mixing_) return;
    for (auto& [index, input] : inputs_) {
      const bool record = input->sink == sinkIndex_ && !input->excluded;
      if (record && !input->stream && !input->streamEnded) {
        input->stream =
            recordStream("system sound of one stream", index, &PulseAudioSource::onInputRead,
                         &PulseAudioSource::onInputState, input.get());
        if (!input->stream) input->streamEnded = true;
      } else if (!record && input->stream) {
        input->stream.reset();
        input->backlog.clear();
      }
    }
  }

  void leaveMix() {
    mixing_ = false;
    owed_ = 0;
    for (auto& [index, input] : inputs_) {
      input->stream.reset();
      input->backlog.clear();
      input->streamEnded = false;
    }
  }

  // The monitor's `frames` new frames (`data` null for a hole) advance the sound by as much. In
  // plain mode they are the sound. While mixing they are owed, and the mix pays them out as soon as
  // every recorded stream has delivered its share, or at once when the mix lags the monitor by more
  // than kMixLagMs (a stream that delivers nothing adds silence instead of holding the sound up; a
  // paused one is not waited for at all). So the sound has exactly the monitor's length, give or
  // take that lag: nothing is doubled or left out when streams come and go.
  void advance(const void* data, std::size_t frames) {
    if (!mixing_) {
      const std::size_t frameBytes = channels_ * sizeof(float);
      emit(frames, [&](float* out, std::size_t offset, std::size_t count) {
        if (out == nullptr) return;
        if (data != nullptr) {
          std::memcpy(out, static_cast<const std::uint8_t*>(data) + offset * frameBytes,
                      count * frameBytes);
        } else {
          std::fill_n(out, count * channels_, 0.0f);
        }
      });
      return;
    }
    owed_ += frames;
    if (!mixWanted_) graceLeft_ -= std::min(graceLeft_, frames);
    payMix();
  }

  // Pays out what every recorded stream has ready of the owed frames (all of them once the lag is
  // too long). Once the grace after the last excluded stream is over, the plain monitor takes over
  // at the first moment when nothing is owed, so that no silence is put in at the change.
  void payMix() {
    std::size_t count = owed_;
    if (owed_ <= lagFrames_) {
      for (const auto& [index, input] : inputs_) {
        if (input->stream && !input->streamEnded && !input->corked) {
          count = std::min(count, input->backlog.frames());
        }
      }
    }
    if (count > 0) {
      owed_ -= count;
      emit(count, [this](float* out, std::size_t, std::size_t frames) {
        if (out != nullptr) std::fill_n(out, frames * channels_, 0.0f);
        for (auto& [index, input] : inputs_) input->backlog.mixInto(out, frames);
      });
    }
    if (owed_ == 0 && !mixWanted_ && graceLeft_ == 0 && running_) leaveMix();
  }

  // Appends `frames` frames to the blocks, each block delivered once full; `fill(out, offset,
  // count)` writes frames offset to offset + count - 1 at `out`, which is null when the pool had no
  // block (the frames then only pass, and their sound is lost).
  template <typename Fill>
  void emit(std::size_t frames, Fill fill) {
    std::size_t done = 0;
    while (done < frames && running_) {
      if (!blockOpen_) {
        block_ = pool_.acquire();
        filled_ = 0;
        blockOpen_ = true;
      }
      const std::size_t count = std::min(frames - done, blockFrames_ - filled_);
      fill(block_ ? block_->data() + filled_ * channels_ : nullptr, done, count);
      filled_ += count;
      done += count;
      if (filled_ == blockFrames_) {
        blockOpen_ = false;
        if (block_) deliverBlock(std::move(block_));
      }
    }
  }

  void deliverBlock(std::shared_ptr<Block> block) {
    auto sample = std::make_shared<SampleBuffer>();
    const std::uint64_t bytes = std::uint64_t{block->size()} * sizeof(float);
    const float* samples = block->data();
    sample->setAudio(static_cast<std::int64_t>(blockFrames_),
                     {AudioBuffer{static_cast<std::uint32_t>(channels_),
                                  static_cast<std::uint32_t>(bytes), samples}},
                     std::move(block));
    deliver_(std::move(sample));
  }

  // Reads everything the stream holds; `take` gets each fragment (data null for a hole).
  template <typename Take>
  bool drain(pa_stream* stream, Take take) {
    const std::size_t frameBytes = channels_ * sizeof(float);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) return false;
      if (bytes == 0) break;
      take(data, bytes / frameBytes);
      pa_stream_drop(stream);
    }
    return true;
  }

  void readMonitor(pa_stream* stream) {
    const bool read = drain(stream, [this](const void* data, std::size_t frames) {
      if (running_) advance(data, frames);
    });
    if (!read) fail(pa_context_errno(context_.get()));
  }

  void monitorStateChanged(pa_stream* stream) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      const int code = pa_context_errno(context_.get());
      fail(code != PA_OK ? code : PA_ERR_KILLED);
    }
    signal();
  }

  void contextStateChanged() {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
      const int code = pa_context_errno(context_.get());
      fail(code != PA_OK ? code : PA_ERR_CONNECTIONTERMINATED);
    }
    signal();
  }

  void sinkInput(const pa_sink_input_info& info) {
    auto& input = inputs_[info.index];
    if (!input) input = std::make_unique<Input>(*this, info.index, backlogFrames_, channels_);
    input->sink = info.sink;
    input->corked = info.corked != 0;
    pid_t pid = 0;
    if (const auto client = clientPids_.find(info.client);
        kernelPids_ && client != clientPids_.end()) {
      pid = client->second;
    } else {
      pid = parsePid(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID));
    }
    input->excluded = pid > 0 && base::isSameOrDescendant(pid, excluded_);
  }

  void event(pa_subscription_event_type_t type, std::uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if (removed) {
        inputs_.erase(index);
        updateMode();
      } else {
        Operation(pa_context_get_sink_input_info(context_.get(), index,
                                                 &PulseAudioSource::onSinkInputInfo, this));
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
      if (removed) {
        clientPids_.erase(index);
      } else {
        Operation(pa_context_get_client_info(context_.get(), index, &PulseAudioSource::onClientInfo,
                                             this));
      }
    }
  }

  static PulseAudioSource& self(void* userdata) {
    return *static_cast<PulseAudioSource*>(userdata);
  }

  static void onContextState(pa_context*, void* userdata) { self(userdata).contextStateChanged(); }
  static void onSuccess(pa_context*, int, void* userdata) { self(userdata).signal(); }
  static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto& source = self(userdata);
    if (info != nullptr && info->default_sink_name != nullptr) {
      source.defaultSink_ = info->default_sink_name;
    }
    source.signal();
  }
  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto& source = self(userdata);
    if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
      source.sinkIndex_ = info->index;
      source.monitorSource_ = info->monitor_source_name;
    }
    source.signal();
  }
  static void onClientInfo(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto& source = self(userdata);
    if (eol == 0 && info != nullptr) {
      const pid_t pid = parsePid(pa_proplist_gets(info->proplist, kKernelPidProperty));
      if (pid > 0) source.clientPids_[info->index] = pid;
    }
    source.signal();
  }
  static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol,
                              void* userdata) {
    auto& source = self(userdata);
    if (eol == 0 && info != nullptr) source.sinkInput(*info);
    if (eol != 0) source.updateMode();
    source.signal();
  }
  static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                      void* userdata) {
    self(userdata).event(type, index);
  }
  static void onMonitorRead(pa_stream* stream, std::size_t, void* userdata) {
    self(userdata).readMonitor(stream);
  }
  static void onMonitorState(pa_stream* stream, void* userdata) {
    self(userdata).monitorStateChanged(stream);
  }
  static void onInputRead(pa_stream* stream, std::size_t, void* userdata) {
    auto& input = *static_cast<Input*>(userdata);
    // A failed read of one stream's recording only loses that stream's sound.
    input.owner.drain(stream, [&input](const void* data, std::size_t frames) {
      input.backlog.push(data, frames);
    });
    if (input.owner.mixing_ && input.owner.running_) input.owner.payMix();
  }
  static void onInputState(pa_stream* stream, void* userdata) {
    auto& input = *static_cast<Input*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Its playback stream ended or moved away; the handle goes when the stream's info says so.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) input.streamEnded = true;
  }

  const std::vector<pid_t> excluded_;
  const std::size_t channels_;
  const std::size_t blockFrames_;
  const std::size_t backlogFrames_;
  const std::size_t graceFrames_;
  const std::size_t lagFrames_;
  pa_sample_spec spec_{};
  base::RecyclingPool<Block> pool_;

  std::mutex stopMutex_;      // serializes stop() with itself
  bool loopRunning_ = false;  // guarded by stopMutex_ (and set before any stop can run)

  // Declared before what lives on them, so that they are released last.
  std::unique_ptr<pa_threaded_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextRelease> context_;

  // Guarded by the mainloop's lock.
  std::function<void(std::shared_ptr<const SampleBuffer>)> deliver_;
  std::function<void(const Error&)> failed_;
  bool running_ = false;
  bool finished_ = false;
  int failureCode_ = PA_OK;
  std::string defaultSink_;
  std::uint32_t sinkIndex_ = PA_INVALID_INDEX;
  std::string monitorSource_;
  std::map<std::uint32_t, pid_t> clientPids_;  // each client's kernelPidProperty
  bool kernelPids_ = false;  // whether clientPids_ are the kernel's word about the pulse clients
  std::map<std::uint32_t, std::unique_ptr<Input>> inputs_;
  bool mixing_ = false;
  bool mixWanted_ = false;
  std::size_t graceLeft_ = 0;
  std::size_t owed_ = 0;          // monitor frames that the mix has not paid out yet
  std::shared_ptr<Block> block_;  // the block being filled; null when the pool had none
  bool blockOpen_ = false;
  std::size_t filled_ = 0;
  StreamHandle monitor_;
};

}  // namespace

std::variant<std::unique_ptr<AudioSource>, Error> connectSoundServer(
    const AudioSourceSettings& settings) {
  auto source = std::make_unique<PulseAudioSource>(settings);
  if (auto error = source->connect()) return *error;
  return std::unique_ptr<AudioSource>(std::move(source));
}

}  // namespace sharecap::platform::pulse
