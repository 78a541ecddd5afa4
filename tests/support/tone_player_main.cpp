// sharecap-tone-player FREQUENCY AMPLITUDE SECONDS: plays a sine on the default sink of the sound
// server in PULSE_SERVER, as some other application would; with FREQUENCY "paused", keeps a paused
// stream there instead; with FREQUENCY "heard", plays nothing and waits up to SECONDS until sound
// is heard on the default sink (another player's). Status 1 when it cannot.
#include <cstdlib>
#include <string_view>

#include "tone.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (std::string_view(argv[1]) == "heard") {
    return sharecap::testing::waitUntilHeard(std::atof(argv[3])) ? 0 : 1;
  }
  if (std::string_view(argv[1]) == "paused") {
    return sharecap::testing::holdPausedStream(std::atof(argv[3])) ? 0 : 1;
  }
  const bool played =
      sharecap::testing::playTone(std::atof(argv[1]), std::atof(argv[2]), std::atof(argv[3]));
  return played ? 0 : 1;
}
