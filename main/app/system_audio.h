#pragma once

#include <memory>

#include "platform/audio_source.h"
#include "platform/capture_service.h"

namespace sharecap::app {

// A capture service whose streams take their pictures from another service (X11, a portal) and
// their sound from a source of system sound. Content queries go to the inner service unchanged.
//
// A stream of it forwards its screen output, start and stop to an inner stream that never captures
// sound, and serves the audio output itself: adding it connects a source through `connect`, with
// the configuration's sample rate and channel count and, for a display filter that excludes
// applications, those applications' processes (and their descendants) left out of the sound; the
// source's error is the output's. Starting starts both; stopping stops both, and once the stop's
// handler has run no output or delegate is called again. A source that fails on its own stops the
// stream with its error, told to the delegate once. `inner` must outlive the service and its
// streams.
class SystemAudioService final : public platform::CaptureService {
 public:
  SystemAudioService(platform::CaptureService& inner, platform::AudioSourceFactory connect);

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           platform::ContentHandler handler) override;
  std::shared_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                               const platform::StreamConfiguration& configuration,
                                               platform::StreamDelegate& delegate) override;

 private:
  platform::CaptureService& inner_;
  platform::AudioSourceFactory connect_;
};

}  // namespace sharecap::app
