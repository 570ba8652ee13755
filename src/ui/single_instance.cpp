#include "ui/single_instance.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>

namespace quenmar::ui {

QString runtime_folder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime;
  // The name Qt's own fallback uses, so both agree on one folder per user.
  const passwd* user = ::getpwuid(::geteuid());
  const QString name = user ? QString::fromLocal8Bit(user->pw_name) : QString::number(::geteuid());
  const QString folder = QDir::tempPath() + QStringLiteral("/runtime-") + name;
  // Made private from the start; one made first by someone else stays as it
  // is, and the check refuses it.
  ::mkdir(QFile::encodeName(folder).constData(), 0700);
  return folder;
}

QString private_folder_problem(const QString& folder) {
  const auto problem = [&folder](const QString& what) {
    return QStringLiteral(
               "A pasta %1, onde o programa marca que já está em execução, %2. "
               "Use uma pasta só sua, com permissões 0700 (indicada em "
               "XDG_RUNTIME_DIR).")
        .arg(folder, what);
  };
  if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
    return problem(QStringLiteral("não é um caminho completo"));
  struct stat st {};
  // lstat: a link is refused, not followed.
  if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
    return problem(QStringLiteral("não existe"));
  if (S_ISLNK(st.st_mode)) return problem(QStringLiteral("é um link"));
  if (!S_ISDIR(st.st_mode)) return problem(QStringLiteral("não é uma pasta"));
  if (st.st_uid != ::geteuid()) return problem(QStringLiteral("pertence a outro usuário"));
  if ((st.st_mode & 077) != 0)
    return problem(QStringLiteral("pode ser aberta por outros usuários (permissões %1)")
                       .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0')));
  return {};
}

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {
  if (folder_.isEmpty()) folder_ = runtime_folder();
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::lock_path() const {
  return QDir(folder_).filePath(QString::fromLatin1(kInstanceName) + QStringLiteral(".lock"));
}

QString SingleInstance::socket_path() const {
  return QDir(folder_).filePath(QString::fromLatin1(kInstanceName));
}

SingleInstance::Start SingleInstance::acquire() {
  // Checked just before use: in a folder others may enter, another user
  // could hold the lock or take the socket and its requests.
  problem_ = private_folder_problem(folder_);
  if (!problem_.isEmpty()) return Start::refused;
  lock_ = std::make_unique<QLockFile>(lock_path());
  // No age limit: a lock is stale only when its process is gone.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    if (lock_->error() == QLockFile::LockFailedError) return Start::second;
    lock_.reset();
    return Start::first;
  }
  // Only the lock holder may replace a socket left by a copy that died;
  // before the lock, this could take the socket of a live copy.
  QLocalServer::removeServer(socket_path());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(socket_path());
  return Start::first;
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
