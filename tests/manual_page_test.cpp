// The programs' --help texts and manual pages, both made by tools/gen-help.py
// from src/app/help/: every option a program shows is in its page, the pages
// format without a warning, and the generator's output for a sample source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

using quenmar::test::read_file;
using quenmar::test::TempDir;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a shell command line made of fixed paths; its standard output.
Outcome run(const std::string& command) {
  Outcome r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The page as a reader sees it: plain UTF-8 text, no hyphenation, wide lines.
Outcome render(const std::string& page, const std::string& warnings_file) {
  return run("groff -ww -K utf8 -man -rHY=0 -rLL=250n -Tutf8 -P-cbou '" + page + "' 2>'" +
             warnings_file + "'");
}

// "--porta", "-h", "/INSTALL", "/a", "/?": the options and switches of a text.
std::set<std::string> options_of(const std::string& text) {
  static const std::regex option(R"((^|[\s\[(|,])(--?[A-Za-z][A-Za-z0-9-]*|/[A-Za-z?]+)(?=[\s\]),|:]|$))");
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
    found.insert((*it)[2]);
  return found;
}

struct Program {
  const char* name;
  const char* page;  // in build/<preset>/man
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class ManualPage : public ::testing::TestWithParam<Program> {};

TEST_P(ManualPage, ShowsEveryOptionOfTheHelpAndFormatsCleanly) {
  const Program& p = GetParam();
  TempDir dir;
  const Outcome help = run("QT_QPA_PLATFORM=offscreen '" + std::string(QUENMAR_BIN_DIR) + "/" +
                       p.name + "' --help");
  ASSERT_EQ(help.status, 0);
  ASSERT_THAT(help.out, ::testing::StartsWith(std::string("Uso: ") + p.name));
  const std::string page = std::string(QUENMAR_MAN_DIR) + "/" + p.page;
  const Outcome shown = render(page, dir.file("warnings"));
  ASSERT_EQ(shown.status, 0);
  EXPECT_EQ(read_file(dir.file("warnings")), "") << page;
  EXPECT_THAT(shown.out, ::testing::HasSubstr("NOME"));
  const std::set<std::string> in_help = options_of(help.out);
  EXPECT_FALSE(in_help.empty());
  const std::set<std::string> in_page = options_of(shown.out);
  for (const std::string& o : in_help) EXPECT_TRUE(in_page.count(o)) << o << " is not in " << page;
}

INSTANTIATE_TEST_SUITE_P(Programs, ManualPage,
                         ::testing::Values(Program{"quenmar-print", "quenmar-print.1"},
                                           Program{"quenmar-config", "quenmar-config.1"},
                                           Program{"QuenmarDatasnapPrinterService",
                                                   "QuenmarDatasnapPrinterService.8"},
                                           Program{"QuenmarDatasnapPrinter",
                                                   "QuenmarDatasnapPrinter.1"}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

std::string generate(const std::string& source, const TempDir& dir) {
  const Outcome r = run("python3 '" + std::string(QUENMAR_SOURCE_DIR) + "/tools/gen-help.py' '" +
                    source + "' --header '" + dir.file("out.hpp") + "' --symbol sample --man '" +
                    dir.file("out.1") + "' --version 9.8.7 2>&1");
  return r.status == 0 ? std::string() : "failed: " + r.out;
}

// Columns, long terms, sections of the page only, commands, and roff's
// special characters (a line that starts with a dot, backslashes, quotes).
TEST(HelpGenerator, MakesTheHelpTextAndThePageOfASample) {
  TempDir dir;
  const std::string fixtures = std::string(QUENMAR_FIXTURES_DIR) + "/help/";
  ASSERT_EQ(generate(fixtures + "sample.txt", dir), "");
  EXPECT_EQ(read_file(dir.file("out.hpp")), read_file(fixtures + "sample.hpp"));
  EXPECT_EQ(read_file(dir.file("out.1")), read_file(fixtures + "sample.1"));
}

TEST(HelpGenerator, RefusesAMalformedSource) {
  struct Row {
    const char* what;
    const char* source;
    const char* message;
  };
  const Row rows[] = {
      {"no usage", "programa: x\nsecao: 1\nresumo: r\n\nTexto.\n", "no 'uso:' line"},
      {"no name", "secao: 1\nresumo: r\nuso: -a\n", "no 'programa:' line"},
      {"an indented line alone", "programa: x\nsecao: 1\nresumo: r\nuso: -a\n\nTexto.\n\n  solto\n",
       "indented line without a term"},
      {"a header line in the text", "programa: x\nsecao: 1\nresumo: r\nuso: -a\n\nTexto.\nuso: -b\n",
       "'uso:' after the text began"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string source = dir.file("source.txt");
    quenmar::test::write_file(source, row.source);
    EXPECT_THAT(generate(source, dir), ::testing::HasSubstr(row.message)) << row.what;
  }
}

}  // namespace
