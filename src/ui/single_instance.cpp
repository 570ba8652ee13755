#include "ui/single_instance.hpp"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace quenmar::ui {

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {
  if (folder_.isEmpty())
    folder_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::lock_path() const {
  return QDir(folder_).filePath(QString::fromLatin1(kInstanceName) + QStringLiteral(".lock"));
}

QString SingleInstance::socket_path() const {
  return QDir(folder_).filePath(QString::fromLatin1(kInstanceName));
}

bool SingleInstance::acquire() {
  lock_ = std::make_unique<QLockFile>(lock_path());
  // No age limit: a lock is stale only when its process is gone.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    if (lock_->error() == QLockFile::LockFailedError) return false;
    lock_.reset();
    return true;
  }
  // Only the lock holder may replace a socket left by a copy that died;
  // before the lock, this could take the socket of a live copy.
  QLocalServer::removeServer(socket_path());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(socket_path());
  return true;
}

qint64 SingleInstance::holder_pid() const {
  qint64 pid = 0;
  QString host, app;
  if (lock_ && lock_->getLockInfo(&pid, &host, &app)) return pid;
  QLockFile probe(lock_path());
  return probe.getLockInfo(&pid, &host, &app) ? pid : 0;
}

bool SingleInstance::ask_first_copy_to_restore(int timeout_ms) const {
  QLocalSocket socket;
  socket.connectToServer(socket_path());
  if (!socket.waitForConnected(timeout_ms)) return false;
  socket.write(QByteArray(kRestoreMessage) + '\n');
  if (!socket.waitForBytesWritten(timeout_ms)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(timeout_ms)) return false;
  }
  return socket.readLine().trimmed() == "OK";
}

void SingleInstance::on_connection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        // A peer that sends no line within a short message is dropped.
        if (socket->bytesAvailable() > 256) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine().trimmed();
      if (line == kRestoreMessage) {
        emit restoreRequested();
        socket->write("OK\n");
      } else {
        socket->write("?\n");
      }
      socket->disconnectFromServer();
    });
  }
}

}  // namespace quenmar::ui
