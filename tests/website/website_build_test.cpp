#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "data/data_folder.hpp"
#include "data/pending_saves.hpp"
#include "support/child_run.hpp"
#include "support/fifo_reader.hpp"
#include "support/resource_fixture.hpp"
#include "support/killed_at_rename.hpp"
#include "support/temp_dir.hpp"
#include "website/website_build.hpp"

namespace korv::website {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const std::string kPng("\x89PNG\r\n\x1a\n\0\xff{{NAME}}", 18);
const std::string kIcon("\0\0\1\0\xfe\xff", 6);

std::string this_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::to_string(local.tm_year + 1900);
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Another local user (nobody) swapping a folder of its own, `name` in
// `root`, with a link to `target`, as fast as it can until this goes: the
// two change places in one rename where the file system can, else in four.
class FolderSwapper {
 public:
  FolderSwapper(const fs::path& root, const std::string& name, const fs::path& target)
      : folder_((root / name).string()), link_((root / (name + ".link")).string()),
        aside_((root / (name + ".aside")).string()) {
    int ready[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
    const std::string to = target.string();  // no allocation after the fork
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      if (::mkdir(folder_.c_str(), 0777) != 0 || ::symlink(to.c_str(), link_.c_str()) != 0) ::_exit(3);
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      pollfd told{stop[0], POLLIN, 0};
      while (::poll(&told, 1, 0) == 0) {
        if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) continue;
        (void)::rename(folder_.c_str(), aside_.c_str());
        (void)::rename(link_.c_str(), folder_.c_str());
        (void)::rename(folder_.c_str(), link_.c_str());
        (void)::rename(aside_.c_str(), folder_.c_str());
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char c;
    ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~FolderSwapper() { stop(); }
  bool ready() const { return ready_; }
  // Stops the swapping; afterwards the folder is at `name` or `name.link`.
  void stop() {
    if (stop_ < 0) return;
    ::close(stop_);
    stop_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  fs::path folder() const { return fs::is_symlink(folder_) ? fs::path(link_) : fs::path(folder_); }

 private:
  std::string folder_, link_, aside_;
  pid_t pid_ = -1;
  int stop_ = -1;
  bool ready_ = false;
};

class WebsiteBuild : public ::testing::Test {
 protected:
  fs::path templates = test::install_resource("website-templates");
  test::TempDir out_root{"korv-site"};
  fs::path out = out_root.path() / "site";

  void SetUp() override {
    test::write_file(templates / "cafe" / "logo.png", kPng);
    test::write_file(templates / "cafe" / "favicon.ico", kIcon);
  }
  // A template of its own: a manifest and its files.
  void make_template(const std::string& id, const Json& manifest, const std::map<std::string, std::string>& files) {
    test::write_file(templates / id / "manifest.json", manifest.dump());
    for (const auto& [name, content] : files) test::write_file(templates / id / name, content);
  }
  Result<WebsiteBuildResult> build(const std::string& id, TokenMap tokens = {}, fs::path into = {}) {
    return website_build({id, (into.empty() ? out : into).string(), std::move(tokens)});
  }
  std::string output(const std::string& name) const { return test::read_file(out / name); }
  // A page in the folder "blog" of the output.
  void make_blog_template() {
    make_template("blog", {{"pages", {{{"file", "index.html"}}, {{"file", "blog/post.html"}}}}},
                  {{"index.html", "home"}, {"blog/post.html", "post"}});
  }
  // A folder of the owner's, out of the output, holding `files` (mode 0600).
  fs::path owners_folder(const std::string& name, const std::vector<std::string>& files) {
    const fs::path owners = out_root.path() / name;
    fs::create_directories(owners);
    ::chmod(owners.c_str(), 0700);
    for (const auto& file : files) {
      test::write_file(owners / file, "the owner's own");
      ::chmod((owners / file).c_str(), 0600);
    }
    return owners;
  }
};

// The owner's folder holds just `files`, each as owners_folder left it:
// "the owner's own", mode 0600, inode `inodes` recorded (when given).
void expect_untouched(const fs::path& owners, const std::vector<std::string>& files,
                      const std::map<std::string, ino_t>& inodes = {}) {
  EXPECT_EQ(entries_of(owners), std::set<std::string>(files.begin(), files.end()));
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::lstat((owners / name).c_str(), &st), 0);
    if (auto known = inodes.find(name); known != inodes.end()) {
      EXPECT_EQ(st.st_ino, known->second);
    }
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::read_file(owners / name), "the owner's own");
  }
}

TEST_F(WebsiteBuild, RendersPagesAndAssetsAndCopiesTheRestInOrder) {
  auto result = build("cafe", {{"BUSINESS_NAME", "Main Street Cafe"},
                               {"PHONE", "+1 (555) 010-0100"},
                               {"TAGLINE", "  "},
                               {"ABOUT", "<b>Since 1990</b>"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output_dir, out.string());
  EXPECT_EQ(result->files_written, (Names{"index.html", "about.html", "styles.css", "logo.png", "booking-widget.js"}));

  const std::string footer = "<footer>&copy; " + this_year() + " Main Street Cafe</footer>";
  EXPECT_EQ(output("index.html"),
            "<header><h1>Main Street Cafe</h1></header>\n"
            "<p>Fresh coffee daily</p>\n"
            "<a href=\"tel:+15550100100\">+1 (555) 010-0100</a>\n"
            "<a href=\"https://maps.example/?q=Main+Street+Cafe\">Map</a>\n" +
                footer + "\n");
  EXPECT_EQ(output("about.html"),
            "<header><h1>Main Street Cafe</h1></header>\n<p><b>Since 1990</b></p>\n" + footer + "\n");
  EXPECT_EQ(output("styles.css"), "body { color: #333; }\n");
  EXPECT_EQ(output("logo.png"), kPng);  // not UTF-8: copied, not rendered
  EXPECT_EQ(output("favicon.ico"), kIcon);
  EXPECT_EQ(output("booking-widget.js"), "window.booking = \"{{NOT_RENDERED}}\";\n");
  EXPECT_FALSE(fs::exists(out / "missing.css"));
  EXPECT_FALSE(fs::exists(out / "api"));
}

TEST_F(WebsiteBuild, DerivedTokens) {
  make_template("tokens", {{"pages", {{{"file", "p.html"}}}}}, {{"p.html", "{{YEAR}}|{{PHONE_DIGITS}}"}});
  struct Case {
    TokenMap tokens;
    std::string page;
  };
  const Case cases[] = {
      {{}, this_year() + "|"},
      {{{"YEAR", "1999"}}, "1999|"},
      {{{"PHONE", "+44 (20) 7946-0958"}}, this_year() + "|+442079460958"},
      {{{"PHONE", "call us"}}, this_year() + "|"},
      {{{"PHONE", "555"}, {"PHONE_DIGITS", "given"}}, this_year() + "|given"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(build("tokens", c.tokens));
    EXPECT_EQ(output("p.html"), c.page);
  }
}

TEST_F(WebsiteBuild, RefusalsAndFailures) {
  make_template("broken", {{"pages", {{{"file", "one.html"}}, {{"file", "missing.html"}}, {{"file", "two.html"}}}}},
                {{"one.html", "1"}, {"two.html", "2"}});
  make_template("nested", {{"pages", {{{"file", "blog/post.html"}}}}}, {{"blog/post.html", "post"}});
  test::write_file(templates / "not-json" / "manifest.json", "{pages");
  fs::create_directories(templates / "no-manifest");
  // An asset or widget that exists but cannot be read is no empty file.
  make_template("folder-asset", {{"assets", {"dir.css"}}}, {});
  fs::create_directories(templates / "folder-asset" / "dir.css");
  make_template("folder-widget", Json::object(), {});
  fs::create_directories(templates / "folder-widget" / "booking-widget.js");
  struct Case {
    std::string id;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"", "invalid template id"},
      {"a/b", "invalid template id"},
      {"a\\b", "invalid template id"},
      {"..", "invalid template id"},
      {"cafe..old", "invalid template id"},
      {"nope", "template 'nope' not found"},
      {"not-json", "parse manifest: "},
      {"no-manifest", "read manifest: "},
      {"broken", "read missing.html: "},
      {"nested", "write blog/post.html: "},
      {"folder-asset", "read dir.css: Is a directory"},
      {"folder-widget", "read booking-widget.js: Is a directory"},
  };
  for (const auto& c : cases) {
    auto result = build(c.id);
    ASSERT_FALSE(result) << c.id;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.id << ": " << result.error();
  }
  EXPECT_EQ(output("one.html"), "1");  // written before the failure: stays
  EXPECT_FALSE(fs::exists(out / "two.html"));
  EXPECT_FALSE(fs::exists(out / "dir.css"));
  EXPECT_FALSE(fs::exists(out / "booking-widget.js"));
  EXPECT_EQ(get_website_template_manifest("a/b").error(), "invalid template id");
  EXPECT_EQ(get_website_template_manifest("nope").error(), "template 'nope' not found");
}

TEST_F(WebsiteBuild, NamesThatLeaveTheFoldersAreRefusedBeforeAnythingIsWritten) {
  test::write_file(out_root.path() / "secret.txt", "keep");
  const char* names[] = {"../secret.txt", "a/../../secret.txt", "/tmp/korv-absolute.html"};
  for (const char* name : names) {
    for (const char* key : {"pages", "assets"}) {
      Json manifest = Json::object();
      manifest[key] = std::string(key) == "pages" ? Json::array({{{"file", name}}}) : Json::array({name});
      make_template("escape", manifest, {});
      auto result = build("escape");
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error(), fmt::format("write {}: invalid file name", name));
    }
  }
  EXPECT_EQ(test::read_file(out_root.path() / "secret.txt"), "keep");
  EXPECT_FALSE(fs::exists("/tmp/korv-absolute.html"));
  EXPECT_TRUE(fs::is_empty(out));
}

// The output folder may be a document root that another user can write.
// Whatever that user put at a page's name is replaced by the built page,
// owned by the user: a link there is not written through (to a file of the
// user's, or to create one elsewhere), nor is their own file written in place.
TEST_F(WebsiteBuild, WhatAnotherUserPutAtAPageNameIsReplacedNeverWrittenThrough) {
  make_template("planted", {{"pages", {{{"file", "index.html"}}, {{"file", "about.html"}}}},
                            {"assets", {"style.css", "logo.png"}}},
                {{"index.html", "<h1>{{NAME}}</h1>"}, {"about.html", "about"}, {"style.css", "p{}"},
                 {"logo.png", kPng}, {"booking-widget.js", "widget"}, {"favicon.ico", kIcon}});
  fs::create_directories(out);
  const fs::path secret = out_root.path() / "secret.txt";
  test::write_file(secret, "the owner's own");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const fs::path elsewhere = out_root.path() / "made-through-a-link";
  const bool root = ::geteuid() == 0;
  struct Planted {
    const char* name;
    const char* what;  // "link", "dangling", "theirs" (another user's 0666 file)
    std::string built;
  };
  const Planted planted[] = {
      {"index.html", "link", "<h1>Cafe</h1>"},      {"about.html", "dangling", "about"},
      {"style.css", root ? "theirs" : "link", "p{}"}, {"logo.png", "link", kPng},
      {"booking-widget.js", "link", "widget"},      {"favicon.ico", "link", kIcon},
  };
  std::map<std::string, ino_t> before;
  for (const auto& p : planted) {
    const fs::path at = out / p.name;
    if (std::string(p.what) == "theirs") {
      test::write_file(at, "their page");
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
    } else {
      fs::create_symlink(std::string(p.what) == "link" ? secret : elsewhere, at);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    before[p.name] = st.st_ino;
  }

  const mode_t umask_before = ::umask(022);
  auto result = build("planted", {{"NAME", "Cafe"}});
  ::umask(umask_before);
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(test::read_file(secret), "the owner's own");
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(::lstat((out / p.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_ino, before[p.name]);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // the site's ordinary mode: the umask decides
    EXPECT_EQ(output(p.name), p.built);
  }
  // Only the built files remain: no temporary is left beside them.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, std::size(planted));
}

// A link at a folder on the way to a page would take the page into the
// folder it names; the build stops and that folder stays as it was.
TEST_F(WebsiteBuild, ALinkAtAPagesFolderStopsTheBuildAndWritesNothingThrough) {
  make_template("nested", {{"pages", {{{"file", "index.html"}}, {{"file", "blog/post.html"}}}}},
                {{"index.html", "home"}, {"blog/post.html", "post"}});
  fs::create_directories(out);
  const fs::path owners = out_root.path() / "owners-folder";
  fs::create_directories(owners);
  test::write_file(owners / "post.html", "the owner's own");
  fs::create_symlink(owners, out / "blog");

  auto result = build("nested", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "write blog/post.html: Is a symbolic link");
  EXPECT_EQ(test::read_file(owners / "post.html"), "the owner's own");
  EXPECT_EQ(fs::directory_iterator(owners)->path().filename(), "post.html");
  EXPECT_TRUE(fs::is_symlink(out / "blog"));

  // A real folder there takes the page.
  fs::remove(out / "blog");
  fs::create_directories(out / "blog");
  result = build("nested", {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(output("blog/post.html"), "post");
}

// In a document root another user can write, that user may swap a folder of
// theirs on the way to a page ("blog/") or to the relay ("api/") for a link
// to a folder of the owner's at any moment of a build. However the moments
// fall, nothing in the owner's folder changes: no file replaced, widened or
// added; each build either succeeds or fails naming its file.
TEST_F(WebsiteBuild, AnotherUserSwappingAFolderForALinkDuringBuildsReachesNothingOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  make_blog_template();
  ASSERT_EQ(::chmod(out_root.path().c_str(), 0755), 0);
  struct Case {
    mode_t root_mode;
    const char* folder;
    const char* template_id;
    TokenMap tokens;
    std::vector<std::string> owners_files;
    std::vector<std::string> failures;  // how a build that lost the race may start its error
  };
  const Case cases[] = {
      {0777, "blog", "blog", {}, {"post.html"}, {"write blog/post.html: "}},
      {01777, "blog", "blog", {}, {"post.html"}, {"write blog/post.html: "}},
      {0777, "api", "bare", {{"RELAY_ENABLED", "1"}}, {"config.php", "t.php"},
       {"mkdir api/: ", "copy t.php: ", "write config.php: "}},
      {01777, "api", "bare", {{"RELAY_ENABLED", "1"}}, {"config.php", "t.php"},
       {"mkdir api/: ", "copy t.php: ", "write config.php: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in a {:o} root", c.folder, c.root_mode));
    const fs::path root = out_root.path() / fmt::format("root-{}-{:o}", c.folder, c.root_mode);
    const fs::path owners = owners_folder(fmt::format("owners-{}-{:o}", c.folder, c.root_mode), c.owners_files);
    fs::create_directories(root);
    ASSERT_EQ(::chmod(root.c_str(), c.root_mode), 0);
    std::map<std::string, ino_t> inodes;
    for (const auto& name : c.owners_files) inodes[name] = inode_of(owners / name);
    FolderSwapper swapper(root, c.folder, owners);
    ASSERT_TRUE(swapper.ready());
    for (int i = 0; i < 200; ++i) {
      auto result = build(c.template_id, c.tokens, root);
      if (result) continue;
      const bool clear = std::any_of(c.failures.begin(), c.failures.end(),
                                     [&](const std::string& start) { return result.error().starts_with(start); });
      EXPECT_TRUE(clear) << result.error();
    }
    swapper.stop();

    expect_untouched(owners, c.owners_files, inodes);
    // The builds that won went into the other user's folder, and a build
    // that failed there left no temporary behind.
    for (const auto& name : entries_of(swapper.folder())) EXPECT_FALSE(name.starts_with(".")) << name;
  }
}

// The same at the one moment that matters: the folder is swapped for the
// link just as the build creates the file's temporary, after it has found a
// folder there. The file still lands in the folder the build found.
TEST_F(WebsiteBuild, AFolderSwappedForALinkAsAFileIsCreatedTakesNothingOutside) {
  make_blog_template();
  struct Case {
    std::string folder;
    std::string file;
    const char* template_id;
    TokenMap tokens;
  };
  const Case cases[] = {
      {"blog", "post.html", "blog", {}},
      {"api", "config.php", "bare", {{"RELAY_ENABLED", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path root = out_root.path() / ("seam-" + c.folder);
    const fs::path owners = owners_folder("owners-seam-" + c.folder, {c.file});
    const ino_t inode = inode_of(owners / c.file);
    fs::create_directories(root / c.folder);
    const std::string report = test::in_child_pausing_at_open(
        "." + c.file + ".",
        [&] {
          fs::rename(root / c.folder, root / (c.folder + ".real"));
          fs::create_symlink(owners, root / c.folder);
        },
        [&]() -> std::string {
          auto result = build(c.template_id, c.tokens, root);
          return result ? "" : result.error();
        });
    EXPECT_EQ(report, "");
    ASSERT_TRUE(fs::is_symlink(root / c.folder)) << "the folder was never swapped";
    expect_untouched(owners, {c.file}, {{c.file, inode}});
    EXPECT_NE(test::read_file(root / (c.folder + ".real") / c.file), "");
  }
}

// A build the program ended in the middle of (a kill, a quit past its
// bound) leaves some of the site's files new and some old: the next start
// says so, naming the folder; a build that ends says nothing.
TEST_F(WebsiteBuild, ABuildCutShortIsNamedAtTheNextStart) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the hold at a rename is written for x86-64";
#else
  auto data = data::data_dir();
  ASSERT_TRUE(data) << data.error();
  fs::create_directories(*data);
  make_blog_template();
  fs::create_directories(out / "blog");
  auto built = build("blog");
  ASSERT_TRUE(built) << built.error();
  const std::string line = "[Website] The site build into " + out.string() +
                           " was cut short when the program ended: some of its files are new and some old; build it again";
  ::testing::internal::CaptureStderr();
  data::remove_stale_pending_saves(*data);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[Website]"), std::string::npos);

  // Killed as the second page takes its name, the first already new.
  const int status = test::killed_at_rename_to("post.html", test::KillAt::BeforeTheRename, [&] { (void)build("blog"); });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ::testing::internal::CaptureStderr();
  data::remove_stale_pending_saves(*data);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(line), std::string::npos) << said;
#endif
}

// A template file is read only when it is a regular file within the bound:
// a FIFO (which would wait for a writer for ever) or a device fails the build
// at once naming the file, as does a file past the bound; an optional file
// (the favicon, a partial) of that kind counts as missing. A regular asset
// beside it still copies.
TEST_F(WebsiteBuild, ATemplateFileThatIsNoRegularFileOrPastTheBoundFailsAtOnceNamingIt) {
  struct Case {
    std::string file;
    bool fifo;  // else a sparse file one byte past the bound
    std::string error;  // "" when the build succeeds without the file
  };
  const std::string past_bound = fmt::format("File is larger than {} bytes", kMaxTemplateFileBytes);
  const Case cases[] = {
      {"page.html", true, "read page.html: Not a regular file"},
      {"style.css", true, "read style.css: Not a regular file"},
      {"booking-widget.js", true, "read booking-widget.js: Not a regular file"},
      {"favicon.ico", true, ""},
      {"_partials/nav.html", true, ""},
      {"page.html", false, "read page.html: " + past_bound},
      {"photo.jpg", false, "read photo.jpg: " + past_bound},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string id = "odd-" + std::to_string(++n);
    Json pages = Json::array({{{"file", "index.html"}}});
    Json assets = Json::array({"logo.png"});
    if (c.file == "page.html") pages.push_back({{"file", c.file}});
    if (c.file == "style.css" || c.file == "photo.jpg") assets.push_back(c.file);
    make_template(id, {{"pages", pages}, {"assets", assets}}, {{"index.html", "[{{>nav}}]"}, {"logo.png", kPng}});
    const fs::path odd = templates / id / c.file;
    fs::create_directories(odd.parent_path());
    fs::remove_all(out);

    Result<WebsiteBuildResult> result = fail(std::string("not run"));
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
      EXPECT_TRUE(test::returns_without_a_writer(odd, [&] { result = build(id); })) << "the build waited on the FIFO";
    } else {
      { std::ofstream(odd).put('x'); }
      fs::resize_file(odd, kMaxTemplateFileBytes + 1);
      result = build(id);
    }
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(output("index.html"), "[]");
      EXPECT_FALSE(fs::exists(out / "favicon.ico"));
    }
    if (c.file != "page.html") {
      EXPECT_EQ(output("logo.png"), kPng);
    }
  }
}

TEST_F(WebsiteBuild, BareTemplateCreatesTheWholeOutputPath) {
  fs::path deep = out_root.path() / "a" / "b" / "c";
  auto result = build("bare", {}, deep);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files_written, Names{});
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(WebsiteBuild, TemplateListAndManifestAreTheFilesJson) {
  auto list = list_website_templates();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, Json::parse(test::read_file(templates / "TEMPLATES_MANIFEST.json")));
  auto manifest = get_website_template_manifest("cafe");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ((*manifest)["fields"][0]["key"], "BUSINESS_NAME");

  test::write_file(templates / "TEMPLATES_MANIFEST.json", "[1,");
  EXPECT_TRUE(list_website_templates().error().starts_with("parse TEMPLATES_MANIFEST.json: "));
  fs::remove(templates / "TEMPLATES_MANIFEST.json");
  EXPECT_TRUE(list_website_templates().error().starts_with("read TEMPLATES_MANIFEST.json: "));

  test::install_resource("website-templates", false);
  EXPECT_EQ(list_website_templates().error(), std::string(kNoTemplatesBase));
  EXPECT_EQ(build("cafe").error(), std::string(kNoTemplatesBase));
}

}  // namespace
}  // namespace korv::website
