// The client-library searches of the Windows edition on planted files: the
// candidates' order, and the first existing one chosen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/client_library.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::ElementsAre;

namespace fs = std::filesystem;

namespace {

// Checks the searches for the Firebird and MySQL client libraries in two steps: the candidate
// paths as plain strings, then real files planted in a temporary folder. Both steps describe the
// machine through a SearchPlaces of current folder, executable's folder and Windows folder. The
// first pins the full lists and their order; the second shows that a search returns the earliest
// candidate that exists as a file, or an empty string.
TEST(WindowsClientSearch, CandidatesInOrder) {
  // The executable's folder carries a trailing backslash and the others don't, yet each candidate
  // has a single separator there. The X and Y drives show that the Program Files folders follow
  // the Windows folder's drive.
  const SearchPlaces places{"X:\\loja", "X:\\programa\\", "Y:\\Windows"};
  EXPECT_THAT(firebird_client_candidates(places),
              ElementsAre("X:\\loja\\fbclient.dll", "X:\\programa\\fbclient.dll",
                          "Y:\\Windows\\SYSWOW64\\fbclient.dll", "Y:\\Windows\\SYSWOW64\\gds32.dll",
                          "Y:\\Program Files (x86)\\Firebird\\Firebird_2_0\\bin\\fbclient.dll",
                          "Y:\\Program Files (x86)\\Firebird\\Firebird_2_1\\bin\\fbclient.dll",
                          "Y:\\Program Files (x86)\\Firebird\\Firebird_2_5\\bin\\fbclient.dll",
                          "Y:\\Program Files (x86)\\Firebird\\Firebird_3_0\\fbclient.dll",
                          "Y:\\Program Files\\Firebird\\Firebird_2_0\\bin\\fbclient.dll",
                          "Y:\\Program Files\\Firebird\\Firebird_2_1\\bin\\fbclient.dll",
                          "Y:\\Program Files\\Firebird\\Firebird_2_5\\bin\\fbclient.dll",
                          "Y:\\Program Files\\Firebird\\Firebird_3_0\\fbclient.dll",
                          "Y:\\Windows\\system32\\fbclient.dll", "Y:\\Windows\\system32\\gds32.dll"));
  EXPECT_THAT(mysql_client_candidates(places),
              ElementsAre("X:\\loja\\libmysql.dll", "X:\\programa\\libmysql.dll",
                          "Y:\\Windows\\SYSWOW64\\libmysql.dll",
                          "Y:\\Windows\\system32\\libmysql.dll"));
  EXPECT_STREQ(kFirebirdClientName, "fbclient.dll");
}

// The files are planted under three folders standing for the current one,
// the executable's and the Windows folder.
TEST(WindowsClientSearch, FirstPlantedFileWins) {
  // Folder order outranks the library's name: gds32.dll in SYSWOW64 wins over fbclient.dll in
  // system32.
  const struct {
    const char* name;
    std::vector<std::string> planted;  // "cur\\x", "exe\\x" or "win\\x"
    std::string firebird, mysql;       // what each search finds
  } rows[] = {
      {"nothing", {}, "", ""},
      {"executable_folder_before_syswow64",
       {"exe\\fbclient.dll", "win\\SYSWOW64\\fbclient.dll"}, "exe\\fbclient.dll", ""},
      {"only_gds32_under_system32", {"win\\system32\\gds32.dll"}, "win\\system32\\gds32.dll", ""},
      {"syswow64_gds32_before_system32",
       {"win\\system32\\fbclient.dll", "win\\SYSWOW64\\gds32.dll"}, "win\\SYSWOW64\\gds32.dll", ""},
      {"current_folder_first",
       {"cur\\fbclient.dll", "exe\\fbclient.dll", "cur\\libmysql.dll", "exe\\libmysql.dll"},
       "cur\\fbclient.dll", "cur\\libmysql.dll"},
      {"mysql_syswow64_before_system32",
       {"win\\system32\\libmysql.dll", "win\\SYSWOW64\\libmysql.dll"}, "",
       "win\\SYSWOW64\\libmysql.dll"},
      {"a_folder_is_no_library", {"win\\system32\\fbclient.dll\\"}, "", ""},
  };
  for (const auto& row : rows) {
    // A new folder for each row keeps the files planted by one row out of the next row's searches.
    TempDir t;
    const std::string root = t.path().string();
    for (const char* f : {"cur", "exe", "win\\SYSWOW64", "win\\system32"})
      fs::create_directories(root + "\\" + f);
    for (const std::string& p : row.planted) {
      // A trailing backslash asks for a folder, which lets the last row give a directory the
      // library's name and expect no match.
      if (p.back() == '\\')
        fs::create_directories(root + "\\" + p);
      else
        write_file(root + "\\" + p, "MZ");
    }
    const SearchPlaces places{root + "\\cur", root + "\\exe\\", root + "\\win"};
    // An empty result means nothing was found and must stay empty; prefixing it with root would
    // turn it into a path.
    const auto expected = [&](const std::string& rel) {
      return rel.empty() ? rel : root + "\\" + rel;
    };
    EXPECT_EQ(find_firebird_client(places), expected(row.firebird)) << row.name;
    EXPECT_EQ(find_mysql_client(places), expected(row.mysql)) << row.name;
  }
}

}  // namespace
