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
      encode(Kind::Folder, {"/home/u/docs", "2049", "131", "1700000000.123456789", "3141592653"}),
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
  const std::string first = encode(Kind::Folder, {"/d", "1", "2", "", ""});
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

// Records written before an item's lifetime was noted (its entries' letters
// upper case) still read: the same kinds, their lifetime fields empty, so
// that a start after the upgrade settles them as an item known by device
// and inode alone.
TEST(SaveRecord, EntriesWrittenBeforeTheLifetimeWasNotedStillRead) {
  auto earlier = [](char kind, std::initializer_list<std::string_view> fields) {
    return encode(static_cast<Kind>(kind), fields);
  };
  const std::string record = earlier('D', {"/home/u/docs", "2049", "131"}) + encode(Kind::File, {"0", ".a.txt.Ab12Cd"}) +
                             earlier('M', {"0", ".a.txt.Ab12Cd", "2049", "132"}) + earlier('I', {"2049", "133"}) +
                             earlier('K', {"0", "list.json", "2049", "134"}) +
                             encode(Kind::Made, {"0", ".b.txt.Zz99zz", "2049", "135", "1700000000.000000001", "77"});
  const auto got = decode(record);
  ASSERT_EQ(got.size(), 6u);
  using Fields = std::vector<std::string>;
  EXPECT_EQ(got[0].kind, Kind::Folder);
  EXPECT_EQ(got[0].fields, (Fields{"/home/u/docs", "2049", "131", "", ""}));
  EXPECT_EQ(got[2].kind, Kind::Made);
  EXPECT_EQ(got[2].fields, (Fields{"0", ".a.txt.Ab12Cd", "2049", "132", "", ""}));
  EXPECT_EQ(got[3].kind, Kind::MadeInside);
  EXPECT_EQ(got[3].fields, (Fields{"2049", "133", "", ""}));
  EXPECT_EQ(got[4].kind, Kind::KeptOnceReplaced);
  EXPECT_EQ(got[4].fields, (Fields{"0", "list.json", "2049", "134", "", ""}));
  EXPECT_FALSE(data::save_record::noted_lifetime(got[2]).known());
  const auto noted = data::save_record::noted_lifetime(got[5]);
  EXPECT_EQ(noted.birth, "1700000000.000000001");
  EXPECT_EQ(noted.generation, "77");
}

}  // namespace
}  // namespace korv::test
