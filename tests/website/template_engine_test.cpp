#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "website/template_engine.hpp"

namespace korv::website {
namespace {

class TemplateEngine : public ::testing::Test {
 protected:
  test::TempDir dir{"korv-template"};
  void SetUp() override {
    partial("header", "<h1>{{NAME}}</h1>");
    partial("outer", "[{{>inner}}]");
    partial("inner", "in");
    partial("self", "x{{>self}}");
    partial("Mixed_case-1", "ok");
    partial("binary", std::string("\xff\xfe", 2));
    partial("tags", "{{#OPEN}}open{{/OPEN}}");
  }
  void partial(const std::string& name, const std::string& content) {
    test::write_file(dir.path() / "_partials" / (name + ".html"), content);
  }
};

TEST_F(TemplateEngine, EveryTagFormAndEdgeCase) {
  const TokenMap tokens = {
      {"NAME", "Main Street Cafe"}, {"ONE", "1"},        {"FALSE_CAP", "False"}, {"NO", "no"},
      {"EMPTY", ""},                {"ZERO", "0"},       {"NULL", "null"},       {"PADDED_FALSE", " false "},
      {"NULL_CAP", "NULL"},         {"DOUBLE_ZERO", "00"}, {"SPACES", "  "},     {"PADDED", " word "},
      {"HTML", "<b>&\"'</b>"},      {"TAG", "{{NAME}}"}, {"PHONE", "555-0100"},  {"A", "yes"},
      {"B", "yes"},                 {"OPEN", "1"},       {"IDEO_SPACE", "\u3000"},
  };
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Partials.
      {"{{>header}}", "<h1>Main Street Cafe</h1>"},
      {"{{>outer}}", "[in]"},
      {"{{>missing}}|", "|"},
      {"{{>binary}}|", "|"},
      {"{{>Mixed_case-1}}", "ok"},
      {"{{>self}}", "xxxxx{{>self}}"},  // five passes, then the tag stays
      {"{{>tags}}", "open"},            // a partial's tags are resolved afterwards
      {"{{> header}}", "{{> header}}"},
      {"{{>head.er}}", "{{>head.er}}"},
      // Sections and truthiness.
      {"{{#ONE}}y{{/ONE}}", "y"},
      {"{{#FALSE_CAP}}y{{/FALSE_CAP}}", "y"},
      {"{{#NO}}y{{/NO}}", "y"},
      {"{{#NULL_CAP}}y{{/NULL_CAP}}", "y"},
      {"{{#DOUBLE_ZERO}}y{{/DOUBLE_ZERO}}", "y"},
      {"{{#ABSENT}}y{{/ABSENT}}", ""},
      {"{{#EMPTY}}y{{/EMPTY}}", ""},
      {"{{#ZERO}}y{{/ZERO}}", ""},
      {"{{#NULL}}y{{/NULL}}", ""},
      {"{{#PADDED_FALSE}}y{{/PADDED_FALSE}}", ""},
      {"{{#IDEO_SPACE}}y{{/IDEO_SPACE}}", ""},
      {"{{^PHONE}}Call us{{/PHONE}}", ""},
      {"{{^ABSENT}}Call us{{/ABSENT}}", "Call us"},
      {"{{^SPACES}}Call us{{/SPACES}}", "Call us"},
      {"{{#ONE}}{{/ONE}}", ""},
      {"{{#ONE}}a\nb\n{{/ONE}}", "a\nb\n"},
      {"{{#A}}x{{/B}}", "{{#A}}x{{/B}}"},
      {"{{#A}}1{{#B}}2{{/B}}3{{/A}}", "123"},
      {"{{#ABSENT}}1{{#B}}2{{/B}}3{{/ABSENT}}", ""},
      {"{{#A}}x{{#A}}y{{/A}}z{{/A}}", "xyz"},
      {"{{#A}}no closer", "{{#A}}no closer"},
      {"{{#A}}1{{#B}}2{{/C}}3{{/A}}", "{{#A}}1{{#B}}2{{/C}}3{{/A}}"},  // a mismatch keeps its enclosing section
      {"{{#a}}x{{/a}}", "{{#a}}x{{/a}}"},
      {"{{#A}}{{NAME}}{{/A}}", "Main Street Cafe"},
      {"{{#A}}x{{/A}}{{#ABSENT}}y{{/ABSENT}}{{^ABSENT}}z{{/ABSENT}}", "xz"},
      // Tokens and filters.
      {"{{NAME}}", "Main Street Cafe"},
      {"{{ABSENT}}|", "|"},
      {"{{CITY|default:our town}}", "our town"},
      {"{{EMPTY|default:our town}}", "our town"},
      {"{{SPACES|default:our town}}", "our town"},
      {"{{NAME|default:our town}}", "Main Street Cafe"},
      {"{{ABSENT|url:Your Business}}", "Your+Business"},
      {"{{NAME|url:Your Business}}", "Main+Street+Cafe"},
      {"{{ABSENT|default:}}|", "|"},
      {"{{SPACES}}|", "|"},
      {"{{PADDED}}", " word "},
      {"{{HTML}}", "<b>&\"'</b>"},
      {"{{TAG}}", "{{NAME}}"},  // inserted text is not scanned again
      {"{{ABSENT|default:{{NAME}}", "{{NAME"},  // the filter text stops at the first "}"
      // Not tags.
      {"{{name}}", "{{name}}"},
      {"{{NAME|upper:x}}", "{{NAME|upper:x}}"},
      {"{{ NAME }}", "{{ NAME }}"},
      {"{{NAME }}", "{{NAME }}"},
      {"{{}}", "{{}}"},
      {"{NAME}", "{NAME}"},
      {"{{{NAME}}}", "{Main Street Cafe}"},
      {"{{NAME", "{{NAME"},
      {"{{NAME|default:x}y}}", "{{NAME|default:x}y}}"},
      {"{{/A}}{{^}}{{#}}", "{{/A}}{{^}}{{#}}"},
      {"plain text, no tags: { } }} {", "plain text, no tags: { } }} {"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.in, tokens, dir.path()), c.out) << c.in;
}

TEST_F(TemplateEngine, SectionsNestTwentyDeep) {
  const TokenMap tokens = {{"A", "1"}};
  auto nest = [](int levels) {
    std::string text = "x";
    for (int i = 0; i < levels; ++i) text = "{{#A}}" + text + "{{/A}}";
    return text;
  };
  EXPECT_EQ(render(nest(20), tokens, dir.path()), "x");
  EXPECT_EQ(render(nest(21), tokens, dir.path()), "{{#A}}x{{/A}}");  // the outermost level stays
}

TEST_F(TemplateEngine, SelfMultiplyingPartialsStopGrowing) {
  std::string body(1024, 'p');
  for (int i = 0; i < 64; ++i) body += "{{>bomb}}";
  partial("bomb", body);
  std::string out = render("{{>bomb}}", {}, dir.path());
  EXPECT_LE(out.size(), kMaxPartialGrowth + 9);
  EXPECT_GT(out.size(), 1024u * 64);
}

// The cap is on what partials add: a page larger than it still expands.
TEST_F(TemplateEngine, ALargePageStillExpandsItsPartials) {
  partial("p", "<p>");
  std::string page(kMaxPartialGrowth + (1u << 20), 'x');
  page += "{{>p}}{{NAME}}";
  std::string out = render(page, {{"NAME", "Name"}}, dir.path());
  ASSERT_EQ(out.size(), page.size() - 14 + 7);
  EXPECT_TRUE(out.ends_with("x<p>Name"));
}

}  // namespace
}  // namespace korv::website
