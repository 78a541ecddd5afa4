#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/mailbox.h"
#include "platform/capture_service.h"

namespace sharecap::platform {

// How every stream hands its samples and its end to the program, whatever the backend: the
// bounded hand-over and the stop gate that capture_service.h promises, in one place.
//
// - Pictures: a newest-wins slot on the screen queue. A picture that waits is replaced by a newer
//   one; a screen sample without a picture (an idle tick) never displaces one that waits. When a
//   picture was replaced, the next one reaches the output with its changed areas unknown, since
//   they count from a picture the program never saw.
// - Sound: a ring of kSoundBlocks blocks on the audio queue; the oldest waiting block is dropped.
// - The end: fail() tells the delegate once, on the screen queue (the audio queue without a screen
//   output) after the samples delivered before it; nothing is delivered after it.
// - The gate: once close() has returned, no output or delegate call runs again.
//
// add() is called before the stream starts; the rest from any thread. The stream given to the
// constructor is what outputs and the delegate are told of: it must close the routes before it is
// destroyed (the destructor does), so no call ever reaches a stream that is partly gone.
class StreamRoutes {
 public:
  static constexpr std::size_t kSoundBlocks = 32;  // 320 ms of 10 ms blocks

  StreamRoutes(Stream& stream, StreamDelegate& delegate) : stream_(stream), delegate_(delegate) {}
  ~StreamRoutes() { close(); }
  StreamRoutes(const StreamRoutes&) = delete;
  StreamRoutes& operator=(const StreamRoutes&) = delete;

  void add(StreamOutput& output, StreamOutputType type, base::SerialQueue& queue) {
    Stream* stream = &stream_;
    if (type == StreamOutputType::screen) {
      screen_.emplace(queue, 1, [stream, &output](Sample& sample, std::size_t dropped) {
        output.didOutputSampleBuffer(*stream, dropped > 0 ? *withChangesUnknown(*sample) : *sample,
                                     StreamOutputType::screen);
      });
    } else {
      audio_.emplace(queue, kSoundBlocks, [stream, &output](Sample& sample, std::size_t) {
        output.didOutputSampleBuffer(*stream, *sample, StreamOutputType::audio);
      });
    }
  }

  bool has(StreamOutputType type) const {
    return type == StreamOutputType::screen ? screen_.has_value() : audio_.has_value();
  }

  void deliver(StreamOutputType type, std::shared_ptr<const SampleBuffer> sample) {
    if (type == StreamOutputType::audio) {
      if (audio_) audio_->post(std::move(sample));
    } else if (screen_) {
      if (sample->imageBuffer() != nullptr) {
        screen_->post(std::move(sample));
      } else {
        screen_->offer(std::move(sample));
      }
    }
  }

  void fail(const Error& error) {
    auto tell = [stream = &stream_, delegate = &delegate_, error] {
      delegate->didStopWithError(*stream, error);
    };
    if (screen_) {
      screen_->postLast(std::move(tell));
      if (audio_) audio_->postLast([] {});
    } else if (audio_) {
      audio_->postLast(std::move(tell));
    }
  }

  void close() {
    if (screen_) screen_->close();
    if (audio_) audio_->close();
  }

 private:
  using Sample = std::shared_ptr<const SampleBuffer>;

  // The same picture, saying that anything may have changed since the previous one.
  static Sample withChangesUnknown(const SampleBuffer& sample) {
    auto copy = std::make_shared<SampleBuffer>(sample);
    PictureInfo info = copy->pictureInfo();
    info.changedAreas.reset();
    copy->setPictureInfo(std::move(info));
    return copy;
  }

  Stream& stream_;
  StreamDelegate& delegate_;
  std::optional<base::Mailbox<Sample>> screen_;
  std::optional<base::Mailbox<Sample>> audio_;
};

}  // namespace sharecap::platform
