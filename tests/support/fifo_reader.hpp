#pragma once
// Whether a call that may open a FIFO for reading returns without a writer
// ever coming. The call runs on a thread of its own; if it has not returned
// within `wait`, writers come and go at the FIFO until it does (a reader held
// in open() or read() is let go by them), so a failing test still ends.
#include <chrono>
#include <filesystem>
#include <functional>

namespace korv::test {

bool returns_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& call,
                              std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace korv::test
