#pragma once
// The JavaScript context that WebKit reads a script message's reply in.
// Internal to src/webview; GTK thread only.
//
// WebKit (2.50, Source/WebKit/Shared/API/APISerializedScriptValue.cpp) keeps
// one shared context for the whole process: every value it hands over (a
// script message, the result of an evaluation) is made in it, and
// webkit_script_message_reply_return_value() reads the value it is given as
// a value of that context, whichever context made it. Unused for 10 s, the
// context is let go and the next use makes a new one. A value made in a
// context the engine has let go is then read with the new context's engine,
// which corrupts both engines' heaps (the crash of issue 76). So an answer is
// built only in the context the engine uses now: the one its newest value
// came in, while the engine has used it less than TRUSTED ago; else in the
// context of a fresh evaluation's result. ENGINE_OBJECTS.md has the rules.
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>

namespace korv::webview {

class EngineContext {
 public:
  // Half the engine's 10 s: a context used by the engine less than this ago
  // is still its own.
  static constexpr std::chrono::milliseconds TRUSTED{5000};

  // The process's one (the engine's context is the process's one).
  static EngineContext& shared();

  // A value the engine has just handed over (a script message, an
  // evaluation's result): its context is the engine's now. Answers waiting
  // for a context are built in it at once.
  void saw(JSCValue* value);

  // Runs `build` with the engine's context: at once when it is known, else
  // once `view`'s page has answered an evaluation (at most one on its way;
  // what waits meanwhile runs in the order it came). Without a view, or when
  // the evaluation fails (the page gone), `build` gets nullptr. The engine is
  // taken to have used the context once `build` has run.
  void with_context(WebKitWebView* view, std::function<void(JSCContext*)> build);

  // Tests only: the context as known now (nullptr when it may be gone), and
  // how many evaluations were sent to learn it.
  JSCContext* known_for_testing() { return known(); }
  int evaluations_for_testing() const { return evaluations_; }
  // Tests only: the engine's use seen `ago` earlier than it was.
  void age_for_testing(std::chrono::milliseconds ago) { last_use_ -= ago; }

 private:
  EngineContext() = default;
  JSCContext* known();
  void learn(JSCContext* context);
  void run_waiting(JSCContext* context);

  JSCContext* context_ = nullptr;  // one reference, held while it is trusted
  std::chrono::steady_clock::time_point last_use_;
  std::deque<std::function<void(JSCContext*)>> waiting_;
  bool evaluating_ = false;
  int evaluations_ = 0;
};

}  // namespace korv::webview
