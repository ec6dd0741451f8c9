#pragma once
// Opening an address or a folder in the desktop's default application.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/trusted_programs.hpp"

namespace korv::opener {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the text unchanged to the first desktop opener that can be started
  // and waits for it to exit. The error is the opener's own text.
  virtual Status open(std::string_view target) = 0;
  // Starts the first desktop opener of the same chain as open() that can be
  // started on the target, with the standard streams inherited, and does not
  // wait for it (it is reaped once it ends); fails only when none can be
  // started, with the system's text ("No such file or directory"), what was
  // tried and why a candidate was passed over.
  virtual Status start(std::string_view target) = 0;
};

// The real openers, found on PATH at call time where no other user could
// have put them (core/trusted_programs.hpp).
class DesktopOpener final : public Opener {
 public:
  // Each candidate is a program and the arguments that go before the target.
  using Candidate = std::vector<std::string>;
  DesktopOpener();
  // search_path replaces $PATH for finding the candidates (tests).
  explicit DesktopOpener(std::vector<Candidate> candidates, std::optional<std::string> search_path = std::nullopt);
  Status open(std::string_view target) override;
  Status start(std::string_view target) override;

  // xdg-open, then gio open, gnome-open, kde-open5, kde-open, exo-open, wslview.
  static std::vector<Candidate> default_candidates();

 private:
  programs::Lookup find(const std::string& program) const;
  // One walk down the candidates for open() and start(): each one found is
  // handed to `run`, which answers the call, or nothing (saying why in its
  // last argument) when it could not be started.
  using Run = std::function<std::optional<Status>(const Candidate&, const std::filesystem::path&, std::string&)>;
  struct ChainEnd {
    std::optional<Status> answer;
    std::string tried, passed_over, last_error;
  };
  ChainEnd walk(const Run& run) const;

  std::vector<Candidate> candidates_;
  std::optional<std::string> search_path_;
};

// The process-wide opener (DesktopOpener unless replaced); thread-safe.
Opener& current();
std::shared_ptr<Opener> install(std::shared_ptr<Opener> replacement);

class ScopedOpener {
 public:
  explicit ScopedOpener(std::shared_ptr<Opener> replacement);
  ~ScopedOpener();
  ScopedOpener(const ScopedOpener&) = delete;
  ScopedOpener& operator=(const ScopedOpener&) = delete;

 private:
  std::shared_ptr<Opener> previous_;
};

// current().open(target) / current().start(target).
Status open_with_desktop(std::string_view target);
Status start_with_desktop(std::string_view target);

}  // namespace korv::opener
