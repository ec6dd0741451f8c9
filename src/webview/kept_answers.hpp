#pragma once
// The largest answers of one window, kept under their random names until the
// page fetches them (ipc_reply.cpp). A page that never fetches (hung, or one
// that drops its calls) must not make the program hold answers without end:
// the store keeps at most kMaxKeptAnswers of them and kMaxKeptBytes in all,
// and lets the oldest go first, with a line on standard error; the page's
// fetch of an answer let go finds nothing, and its call fails as one whose
// answer was lost. The answer just kept always stays: it is the one the page
// is about to fetch. GTK thread only.
#include <cstddef>
#include <list>
#include <map>
#include <string>

namespace korv::webview {

inline constexpr std::size_t kMaxKeptAnswers = 32;
inline constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;

class KeptAnswers {
 public:
  // Keeps `text` under `name` (the answer of `command`, for the line).
  void keep(std::string name, std::string text, const std::string& command);
  // The answer kept under `name`, taken out; empty when there is none.
  std::string take(const std::string& name);
  void clear();

  std::size_t count() const { return by_name_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Kept {
    std::string name, text, command;
  };
  std::list<Kept> oldest_first_;
  std::map<std::string, std::list<Kept>::iterator> by_name_;
  std::size_t bytes_ = 0;
};

}  // namespace korv::webview
