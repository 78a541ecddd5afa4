// sound_cpu_bench SECONDS plain|mix TONE_PLAYER: records the system sound of the sound server in
// PULSE_SERVER for SECONDS and prints the sound frames it got and the CPU time this process spent.
// "mix" has a child of this process play a tone, so that its stream is left out and every other
// stream is recorded on its own and mixed; "plain" records the sink's monitor.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/pulse/pulse_audio_source.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const double seconds = std::stod(argv[1]);
  const bool mix = std::string(argv[2]) == "mix";
  pid_t own = -1;
  if (mix) {
    own = fork();
    if (own == 0) {
      execl(argv[3], argv[3], "440", "0.3", std::to_string(seconds + 5).c_str(), nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  sharecap::platform::AudioSourceSettings settings;
  settings.excludedProcesses = {getpid()};
  auto connected = sharecap::platform::pulse::connectSoundServer(settings);
  if (auto* error = std::get_if<sharecap::platform::Error>(&connected)) {
    std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
    return 1;
  }
  auto& source = std::get<0>(connected);
  std::atomic<std::int64_t> frames = 0;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  if (source->start(
          [&frames](std::shared_ptr<const sharecap::platform::SampleBuffer> block) {
            frames += block->numSamples();
          },
          [](const sharecap::platform::Error&) {})) {
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  source->stop();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  if (own > 0) {
    kill(own, SIGKILL);
    waitpid(own, nullptr, 0);
  }
  const auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double used = cpu(after) - cpu(before);
  std::printf("%s: %.2f s of sound in %.0f s, %.3f CPU s, %.2f%% of one core\n", argv[2],
              static_cast<double>(frames.load()) / 48000.0, seconds, used, 100.0 * used / seconds);
  return 0;
}
