// The journal through the real service program: rows for both transports,
// the list and the reprint over HTTP and quenmar-print, and printing that
// goes on when the journal cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/text.hpp"
#include "client/http_client.hpp"
#include "protocol/print_value.hpp"
#include "client/tcp_client.hpp"
#include "support/http_test_client.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::free_porta;
using quenmar::test::read_file;
using quenmar::test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The status text of a successful print. The tests compare it with what both clients return, with
// the journal's "resultado" and with what quenmar-print writes.
constexpr const char* kOk = "Realizada com sucesso.";

// Each test calls serve() once before any other helper, since the helpers take their ports from
// porta_, which is -1 until then. Both transports print to the file printer_, which holds the last
// job only, so a test must read it before the next print.
class JournalService : public test::ServiceFixture {
 protected:
  // The options file is written before start(), so that the service finds it as it comes up. The
  // return type is void because gtest's ASSERT macros need that; a failed one leaves serve() only.
  void serve(const std::string& ini, const test::Limits& limits = {}) {
    porta_ = free_porta();
    ASSERT_GT(porta_, 0);
    configure(porta_);
    database_location();
    write_file((prog_ / "implantacao.ini").string(), ini);
    ASSERT_TRUE(start({}, limits)) << output();
  }
  unsigned short http_port() const { return static_cast<unsigned short>(porta_); }
  // The TCP port lies 10000 above the HTTP one: porta_ 8080 gives 18080. The sum must fit a port
  // number, so porta_ may be at most 55535.
  unsigned short tcp_port() const { return static_cast<unsigned short>(10000 + porta_); }

  std::string print_http(const std::string& text) {
    return http_print("127.0.0.1", http_port(), "CAIXA", "SEGREDO", text, false).text;
  }
  // Opens a connection for this one print and closes it before handing back the status; the text
  // travels encoded in the "texto" member.
  std::string print_tcp(const std::string& text) {
    TcpClient tcp("127.0.0.1", tcp_port(), "CAIXA", "SEGREDO");
    boost::json::object carrier;
    carrier["texto"] = encode_print_value(text);
    std::string status = tcp.updateprint_json("CAIXA", "SEGREDO", carrier);
    tcp.close();
    return status;
  }
  // A failed request is reported with EXPECT, as ASSERT cannot be used in a function that returns
  // a value. The empty array then makes the caller's size check fail instead of an exception from
  // parsing.
  boost::json::array jobs(const std::string& limit = {}) {
    const auto reply = http_jobs("127.0.0.1", http_port(), "CAIXA", "SEGREDO", limit);
    EXPECT_TRUE(reply.ok) << reply.text;
    return reply.ok ? boost::json::parse(reply.body).at("trabalhos").as_array()
                    : boost::json::array();
  }
  // quenmar-print with the server's port and credentials, and `args`.
  std::pair<int, std::string> quenmar_print(const std::string& args) {
    const std::string out = dir_.file("quenmar-print.out");
    // `args` goes into the shell command unquoted, so one string can carry several options. The
    // output redirection comes before 2>&1, which sends the error text to the same file.
    const std::string cmd = std::string(QUENMAR_BIN_DIR) + "/quenmar-print --porta " +
                            std::to_string(porta_) + " --usuario CAIXA --senha SEGREDO " + args +
                            " >'" + out + "' 2>&1";
    // std::system gives a wait status, not the exit code; WEXITSTATUS takes the code out of it.
    const int status = std::system(cmd.c_str());
    return {WEXITSTATUS(status), read_file(out)};
  }

  int porta_ = -1;
};

