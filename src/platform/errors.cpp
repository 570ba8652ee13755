/*
 * Puts errno values, error codes and exceptions into the texts that users and logs see. Two tables
 * hold the Portuguese messages, one by errno value and one by a library category's name and value,
 * and system_message picks the table from the code's category, leaving the system's own numbers to
 * native_message. The failure builders join such a message to a subject in a SystemFailure, whose
 * what() failure_text later returns unchanged. Exceptions of other types are sorted out in
 * failure_text by their dynamic type.
 */
#include "platform/errors.hpp"

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace quenmar {
namespace {

// One row of the errno table. Rows are searched from the top, so the place of a row matters only
// among names that share a value.
struct ErrnoText {
  int code;
  const char* text;
};

// The system's errors, by errno value. The first row of a value wins (some
// names share a value on some systems).
constexpr ErrnoText kErrnoTexts[] = {
    {ENOENT, "Arquivo ou dispositivo não encontrado"},
    {ENOTDIR, "Caminho inválido: uma parte do caminho não é uma pasta"},
    {EISDIR, "O caminho é uma pasta, não um arquivo ou dispositivo"},
    {EACCES, "Acesso negado"},
    {EPERM, "Acesso negado"},
    {EROFS, "Acesso negado: sistema de arquivos somente leitura"},
    {EBUSY, "Dispositivo ocupado"},
    {EWOULDBLOCK, "Dispositivo ocupado"},
    {EAGAIN, "Recurso temporariamente indisponível"},
    {ENOSPC, "Disco cheio"},
    {EFBIG, "Arquivo grande demais"},
#ifdef EDQUOT
    {EDQUOT, "Cota de disco excedida"},
#endif
    {ETIMEDOUT, "Tempo esgotado"},
    {ENAMETOOLONG, "Nome de arquivo longo demais"},
    {ENXIO, "Dispositivo não configurado ou sem leitor"},
    {ENODEV, "Dispositivo inexistente"},
    {EIO, "Erro de entrada/saída no dispositivo"},
    {EPIPE, "O dispositivo fechou a conexão"},
    {ECONNREFUSED, "Conexão recusada"},
    {ECONNRESET, "A conexão foi interrompida pelo outro lado"},
    {ECONNABORTED, "A conexão foi interrompida"},
    {ENOTCONN, "A conexão não está aberta"},
#ifdef ESHUTDOWN
    {ESHUTDOWN, "A conexão já foi encerrada para envio"},
#endif
#ifdef EHOSTDOWN
    {EHOSTDOWN, "Endereço inalcançável"},
#endif
    {EHOSTUNREACH, "Endereço inalcançável"},
    {ENETUNREACH, "Rede inalcançável"},
    {ENETDOWN, "Rede inalcançável"},
    {ENETRESET, "A rede interrompeu a conexão"},
    {EADDRINUSE, "Endereço já em uso"},
    {EADDRNOTAVAIL, "Endereço não disponível"},
    {EAFNOSUPPORT, "Tipo de endereço não suportado"},
    {EALREADY, "Operação já em andamento"},
    {EINPROGRESS, "Operação em andamento"},
    {EISCONN, "A conexão já está aberta"},
    {EMSGSIZE, "Mensagem grande demais"},
    {ENOTSOCK, "Não é uma conexão de rede"},
    {ENOBUFS, "Sem memória para a rede"},
    {EPROTO, "Erro de protocolo"},
    {EMFILE, "Arquivos abertos demais"},
    {ENFILE, "Arquivos abertos demais no sistema"},
    {ENOMEM, "Memória insuficiente"},
    {EINVAL, "Argumento inválido"},
    {ELOOP, "Ligações simbólicas demais no caminho"},
    {EEXIST, "O arquivo já existe"},
    {ENOTEMPTY, "A pasta não está vazia"},
    {EXDEV, "Não é possível mover entre sistemas de arquivos diferentes"},
    {EMLINK, "Ligações demais"},
    {ETXTBSY, "Arquivo em uso"},
    {ESPIPE, "Posicionamento impossível neste arquivo ou dispositivo"},
    {EBADF, "Arquivo ou conexão não está aberto"},
    {ENOTTY, "Operação imprópria para o dispositivo"},
    {EINTR, "Operação interrompida"},
    {ECANCELED, "Operação cancelada"},
    {ENOSYS, "Função não disponível neste sistema"},
    {ENOTSUP, "Operação não suportada"},
    {EOPNOTSUPP, "Operação não suportada"},
    {ENOLCK, "Sem travas de arquivo disponíveis"},
    {EDEADLK, "Travamento mútuo evitado"},
    {E2BIG, "Lista de argumentos longa demais"},
    {ENOEXEC, "Formato de executável inválido"},
    {ESRCH, "Processo inexistente"},
    {ECHILD, "Nenhum processo filho"},
    {EFAULT, "Endereço de memória inválido"},
    {ERANGE, "Resultado fora do intervalo"},
    {EDOM, "Argumento fora do domínio"},
    {EILSEQ, "Sequência de bytes inválida"},
#ifdef ESTALE
    {ESTALE, "Arquivo remoto não está mais disponível"},
#endif
#ifdef EREMOTEIO
    {EREMOTEIO, "Erro de entrada/saída remota"},
#endif
};

// One row of the libraries' table. A value means something only within its category: 1 is "Já está
// aberto" in asio.misc but "Nome não encontrado" in asio.netdb, so both fields must match.
struct LibraryText {
  std::string_view category;
  int value;
  const char* text;
};

// The network libraries' own categories (Asio's and Beast's), by the
// category's name and the value of the library's enumeration.
constexpr LibraryText kLibraryTexts[] = {
    {"asio.misc", 1, "Já está aberto"},
    {"asio.misc", 2, "A conexão foi encerrada pelo outro lado"},
    {"asio.misc", 3, "Elemento não encontrado"},
    {"asio.misc", 4, "Descritores demais para esperar"},
    // POSIX resolver errors (on Windows they are system errors).
    {"asio.netdb", 1, "Nome não encontrado"},
    {"asio.netdb", 2, "Falha temporária ao procurar o nome"},
    {"asio.netdb", 3, "Falha irrecuperável ao procurar o nome"},
    {"asio.netdb", 4, "O nome não tem endereço"},
    {"asio.addrinfo", -8, "Serviço não encontrado"},
    {"asio.addrinfo", -7, "Tipo de conexão não suportado"},
    {"boost.beast", 1, "Tempo esgotado"},
    {"beast.http", 1, "A conexão foi encerrada antes de uma mensagem"},
    {"beast.http", 2, "A conexão foi encerrada no meio de uma mensagem"},
    {"beast.http", 3, "Mensagem HTTP incompleta"},
    {"beast.http", 4, "Corpo inesperado na mensagem HTTP"},
    {"beast.http", 5, "Falta espaço para o corpo da mensagem HTTP"},
    {"beast.http", 6, "Fim de um pedaço da mensagem HTTP"},
    {"beast.http", 7, "Mensagem HTTP maior que o espaço reservado"},
    {"beast.http", 8, "Cabeçalho HTTP grande demais"},
    {"beast.http", 9, "Corpo da mensagem HTTP grande demais"},
    {"beast.http", 10, "Memória insuficiente para a mensagem HTTP"},
    {"beast.http", 11, "Mensagem HTTP malformada (fim de linha)"},
    {"beast.http", 12, "Mensagem HTTP malformada (método)"},
    {"beast.http", 13, "Mensagem HTTP malformada (caminho)"},
    {"beast.http", 14, "Mensagem HTTP malformada (versão)"},
    {"beast.http", 15, "Mensagem HTTP malformada (código de estado)"},
    {"beast.http", 16, "Mensagem HTTP malformada (frase de estado)"},
    {"beast.http", 17, "Mensagem HTTP malformada (nome de campo)"},
    {"beast.http", 18, "Mensagem HTTP malformada (valor de campo)"},
    {"beast.http", 19, "Mensagem HTTP malformada (Content-Length)"},
    {"beast.http", 20, "Mensagem HTTP malformada (Transfer-Encoding)"},
    {"beast.http", 21, "Mensagem HTTP malformada (pedaço)"},
    {"beast.http", 22, "Mensagem HTTP malformada (extensão de pedaço)"},
    {"beast.http", 23, "Mensagem HTTP malformada (linha continuada)"},
    {"beast.http", 24, "Mensagem HTTP malformada (Content-Length repetido)"},
    {"beast.http", 25, "Leitor de mensagem HTTP já usado"},
    {"beast.http", 26, "Fim inesperado do corpo da mensagem HTTP"},
};

}  // namespace

// On Linux EAGAIN and EWOULDBLOCK are the same number, so either one reads "Dispositivo ocupado",
// the upper row. A value without a row still gives a text, with its number at the end.
std::string system_message(int e) {
  for (const ErrnoText& row : kErrnoTexts)
    if (row.code == e) return row.text;
  return "Falha do sistema número " + std::to_string(e);
}

// The name is tested beside the category's address because a library may bring its own category
// object for the same numbers; one that calls itself "system" or "generic" is then read like the
// standard one.
std::string system_message(const std::error_code& ec) {
  const std::string_view name = ec.category().name();
  if (ec.category() == std::generic_category() || name == "generic")
    return system_message(ec.value());
  // On POSIX native_message comes back to the errno table through the int overload, so the two
  // functions do not call each other without end.
  if (ec.category() == std::system_category() || name == "system")
    return native_message(ec.value());
  // The names are compared as text, not by address: beast.http with 9 finds "Corpo da mensagem
  // HTTP grande demais". A pair without a row ends in a text with the number and the category's
  // name.
  for (const LibraryText& row : kLibraryTexts)
    if (row.category == name && row.value == ec.value()) return row.text;
  return "Falha número " + std::to_string(ec.value()) + " de " + std::string(name);
}

// Nothing is added to `text`, so what() shows the caller's words while code() still carries the
// error for those who test it.
SystemFailure failure_with_text(const std::error_code& ec, const std::string& text) {
  return SystemFailure(ec, text);
}

// The category must be errno_category(), not the system one: on Windows EACCES is 13, and 13 among
// the system's numbers is another error, so the message and busy_error would go wrong.
SystemFailure failure_with_text(int errno_value, const std::string& text) {
  return SystemFailure(std::error_code(errno_value, errno_category()), text);
}

// ENOENT with the subject "/dev/lp0" reads "Arquivo ou dispositivo não encontrado (/dev/lp0)".
SystemFailure system_failure(int errno_value, const std::string& subject) {
  return failure_with_text(errno_value, system_message(errno_value) + " (" + subject + ")");
}

// Unlike the errno overload, this keeps the category that came with the code, and the message is
// chosen by it.
SystemFailure system_failure(const std::error_code& ec, const std::string& subject) {
  return SystemFailure(ec, system_message(ec) + " (" + subject + ")");
}

// The order of the tests matters: SystemFailure and filesystem_error both derive from
// std::system_error, so the general test has to come after them. An exception that is none of
// these gives its own what() as it stands.
std::string failure_text(const std::exception& e) {
  if (dynamic_cast<const SystemFailure*>(&e)) return e.what();
  // The library's what() is dropped and the text is built anew from the code and the first path.
  // Without a path the parentheses are left out too; a second path, as in a rename, is not shown.
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    const std::string path = fe->path1().string();
    return system_message(fe->code()) + (path.empty() ? std::string() : " (" + path + ")");
  }
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    // std::system_error's what() is "<what_arg>: <category message>", the
    // latter in English: our what_arg with the Portuguese message instead.
    const std::string w = se->what();
    const std::string english = se->code().message();
    const std::string suffix = ": " + english;
    if (w.size() > suffix.size() && w.compare(w.size() - suffix.size(), suffix.size(), suffix) == 0)
      return w.substr(0, w.size() - suffix.size());
    // An exception made from a code alone may have nothing but the category's message in what(),
    // so the whole text is replaced by ours.
    if (w == english) return system_message(se->code());
    return w;
  }
  return e.what();
}

}  // namespace quenmar
