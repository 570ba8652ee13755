// quenmar-print: sends a text to the print server, encoded as its clients do,
// and prints the server's status text.
#include <cerrno>
#include <chrono>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>

#include <boost/json.hpp>
#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "help/quenmar_print.hpp"

#include "client/http_client.hpp"
#include "client/tcp_client.hpp"
#include "protocol/call_outcome.hpp"
#include "protocol/print_value.hpp"

namespace {

// Parses the command line, refuses options that cannot stand together, then takes one path: the
// job list or a reprint, the test receipt, the status report, or printing a text. The first three
// finish inside main before any input is read, so standard input and files are touched only for a
// print. One ClientTimeouts value, filled from the defaults and the time-out options, goes into
// whichever client call is made. The exit code carries the outcome: 2 for wrong usage, 6 for a
// wait that ran out, otherwise the result of the print or the state of the printer.
constexpr const char* kUsage = quenmar::help::quenmar_print;

// Exit codes of --status.
constexpr int kStatusReady = 0, kStatusFailed = 1, kStatusNearEnd = 3, kStatusBlocked = 4,
              kStatusUnknown = 5;
// The server did not take the connection or answer in time (print and --status).
constexpr int kTimedOut = 6;

// Default waits: a print may wait behind a stalled printer (30 s) in the
// server; a status answer is promised within 1 s.
constexpr std::chrono::seconds kConnectWait{10}, kPrintAnswerWait{60}, kStatusAnswerWait{10};

// Seconds of a time-out option: a whole number from 1 to 86400.
std::optional<std::chrono::milliseconds> wait_seconds(const std::string& text) {
  // Five digits at most means 99999 at most, so the parsed number fits an int and the result can
  // be dereferenced below. Signs, spaces and fractions are refused here too: "+5" and "1.5" give
  // no value, while "007" is taken as 7.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int s = *quenmar::parse_int<int>(text);
  // Catches what the text test lets through, such as "0" and "86401".
  if (s < 1 || s > 86400) return std::nullopt;
  // Converts exactly to the milliseconds of the return type: 5 becomes 5000 ms.
  return std::chrono::seconds(s);
}

// Reports a failure; a wait that ran out has its own exit code.
int failed(const std::exception& e, int code) {
  std::cerr << "quenmar-print: " << quenmar::failure_text(e) << "\n";
  // The pointer form of the cast gives null for other exceptions, which then keep the caller's
  // code. Value and category must both match, so an error with the same number from another
  // category is not taken for a time-out.
  auto* se = dynamic_cast<const std::system_error*>(&e);
  return se && se->code() == std::error_code(ETIMEDOUT, quenmar::errno_category()) ? kTimedOut
                                                                                   : code;
}

// Returns the exit code, so that main can report and leave in one statement.
int usage_error(const std::string& message) {
  std::cerr << "quenmar-print: " << message << "\n\n" << kUsage;
  return 2;
}

// One line of a text the server sent, for a terminal.
std::string one_line(std::string text) {
  // Each character is replaced by one space, so "a\r\nb" becomes "a", two spaces and "b". The text
  // came by value, so the caller's copy stays as it was.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// Null means that the key is absent. A key holding a JSON null still gives a pointer, which is why
// callers test the type as well.
const boost::json::value* member(const boost::json::object& o, const char* key) {
  return o.if_contains(key);
}

// An absent key, a null and a value of another type all become an empty text, so a call can be
// wrapped straight around member().
std::string text_of(const boost::json::value* v) {
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Lists the server's journal, newest first: one line a job, or the JSON as it
// came with --json.
int show_jobs(const std::string& host, unsigned short port, const std::string& usuario,
              const std::string& senha, const std::string& limit, bool json,
              const quenmar::ClientTimeouts& timeouts) {
  // The limit travels as text, empty when --limite was not given; main has already checked that it
  // otherwise holds only digits.
  const auto reply = quenmar::http_jobs(host, port, usuario, senha, limit, timeouts);
  if (!reply.ok) {
    std::cerr << "quenmar-print: "
              << (reply.status == 401 ? std::string("usuário ou senha recusados pelo servidor")
                                      : one_line(reply.text))
              << "\n";
    return 1;
  }
  // The body is not parsed in this mode, so it goes out unchanged even if its layout differs from
  // what the listing below expects.
  if (json) {
    std::cout << reply.body << "\n";
    return 0;
  }
  // parse, at, as_array and as_object throw when the answer has another shape. The exception ends
  // in main's catch with exit 1, and any job lines already written stay on the output.
  const auto doc = boost::json::parse(reply.body);
  for (const auto& v : doc.at("trabalhos").as_array()) {
    const auto& o = v.as_object();
    // Only a signed 64-bit integer is shown as a number: 12 prints "12", while a missing key, 1.5
    // or the string "12" prints "-".
    const auto number = [&](const char* k) {
      const auto* x = member(o, k);
      return x && x->is_int64() ? std::to_string(x->get_int64()) : std::string("-");
    };
    // The two optional columns appear only for a true "conteudo" and an integer "original"; an
    // original of 41 adds "reimpressão de 41". The result comes last with its line breaks
    // flattened, so that each job keeps to one line.
    std::cout << number("id") << "  " << text_of(member(o, "recebido")) << "  "
              << text_of(member(o, "transporte")) << " " << text_of(member(o, "endereco")) << "  "
              << text_of(member(o, "usuario")) << "  " << text_of(member(o, "modo")) << "  "
              << number("bytes") << " bytes  " << number("duracao_ms") << " ms  "
              << (member(o, "conteudo") && member(o, "conteudo")->is_bool() &&
                          member(o, "conteudo")->get_bool()
                      ? "[conteúdo]  "
                      : "")
              << (member(o, "original") && member(o, "original")->is_int64()
                      ? "reimpressão de " + number("original") + "  "
                      : "")
              << one_line(text_of(member(o, "resultado"))) << "\n";
  }
  return 0;
}

// Shows the status report and chooses the exit code from its state.
int show_status(const std::string& host, unsigned short port, const std::string& usuario,
                const std::string& senha, bool raw_json, quenmar::ClientTimeouts timeouts) {
  const auto reply = quenmar::http_status(host, port, usuario, senha, timeouts);
  if (!reply.ok) {
    std::cerr << "quenmar-print: "
              << (reply.status == 401 ? std::string("usuário ou senha recusados pelo servidor")
                                      : one_line(reply.text))
              << "\n";
    return kStatusFailed;
  }
  // With an error code, parse does not throw, so an answer that is not JSON gets the message below
  // together with the received text.
  boost::system::error_code ec;
  const auto doc = boost::json::parse(reply.body, ec);
  // The order of the tests matters: get_object does not check the type, so it may run only after
  // is_object has said yes.
  if (ec || !doc.is_object() || !member(doc.get_object(), "estado")) {
    std::cerr << "quenmar-print: resposta inesperada do servidor: " << one_line(reply.body) << "\n";
    return kStatusFailed;
  }
  const auto& o = doc.get_object();
  // Read before the output is chosen, because the exit code depends on it with --json too. A state
  // that is not a string becomes empty and ends as kStatusUnknown.
  const std::string estado = text_of(member(o, "estado"));
  if (raw_json) {
    std::cout << reply.body << "\n";
  } else {
    // Every value other than "grafica", a missing one included, is shown as "térmica".
    const bool grafica = text_of(member(o, "modo")) == "grafica";
    std::cout << "Impressora: " << text_of(member(o, "impressora")) << " ("
              << (grafica ? "gráfica" : "térmica") << ", modelo " << text_of(member(o, "modelo"))
              << ")\n";
    std::cout << "Estado: " << estado;
    if (const auto motivo = text_of(member(o, "motivo")); !motivo.empty())
      std::cout << " (" << one_line(motivo) << ")";
    std::cout << "\n";
    // Only a JSON true shows "ligada"; an absent key or another type shows "desligada".
    const auto* check = member(o, "verificar_status");
    std::cout << "Verificação antes de cada trabalho: "
              << (check && check->is_bool() && check->get_bool() ? "ligada" : "desligada") << "\n";
    const auto* job = member(o, "ultimo_trabalho");
    // A null, an absent key or any other non-object is shown as no job since the start.
    if (job && job->is_object())
      std::cout << "Último trabalho: " << one_line(text_of(member(job->get_object(), "resultado")))
                << " (" << text_of(member(job->get_object(), "hora")) << ")\n";
    else
      std::cout << "Último trabalho: nenhum desde o início do servidor\n";
  }
  // The states are compared byte for byte with the server's texts, so a new or reworded state
  // falls through to kStatusUnknown until it is added here.
  if (estado == "pronta") return kStatusReady;
  if (estado == "pouco papel") return kStatusNearEnd;
  if (estado == "sem papel" || estado == "tampa aberta" || estado == "com erro" ||
      estado == "fora de linha")
    return kStatusBlocked;
  // "desconhecido", and any state this program does not know: never one
  // that stops jobs.
  return kStatusUnknown;
}

// The answer of a route that prints (the test receipt, a reprint): its status
// text on the standard output, exit 0 when it printed; without one
// (`answered` false), a refused login or the server's answer on the error
// output, exit 1.
int report_print_answer(const quenmar::HttpCallResult& reply, bool answered) {
  if (!answered) {
    std::cerr << "quenmar-print: "
              << (reply.status == 401 ? std::string("usuário ou senha recusados pelo servidor")
                                      : one_line(reply.text))
              << "\n";
    return 1;
  }
  // The text is printed whatever its outcome; only the exit code tells a success from a failure.
  std::cout << reply.text << "\n";
  return quenmar::outcome_of(reply.text) == quenmar::CallOutcome::ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything is read from or written to the standard streams, so one mode holds for
  // the whole run.
  quenmar::binary_standard_streams();
  const std::vector<std::string> args = quenmar::utf8_arguments(argc, argv);
  std::string host = "127.0.0.1", porta, usuario, senha, file, connect_wait, answer_wait;
  // have_user and have_password record that the option was given, so an explicitly empty value
  // such as --senha "" is accepted while a missing option is refused.
  bool have_user = false, have_password = false, json = false, tcp = false, status = false,
       test_receipt = false, jobs = false;
  std::string limit, reprint;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument whatever it looks like and moves the loop past it, so a password may
    // begin with a dash: "--senha -x" gives "-x". At the end of the list it returns false and
    // leaves the output alone, so a default stays.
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
    } else if (arg == "--tempo-conexao") {
      if (!value(connect_wait)) return usage_error("--tempo-conexao precisa de um valor");
    } else if (arg == "--tempo-resposta") {
      if (!value(answer_wait)) return usage_error("--tempo-resposta precisa de um valor");
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--tcp") {
      tcp = true;
    } else if (arg == "--status") {
      status = true;
    } else if (arg == "--teste") {
      test_receipt = true;
    } else if (arg == "--trabalhos") {
      jobs = true;
    } else if (arg == "--limite") {
      if (!value(limit)) return usage_error("--limite precisa de um valor");
    } else if (arg == "--reimprimir") {
      if (!value(reprint)) return usage_error("--reimprimir precisa de um valor");
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      // A lone "-" is too short for this branch and goes on to the file branch, where it stands
      // for standard input.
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
  // The TCP port is the HTTP port's text with a 1 in front: 8080 gives 18080. The text is used as
  // typed, so "080" gives 80 and 1080. Its range is checked only where TCP is used, since a port
  // such as 65535 is still valid for HTTP.
  const int tcp_port = *quenmar::parse_int<int>("1" + porta);
  if (http_port < 1 || http_port > 65535) return usage_error("porta inválida: " + porta);
  quenmar::ClientTimeouts timeouts;
  timeouts.connect = kConnectWait;
  // Only --status gets the short wait; the job list, a reprint and the test receipt wait as long
  // as a print.
  timeouts.answer = status ? kStatusAnswerWait : kPrintAnswerWait;
  // Each tuple holds pointers, so *out below writes straight into timeouts. Both need the same
  // element types for the braced list to compile.
  for (const auto& [text, name, out] :
       {std::tuple{&connect_wait, "--tempo-conexao", &timeouts.connect},
        std::tuple{&answer_wait, "--tempo-resposta", &timeouts.answer}}) {
    // Without the option the default set above remains.
    if (text->empty()) continue;
    const auto wait = wait_seconds(*text);
    if (!wait) return usage_error(std::string(name) + " espera segundos, de 1 a 86400: " + *text);
    *out = *wait;
  }
  if (!limit.empty() && !jobs) return usage_error("--limite só vale com --trabalhos");
  // This block returns on every path, so the code below can count on neither --trabalhos nor
  // --reimprimir being present.
  if (jobs || !reprint.empty()) {
    if (status || test_receipt || (jobs && !reprint.empty()))
      return usage_error("use só uma de --status, --teste, --trabalhos e --reimprimir");
    if (tcp) return usage_error("o diário usa o serviço HTTP; não combine com --tcp");
    if (!file.empty()) return usage_error("--trabalhos e --reimprimir não enviam arquivo");
    // Every number of 18 digits fits a signed 64-bit integer, whose largest value has 19. The
    // value itself stays text and is handed on as typed.
    const auto digits = [](const std::string& t) {
      return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!limit.empty() && !digits(limit)) return usage_error("limite inválido: " + limit);
    if (!reprint.empty() && !digits(reprint)) return usage_error("trabalho inválido: " + reprint);
    try {
      if (jobs)
        return show_jobs(host, static_cast<unsigned short>(http_port), usuario, senha, limit, json,
                         timeouts);
      const auto reply = quenmar::http_reprint(host, static_cast<unsigned short>(http_port),
                                               usuario, senha, reprint, timeouts);
      // Any status other than 200 counts as no answer from the printing route, so its text goes to
      // the error output.
      return report_print_answer(reply, reply.status == 200);
    } catch (const std::exception& e) {
      return failed(e, 1);
    }
  }
  if (test_receipt) {
    if (status) return usage_error("use --status ou --teste, não os dois");
    if (tcp || json) return usage_error("--teste usa o serviço HTTP; não combine com --tcp ou --json");
    if (!file.empty()) return usage_error("--teste não envia arquivo");
    try {
      const auto reply = quenmar::http_test_receipt(host, static_cast<unsigned short>(http_port),
                                                    usuario, senha, timeouts);
      return report_print_answer(reply, reply.ok);
    } catch (const std::exception& e) {
      return failed(e, 1);
    }
  }
  if (status) {
    if (tcp) return usage_error("--status usa o serviço HTTP; não combine com --tcp");
    if (!file.empty()) return usage_error("--status não envia arquivo");
    try {
      return show_status(host, static_cast<unsigned short>(http_port), usuario, senha, json,
                         timeouts);
    } catch (const std::exception& e) {
      // A failed connection gives kStatusFailed, kept apart from the codes that describe the
      // printer; a time-out still gives 6.
      return failed(e, kStatusFailed);
    }
  }

  std::string text;
  if (file.empty() || file == "-") {
    // istreambuf_iterator reads the raw buffer up to the end of input, so spaces and line breaks
    // are kept, which formatted reading with >> would skip.
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    try {
      quenmar::File in(file, quenmar::FileOpen::read);
      // The whole file is in memory before the server is contacted, so an unreadable file ends
      // with exit 1 and nothing sent.
      text = quenmar::read_all(in);
    } catch (const std::exception& e) {
      std::cerr << "quenmar-print: não foi possível ler " << file << ": "
                << quenmar::failure_text(e) << "\n";
      return 1;
    }
  }

  try {
    // Hides the outer flag of the same name, which is false whenever control gets here.
    std::string status;
    if (tcp) {
      // Four digits always pass: 9999 gives 19999. Any port typed with five characters fails,
      // since the extra digit makes at least 100000.
      if (tcp_port > 65535) return usage_error("a porta TCP (1" + porta + ") passa de 65535");
      quenmar::TcpClientOptions options;
      options.connect_timeout = timeouts.connect;
      options.timeout = timeouts.answer;
      quenmar::TcpClient client(host, static_cast<unsigned short>(tcp_port), usuario, senha,
                                options);
      // Over TCP the text is encoded here, while http_print below is given the text as read.
      const std::string value = quenmar::encode_print_value(text);
      if (json) {
        boost::json::object carrier;
        carrier["texto"] = value;
        status = client.updateprint_json(usuario, senha, carrier);
      } else {
        status = client.print_texto(usuario, senha, value);
      }
      // Closed before the status is shown; an exception from here goes to the catch below, and the
      // status text is then not printed.
      client.close();
    } else {
      const auto result = quenmar::http_print(host, static_cast<unsigned short>(http_port), usuario,
                                              senha, text, json, timeouts);
      status = result.text;
    }
    std::cout << status << "\n";
    return quenmar::outcome_of(status) == quenmar::CallOutcome::ok ? 0 : 1;
  } catch (const std::exception& e) {
    return failed(e, 1);
  }
}
