// The Win32 half of the platform layer under Wine: files with their sharing
// rules, overlapped writes, links that are not followed (and those that
// replace_file follows), stale temporaries, the system's Portuguese messages,
// the executable's folder, the process's limits.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process_limits.hpp"
#include "platform/wide_win32.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::HasSubstr;

namespace {

std::wstring message_in(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  return text;
}

}  // namespace

TEST(Win32Messages, SystemErrorsInPortugueseWithoutTheFullStop) {
  const DWORD portuguese = MAKELANGID(LANG_PORTUGUESE, SUBLANG_PORTUGUESE_BRAZILIAN);
  const DWORD english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  const DWORD codes[] = {ERROR_FILE_NOT_FOUND,    ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
                         ERROR_SHARING_VIOLATION, ERROR_DISK_FULL,      WSAECONNREFUSED};
  for (const DWORD code : codes) {
    SCOPED_TRACE(code);
    const std::string text = native_message(static_cast<int>(code));
    const std::string expected = narrow(message_in(code, portuguese));
    ASSERT_FALSE(expected.empty()) << "no Portuguese text for this code";
    EXPECT_NE(expected, narrow(message_in(code, english)));
    EXPECT_THAT(expected, ::testing::StartsWith(text));
    EXPECT_NE(text.back(), '.');
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  // A socket error that the system has no text for gets ours, as on Linux.
  if (message_in(WSAEADDRINUSE, portuguese).empty() && message_in(WSAEADDRINUSE, 0).empty()) {
    EXPECT_EQ(native_message(WSAEADDRINUSE), "Endereço já em uso");
  }
  // The errno values that the portable code raises keep their own table.
  EXPECT_EQ(system_message(std::error_code(ETIMEDOUT, errno_category())), "Tempo esgotado");
}

TEST(Win32File, FailuresNameThePathWithTheSystemsMessage) {
  TempDir dir;
  const std::string missing = dir.file("nada\\recibo.prn");
  try {
    File f(missing, FileOpen::write | FileOpen::create);
    FAIL() << "opened " << missing;
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(failure_text(e), native_message(ERROR_PATH_NOT_FOUND) + " (" + missing + ")");
  }
  EXPECT_FALSE(File::open_if_exists(dir.file("nenhum.cfg")).has_value());
}

TEST(Win32File, OneWriterAtATimeAndABusyFileIsNeverEmptied) {
  TempDir dir;
  const std::string path = dir.file("recibo.prn");
  write_file(path, "trabalho anterior");
  const auto soon = [] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  };
  {
    File holder(path, FileOpen::write);
    try {
      File second = File::open_exclusive(path, FileOpen::nonblocking, soon());
      FAIL() << "a second writer got the path";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(busy_error(e.code())) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(path));
    }
    EXPECT_EQ(read_file(path), "trabalho anterior");
  }
  {
    // Readers do not count as writers.
    File reader(path, FileOpen::read);
    File writer = File::open_exclusive(path, FileOpen::nonblocking, soon());
    EXPECT_EQ(read_file(path), "");
    writer.write_all("novo");
    writer.close();
  }
  EXPECT_EQ(read_file(path), "novo");

  // A writer that lets go while another waits: the waiting one gets the path.
  auto holder = std::make_unique<File>(path, FileOpen::write);
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.reset();
  });
  File waited = File::open_exclusive(path, FileOpen::nonblocking,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(30));
  release.join();
  EXPECT_TRUE(waited.is_regular_file());
}

TEST(Win32File, OverlappedWritesKeepTheirOrderAcrossLargeJobs) {
  TempDir dir;
  const std::string path = dir.file("grande.prn");
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i % 251);
  File out = File::open_exclusive(path, FileOpen::nonblocking,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string_view rest = data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!rest.empty()) {
    const std::size_t n = out.write_some(rest);
    if (n == 0)
      ASSERT_TRUE(out.wait_writable(deadline));
    else
      rest.remove_prefix(n);
  }
  out.close();
  EXPECT_EQ(read_file(path), data);
}

TEST(Win32File, ErrorFilesAreNotWrittenThroughALink) {
  // Wine keeps a Unix symbolic link as it is; its final path is the target's.
  TempDir dir;
  const std::string target = dir.file("alvo.txt");
  write_file(target, "intocado");
  const char* links = std::getenv("QUENMAR_TEST_LINK");
  if (!links) GTEST_SKIP() << "QUENMAR_TEST_LINK names no link (tools/with-wine.sh plants one)";
  // The link points at a file that must stay as it is.
  const std::string link = links;
  const std::string before = read_file(link);
  EXPECT_THROW(
      File(link, FileOpen::write | FileOpen::create | FileOpen::truncate | FileOpen::no_follow),
      std::system_error);
  EXPECT_EQ(read_file(link), before);
  // A plain file is written as asked.
  File plain(target, FileOpen::write | FileOpen::create | FileOpen::truncate | FileOpen::no_follow);
  plain.write_all("novo");
  plain.close();
  EXPECT_EQ(read_file(target), "novo");
}

TEST(Win32File, ReplaceFileWaitsForAReaderAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("servidor.cfg");
  replace_file(path, "um\r\n");
  {
    // Windows lets no file be replaced while it is open: the rename waits
    // for a reader that lets go.
    auto reader = std::make_unique<File>(path, FileOpen::read);
    std::thread release([&reader] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(read_all(*reader), "um\r\n");
      reader.reset();
    });
    replace_file(path, "dois\r\n");
    release.join();
  }
  EXPECT_EQ(read_file(path), "dois\r\n");
  EXPECT_FALSE(::GetFileAttributesW(widen(path).c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  const FolderLock lock(dir.path().string());
  replace_file(path, "tres\r\n");
  EXPECT_EQ(read_file(path), "tres\r\n");
}

TEST(Win32Paths, ExecutableFolderEndsWithABackslash) {
  const std::string dir = executable_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '\\');
  EXPECT_TRUE(file_exists(executable_path()));
  EXPECT_EQ(executable_path().rfind(dir, 0), 0u);
  EXPECT_EQ(with_trailing_separator("C:\\x"), "C:\\x\\");
  EXPECT_EQ(with_trailing_separator("C:/x/"), "C:/x/");
}

