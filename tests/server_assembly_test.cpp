// The serving programs' one wiring: the settings holder applies its ports to
// the container, and the sessions' database setup comes from the program's
// own folder, with its notices where the program sends them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/server_assembly.hpp"
#include "support/desktop_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class Notices final : public Reporter {
 public:
  void report(const std::string& message) override { messages.push_back(message); }
  std::vector<std::string> messages;
};

TEST(ServerAssembly, LoadedPortsReachTheContainer) {
  TempDir dir;
  test::write_desktop_cfg(dir.folder(), "0211", "caixa", "segredo", dir.file("impressora.txt"));
  ServerAssembly parts(dir.folder(), nullptr, nullptr);
  parts.holder().carregaParametro();
  EXPECT_EQ(parts.container().tcp_port(), 10211);
  EXPECT_EQ(parts.container().http_port(), 211);
  EXPECT_FALSE(parts.container().started());
}

TEST(ServerAssembly, DatabaseSetupComesFromTheProgramsFolder) {
  const struct {
    const char* name;
    std::string ini;  // "": a folder in its place, which cannot be read
    std::string mysql_database;
    bool noticed;
  } rows[] = {
      {"read", "[mysql]\nserver=db.local:3307\ndatabase=sistema\n", "sistema", false},
      {"missing", {}, "", false},
      {"unreadable", "", "", true},
  };
  for (const auto& row : rows) {
    TempDir dir;
    if (row.noticed)
      std::filesystem::create_directory(dir.file("implantacao.ini"));
    else if (!row.ini.empty())
      test::write_file(dir.file("implantacao.ini"), row.ini);
    Notices notices;
    ServerAssembly parts(dir.folder(), nullptr, &notices);
    ASSERT_TRUE(parts.database()) << row.name;
    EXPECT_EQ(parts.database()->definitions.mysql_database, row.mysql_database) << row.name;
    EXPECT_EQ(parts.database()->reporter, &notices) << row.name;
    if (row.noticed)
      EXPECT_THAT(notices.messages, ElementsAre(HasSubstr("Valores das conexões"))) << row.name;
    else
      EXPECT_THAT(notices.messages, IsEmpty()) << row.name;
  }
}

}  // namespace
