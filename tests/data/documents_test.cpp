// The user's and the businesses' documents, avatars and presets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "data/avatars.hpp"
#include "data/businesses.hpp"
#include "data/documents.hpp"
#include "data/presets.hpp"
#include "data/text_file.hpp"
#include "data_fixture.hpp"
#include "document_rows.hpp"
#include "platform/opener.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::test {
namespace {

using namespace data;
namespace fs = std::filesystem;

// Adds nothing to DataTest; it gives these tests their own suite name. GoogleTest builds a new
// fixture for each test, so each starts with a new home folder and secret store.
class Documents : public DataTest {};

// The whole Result is compared, so a failure with some other text would not pass for an empty
// document.
TEST_F(Documents, MissingDocumentsReadAsEmptyExceptTheUserProfile) {
  EXPECT_EQ(get_user_profile(), Result<std::string>(fail("Profile not found")));
  // The braces hold answers, not functions: all six reads have run before the first comparison.
  for (auto read : {load_personality(), get_website_info(), get_tc_state(), get_site_brief("s"), get_bb_state({}),
                    get_business_profile({}, {})}) {
    EXPECT_EQ(read, Result<std::string>(""));
  }
}

TEST_F(Documents, SavedTextsComeBackByteForByte) {
  // One document with its save, its read and the exact text a successful save answers with.
  struct Case {
    std::string file;
    std::function<Result<std::string>(const std::string&)> save;
    std::function<Result<std::string>()> read;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"user-profile.md", save_user_profile, get_user_profile, "User profile saved"},
      {"personality.md", save_personality, load_personality, "Personality saved"},
      {"website-info.md", save_website_info, get_website_info, "Website info saved"},
      {"true-calling.json", save_tc_state, get_tc_state, "True calling state saved"},
  };
  // Deliberately not JSON, although one of the files is true-calling.json: the text has to be
  // stored unparsed. The three-byte check mark and the two closing newlines would show any
  // re-encoding or trimming.
  const std::string text = "not { json \xE2\x9C\x93\n\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.save(text), Result<std::string>(c.answer));
    // The raw file is checked apart from the read, because a change made by the save and undone by
    // the read would pass a round trip alone.
    EXPECT_EQ(get(c.file), text);
    EXPECT_EQ(c.read(), Result<std::string>(text));
  }
  // A document that is not UTF-8 is a read failure, not a missing file.
  put("personality.md", "\xFF");
  // The byte 0xFF occurs nowhere in valid UTF-8, so a single one is enough.
  EXPECT_EQ(load_personality(), Result<std::string>(fail("Failed to read personality file: the file is not valid UTF-8 text")));
  // The file saved above has to go first, since create_directories fails where a regular file
  // already has the name.
  fs::remove(data() / "true-calling.json");
  fs::create_directories(data() / "true-calling.json");
  EXPECT_EQ(get_tc_state(), Result<std::string>(fail("Failed to read true calling state: Is a directory")));
  // Where the data folder cannot be made.
  fs::remove_all(data());
  // A regular file now has the folder's name, so the folder cannot be created. Only the start of
  // the message is compared below; the rest is left open.
  write_file(data(), "a file");
  auto saved = save_website_info("x");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to create .korv directory: ")) << saved.error();
}

