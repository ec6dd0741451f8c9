#include "webview/kept_answers.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace korv::webview {

void KeptAnswers::keep(std::string name, std::string text, const std::string& command) {
  (void)take(name);
  bytes_ += text.size();
  oldest_first_.push_back({std::move(name), std::move(text), command});
  by_name_[oldest_first_.back().name] = std::prev(oldest_first_.end());
  while (oldest_first_.size() > 1 && (oldest_first_.size() > kMaxKeptAnswers || bytes_ > kMaxKeptBytes)) {
    const Kept& oldest = oldest_first_.front();
    std::fputs(fmt::format("[ipc] Let go of the unfetched answer of {} ({} bytes): the page kept {} answers, {} bytes, "
                           "unfetched\n",
                           oldest.command, oldest.text.size(), oldest_first_.size(), bytes_)
                   .c_str(),
               stderr);
    bytes_ -= oldest.text.size();
    by_name_.erase(oldest.name);
    oldest_first_.pop_front();
  }
}

std::string KeptAnswers::take(const std::string& name) {
  auto found = by_name_.find(name);
  if (found == by_name_.end()) return {};
  std::string text = std::move(found->second->text);
  bytes_ -= text.size();
  oldest_first_.erase(found->second);
  by_name_.erase(found);
  return text;
}

void KeptAnswers::clear() {
  by_name_.clear();
  oldest_first_.clear();
  bytes_ = 0;
}

}  // namespace korv::webview
