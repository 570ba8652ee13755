#include "service/quenmar_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace quenmar {

TQuenmarDSPrinterService::TQuenmarDSPrinterService(SettingsHolder& FormPrincipal,
                                                   TServerContainer1& ServerContainer1,
                                                   std::string error_dir)
    : form_(FormPrincipal), container_(ServerContainer1), error_dir_(std::move(error_dir)) {
  if (error_dir_.empty() || error_dir_.back() != '/') error_dir_ += '/';
}

std::string TQuenmarDSPrinterService::error_file(int step) const {
  return error_dir_ + "teste" + std::to_string(step) + "_err.txt";
}

template <class Step>
void TQuenmarDSPrinterService::guarded(int step, Step&& run) {
  std::string message;
  try {
    run();
    return;
  } catch (const std::exception& e) {
    message = failure_text(e);
  } catch (...) {
    message = "Erro desconhecido.";
  }
  // Outside the handler: a failed write is the start's own failure.
  write_error_file(error_file(step), message);
}

void TQuenmarDSPrinterService::ServiceStart(TQuenmarDSPrinterService*, bool&) {
  guarded(1, [&] { form_.servico = true; });
  guarded(2, [&] { form_.carregaParametro(); });
  guarded(3, [&] { form_.peganome(); });
  guarded(4, [&] {
    const auto s = form_.settings();
    if (!s->Porta.empty() && !s->Usuario.empty() && !s->Senha.empty()) container_.DSServer1.Start();
  });
}

void TQuenmarDSPrinterService::ServiceStop(TQuenmarDSPrinterService*, bool&) {}

void write_error_file(const std::string& path, const std::string& message) {
  // O_NONBLOCK: a FIFO planted at the path must not hold the start; it is
  // refused below like anything else that is not a regular file.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) throw system_failure(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw system_failure(err, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::system_error(EINVAL, std::system_category(), "Não é um arquivo comum: " + path);
  }
  const std::string data = to_cp1252(message) + "\r\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw system_failure(err, path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) throw system_failure(errno, path);
}

}  // namespace quenmar
