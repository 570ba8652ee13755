// The one table of failure texts: the system's errors and the network
// libraries' own codes say what went wrong in Portuguese, and a failure's
// what() is its text alone, wherever it is caught.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/asio_errors.hpp"
#include "platform/errors.hpp"

using namespace quenmar;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string text_of(const boost::system::error_code& ec) {
  return system_message(to_std_error(ec));
}

}  // namespace

TEST(ErrorTexts, NetworkLibraryCodesInPortuguese) {
  const struct {
    boost::system::error_code code;
    const char* text;
  } rows[] = {
      {http::error::body_limit, "Corpo da mensagem HTTP grande demais"},
      {http::error::header_limit, "Cabeçalho HTTP grande demais"},
      {http::error::end_of_stream, "A conexão foi encerrada antes de uma mensagem"},
      {http::error::partial_message, "A conexão foi encerrada no meio de uma mensagem"},
      {http::error::bad_version, "Mensagem HTTP malformada (versão)"},
      {asio::error::eof, "A conexão foi encerrada pelo outro lado"},
      {boost::beast::error::timeout, "Tempo esgotado"},
#ifndef _WIN32
      // The resolver's and the system's own codes (on Windows the system's
      // Portuguese texts come first).
      {asio::error::host_not_found, "Nome não encontrado"},
      {asio::error::not_connected, "A conexão não está aberta"},
      {asio::error::operation_aborted, "Operação cancelada"},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code.message());
    EXPECT_EQ(text_of(row.code), row.text);
  }
}

// Every value of the libraries' enumerations has a row: none falls back to
// the number, nor to the library's English text.
TEST(ErrorTexts, EveryNetworkLibraryCodeHasARow) {
  std::vector<boost::system::error_code> codes;
  for (int v = static_cast<int>(http::error::end_of_stream);
       v <= static_cast<int>(http::error::short_read); ++v)
    codes.push_back(http::make_error_code(static_cast<http::error>(v)));
  for (auto e : {asio::error::already_open, asio::error::eof, asio::error::not_found,
                 asio::error::fd_set_failure})
    codes.push_back(asio::error::make_error_code(e));
  codes.push_back(boost::beast::error::timeout);
  for (const auto& ec : codes) {
    SCOPED_TRACE(ec.message());
    const std::string text = text_of(ec);
    EXPECT_THAT(text, Not(StartsWith("Falha número")));
    EXPECT_NE(text, ec.message());
  }
}

TEST(ErrorTexts, SystemErrorsInPortuguese) {
  const struct {
    int errno_value;
    const char* text;
  } rows[] = {
      {ELOOP, "Ligações simbólicas demais no caminho"},
      {ENOTCONN, "A conexão não está aberta"},
      {EADDRINUSE, "Endereço já em uso"},
      {ENOTEMPTY, "A pasta não está vazia"},
      {4095, "Falha do sistema número 4095"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.errno_value);
    EXPECT_EQ(system_message(row.errno_value), row.text);
    EXPECT_EQ(system_message(std::error_code(row.errno_value, std::generic_category())), row.text);
  }
}

// A failure says its text alone, caught as std::system_error or
// std::exception: never "...: Address already in use" after it.
TEST(ErrorTexts, AFailureIsItsTextWhereverCaught) {
  try {
    throw system_failure(EADDRINUSE, "porta 211");
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "Endereço já em uso (porta 211)");
    EXPECT_EQ(e.code(), std::error_code(EADDRINUSE, errno_category()));
    EXPECT_EQ(failure_text(e), "Endereço já em uso (porta 211)");
  }
  try {
    throw failure_with_text(to_std_error(http::error::body_limit), "Resposta grande demais");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Resposta grande demais");
  }
  // Thrown by a library or the standard library: its code in Portuguese.
  const struct {
    std::system_error error;
    const char* text;
  } rows[] = {
      {std::system_error(std::error_code(ENOTCONN, std::generic_category())),
       "A conexão não está aberta"},
      {std::system_error(std::error_code(EACCES, std::generic_category()),
                         "Não foi possível gravar x: Acesso negado"),
       "Não foi possível gravar x: Acesso negado"},
      {std::system_error(to_std_error(http::error::body_limit)),
       "Corpo da mensagem HTTP grande demais"},
  };
  for (const auto& row : rows) EXPECT_EQ(failure_text(row.error), row.text);
  const std::filesystem::path missing = "/nao/existe/servidor.cfg";
  try {
    (void)std::filesystem::file_size(missing);
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(failure_text(e), system_message(e.code()) + " (" + missing.string() + ")");
    EXPECT_EQ(failure_text(e).find(e.code().message()), std::string::npos);
  }
}
