// quenmar-print: sends a text to the print server, encoded as its clients do,
// and prints the server's status text.
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include "server/http/http_client.hpp"
#include "server/print_value.hpp"
#include "server/tcp/tcp_client.hpp"

namespace {

constexpr const char* kUsage =
    "Uso: quenmar-print [--host H] --porta P --usuario U --senha S [--json] [--tcp] [ARQUIVO|-]\n"
    "\n"
    "Envia o texto de ARQUIVO (ou da entrada padrão, com - ou sem arquivo) ao servidor de\n"
    "impressão e mostra a resposta do servidor.\n"
    "\n"
    "  --host H     endereço do servidor (padrão 127.0.0.1)\n"
    "  --porta P    porta configurada no servidor (a do serviço HTTP; o transporte TCP\n"
    "               usa \"1\" seguido de P)\n"
    "  --usuario U  usuário configurado no servidor\n"
    "  --senha S    senha configurada no servidor (em maiúsculas)\n"
    "  --json       usa o método updateprint_json (o texto dentro de um objeto JSON)\n"
    "               em vez de print_texto\n"
    "  --tcp        usa o transporte TCP (criptografado e comprimido) em vez do HTTP\n"
    "  --help       mostra esta ajuda\n"
    "\n"
    "Saída: 0 quando o servidor responde \"Realizada com sucesso.\", 1 em qualquer outro caso,\n"
    "2 para argumentos inválidos.\n";

int usage_error(const std::string& message) {
  std::cerr << "quenmar-print: " << message << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quenmar::binary_standard_streams();
  const std::vector<std::string> args = quenmar::utf8_arguments(argc, argv);
  std::string host = "127.0.0.1", porta, usuario, senha, file;
  bool have_user = false, have_password = false, json = false, tcp = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--host") {
      if (!value(host)) return usage_error("--host precisa de um valor");
    } else if (arg == "--porta") {
      if (!value(porta)) return usage_error("--porta precisa de um valor");
    } else if (arg == "--usuario") {
      if (!(have_user = value(usuario))) return usage_error("--usuario precisa de um valor");
    } else if (arg == "--senha") {
      if (!(have_password = value(senha))) return usage_error("--senha precisa de um valor");
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--tcp") {
      tcp = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return usage_error("opção desconhecida: " + arg);
    } else if (!file.empty()) {
      return usage_error("só um arquivo por vez");
    } else {
      file = arg;
    }
  }
  if (porta.empty() || !have_user || !have_password)
    return usage_error("--porta, --usuario e --senha são obrigatórios");
  if (porta.find_first_not_of("0123456789") != std::string::npos || porta.size() > 5)
    return usage_error("porta inválida: " + porta);
  // Five digits at most: both numbers fit.
  const int http_port = *quenmar::parse_int<int>(porta);
  const int tcp_port = *quenmar::parse_int<int>("1" + porta);
  if (http_port < 1 || http_port > 65535) return usage_error("porta inválida: " + porta);

  std::string text;
  if (file.empty() || file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    try {
      quenmar::File in(file, quenmar::FileOpen::read);
      text = quenmar::read_all(in);
    } catch (const std::exception& e) {
      std::cerr << "quenmar-print: não foi possível ler " << file << ": "
                << quenmar::failure_text(e) << "\n";
      return 1;
    }
  }

  try {
    std::string status;
    if (tcp) {
      if (tcp_port > 65535) return usage_error("a porta TCP (1" + porta + ") passa de 65535");
      quenmar::TcpClient client(host, static_cast<unsigned short>(tcp_port), usuario, senha);
      const std::string value = quenmar::encode_print_value(text);
      if (json) {
        boost::json::object carrier;
        carrier["texto"] = value;
        status = client.updateprint_json(usuario, senha, carrier);
      } else {
        status = client.print_texto(usuario, senha, value);
      }
      client.close();
    } else {
      const auto result = quenmar::http_print(host, static_cast<unsigned short>(http_port), usuario,
                                              senha, text, json);
      status = result.text;
    }
    std::cout << status << "\n";
    return status == "Realizada com sucesso." ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "quenmar-print: " << quenmar::failure_text(e) << "\n";
    return 1;
  }
}
