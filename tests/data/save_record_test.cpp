// The entries of a save's record, read back after a kill or a power loss
// cut the record at any byte.
#include <gtest/gtest.h>

#include <string>

#include "data/save_record.hpp"

namespace korv::test {
namespace {

using data::save_record::decode;
using data::save_record::encode;
using data::save_record::Kind;

// A record cut after any byte gives exactly the entries that end before the
// cut: a torn last entry names nothing, not a shorter name (".a.txt.Ab"
// must never stand for a file the save did not make).
TEST(SaveRecord, AnyCutGivesOnlyTheWholeEntriesBeforeIt) {
  const std::string entries[] = {
      encode(Kind::Folder, {"/home/u/docs", "2049", "131"}),
      encode(Kind::File, {"0", ".a.txt.Ab12Cd"}),
      encode(Kind::Tree, {"0", ".b.zip.Zz99zz"}),
  };
  std::string record;
  for (const auto& e : entries) record += e;
  for (std::size_t cut = 0; cut <= record.size(); ++cut) {
    std::size_t whole = 0, end = 0;
    for (const auto& e : entries)
      if ((end += e.size()) <= cut) ++whole;
    const auto got = decode(std::string_view(record).substr(0, cut));
    ASSERT_EQ(got.size(), whole) << "cut at " << cut;
  }
  const auto all = decode(record);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].kind, Kind::File);
  EXPECT_EQ(all[1].fields, (std::vector<std::string>{"0", ".a.txt.Ab12Cd"}));
}

// What a power loss can leave past the written part (a page of zeros), a
// changed byte, or the one-path records of earlier versions: reading stops
// there, and what came before stays.
TEST(SaveRecord, ReadingStopsAtTheFirstDamagedEntry) {
  const std::string first = encode(Kind::Folder, {"/d", "1", "2"});
  const std::string second = encode(Kind::File, {"0", ".a.txt.Ab12Cd"});
  std::string changed = second;
  changed[3] = 'X';
  std::string zeroed = second;
  for (std::size_t i = 5; i < zeroed.size(); ++i) zeroed[i] = '\0';
  const std::pair<std::string, std::size_t> cases[] = {
      {first + second, 2},
      {first + std::string(4096, '\0'), 1},
      {first + zeroed + second, 1},
      {first + changed + second, 1},
      {std::string("/home/u/docs/a.txt") + '\0', 0},
      {"", 0},
  };
  for (const auto& [text, whole] : cases) EXPECT_EQ(decode(text).size(), whole) << text.size();
}

}  // namespace
}  // namespace korv::test
