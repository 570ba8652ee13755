#pragma once
// One copy of the desktop program per user session: a lock file in the user's
// runtime folder marks the first copy, which listens on a local socket beside
// it for the request of a later copy to come forward.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace quenmar::ui {

// The name of the lock and the socket, and the one message both copies use.
inline constexpr const char* kInstanceName = "ZR7.4APPSERVPRINT";
inline constexpr const char* kRestoreMessage = "ZR7APP";

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `folder`: where the lock and the socket live; empty means the user's
  // runtime folder.
  explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock. True for the first copy, which then listens; false when
  // another live copy holds it. A lock that cannot be taken for any other
  // reason (no folder, no rights) lets this copy go on as the first. A lock
  // left by a copy that died is taken over.
  bool acquire();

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
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace quenmar::ui