TEST_F(JournalService, BothTransportsAreJournaledAndAReprintSendsTheSameBytes) {
  serve("[journal]\r\nguardar_conteudo=S\r\n");
  ASSERT_EQ(print_http("Pelo HTTP: ação\nlinha 2"), kOk);
  // Kept now, because the TCP print that follows replaces the contents of the printer's file.
  const std::string http_bytes = read_file(printer_);
  ASSERT_EQ(print_tcp("Pelo TCP"), kOk);
  // Eight characters and the added CR LF make the 10 bytes expected of the TCP row below.
  ASSERT_EQ(read_file(printer_), "Pelo TCP\r\n");

  const auto list = jobs();
  ASSERT_EQ(list.size(), 2u);
  struct Expected {
    const char* transport;
    const char* method;
    std::size_t bytes;
  };
  // In the order of the list, newest first: index 0 is the TCP job with id 2, index 1 the HTTP job
  // with id 1, hence the 2 - i below.
  const Expected expected[] = {{"TCP", "updateprint_json", 10},
                               {"HTTP", "print_texto", http_bytes.size()}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& o = list[i].as_object();
    EXPECT_EQ(o.at("id").as_int64(), static_cast<std::int64_t>(2 - i));
    EXPECT_EQ(o.at("transporte").as_string(), expected[i].transport);
    EXPECT_EQ(o.at("metodo").as_string(), expected[i].method);
    EXPECT_EQ(o.at("endereco").as_string(), "127.0.0.1");
    EXPECT_EQ(o.at("usuario").as_string(), "CAIXA");
    EXPECT_EQ(o.at("modo").as_string(), "termica");
    EXPECT_EQ(o.at("impressora").as_string(), printer_);
    EXPECT_EQ(o.at("bytes").as_int64(), static_cast<std::int64_t>(expected[i].bytes));
    EXPECT_TRUE(o.at("sucesso").as_bool());
    EXPECT_EQ(o.at("resultado").as_string(), kOk);
    EXPECT_TRUE(o.at("conteudo").as_bool());
    EXPECT_TRUE(o.at("original").is_null());
    // The times are compared as text; equal ones are allowed, as a job may finish within the same
    // unit of time.
    EXPECT_LE(o.at("recebido").as_string(), o.at("concluido").as_string());
  }

  // The HTTP job again, by quenmar-print: the very bytes of the first print.
  const auto [code, out] = quenmar_print("--reimprimir 1");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, std::string(kOk) + "\n");
  EXPECT_EQ(read_file(printer_), http_bytes);
  // With a limit of 1 only the newest row comes back, which is the reprint and not the job it
  // repeats.
  const auto after = jobs("1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at("metodo").as_string(), "reimprimir");
  EXPECT_EQ(after[0].at("original").as_int64(), 1);
  EXPECT_EQ(after[0].at("bytes").as_int64(), static_cast<std::int64_t>(http_bytes.size()));

  const auto [list_code, listed] = quenmar_print("--trabalhos --limite 2");
  EXPECT_EQ(list_code, 0) << listed;
  EXPECT_THAT(listed, HasSubstr("reimpressão de 1"));
  EXPECT_THAT(listed, HasSubstr("TCP 127.0.0.1  CAIXA  termica  10 bytes"));

  // The password is nowhere in the journal's files.
  std::string files;
  // Every file in the folder is read, as fresh rows may still be in the database's write-ahead
  // file.
  for (const auto& e : std::filesystem::directory_iterator(state_)) files += read_file(e.path());
  // Finding the user name shows that the files read do hold the rows; without it the missing
  // password would prove nothing.
  EXPECT_THAT(files, HasSubstr("CAIXA"));
  EXPECT_THAT(files, Not(HasSubstr("SEGREDO")));
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(JournalService, RefusedListsAndReprints) {
  serve("");  // content not kept
  ASSERT_EQ(print_http("sem conteúdo guardado"), kOk);
  // `status_line` is matched at the start of the reply, `body` anywhere in it, so a fragment is
  // enough.
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::string good = "Authorization: Basic " + base64_encode("CAIXA:SEGREDO") + "\r\n";
  const std::string bad = "Authorization: Basic " + base64_encode("CAIXA:errada") + "\r\n";
  const auto post = [](const std::string& path, const std::string& auth) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + auth +
           "Connection: close\r\n\r\n";
  };
  const auto get = [](const std::string& path, const std::string& auth) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n";
  };
  // Wrong credentials and a wrong method get an HTTP error status. The other refusals come with
  // 200 and the reason in the JSON: "erro" for the list, "resultado" with "sucesso" false for a
  // reprint. Job 1 exists from the print above, job 42 does not.
  const Case cases[] = {
      {"wrong password", get("/quenmar/trabalhos", bad), "HTTP/1.1 401", "Informe o usuário"},
      {"no credentials", post("/quenmar/trabalhos/1/reimprimir", ""), "HTTP/1.1 401",
       "Informe o usuário"},
      {"reprint by GET", get("/quenmar/trabalhos/1/reimprimir", good), "HTTP/1.1 405",
       "Use POST em /quenmar/trabalhos/ID/reimprimir."},
      {"limit out of range", get("/quenmar/trabalhos?limite=0", good), "HTTP/1.1 200",
       R"({"erro":"O limite deve ser um número de 1 a 10000."})"},
      {"no content kept", post("/quenmar/trabalhos/1/reimprimir", good), "HTTP/1.1 200",
       R"({"resultado":"Erro: O trabalho 1 não tem o conteúdo guardado (o diário só guarda o )"
       R"(conteúdo com [journal] guardar_conteudo=S em implantacao.ini).","sucesso":false})"},
      {"unknown job", post("/quenmar/trabalhos/42/reimprimir", good), "HTTP/1.1 200",
       R"({"resultado":"Erro: Trabalho 42 não consta do diário.","sucesso":false})"},
  };
  // Removes the output of the first print, so that anything found after the loop was printed by a
  // refused request.
  write_file(printer_, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = test::raw_exchange(http_port(), c.request, 10000);
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << reply;
    EXPECT_THAT(reply, HasSubstr(c.body));
  }
  EXPECT_EQ(read_file(printer_), "") << "nothing was printed";
  const auto [code, out] = quenmar_print("--reimprimir 1");
  EXPECT_EQ(code, 1);
  EXPECT_THAT(out, HasSubstr("Erro: O trabalho 1 não tem o conteúdo guardado"));
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(JournalService, AJournalThatCannotGrowNeverStopsPrinting) {
  // Files of the process may not pass 96 KiB: the journal, keeping 20 KiB of
  // content a job, soon cannot write (as on a full disk); the printer's file
  // holds one job at a time and never reaches the limit.
  serve("[journal]\r\nguardar_conteudo=S\r\n", {{RLIMIT_FSIZE, 96 * 1024}});
  // Twelve jobs bring about 240 KiB of content, far beyond the 96 KiB limit, while a single job
  // stays near 20 KiB.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string text = "Cupom " + std::to_string(i) + "\n" + std::string(20 * 1024, 'x');
    // Odd jobs go by TCP and even ones by HTTP, so both transports keep printing after the journal
    // has begun to fail.
    ASSERT_EQ(i % 2 ? print_tcp(text) : print_http(text), kOk);
    const std::string first_line = "Cupom " + std::to_string(i) + "\r\n";
    EXPECT_EQ(read_file(printer_).substr(0, first_line.size()), first_line);
  }
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends a process by default, so the service must
  // still be alive here.
  ASSERT_TRUE(running()) << output();
  // The journal writes its rows a moment after the prints (and what is left
  // at the stop): its log is whole once the service has ended.
  EXPECT_EQ(stop(SIGTERM), 0) << output();
  const std::string log = output();
  const std::string failing = "Diário de trabalhos sem gravar (a impressão continua)";
  const auto first = log.find(failing);
  EXPECT_NE(first, std::string::npos) << log;
  // The search resumes one character after the first hit. Several writes can fail during the
  // twelve jobs, but the message may appear once only.
  EXPECT_EQ(log.find(failing, first + 1), std::string::npos) << "logged once:\n" << log;
}

}  // namespace
