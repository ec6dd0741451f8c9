#include "support/forward_harness.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <utility>
#include <vector>


namespace korv::test {
namespace {

void write_string(const std::string& text, std::string& out) {
  out += '"';
  bool escaped_letter = false;
  for (unsigned char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '/') {
      out += "\\/";
    } else if (c < 0x20 || (letter && !escaped_letter)) {
      out += fmt::format("\\u{:04x}", c);
      escaped_letter = escaped_letter || letter;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write_noncanonical(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += "{ ";
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &*it);
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it != members.rbegin()) out += " ,\n ";
      write_string(it->first, out);
      out += " : ";
      write_noncanonical(*it->second, out);
    }
    out += " }";
  } else if (v.is_array()) {
    out += "[ ";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += " , ";
      write_noncanonical(v[i], out);
    }
    out += " ]";
  } else if (v.is_string()) {
    write_string(v.get_ref<const std::string&>(), out);
  } else {
    out += v.dump();
  }
}

}  // namespace

std::string noncanonical_text(const Json& value) {
  std::string out;
  write_noncanonical(value, out);
  return out;
}

ForwardHarness::ForwardHarness(std::initializer_list<Register> registers, bool fake_node) : IpcHarness(registers) {
  if (fake_node) node_.emplace();
}

void check_row(ForwardHarness& h, const RowCase& c) {
  std::size_t before = h.node().count();
  h.node().answer_text(c.reply);
  // The payload as a caller may write it: members in another order, blanks,
  // escapes. What is forwarded is the value, written anew, never that text.
  // A row that gives none (`{}` makes a null Json) sends no arguments: an
  // empty object, as the page sends a call without them.
  const Json payload = c.payload.is_null() ? Json::object() : c.payload;
  const std::string text = noncanonical_text(payload);
  ASSERT_EQ(Json::parse(text), payload) << text;
  EXPECT_EQ(outcome(h.call_text(c.command, text)), c.answer) << c.command << " " << text;
  auto calls = h.node().calls();
  if (c.sent.empty()) {
    EXPECT_EQ(calls.size(), before) << c.command << " must not reach the Node program";
    return;
  }
  ASSERT_EQ(calls.size(), before + 1) << c.command << " must make one Node call";
  const auto& args = calls.back().args;
  // A spilled argument is compared by the content of its file.
  std::vector<std::string> seen;
  std::size_t staged = 0;
  for (const auto& a : args) seen.push_back(a.starts_with("@kvmsg:") ? calls.back().staged.at(staged++) : a);
  EXPECT_EQ(seen, c.sent) << c.command << " " << payload.dump();
}

}  // namespace korv::test
