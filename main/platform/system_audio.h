#pragma once

#include <memory>

#include "platform/audio_source.h"
#include "platform/capture_service.h"

namespace sharecap::platform {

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
class SystemAudioService final : public CaptureService {
 public:
  SystemAudioService(CaptureService& inner, AudioSourceFactory connect);

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentHandler handler) override;
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override;

 private:
  CaptureService& inner_;
  AudioSourceFactory connect_;
};

}  // namespace sharecap::platform
