#pragma once
// One copy of the desktop program per user session: a lock file in the user's
// private runtime folder marks the first copy, which listens on a local
// socket beside it for the request of a later copy to come forward.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace quenmar::ui {

// The name of the lock and the socket, and the one message both copies use.
inline constexpr const char* kInstanceName = "ZR7.4APPSERVPRINT";
inline constexpr const char* kRestoreMessage = "ZR7APP";

// The folder for the lock and the socket: $XDG_RUNTIME_DIR, or, without it,
// "runtime-<user>" in the temporary folder, made (0700) when missing.
QString runtime_folder();

// Why `folder` cannot hold the lock and the socket (Portuguese), or empty
// when it is a folder (not a link) of this user that no one else may enter
// (0700).
QString private_folder_problem(const QString& folder);

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Start { first, second, refused };

  // `folder`: where the lock and the socket live; empty means
  // runtime_folder().
  explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Checks the folder, then takes the lock. first: this copy, which then
  // listens; second: another live copy holds it; refused: the folder is not
  // the user's private folder (problem() says why), and nothing was made in
  // it. A lock that cannot be taken for any other reason lets this copy go on
  // as the first. A lock left by a copy that died is taken over.
  Start acquire();

  // Why acquire() refused, in Portuguese.
  const QString& problem() const { return problem_; }

  // A later copy: asks the first to come forward and waits up to
  // `timeout_ms` for its answer; true when it answered.
  bool ask_first_copy_to_restore(int timeout_ms = 1000) const;

  QString lock_path() const;
  QString socket_path() const;
  // The pid of the copy holding the lock (0 when unknown).
  qint64 holder_pid() const;

 signals:
  // A later copy asked this one to come forward.
  void restoreRequested();

 private:
  void on_connection();

  QString folder_;
  QString problem_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace quenmar::ui
