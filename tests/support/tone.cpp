/*
 * Makes and measures sound for the tests against a PulseAudio server. Playing and recording use
 * the blocking simple API in chunks of 10 ms, so the server sets the pace and stop requests and
 * deadlines are looked at between chunks. A paused stream needs the asynchronous API and its own
 * main loop. The measuring functions are plain arithmetic on samples, and a double fork starts
 * players outside the test's process tree.
 */
#include "tone.h"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

extern char** environ;

namespace sharecap::testing {

namespace {
struct SimpleFree {
  void operator()(pa_simple* simple) const { pa_simple_free(simple); }
};
struct MainloopFree {
  void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
// Disconnecting first ends the connection to the server even if something else still holds a
// reference to the context.
struct ContextFree {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamFree {
  void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
};

// The format of every stream of these tests: 32-bit float stereo at 48 kHz.
pa_sample_spec stereoFloat() {
  pa_sample_spec sample{};
  sample.format = PA_SAMPLE_FLOAT32NE;
  sample.rate = 48000;
  sample.channels = 2;
  return sample;
}

// A recording of the default sink's monitor in fragments of 10 ms, so that the sink renders in
// short blocks for it too; null when the server cannot be reached.
std::unique_ptr<pa_simple, SimpleFree> recordDefaultMonitor(const char* client, const char* name) {
  const pa_sample_spec sample = stereoFloat();
  pa_buffer_attr attributes;
  // All ones leaves a value to the server. For a recording fragsize is the one that counts: 10 ms
  // are 480 frames of 8 bytes, so 3840 bytes.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &sample));
  int error = 0;
  return std::unique_ptr<pa_simple, SimpleFree>(pa_simple_new(nullptr, client, PA_STREAM_RECORD,
                                                              "@DEFAULT_MONITOR@", name, &sample,
                                                              nullptr, &attributes, &error));
}
}  // namespace

bool holdPausedStream(double seconds) {
  // Order matters: locals are destroyed in reverse, so the stream goes first, then the context,
  // and last the loop whose API the context uses.
  std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
  std::unique_ptr<pa_context, ContextFree> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), "sharecap-test-paused"));
  // With NOAUTOSPAWN a missing server is a failure and not a reason to start one.
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  const pa_sample_spec sample = stereoFloat();
  std::unique_ptr<pa_stream, StreamFree> stream;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // The 0 means do not block, so the deadline is checked even when the server sends nothing. The
    // sleep below keeps the loop from spinning.
    if (pa_mainloop_iterate(loop.get(), 0, nullptr) < 0) return false;
    const pa_context_state_t state = pa_context_get_state(context.get());
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    // A stream can be connected only once the context is ready, which takes several iterations.
    // The test for an existing stream makes this happen once.
    if (state == PA_CONTEXT_READY && !stream) {
      stream.reset(pa_stream_new(context.get(), "paused", &sample, nullptr));
      if (!stream || pa_stream_connect_playback(stream.get(), nullptr, nullptr,
                                                PA_STREAM_START_CORKED, nullptr, nullptr) < 0) {
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool waitUntilHeard(double seconds) {
  const auto simple = recordDefaultMonitor("sharecap-test-listener", "listen");
  if (!simple) return false;
  int error = 0;
  std::vector<float> chunk(480 * 2);  // 10 ms
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Blocks until the whole chunk is filled, so the deadline is checked once per 10 ms of
    // recorded sound.
    if (pa_simple_read(simple.get(), chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
      return false;
    }
    // A sine of peak A has an RMS of A divided by the root of 2, so 0.01 is passed by a tone with
    // a peak above about 0.014 on both channels.
    if (rms(chunk) > 0.01) return true;
  }
  return false;
}

// Appends to `left` without clearing it. The vector grows while this runs, so another thread may
// look at it only after the function has returned.
bool recordMonitor(std::vector<float>& left, std::stop_token stop) {
  const auto simple = recordDefaultMonitor("sharecap-test-reference", "reference");
  if (!simple) return false;
  int error = 0;
  std::vector<float> chunk(480 * 2);  // 10 ms
  while (!stop.stop_requested()) {
    if (pa_simple_read(simple.get(), chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
      return false;
    }
    // Samples alternate left and right, so the even indexes are the left channel.
    for (std::size_t i = 0; i < chunk.size(); i += 2) left.push_back(chunk[i]);
  }
  return true;
}

bool playTone(double frequency, double amplitude, double seconds, std::stop_token stop) {
  const pa_sample_spec sample = stereoFloat();
  // A short latency, so that the sink renders in short blocks (a null sink whose players ask for
  // none renders in blocks of two seconds, and a recorder hears everything that late), with room
  // for a player that a loaded machine leaves without the processor for a while: 200 ms of
  // latency asked for, of which the server (pa_simple adjusts the latency) keeps about half in
  // the stream's buffer; a player held up longer leaves a gap in the server's own sound.
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  // 200 ms are 9600 frames of 8 bytes, so 76800 bytes.
  attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200000, &sample));
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  std::unique_ptr<pa_simple, SimpleFree> simple(
      pa_simple_new(nullptr, "sharecap-test-tone", PA_STREAM_PLAYBACK, nullptr, "tone", &sample,
                    nullptr, &attributes, &error));
  if (!simple) return false;
  constexpr std::size_t kChunk = 480;  // 10 ms
  std::vector<float> chunk(kChunk * 2);
  const auto total = static_cast<std::int64_t>(seconds * 48000.0);
  std::int64_t written = 0;
  // Whole chunks are written, so the length is rounded up to 10 ms: 0.015 s asks for 720 frames
  // and plays 960.
  while (written < total && !stop.stop_requested()) {
    for (std::size_t i = 0; i < kChunk; ++i) {
      // Time comes from the running frame count and not from the chunk, so the sine continues
      // without a jump from one chunk to the next.
      const double t = static_cast<double>(written + static_cast<std::int64_t>(i)) / 48000.0;
      const auto value =
          static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
      chunk[i * 2] = value;
      chunk[i * 2 + 1] = value;
    }
    // Blocks while the server's buffer is full, which keeps this loop at the speed of playback.
    if (pa_simple_write(simple.get(), chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
      return false;
    }
    written += kChunk;
  }
  return true;
}

pid_t spawnOrphan(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& environment) {
  // All strings and pointer arrays are made before the fork, because the child of a process with
  // several threads may not allocate memory before execve. The map lets `environment` replace
  // inherited variables.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) variables[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<std::string> arguments = argv;
  std::vector<char*> args;
  // These pointers lead into `arguments`, and those of envp into `entries`, so neither vector may
  // change from here on. execve does not search PATH, so argv[0] must be a path, and argv must not
  // be empty.
  for (auto& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  // Close-on-exec keeps the pipe from staying open in the player for its whole life.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t player = fork();
    if (player == 0) {
      setsid();
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    // If the second fork failed, `player` is -1 here, and that is what the caller gets.
    [[maybe_unused]] auto written = write(pipeFds[1], &player, sizeof player);
    // _exit skips exit handlers and the flushing of buffers copied from the parent, which would
    // otherwise happen twice.
    _exit(0);
  }
  // The parent must drop its own write end, or the read below could wait forever if nothing was
  // written.
  close(pipeFds[1]);
  pid_t player = -1;
  if (middle > 0) {
    if (read(pipeFds[0], &player, sizeof player) != sizeof player) player = -1;
    int status = 0;
    // Reaps the middle process, so no zombie is left. The player is not a child of this process
    // and cannot be waited for here.
    waitpid(middle, &status, 0);
  }
  close(pipeFds[0]);
  return player;
}

double toneAmplitude(std::span<const float> samples, double frequency, double rate) {
  if (samples.empty()) return 0;
  const double omega = 2 * std::numbers::pi * frequency / rate;
  const double coefficient = 2 * std::cos(omega);
  double previous = 0;
  double beforePrevious = 0;
  for (const float sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  // The squared magnitude of the component. For a tone of peak A over N samples the magnitude is
  // about A * N / 2, hence the factor 2 / N below: peak 0.5 over 4800 samples gives 1200, and 2 *
  // 1200 / 4800 is 0.5.
  const double power = previous * previous + beforePrevious * beforePrevious -
                       coefficient * previous * beforePrevious;
  // Rounding can leave a power near zero slightly negative, and its root would be NaN.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const float sample : samples) sum += double{sample} * sample;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

std::vector<float> channel(std::span<const float> interleaved, std::size_t step,
                           std::size_t offset) {
  std::vector<float> out;
  // With step 2 and offset 1, {L0, R0, L1, R1} gives {R0, R1}. An offset past the end gives an
  // empty result; `step` must not be 0, or the loop would not end.
  for (std::size_t i = offset; i < interleaved.size(); i += step) out.push_back(interleaved[i]);
  return out;
}

}  // namespace sharecap::testing
