// The file owner, whole-file reading and replacement, against real files,
// FIFOs, /dev/full and /proc.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;
namespace fs = std::filesystem;

namespace {

// The errno and the text after "Erro: " of what `run` throws.
template <class Run>
std::pair<int, std::string> failure_of(Run&& run) {
  // Only std::system_error is turned into a value here. An exception of another type passes
  // through and fails the test. The pair {0, "no error"} makes a run that does not throw show up
  // as a readable mismatch.
  try {
    run();
  } catch (const std::system_error& e) {
    return {e.code().value(), failure_text(e)};
  }
  return {0, "no error"};
}

// Counts direct children only: a subfolder is one entry whatever it holds, and directory_iterator
// skips the dot entries. The tests use it to notice a leftover temporary file.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Collects SIGUSR1 without SA_RESTART, so a blocked write returns early.
std::atomic<int> g_signals{0};
void count_signal(int) {
  ++g_signals;
}

}  // namespace

TEST(File, FailuresNameThePathInPortuguese) {
  TempDir dir;
  write_file(dir.file("plain"), "x");
  fs::create_symlink(dir.file("plain"), dir.file("link"));
  struct Row {
    std::string path;
    FileOpen how;
    int error;
    std::string text;
  };
  // Each row makes the open fail for another reason: a missing parent, a folder opened for
  // writing, a plain file used as a folder, and a link that may not be followed. The last row
  // takes its text from system_message, so it does not fix the wording.
  const Row rows[] = {
      {dir.file("missing/x"), FileOpen::read, ENOENT,
       "Arquivo ou dispositivo não encontrado (" + dir.file("missing/x") + ")"},
      {dir.path().string(), FileOpen::write, EISDIR,
       "O caminho é uma pasta, não um arquivo ou dispositivo (" + dir.path().string() + ")"},
      {dir.file("plain/x"), FileOpen::write | FileOpen::create, ENOTDIR,
       "Caminho inválido: uma parte do caminho não é uma pasta (" + dir.file("plain/x") + ")"},
      {dir.file("link"), FileOpen::write | FileOpen::no_follow, ELOOP,
       system_message(ELOOP) + " (" + dir.file("link") + ")"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(failure_of([&] { File f(row.path, row.how); }), std::make_pair(row.error, row.text))
        << row.path;

  // Opening /dev/full succeeds and each write to it fails with ENOSPC, so this error comes from
  // write_all and must still name the path.
  File full("/dev/full", FileOpen::write);
  EXPECT_EQ(failure_of([&] { full.write_all("x"); }),
            std::make_pair(ENOSPC, std::string("Disco cheio (/dev/full)")));
  EXPECT_EQ(read_file(dir.file("plain")), "x") << "no_follow wrote through the link";
}

TEST(File, WriteAllSurvivesPartialWritesAndInterruptions) {
  TempDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The reader has to be open first, or the blocking open for writing below would wait for one.
  // O_NONBLOCK lets this open return without a writer, and later lets the loop find the pipe empty
  // without hanging.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  File out(path, FileOpen::write);

  struct sigaction action {
  }, saved{};
  action.sa_handler = count_signal;  // no SA_RESTART
  // The handler must be in place before the first pthread_kill, because the default action of
  // SIGUSR1 ends the process.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  g_signals = 0;

  // Far more than the pipe holds: the writer blocks again and again, and a
  // signal then cuts its write short or makes it fail with EINTR.
  std::string data(4 << 20, '\0');
  // The multiple of 7 alone repeats every 256 bytes, so swapped blocks could look alike. Adding i
  // / 4096 shifts the values from block to block: bytes 0 and 256 are both 0, while byte 4096 is
  // 1.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::atomic<bool> writing{true};
  std::string failure;
  std::thread writer([&] {
    try {
      out.write_all(data);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    writing = false;
  });
  std::string got;
  char buf[4096];
  for (;;) {
    // Once the writer is done, everything it wrote is in the pipe already.
    const bool done = !writing;
    // The thread is joined only after the loop, so its handle stays valid here even if the writer
    // has just finished.
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (done) {
      // `out` keeps the write end open, so an empty pipe reads as -1 with EAGAIN and not as end of
      // file. That is why the flag, and not the result of read, ends the loop.
      break;
    } else {
      std::this_thread::yield();
    }
  }
  // After the join, the writer can no longer touch `failure`, so the plain string can be read
  // without a lock.
  writer.join();
  EXPECT_EQ(failure, "");
  ::sigaction(SIGUSR1, &saved, nullptr);
  ::close(reader);
  EXPECT_GT(g_signals.load(), 0);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost, repeated or reordered";
}

TEST(File, NonblockingWritesStopWhenTheDeviceIsFull) {
  TempDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A nonblocking open of a FIFO for writing fails with ENXIO when it has no reader, so this
  // descriptor comes first.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  File out(path, FileOpen::write | FileOpen::nonblocking);

  const std::string chunk(65536, 'x');
  // Sums what write_some took until it returns 0, so the test assumes nothing about the capacity
  // of the pipe and a short write still counts.
  std::size_t written = 0;
  while (const std::size_t n = out.write_some(chunk)) written += n;
  EXPECT_GT(written, 0u);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(out.wait_writable(now + std::chrono::milliseconds(20)));
  // With a nonblocking descriptor, write_all reports the full pipe instead of waiting. The drained
  // count below also proves that no "y" got in.
  EXPECT_EQ(failure_of([&] { out.write_all("y"); }),
            std::make_pair(EWOULDBLOCK, "Dispositivo ocupado (" + path + ")"));

  char buf[65536];
  std::size_t drained = 0;
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
    drained += static_cast<std::size_t>(n);
  EXPECT_EQ(drained, written);
  // The hour is only a limit: the pipe has just been emptied, so the wait should end at once.
  EXPECT_TRUE(out.wait_writable(now + std::chrono::hours(1)));
  EXPECT_EQ(out.write_some("z"), 1u);
  ::close(reader);
}

TEST(File, OwnsOneDescriptorAcrossMovesAndClosesItOnce) {
  TempDir dir;
  File a(dir.file("a"), FileOpen::write | FileOpen::create);
  File b(dir.file("b"), FileOpen::write | FileOpen::create);
  // The numbers are kept because the owners change below, and fcntl can then tell whether each
  // descriptor is still open.
  const native_handle fa = a.handle(), fb = b.handle();

  File moved(std::move(a));
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(moved.handle(), fa);
  EXPECT_EQ(moved.path(), dir.file("a"));

  b = std::move(moved);  // b's own descriptor is released
  // F_GETFD fails on a closed descriptor. Nothing may open a file between the release and this
  // check, since the system would hand out the same number again.
  EXPECT_EQ(::fcntl(fb, F_GETFD), -1);
  EXPECT_EQ(b.handle(), fa);
  b.write_all("abc");
  b.close();
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(::fcntl(fa, F_GETFD), -1);
  EXPECT_NO_THROW(b.close());
  EXPECT_EQ(failure_of([&] { b.write_all("d"); }).first, EBADF);
  EXPECT_EQ(read_file(dir.file("a")), "abc");
}

TEST(File, LockRegularFileAndTruncate) {
  TempDir dir;
  const std::string path = dir.file("out");
  write_file(path, "old bytes");
  File first(path, FileOpen::write);
  File second(path, FileOpen::write);
  EXPECT_TRUE(first.try_lock());
  // Both opens belong to one process, so the refusal shows that the lock goes with the open file
  // and not with the process.
  EXPECT_FALSE(second.try_lock());
  first.close();
  EXPECT_TRUE(second.try_lock());

  EXPECT_TRUE(second.is_regular_file());
  second.truncate();
  EXPECT_EQ(read_file(path), "");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // The FIFO is opened nonblocking because it has no writer, and a blocking open for reading would
  // hang.
  const std::pair<std::string, FileOpen> others[] = {
      {"/dev/null", FileOpen::write},
      {dir.file("fifo"), FileOpen::read | FileOpen::nonblocking},
      {dir.path().string(), FileOpen::read},
  };
  for (const auto& [other, how] : others) EXPECT_FALSE(File(other, how).is_regular_file()) << other;
}

TEST(File, CreatesWithTheAskedAccessUnderTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so it is fixed for the two creations and put back
  // before the checks.
  const mode_t old_mask = ::umask(022);
  File(dir.file("private"), FileOpen::write | FileOpen::create, FileAccess::owner_only);
  File(dir.file("shared"), FileOpen::write | FileOpen::create, FileAccess::everyone_reads);
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir.file("private")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.file("shared")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST(ReplaceFile, WritesWholeWithTheAskedAccess) {
  TempDir dir;
  // A mode of 0644 under this mask would come out as 0600, so the second row fails if the umask is
  // left to decide.
  const mode_t old_mask = ::umask(077);  // the access asked for wins over any umask
  const std::pair<FileAccess, fs::perms> rows[] = {
      {FileAccess::owner_only, fs::perms::owner_read | fs::perms::owner_write},
      {FileAccess::everyone_reads, fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read},
  };
  for (const auto& [access, perms] : rows) {
    const std::string path = dir.file("cfg");
    write_file(path, "a much longer old content\r\n");
    // The length is explicit because the text holds a NUL, at which a plain literal would end. The
    // new content is shorter than the old, so a leftover tail would show.
    replace_file(path, std::string("novo\r\n\0\x1A", 8), access);
    EXPECT_EQ(read_file(path), std::string("novo\r\n\0\x1A", 8));
    EXPECT_EQ(fs::status(path).permissions(), perms);
    EXPECT_EQ(entries(dir.path()), 1u);
  }
  ::umask(old_mask);

  // A link at the path designates its target: the target is replaced, the
  // link stays.
  write_file(dir.file("target"), "old");
  // The relative target is resolved from the folder of the link, not from the working directory.
  fs::create_symlink("target", dir.file("link"));
  replace_file(dir.file("link"), "new");
  EXPECT_TRUE(fs::is_symlink(dir.file("link")));
  EXPECT_EQ(read_file(dir.file("target")), "new");
}

TEST(ReplaceFile, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("servidor.cfg");
  write_file(path, "old");

  // A file size limit: the write fails part way (even for root).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; once ignored, the write past the limit fails with EFBIG.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops, to 16 of the 100 bytes. Keeping the hard limit allows it to be
  // raised again without privileges.
  const rlimit small{16, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is stored and checked later, so that the limit is lifted before the test framework
  // may write a report to a file.
  const auto result = failure_of([&] { replace_file(path, std::string(100, 'n')); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, std::make_pair(EFBIG, "Arquivo grande demais (" + path + ")"));
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  // Renaming over a folder fails after the data was written.
  fs::create_directory(dir.file("pasta"));
  write_file(dir.file("pasta/x"), "");
  EXPECT_EQ(failure_of([&] { replace_file(dir.file("pasta"), "data"); }).first, EISDIR);
  // The two entries are servidor.cfg and pasta; the file inside pasta is not counted.
  EXPECT_EQ(entries(dir.path()), 2u);

  const std::string gone = dir.file("sumiu/servidor.cfg");
  // The message must carry the path asked for, not the name of a temporary.
  EXPECT_EQ(failure_of([&] { replace_file(gone, "x"); }),
            std::make_pair(ENOENT, "Arquivo ou dispositivo não encontrado (" + gone + ")"));
}

TEST(ReadFile, PiecesWholeFilesAndMissingOnes) {
  TempDir dir;
  std::string data(10000, '\0');
  // 251 does not divide a power of two, so a lost block shows: byte 4096 holds 80, not 0.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  write_file(dir.file("data"), data);

  File in(dir.file("data"), FileOpen::read);
  std::string first;
  int pieces = 0;
  read_pieces(in, [&](std::string_view piece) {
    first.append(piece);
    // The second piece returns false and stops the reading, which requires the 10000 bytes to span
    // at least two pieces.
    return ++pieces < 2;
  });
  EXPECT_EQ(pieces, 2);
  // read_all goes on from the position where read_pieces stopped, so the two parts must join
  // without a gap or an overlap.
  EXPECT_EQ(first + read_all(in), data) << "stopping early lost or repeated bytes";

  auto again = File::open_if_exists(dir.file("data"));
  ASSERT_TRUE(again);
  EXPECT_EQ(read_all(*again), data);
  EXPECT_FALSE(File::open_if_exists(dir.file("none")));
  // Only a missing file gives an empty result; a path that runs through a plain file still throws.
  EXPECT_EQ(failure_of([&] { File::open_if_exists(dir.path().string() + "/data/x"); }).first,
            ENOTDIR);

  // Reading /proc/self/mem at offset 0 fails with EIO, even for root.
  File mem("/proc/self/mem", FileOpen::read);
  EXPECT_EQ(
      failure_of([&] { read_all(mem); }),
      std::make_pair(EIO, std::string("Erro de entrada/saída no dispositivo (/proc/self/mem)")));
}

TEST(Folders, ExistenceWritabilityAndTheFolderLock) {
  TempDir dir;
  write_file(dir.file("f"), "");
  EXPECT_TRUE(file_exists(dir.file("f")));
  EXPECT_TRUE(file_exists("/dev/null"));
  EXPECT_FALSE(file_exists(dir.path().string()));
  EXPECT_FALSE(file_exists(dir.file("none")));

  EXPECT_NO_THROW(check_folder_writable(dir.path().string() + "/"));
  // The check must leave nothing behind: the one entry is "f".
  EXPECT_EQ(entries(dir.path()), 1u);
  const std::string gone = dir.file("sumiu") + "/";
  EXPECT_EQ(failure_of([&] { check_folder_writable(gone); }),
            std::make_pair(ENOENT, "Arquivo ou dispositivo não encontrado (" + gone + ")"));

  // While the lock is held, no other open of the folder gets it.
  const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    const FolderLock lock(dir.path().string());
    // LOCK_NB is essential, since the holder lives in this same thread and a blocking call would
    // wait forever.
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  // The same descriptor now gets the lock, because the end of the block destroyed the FolderLock.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(failure_of([&] { FolderLock lock(gone); }).first, ENOENT);
}
