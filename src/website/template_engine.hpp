#pragma once
// The website template engine: one pure function from a template file's text,
// the token map and the template's folder to the finished text. Three phases,
// always in this order:
//
//   partials   {{>name}}                    the file _partials/<name>.html of the
//              (name: [a-zA-Z0-9_-]+)       template folder; missing, not UTF-8 or
//                                           not readable as a template file
//                                           gives ""; at most 5 passes, so
//                                           includes nest 5 deep
//   sections   {{#NAME}}body{{/NAME}}       body when the token is truthy, else ""
//              {{^NAME}}body{{/NAME}}       body when it is not
//              (NAME: [A-Z0-9_]+)           a body never holds "{{#", "{{^" or
//                                           "{{/": each pass resolves innermost
//                                           sections only; at most 20 passes;
//                                           opener and closer of different
//                                           names stay as written
//   tokens     {{NAME}}                     the value; absent or blank gives ""
//              {{NAME|default:text}}        text when the value is blank
//              {{NAME|url:text}}            the same, spaces turned into "+"
//                                           one pass; inserted text is not
//                                           scanned again
//
// A token is truthy when present and its value, trimmed of Unicode white
// space, is none of "", "0", "null" and "false" (exactly, case-sensitively).
// Nothing is escaped; anything that is not one of these tags is plain text.
// The engine never fails and writes nothing.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace korv::website {

using TokenMap = std::map<std::string, std::string, std::less<>>;

// Partial expansion adds at most this many bytes to a text: a partial that
// includes itself several times would otherwise multiply the page by its
// tag count at every pass. The pass that would exceed it is not made. Only
// the growth counts, so a page that is large already still expands.
inline constexpr std::size_t kMaxPartialGrowth = 64u << 20;

// The most any template file (page, partial, asset, favicon, booking widget,
// relay source) is read of, as much as the program reads of an image
// elsewhere: an asset may be a photograph. Only a regular file is read, so a
// FIFO or a device in a template fails at once instead of holding the build.
inline constexpr std::size_t kMaxTemplateFileBytes = 24u << 20;

std::string render(std::string_view text, const TokenMap& tokens, const std::filesystem::path& template_dir);

// The same for many files of one template: partial files are read once, and
// the working buffers keep their memory from one file to the next.
class TemplateRenderer {
 public:
  TemplateRenderer(const TokenMap& tokens, const std::filesystem::path& template_dir);
  // Replaces `out` with the rendered text.
  void render(std::string_view text, std::string& out);

 private:
  const std::string& partial(std::string_view name);
  const TokenMap& tokens_;
  std::filesystem::path partials_dir_;
  std::map<std::string, std::string, std::less<>> partials_;
  std::string a_, b_;
};

// Whether sections treat the token as set.
bool is_truthy(const TokenMap& tokens, std::string_view name);

}  // namespace korv::website
