// Dispatching a task with reference images read from disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agents_test_support.hpp"
#include "platform/crypto.hpp"
#include "support/temp_dir.hpp"

namespace korv::agents {
namespace {

namespace fs = std::filesystem;
using test::outcome;

constexpr std::size_t MiB = 1024 * 1024;

// A file of `size` bytes that takes no room (all zeros).
fs::path sparse(const fs::path& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_GE(fd, 0);
  // Growing an empty file this way leaves a hole that reads as zeros, so the size is real to a
  // size check while hardly any disk space is used.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return path;
}

class ImageDispatch : public test::AgentsTest {
 protected:
  void SetUp() override {
    test::AgentsTest::SetUp();
    // The packed tasks of the limit cases are tens of MiB: not recorded.
    stand_in().set_script({{"record", true}});
  }
  Result<std::string> dispatch(const std::vector<std::string>& paths, const std::string& task = "Describe these") {
    // Starting from an explicit array keeps an empty list an array instead of null.
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p);
    return ipc.call("agent_dispatch_structured_with_images", {{"agentId", "a1"}, {"task", task}, {"imagePaths", list}});
  }
  test::TempDir dir{"korv-images"};
  test::Ipc ipc;
};

TEST_F(ImageDispatch, ImagesAreCheckedInOrderAndNothingIsSentOnARefusal) {
  const std::string png = "\x89PNG\r\n\x1a\n-first";
  const std::string jpeg = "\xff\xd8\xff-second";
  test::write_file(dir / "a.png", png);
  test::write_file(dir / "b.JPEG", jpeg);
  test::write_file(dir / "shot.PNG", "shot");
  fs::create_directory(dir / "folder.webp");
  // The name passes the extension check, but reading through the link would never reach an end, so
  // the refusal has to come from the file type.
  fs::create_symlink("/dev/zero", dir / "zero.png");
  // A plain blocking open of a pipe for reading waits for a writer, and none ever comes here. A
  // loader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  // The two sides of the limit for one image: 12 * 1048576 = 12582912 bytes is accepted, 12582913
  // is refused.
  sparse(dir / "limit.png", 12 * MiB);
  sparse(dir / "over.png", 12 * MiB + 1);
  // Six files of 6 MiB make exactly 36 MiB, which is still accepted, and six is also the largest
  // accepted count.
  for (int i = 0; i < 6; ++i) sparse(dir / ("six" + std::to_string(i) + ".jpg"), 6 * MiB);
  sparse(dir / "six_plus.jpg", 6 * MiB + 1);
  const auto p = [&](const std::string& name) { return (dir / name).string(); };
  std::vector<std::string> six;
  for (int i = 0; i < 6; ++i) six.push_back(p("six" + std::to_string(i) + ".jpg"));
  std::vector<std::string> six_over = six;
  // The total becomes 36 MiB + 1 byte. Each file stays far below 12 MiB and the count stays at
  // six, so only the combined limit can refuse this list.
  six_over[2] = p("six_plus.jpg");

  // The packed form is the task, a newline, the marker and a JSON array in the order of the paths.
  // The upper-case extension of b.JPEG still gives image/jpeg.
  const std::string line_of_two = "Describe these\n__KV_IMAGES__:[{\"data\":\"" + crypto::base64_encode(png) +
                                  "\",\"mimeType\":\"image/png\"},{\"data\":\"" + crypto::base64_encode(jpeg) +
                                  "\",\"mimeType\":\"image/jpeg\"}]";
  // The first case shows that the count is checked before the paths: an empty path alone gives the
  // "Unsupported" error, but seven of them give the maximum error.
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::string expected;  // the task the Node program got after "TASK:", or the error
  } cases[] = {
      {"seven paths, every one invalid", {"", "", "", "", "", "", ""},
       "ERR:A maximum of 6 reference images can be inspected at once."},
      {"a blank path", {" \t"}, "ERR:Unsupported reference image: "},
      {"an empty path", {""}, "ERR:Unsupported reference image: "},
      {"a file named .png", {p(".png")}, "ERR:Unsupported reference image: " + p(".png")},
      {"a name ending in a dot", {p("photo.")}, "ERR:Unsupported reference image: " + p("photo.")},
      {"a name without a dot", {p("photo")}, "ERR:Unsupported reference image: " + p("photo")},
      {"an unsupported kind", {p("photo.gif")}, "ERR:Unsupported reference image: " + p("photo.gif")},
      {"a folder's dot does not count", {p("x.png/photo")}, "ERR:Unsupported reference image: " + p("x.png/photo")},
      {"two fixtures", {p("a.png"), p("b.JPEG")}, "TASK:" + line_of_two},
      {"Unicode white space around an upper-case extension", {"\u2003 " + p("shot.PNG") + "\u00a0\u3000"},
       "TASK:Describe these\n__KV_IMAGES__:[{\"data\":\"" + crypto::base64_encode("shot") +
           "\",\"mimeType\":\"image/png\"}]"},
      {"a missing second image", {p("a.png"), p("missing.webp")},
       "ERR:Failed to read reference image " + p("missing.webp") + ": No such file or directory"},
      {"a folder", {p("folder.webp")}, "ERR:Failed to read reference image " + p("folder.webp") + ": Is a directory"},
      {"exactly 12 MiB", {p("limit.png")}, "SENT"},
      {"one byte more", {p("over.png")}, "ERR:Reference image is too large (12 MB max): " + p("over.png")},
      {"a link to an endless device", {p("a.png"), p("zero.png")},
       "ERR:Failed to read reference image " + p("zero.png") + ": Not a regular file"},
      {"a named pipe, which no one writes", {p("pipe.png")},
       "ERR:Failed to read reference image " + p("pipe.png") + ": Not a regular file"},
      {"six images of 6 MiB", six, "SENT"},
      {"one byte over the combined limit", six_over, "ERR:Reference images exceed the 36 MB combined limit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in().clear_records();
    const bool big = c.expected == "SENT";
    // Recording is off for this one call and is turned on again before the checks, so the next
    // case finds it on whatever the outcome.
    if (big) stand_in().set_script({{"record", false}});
    auto answer = dispatch(c.paths);
    stand_in().set_script({{"record", true}});
    if (c.expected.starts_with("ERR:")) {
      EXPECT_EQ(outcome(answer), c.expected);
      EXPECT_TRUE(stand_in().records().empty()) << "a refused dispatch reached the Node program";
    } else if (big) {
      EXPECT_EQ(outcome(answer), "ERR:Agent not found: a1") << "the Node program did not answer the dispatch";
    } else {
      auto calls = stand_in().records_for("agent-dispatch-structured");
      ASSERT_EQ(calls.size(), 1u);
      const Json& call = calls[0];
      // The task may travel in a file, recorded under its argument index 2, or inline as argument
      // 2. Either road is accepted.
      const std::string task = call["kvmsg"].contains("2") ? call["kvmsg"]["2"] : call["argv"][2];
      EXPECT_EQ("TASK:" + task, c.expected);
    }
    // Holds for refused and sent cases alike: no staging file is left once the call has answered.
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korv::agents
