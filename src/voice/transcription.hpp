#pragma once
// From a hand-over of the microphone to what it means: the samples become
// text, our own voice and repeats are filtered out, and the recognizer moves
// between asleep, confirming ("did you call me?"), awake (every utterance a
// command) and push-to-talk (the next transcript goes to the frontend). The
// auto-sleep thread ends an unanswered confirmation and puts an idle
// recognizer back to sleep.
#include <memory>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "voice/voice_state.hpp"

namespace korv::voice {

struct TranscriptionJob {
  AppHandle& app;
  std::string wake_word;
  std::shared_ptr<ModelSlot> slot;
  SharedFlag is_awake;
  SharedInstant last_activity;
  std::vector<float> samples;
  unsigned sample_rate = 16000;
  bool final = true;
};

// The transcription thread's body: runs on the caller's thread and always
// clears the in-flight flag at the end.
void run_transcription(TranscriptionJob job);
// Starts run_transcription on a detached thread; false when it cannot start.
bool spawn_transcription(TranscriptionJob job);

// One tick of the auto-sleep thread at `now`.
void auto_sleep_tick(AppHandle& app, const SharedFlag& is_awake, const SharedInstant& last_activity,
                     SteadyClock::time_point now);
// Ticks once a second until the recognizer stops listening.
void start_auto_sleep_thread(AppHandle& app, SharedFlag is_listening, SharedFlag is_awake, SharedInstant last_activity);

// The wake word's core: lower-cased, every leading "hey " removed, trimmed.
std::string wake_core(std::string_view wake_word);

}  // namespace korv::voice