// Documents are read and written whole but never without bound: a file
// past the bound is refused unread, a save past it is refused, and what
// stands in a document's place and is no regular file is never opened (a
// FIFO would hold the window until someone wrote to it).
TEST_F(Documents, EveryDocumentIsARegularFileOfBoundedSizeReplacedWhole) {
  // The read says "File" and the save says "Document", so each message shows which side refused.
  // Both are built from the constant and follow it when it changes.
  const std::string over = fmt::format("File is larger than {} bytes", kMaxTextFileBytes);
  const std::string refused = fmt::format("Document is larger than {} bytes", kMaxTextFileBytes);
  const std::string at_limit(kMaxTextFileBytes, 'x');
  TempDir elsewhere("korv-linked-documents");
  // An answer in short: the error, or how many bytes came back.
  const auto brief = [](const Result<std::string>& r) {
    // Keeps megabytes of text out of a failure message. Two answers of equal length look the same
    // here, so contents are compared separately where they matter.
    return r ? fmt::format("{} bytes", r->size()) : "error: " + r.error();
  };
  for (const auto& row : document_rows()) {
    SCOPED_TRACE(row.file);
    const auto path = data() / row.file;
    // What a failed read answers, row by row. Avatars are tested first because their read_error is
    // empty too, and they would otherwise be expected to say "Profile not found". An unreadable
    // avatar is simply absent from the list, so the reason is lost; the user profile also has one
    // text for every cause.
    const auto read_failure = [&](const std::string& why) {
      if (row.file.starts_with("avatars/")) return Result<std::string>(fail("not listed"));
      return Result<std::string>(fail(row.read_error.empty() ? "Profile not found" : row.read_error + why));
    };
    // A file that states more than the bound.
    fs::create_directories(path.parent_path());
    fs::remove(path);
    write_file(path, "");
    // Growing the file by resize gives it a size one byte past the bound without writing that much
    // content.
    fs::resize_file(path, kMaxTextFileBytes + 1);
    EXPECT_EQ(brief(row.read()), brief(read_failure(over)));

    // At the bound both ways; one byte more is refused and changes nothing.
    ASSERT_TRUE(row.save(at_limit));
    // The avatar row sends this text as base64, which is about a third longer, and it still has to
    // be accepted: the bound counts the decoded bytes.
    EXPECT_TRUE(row.read() == Result<std::string>(at_limit)) << "not read back whole";
    EXPECT_EQ(row.save(at_limit + "x"), Result<std::string>(fail(row.write_error + refused)));
    // The earlier save at the limit is still there, so the refusal came before the file was
    // touched.
    EXPECT_TRUE(read_file(path) == at_limit) << "changed by a refused save";

    // Through a link: the linked file is replaced and keeps its mode.
    fs::remove(path);
    // The target lies in another temporary folder, so the save has to follow the link out of the
    // data folder.
    const auto linked = elsewhere / fs::path(row.file).filename();
    write_file(linked, "old");
    ::chmod(linked.c_str(), 0640);
    fs::create_symlink(linked, path);
    ASSERT_TRUE(row.save("new"));
    // Renaming a new file over the link's own path would leave a regular file here and the linked
    // file unchanged.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_file(linked), "new");
    EXPECT_EQ(mode_of(linked), 0640u);

    // A FIFO: refused at once both ways, and left as it was.
    fs::remove(path);
    // The remove above took away only the link, not its target, so the name is free for the FIFO.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(brief(row.read()), brief(read_failure("Not a regular file")));
    EXPECT_EQ(row.save("text"), Result<std::string>(fail(row.write_error + "Not a regular file")));
    // A save that replaced whatever held the name would have left a regular file here.
    EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
  }
}

