#include "platform/errors.hpp"

#include <cerrno>

#include "platform/errors_half.hpp"

namespace quenmar {

std::string system_message(int e) {
  switch (e) {
    case ENOENT: return "Arquivo ou dispositivo não encontrado";
    case ENOTDIR: return "Caminho inválido: uma parte do caminho não é uma pasta";
    case EISDIR: return "O caminho é uma pasta, não um arquivo ou dispositivo";
    case EACCES:
    case EPERM: return "Acesso negado";
    case EROFS: return "Acesso negado: sistema de arquivos somente leitura";
    case EBUSY:
    case EWOULDBLOCK: return "Dispositivo ocupado";
    case ENOSPC: return "Disco cheio";
    case EFBIG: return "Arquivo grande demais";
#ifdef EDQUOT
    case EDQUOT: return "Cota de disco excedida";
#endif
    case ETIMEDOUT: return "Tempo esgotado";
    case ENAMETOOLONG: return "Nome de arquivo longo demais";
    case ENXIO: return "Dispositivo não configurado ou sem leitor";
    case ENODEV: return "Dispositivo inexistente";
    case EIO: return "Erro de entrada/saída no dispositivo";
    case EPIPE: return "O dispositivo fechou a conexão";
    case ECONNREFUSED: return "Conexão recusada";
    case ECONNRESET: return "A conexão foi interrompida pelo outro lado";
    case ECONNABORTED: return "A conexão foi interrompida";
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
    case EHOSTUNREACH: return "Endereço inalcançável";
    case ENETUNREACH:
    case ENETDOWN: return "Rede inalcançável";
    case EADDRINUSE: return "Endereço já em uso";
    case EADDRNOTAVAIL: return "Endereço não disponível";
    case EMFILE:
    case ENFILE: return "Arquivos abertos demais";
    case ENOMEM: return "Memória insuficiente";
    case EINVAL: return "Argumento inválido";
    default: return errno_text(e);
  }
}

std::string system_message(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return system_message(ec.value());
  if (ec.category() == std::system_category()) return native_message(ec.value());
  return ec.message();
}

std::system_error system_failure(int errno_value, const std::string& subject) {
  return std::system_error(errno_value, errno_category(),
                           system_message(errno_value) + " (" + subject + ")");
}

std::system_error system_failure(const std::error_code& ec, const std::string& subject) {
  return std::system_error(ec, system_message(ec) + " (" + subject + ")");
}

std::string failure_text(const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    // std::system_error's what() is "<what_arg>: <category message>"; our
    // system_failure() put the full Portuguese text in what_arg already.
    const std::string w = se->what();
    const std::string suffix = ": " + se->code().message();
    if (w.size() > suffix.size() && w.compare(w.size() - suffix.size(), suffix.size(), suffix) == 0)
      return w.substr(0, w.size() - suffix.size());
    return w;
  }
  return e.what();
}

}  // namespace quenmar