TEST(Win32File, StaleTemporariesAreRemovedAndNothingElse) {
  TempDir dir;
  const std::string path = dir.file("servidor.cfg");
  write_file(path, "atual");
  // What a writer killed mid-write leaves (create_beside's names), beside
  // names that must stay.
  const std::vector<std::string> stale{".servidor.cfg.ab3xyz", ".servidor.cfg.0q9w8e"};
  const std::vector<std::string> kept{".servidor.cfg.toolong1", ".outro.cfg.ab3xyz",
                                      "servidor.cfg.ab3xyz", ".servidor.cfg.a-b_c!"};
  for (const auto& name : stale) write_file(dir.file(name), "[meio");
  for (const auto& name : kept) write_file(dir.file(name), "fica");
  std::filesystem::create_directory(dir.path() / ".servidor.cfg.d1r3ct");

  const std::vector<std::string> removed = remove_stale_temporaries(path);
  EXPECT_EQ(removed.size(), stale.size());
  for (const auto& name : stale) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
    EXPECT_THAT(removed, ::testing::Contains(dir.file(name)));
  }
  for (const auto& name : kept) EXPECT_EQ(read_file(dir.file(name)), "fica") << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".servidor.cfg.d1r3ct"));
  EXPECT_EQ(read_file(path), "atual");
  // A name with nothing behind it and no temporaries: nothing to do.
  EXPECT_TRUE(remove_stale_temporaries(dir.file("nenhum.ini")).empty());
}

TEST(Win32File, PlainAndMissingPathsResolveToThemselves) {
  TempDir dir;
  const std::string plain = dir.file("implantacao.ini");
  write_file(plain, "[pc1]\r\n");
  EXPECT_EQ(resolve_link(plain), plain);
  EXPECT_EQ(resolve_link(dir.file("nada.ini")), dir.file("nada.ini"));
  EXPECT_EQ(resolve_link(dir.file("nada\\nada.ini")), dir.file("nada\\nada.ini"));
}

TEST(Win32File, ReplaceFileWritesThroughALinkAndKeepsIt) {
  // Wine shows a Unix link only in its final path: the same check that
  // refuses error files through links finds its target here.
  const char* link_env = std::getenv("QUENMAR_TEST_REPLACE_LINK");
  const char* target_env = std::getenv("QUENMAR_TEST_REPLACE_TARGET");
  if (!link_env || !target_env)
    GTEST_SKIP() << "QUENMAR_TEST_REPLACE_LINK names no link (tools/with-wine.sh plants one)";
  const std::string link = link_env, target = target_env;
  const std::string resolved = resolve_link(link);
  EXPECT_TRUE(::CompareStringOrdinal(widen(resolved).c_str(), -1, widen(target).c_str(), -1,
                                     TRUE) == CSTR_EQUAL)
      << resolved << " is not " << target;

  // What interrupted writes left beside the link and beside its target.
  const std::string link_folder = link.substr(0, link.find_last_of('\\') + 1);
  const std::string link_name = link.substr(link.find_last_of('\\') + 1);
  const std::string target_folder = target.substr(0, target.find_last_of('\\') + 1);
  const std::string target_name = target.substr(target.find_last_of('\\') + 1);
  write_file(link_folder + "." + link_name + ".k1l2m3", "meio");
  write_file(target_folder + "." + target_name + ".n4o5p6", "meio");
  EXPECT_EQ(remove_stale_temporaries(link).size(), 2u);
  EXPECT_FALSE(file_exists(link_folder + "." + link_name + ".k1l2m3"));
  EXPECT_FALSE(file_exists(target_folder + "." + target_name + ".n4o5p6"));

  replace_file(link, "gravado pelo link\r\n");
  EXPECT_EQ(read_file(target), "gravado pelo link\r\n");
  EXPECT_EQ(read_file(link), "gravado pelo link\r\n");
  // Still a link: its final path is still the target.
  EXPECT_TRUE(::CompareStringOrdinal(widen(resolve_link(link)).c_str(), -1, widen(target).c_str(),
                                     -1, TRUE) == CSTR_EQUAL);
}

TEST(Win32Process, NoDescriptorLimitAndNoFileSizeSignal) {
  // Handles and sockets have no per-process limit to raise: what is wanted fits.
  EXPECT_EQ(raise_open_file_limit(8192), 8192u);
  EXPECT_EQ(raise_open_file_limit(100000), 100000u);
  ignore_file_size_signal();  // nothing to do, and nothing fails
}

TEST(Win32Paths, ParentFolderOfWindowsPaths) {
  EXPECT_EQ(parent_folder("C:\\Program Files\\Quenmar\\servidor.cfg"),
            "C:\\Program Files\\Quenmar");
  EXPECT_EQ(parent_folder("C:/dados/servidor.cfg"), "C:/dados");
  EXPECT_EQ(parent_folder("C:\\servidor.cfg"), "C:\\");
  EXPECT_EQ(parent_folder("\\\\127.0.0.1\\quenmar\\servidor.cfg"), "\\\\127.0.0.1\\quenmar");
  EXPECT_EQ(parent_folder("servidor.cfg"), ".");
}