// Characters outside the allowed set are dropped rather than refused: "../x" loses its dots and
// slash and becomes x.md inside site-briefs. An id is refused only when nothing is left of it, as
// with "!!!".
TEST_F(Documents, SiteIdsKeepLettersDigitsDashesAndUnderscores) {
  struct Case {
    std::string id;
    std::optional<std::string> file;
  };
  // The check mark's literal is split before "b" because a hex escape takes every hex digit that
  // follows, and b is one.
  const std::vector<Case> cases = {
      {"My Site #1", "MySite1.md"},
      {"../x", "x.md"},
      {"caf\xC3\xA9-\xD9\xA1\xD9\xA2_v", "caf\xC3\xA9-\xD9\xA1\xD9\xA2_v.md"},  // an accented letter, Arabic-Indic digits
      {"\xE2\x92\xB6\xE2\x85\xA0", "\xE2\x92\xB6\xE2\x85\xA0.md"},              // circled A (Alphabetic), Roman one (Nl)
      {"\xE0\xA4\xA8\xE0\xA4\xBE", "\xE0\xA4\xA8\xE0\xA4\xBE.md"},              // a Devanagari vowel sign counts
      {"a\xE2\x9C\x93" "b", "ab.md"},                                             // a check mark does not
      {"!!!", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto saved = save_site_brief(c.id, "brief " + c.id);
    if (c.file) {
      EXPECT_EQ(saved, Result<std::string>("Site brief saved"));
      EXPECT_EQ(get("site-briefs/" + *c.file), "brief " + c.id);
      // The read gets the unfiltered id and has to reach the same file, so both sides must filter
      // alike. Ids that differ only in dropped characters share one file.
      EXPECT_EQ(get_site_brief(c.id), Result<std::string>("brief " + c.id));
    } else {
      EXPECT_EQ(saved, Result<std::string>(fail("Invalid site ID")));
      EXPECT_EQ(get_site_brief(c.id), Result<std::string>(fail("Invalid site ID")));
      EXPECT_TRUE(fs::is_directory(data() / "site-briefs"));
    }
  }
}

// The steps build on each other: each save decides which of the two folders holds the profile when
// the next one starts.
TEST_F(Documents, TheBusinessProfileMovesToTheOverrideFolderWhenSavedThere) {
  TempDir elsewhere("korv-override");
  auto business = *get_business_dir(std::string("biz_1"));
  const auto in_business = business / "business-profile.md";
  const auto in_override = elsewhere.path() / "business-profile.md";

  // A blank override counts as none.
  ASSERT_TRUE(save_business_profile("one", std::string("biz_1"), std::string("   ")));
  EXPECT_EQ(read_file(in_business), "one");

  // Read through an override that has none: the business folder's copy,
  // which stays where it is (a read changes nothing).
  EXPECT_EQ(get_business_profile(std::string("biz_1"), elsewhere.path().string()), Result<std::string>("one"));
  EXPECT_FALSE(fs::exists(in_override));
  EXPECT_EQ(read_file(in_business), "one");
  // Saved through the override: the profile moves there.
  ASSERT_TRUE(save_business_profile("one more", std::string("biz_1"), elsewhere.path().string()));
  EXPECT_EQ(read_file(in_override), "one more");
  EXPECT_FALSE(fs::exists(in_business));

  // Saved back into the business folder, then saved through the override: one copy.
  ASSERT_TRUE(save_business_profile("two", std::string("biz_1"), std::nullopt));
  ASSERT_TRUE(save_business_profile("three", std::string("biz_1"), elsewhere.path().string()));
  EXPECT_EQ(read_file(in_override), "three");
  EXPECT_FALSE(fs::exists(in_business));

  // An override that names the business folder itself deletes nothing.
  ASSERT_TRUE(save_business_profile("four", std::string("biz_1"), (business / "." / "").string()));
  EXPECT_EQ(read_file(in_business), "four");

  // An override that cannot be made: the text is still the answer, and stays put.
  write_file(elsewhere / "file", "x");
  // "file" is a regular file, so no folder can exist below it. The read falls back to the business
  // folder's copy instead of failing.
  EXPECT_EQ(get_business_profile(std::string("biz_1"), (elsewhere / "file" / "sub").string()), Result<std::string>("four"));
  EXPECT_EQ(read_file(in_business), "four");
}

TEST_F(Documents, AnOverrideNamingTheBusinessFolderAnotherWayKeepsTheProfile) {
  auto business = *get_business_dir(std::string("biz_1"));
  fs::create_directory_symlink(business, home() / "link-to-business");
  // Each target differs from the business folder as text but leads to the same place, so comparing
  // strings is not enough to tell whether a move is due.
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"through ..", (business / ".." / "biz_1").string()},
      {"a symbolic link", (home() / "link-to-business").string()},
      {"relative to the working folder", fs::relative(business).string()},
  };
  for (const auto& [name, target] : spellings) {
    SCOPED_TRACE(name);
    // The text differs for each spelling, so a profile left by the previous round cannot satisfy
    // the checks.
    const std::string text = "profile saved " + name;
    ASSERT_EQ(save_business_profile(text, std::string("biz_1"), target), Result<std::string>("Business profile saved"));
    EXPECT_EQ(read_file(business / "business-profile.md"), text);
    EXPECT_EQ(get_business_profile(std::string("biz_1"), target), Result<std::string>(text));
    EXPECT_EQ(get_business_profile(std::string("biz_1"), std::nullopt), Result<std::string>(text));
  }
}

