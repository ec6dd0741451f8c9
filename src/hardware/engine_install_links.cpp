#include "hardware/engine_install_links.hpp"

#include <sys/stat.h>

#include <string_view>
#include <system_error>
#include <vector>

namespace korv::hardware {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinkHops = 40;

// A walk below the root: the ordinary components reached so far.
class Walk {
 public:
  explicit Walk(const fs::path& root) : root_(root) {}

  // Follows `target` from the current place; false once a step leaves the root.
  bool follow(std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t start = 0;
    while (start <= target.size()) {
      std::size_t end = target.find('/', start);
      if (end == std::string_view::npos) end = target.size();
      const std::string_view part = target.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts_.empty()) return false;
        parts_.pop_back();
        continue;
      }
      parts_.emplace_back(part);
      if (!step_through_link()) return false;
    }
    return true;
  }

  // Places the walk in the folder that holds `relative`'s last component.
  bool start_at_parent_of(const fs::path& relative) {
    for (const auto& part : relative.parent_path()) {
      const std::string name = part.native();
      if (name.empty() || name == ".") continue;
      if (!follow(name)) return false;
    }
    return true;
  }

 private:
  // When the place just reached is a link, continues from where it leads.
  bool step_through_link() {
    const fs::path here = current();
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;  // missing: taken as a folder
    if (++hops_ > kMaxLinkHops) return false;
    std::error_code ec;
    const fs::path next = fs::read_symlink(here, ec);
    if (ec) return false;
    parts_.pop_back();
    return follow(next.native());
  }

  fs::path current() const {
    fs::path p = root_;
    for (const auto& part : parts_) p /= part;
    return p;
  }

  const fs::path& root_;
  std::vector<std::string> parts_;
  int hops_ = 0;
};

}  // namespace

bool link_resolves_inside(const fs::path& root, const fs::path& relative) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / relative, ec);
  if (ec) return false;
  Walk walk(root);
  return walk.start_at_parent_of(relative) && walk.follow(target.native());
}

std::optional<fs::path> first_escaping_link(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(root);
    if (it->is_symlink(ec) && !link_resolves_inside(root, relative)) return relative;
  }
  // A folder that cannot be walked may hide a link: it counts as one.
  if (ec) return fs::path(".");
  return std::nullopt;
}

}  // namespace korv::hardware
