#pragma once

// A source of system sound that the test drives by hand: it records how it was connected, fails
// where told to, and delivers the blocks the test pushes while it runs.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_source.h"

namespace sharecap::testing {

class FakeSound : public std::enable_shared_from_this<FakeSound> {
 public:
  // Knobs, set before the source is connected or started.
  std::optional<platform::Error> connectError;
  std::optional<platform::Error> startError;

  // A factory whose sources report to this object.
  platform::AudioSourceFactory factory() {
    return [self = shared_from_this()](const platform::AudioSourceSettings& settings)
               -> std::variant<std::unique_ptr<platform::AudioSource>, platform::Error> {
      std::lock_guard lock(self->mutex_);
      self->connections_.push_back(settings);
      if (self->connectError) return *self->connectError;
      return std::make_unique<Source>(self);
    };
  }

  // Delivers one block of `frames` stereo frames holding `value`, when a source runs. True when
  // it was delivered.
  bool push(float value, std::int64_t frames = 480) {
    std::lock_guard lock(mutex_);
    if (!deliver_) return false;
    auto memory = std::make_shared<std::vector<float>>(static_cast<std::size_t>(frames) * 2, value);
    auto block = std::make_shared<platform::SampleBuffer>();
    block->setAudio(
        frames,
        {platform::AudioBuffer{2, static_cast<std::uint32_t>(memory->size() * 4), memory->data()}},
        memory);
    deliver_(std::move(block));
    return true;
  }
  // Stops the running source with `error`, as a server that went away would.
  bool fail(const platform::Error& error) {
    std::lock_guard lock(mutex_);
    if (!failed_) return false;
    auto failed = std::move(failed_);
    deliver_ = nullptr;
    failed_ = nullptr;
    failed(error);
    return true;
  }

  std::vector<platform::AudioSourceSettings> connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  int starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  bool running() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(deliver_);
  }

 private:
  class Source final : public platform::AudioSource {
   public:
    explicit Source(std::shared_ptr<FakeSound> sound) : sound_(std::move(sound)) {}
    ~Source() override { stop(); }
    std::optional<platform::Error> start(
        std::function<void(std::shared_ptr<const platform::SampleBuffer>)> deliver,
        std::function<void(const platform::Error&)> failed) override {
      std::lock_guard lock(sound_->mutex_);
      ++sound_->starts_;
      if (sound_->startError) return sound_->startError;
      sound_->deliver_ = std::move(deliver);
      sound_->failed_ = std::move(failed);
      return std::nullopt;
    }
    void stop() override {
      std::lock_guard lock(sound_->mutex_);
      ++sound_->stops_;
      sound_->deliver_ = nullptr;
      sound_->failed_ = nullptr;
    }

   private:
    std::shared_ptr<FakeSound> sound_;
  };

  std::mutex mutex_;
  std::vector<platform::AudioSourceSettings> connections_;
  std::function<void(std::shared_ptr<const platform::SampleBuffer>)> deliver_;
  std::function<void(const platform::Error&)> failed_;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace sharecap::testing