TEST_F(Documents, BusinessDocumentsRefuseIdsThatLeaveTheirFolder) {
  for (auto id : {"..", "../x", "a/b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(save_bb_state("x", std::string(id)), Result<std::string>(fail("Invalid business")));
    EXPECT_EQ(get_bb_state(std::string(id)), Result<std::string>(fail("Invalid business")));
    EXPECT_EQ(save_business_profile("x", std::string(id), std::nullopt), Result<std::string>(fail("Invalid business")));
    EXPECT_EQ(get_business_profile(std::string(id), std::nullopt), Result<std::string>(fail("Invalid business")));
  }
  // Had ".." been accepted, businesses/.. would be the data folder itself and the state would have
  // landed here.
  EXPECT_FALSE(exists("business-builder.json"));
  EXPECT_FALSE(fs::exists(home() / "x"));
  // A NUL would cut the folder's path short.
  auto business = *get_business_dir(std::string("biz_1"));
  // The length is given because the constructor would otherwise stop at the leading NUL and append
  // nothing: one NUL and the ten characters of "/elsewhere" make 11.
  const std::string cut = business.string() + std::string("\0/elsewhere", 11);
  const Result<std::string> refused = fail("Invalid targetDir: a folder name cannot hold a NUL character");
  write_file(business / "business-profile.md", "kept");
  // A system call would read this path only up to the NUL, which is exactly the business folder,
  // so the profile there shows whether anything was written.
  EXPECT_EQ(save_business_profile("x", std::string("biz_1"), cut), refused);
  EXPECT_EQ(get_business_profile(std::string("biz_1"), cut), refused);
  EXPECT_EQ(read_file(business / "business-profile.md"), "kept");
}

TEST_F(Documents, TheBuilderStateFollowsTheSelectedBusiness) {
  fs::create_directories(data());
  ASSERT_TRUE(set_active_business("biz_7"));
  EXPECT_EQ(save_bb_state("{\"step\":2}", std::nullopt), Result<std::string>("Business builder state saved"));
  EXPECT_EQ(get("businesses/biz_7/business-builder.json"), "{\"step\":2}");
  // An empty id counts as no id and leads to the selected business.
  EXPECT_EQ(get_bb_state(std::string("")), Result<std::string>("{\"step\":2}"));
  // A named business without a state answers empty; it does not borrow the selected one's.
  EXPECT_EQ(get_bb_state(std::string("other")), Result<std::string>(""));
}

TEST_F(Documents, AvatarsAreStoredUnderFilteredNames) {
  // Listing creates the folder when it is missing, as the next check shows.
  EXPECT_EQ(list_avatar_files(), Result<std::vector<AvatarFile>>(std::vector<AvatarFile>{}));
  EXPECT_TRUE(fs::is_directory(data() / "avatars"));
  // The space and the exclamation mark are dropped and the dot is kept. The answer is the stored
  // name, which can differ from the one sent. "QUJD" is base64 for "ABC".
  EXPECT_EQ(save_avatar_file("my avatar!.png", "data:image/png;base64,QUJD"), Result<std::string>("myavatar.png"));
  EXPECT_EQ(get("avatars/myavatar.png"), "ABC");
  // Only the text after the comma is used; what stands before it is not checked.
  EXPECT_EQ(save_avatar_file("raw.gif", "x,QUJD"), Result<std::string>("raw.gif"));
  EXPECT_EQ(save_avatar_file("a.png", "no comma"), Result<std::string>(fail("Invalid data URL")));
  // Dots pass the filter, so ".." still names the parent folder, while "!!!" filters down to
  // nothing. Neither leaves a file name that can be written.
  for (auto name : {"..", "!!!"}) {
    auto saved = save_avatar_file(name, "x,QUJD");
    ASSERT_FALSE(saved) << name;
    EXPECT_TRUE(saved.error().starts_with("Failed to write avatar: ")) << saved.error();
  }
  // Two characters are not a full group of four, so they decode to no bytes, and the save still
  // succeeds with an empty file.
  EXPECT_EQ(save_avatar_file("short.png", "x,QU"), Result<std::string>("short.png"));
  EXPECT_EQ(get("avatars/short.png"), "");
}

// The extension is matched without regard to case, and an empty image is listed with an empty
// payload. SVG is left out, as are a name without an extension, ".png" (a hidden name, not an
// extension) and a folder called x.png.
TEST_F(Documents, TheAvatarListHoldsImagesOnly) {
  put("avatars/Photo.JPG", "jpg");
  put("avatars/logo.svg", "svg");
  put("avatars/noext", "x");
  put("avatars/.png", "hidden");
  put("avatars/x.png/inside", "folder");
  put("avatars/a.webp", "");
  auto list = list_avatar_files();
  ASSERT_TRUE(list);
  std::map<std::string, std::string> by_name;
  // Folder iteration has no fixed order, so the entries are sorted by name before they are
  // compared.
  for (const auto& a : *list) by_name[a.name] = a.data;
  EXPECT_EQ(by_name, (std::map<std::string, std::string>{{"Photo.JPG", "data:image/jpeg;base64,anBn"},
                                                          {"a.webp", "data:image/webp;base64,"}}));
  EXPECT_EQ(json::write(list->front()).find("{\"name\":"), 0u);
}

TEST(AvatarPayload, DecodesLeniently) {
  struct Case {
    std::string text;
    Result<std::string> bytes;
  };
  // Input is taken in groups of four and an incomplete last group is dropped: "QUJDRA" gives only
  // "ABC". Whitespace is skipped, U+00A0 and U+2028 included. Padding does not end the input, so
  // "QQ==QQ==" gives "AA"; in "QQ=B" the "=" drops the second byte only, and B still yields 0x01.
  // A group cannot start with "=", and the URL alphabet's "-" is refused. A bad byte is reported
  // as the character of that number: 0xC3 becomes U+00C3, written C3 83.
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QUJDRA", "ABC"},
      {"QU\nJD", "ABC"},
      {"Q U\xC2\xA0J\xE2\x80\xA8" "D", "ABC"},
      {"QQ=B", std::string("A\x01", 2)},
      {"QQ==QQ==", "AA"},
      {"Q", ""},
      {"", ""},
      {"QQ-_", fail("Invalid base64 char: -")},
      {"=AAA", fail("Invalid base64 char: =")},
      {"QQ\xC3\xA9=", fail("Invalid base64 char: \xC3\x83")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

class Presets : public DataTest {
 protected:
  void SetUp() override {
    bundled_ = NodeStandIn::shared().resource_dir() / "presets";
    fs::remove_all(bundled_);
    write_file(bundled_ / "coach.md", "bundled coach");
    write_file(bundled_ / "mentor.md", "bundled mentor");
    write_file(bundled_ / "LOUD.MD", "capital");
    write_file(bundled_ / "notes.txt", "text");
    fs::create_directories(bundled_ / "folder.md");
  }
  void TearDown() override { fs::remove_all(bundled_); }
  fs::path bundled_;
};

TEST_F(Presets, TheUsersCopyWinsAndTheBundledOneIsTheFallback) {
  EXPECT_EQ(read_preset_personality("coach"), Result<std::string>("bundled coach"));
  put("presets/coach.md", "my coach");
  EXPECT_EQ(read_preset_personality("coach"), Result<std::string>("my coach"));
  EXPECT_EQ(read_preset_personality("nobody"), Result<std::string>(fail("Preset 'nobody' not found")));
  // An empty name passes the name check and fails only as not found.
  EXPECT_EQ(read_preset_personality(""), Result<std::string>(fail("Preset '' not found")));
  // Stricter than site ids: an underscore and an accented letter are refused here, and a bad name
  // is an error instead of being filtered.
  for (auto name : {"my_preset", "../x", "caf\xC3\xA9", "a b"}) {
    EXPECT_EQ(read_preset_personality(name), Result<std::string>(fail("Invalid preset name"))) << name;
  }
}

TEST_F(Presets, SeedingAddsOnlyMissingMarkdownFiles) {
  put("presets/coach.md", "edited");
  auto folder = ensure_presets_folder();
  EXPECT_EQ(folder, Result<std::string>((data() / "presets").string()));
  EXPECT_EQ(get("presets/coach.md"), "edited");
  EXPECT_EQ(get("presets/mentor.md"), "bundled mentor");
  // The extension is compared exactly, so capitals do not count as Markdown.
  EXPECT_FALSE(exists("presets/LOUD.MD"));
  EXPECT_FALSE(exists("presets/notes.txt"));
  EXPECT_FALSE(exists("presets/folder.md"));
  // Seeding looks only at which files are missing, so a preset the user deleted comes back with
  // the next call.
  fs::remove(data() / "presets/mentor.md");
  ASSERT_TRUE(ensure_presets_folder());
  EXPECT_EQ(get("presets/mentor.md"), "bundled mentor");
}

TEST_F(Presets, OpeningFoldersWithoutAnOpener) {
  // The only candidate is looked for under a path that does not exist, so no real file manager
  // opens while the test runs.
  opener::ScopedOpener none(std::make_shared<opener::DesktopOpener>(
      std::vector<opener::DesktopOpener::Candidate>{{"xdg-open"}}, std::string("/nonexistent")));
  auto presets = open_presets_folder();
  ASSERT_FALSE(presets);
  EXPECT_TRUE(presets.error().starts_with("Could not open presets folder: ")) << presets.error();
  // Seeding comes before opening, so the presets are in place although the call failed.
  EXPECT_EQ(get("presets/coach.md"), "bundled coach");
  // Unlike the presets folder, the logs folder answers with its path even when nothing can open
  // it.
  EXPECT_EQ(open_logs_folder(), Result<std::string>((data() / "logs").string()));
  EXPECT_TRUE(fs::is_directory(data() / "logs"));
}

}  // namespace
}  // namespace korv::test
