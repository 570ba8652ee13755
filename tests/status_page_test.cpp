// The status page (GET /quenmar/) of the real service program: over a real
// socket with curl (credentials, escaping, the cross-site guard of the
// reprint), and in a real headless Chromium (a paper-end job shown, its
// reprint button clicked, the bytes printed again).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "client/http_client.hpp"
#include "printing/printer_status.hpp"
#include "protocol/print_value.hpp"
#include "support/devtools.hpp"
#include "support/fake_printer.hpp"
#include "support/http_test_client.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::curl;
using quenmar::test::free_porta;
using quenmar::test::HttpReply;
using quenmar::test::read_file;
using quenmar::test::write_file;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr const char* kOk = "Realizada com sucesso.";

class StatusPage : public test::ServiceFixture {
 protected:
  // The service with user `user` (stored in upper case), password SEGREDO,
  // raw EPSON printing to `printer` and `ini` as implantacao.ini.
  void serve(const std::string& user, const std::string& printer, const std::string& ini) {
    porta_ = free_porta();
    ASSERT_GT(porta_, 0);
    user_ = user;
    for (auto& c : user_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string cmd = std::string(QUENMAR_BIN_DIR) + "/quenmar-config --dir '" +
                            prog_.string() + "' set Porta=" + std::to_string(porta_) +
                            " 'Usuario=" + user + "' Senha=segredo op_impr=1 'vimpressora=" +
                            printer + "' vtipo_impressora=EPSON condensa=N corta=N >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    database_location();
    write_file((prog_ / "implantacao.ini").string(), ini);
    ASSERT_TRUE(start()) << output();
  }
  unsigned short port() const { return static_cast<unsigned short>(porta_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  std::string authorization() const {
    return "'Authorization: Basic " + base64_encode(user_ + ":SEGREDO") + "'";
  }
  std::string print(const std::string& text) {
    return http_print("127.0.0.1", port(), user_, "SEGREDO", text, false).text;
  }
  std::size_t journaled() {
    const auto reply = http_jobs("127.0.0.1", port(), user_, "SEGREDO");
    EXPECT_TRUE(reply.ok) << reply.text;
    return reply.ok ? boost::json::parse(reply.body).at("trabalhos").as_array().size() : 0;
  }

  int porta_ = -1;
  std::string user_;
};

// A text the page's script gives, or "" when it gives something else.
std::string text(test::Browser& browser, const std::string& expression) {
  const auto v = browser.eval(expression);
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

TEST_F(StatusPage, ShowsServerQueueAndJobsEscapedBehindTheServersCredentials) {
  // Outside input the page shows: the user name and the printer's name.
  const std::string printer = dir_.file("caixa <i>&\"1\".txt");
  serve("<b>&\"caixa", printer, "[journal]\r\nguardar_conteudo=S\r\n");
  const std::string user = "<B>&\"CAIXA";
  ASSERT_EQ(print("primeiro recibo"), kOk);
  ASSERT_EQ(print("segundo recibo"), kOk);

  for (const std::string path : {"/quenmar/", "/quenmar"}) {
    SCOPED_TRACE(path);
    const HttpReply page = curl("-H " + authorization() + " " + base() + path);
    ASSERT_EQ(page.status, 200u) << page.body;
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.headers.at("x-frame-options"), "DENY");
    EXPECT_THAT(page.body, StartsWith("<!DOCTYPE html>\n<html lang=\"pt-BR\">"));
    EXPECT_THAT(page.body, HasSubstr("<meta charset=\"utf-8\">"));
    EXPECT_THAT(page.body, HasSubstr("Página gerada em <time datetime=\""));
    // The server: its ports, since when, its version.
    EXPECT_THAT(page.body, HasSubstr("<dt>Porta HTTP</dt><dd>" + std::to_string(porta_) + "</dd>"));
    EXPECT_THAT(page.body,
                HasSubstr("<dt>Porta TCP</dt><dd>1" + std::to_string(porta_) + "</dd>"));
    EXPECT_THAT(page.body, HasSubstr("<dt>No ar desde</dt><dd><time datetime=\"20"));
    EXPECT_THAT(page.body, HasSubstr("<dt>Versão</dt><dd>" QUENMAR_VERSION "</dd>"));
    // The printer: a plain file answers no status query.
    EXPECT_THAT(page.body, HasSubstr("caixa &lt;i&gt;&amp;&quot;1&quot;.txt</dd>"));
    EXPECT_THAT(page.body, HasSubstr("id=\"estado-impressora\">desconhecido</span>"));
    EXPECT_THAT(page.body, HasSubstr("<dt>Motivo</dt>"));
    EXPECT_THAT(page.body, HasSubstr("<dd id=\"fila-tamanho\">0</dd>"));
    // The jobs, newest first, each with its reprint button.
    const auto second = page.body.find("id=\"trabalho-2\""), first = page.body.find("id=\"trabalho-1\"");
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(second, first);
    EXPECT_THAT(page.body, HasSubstr("127.0.0.1 &middot; &lt;B&gt;&amp;&quot;CAIXA</td>"));
    EXPECT_THAT(page.body, HasSubstr("action=\"/quenmar/trabalhos/1/reimprimir\""));
    EXPECT_THAT(page.body, HasSubstr("<span class=\"status\">Realizada com sucesso.</span>"));
    // Nothing of the outside input is markup.
    EXPECT_THAT(page.body, Not(HasSubstr(user)));
    EXPECT_THAT(page.body, Not(HasSubstr("<i>")));
    // Nothing is fetched from elsewhere.
    EXPECT_THAT(page.body, Not(HasSubstr("http://")));
    EXPECT_THAT(page.body, Not(HasSubstr("https://")));
    EXPECT_THAT(page.body, Not(HasSubstr(" src=")));
  }

  // The server's credentials only.
  struct Refused {
    const char* name;
    std::string args;
  } refused[] = {
      {"no credentials", ""},
      {"wrong password",
       "-H 'Authorization: Basic " + base64_encode(user + ":OUTRA") + "'"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const HttpReply page = curl(r.args + " " + base() + "/quenmar/");
    EXPECT_EQ(page.status, 401u);
    EXPECT_EQ(page.headers.at("www-authenticate"), R"(Basic realm="quenmar", charset="UTF-8")");
    EXPECT_THAT(page.body, Not(HasSubstr("CAIXA")));
  }
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(StatusPage, ReprintFromAnotherSiteIsRefusedAndFromTheSameSiteAllowed) {
  serve("caixa", printer_, "[journal]\r\nguardar_conteudo=S\r\n");
  ASSERT_EQ(print("recibo para reimprimir"), kOk);
  const std::string printed = read_file(printer_);
  const std::string reprint = base() + "/quenmar/trabalhos/1/reimprimir";
  const std::string same = "http://127.0.0.1:" + std::to_string(porta_);

  // The preflight answers any path, but allows no credentials across sites,
  // so a browser sends no credentialed POST after it; and the POST itself
  // is still refused whatever the preflight said.
  const HttpReply preflight =
      curl("-X OPTIONS -H 'Origin: http://loja.example' -H 'Access-Control-Request-Method: POST'"
           " -H 'Access-Control-Request-Headers: authorization' " + reprint);
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.headers.count("access-control-allow-credentials"), 0u);
  EXPECT_EQ(journaled(), 1u) << "the preflight prints nothing";

  struct Row {
    const char* name;
    std::string headers;
    unsigned status;
  } rows[] = {
      {"a form on another site", "-H 'Origin: http://loja.example'", 403},
      {"a page of another port", "-H 'Origin: http://127.0.0.1:8080'", 403},
      {"a sandboxed page", "-H 'Origin: null'", 403},
      {"no Origin, cross-site", "-H 'Sec-Fetch-Site: cross-site'", 403},
      {"the status page itself", "-H 'Origin: " + same + "' -H 'Sec-Fetch-Site: same-origin'", 200},
      {"curl, no browser headers", "", 200},
  };
  std::size_t jobs = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(printer_, "");
    const HttpReply r = curl("-X POST " + row.headers + " -H " + authorization() + " " + reprint);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 403) {
      EXPECT_EQ(r.body, "Pedido recusado: veio de uma página de outro site (Origin).");
      EXPECT_EQ(read_file(printer_), "");
    } else {
      EXPECT_EQ(boost::json::parse(r.body).at("resultado").as_string(), kOk);
      EXPECT_EQ(read_file(printer_), printed);
      ++jobs;
    }
    EXPECT_EQ(journaled(), jobs);
  }
  // Refused before the credentials are looked at: no credentials, still 403.
  EXPECT_EQ(curl("-X POST -H 'Origin: http://loja.example' " + reprint).status, 403u);
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// A status query waits in the queue behind the job being printed: the page
// does not wait for a printer that stopped reading, and says why.
TEST_F(StatusPage, AnswersWhileAStalledJobHoldsTheQueue) {
  test::FakeNetworkPrinter printer(/*small_buffers=*/true);
  printer.stall(true);
  serve("caixa", printer.address(), "");
  std::string status;
  std::thread job([&] {
    status = http_print("127.0.0.1", port(), user_, "SEGREDO", std::string(2 << 20, 'x'), true).text;
  });
  for (int i = 0; i < 300 && printer.connections().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(printer.connections().size(), 1u);

  const HttpReply page = curl("-H " + authorization() + " " + base() + "/quenmar/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_THAT(page.body, HasSubstr("<dd id=\"fila-tamanho\">1</dd>"));
  EXPECT_THAT(page.body, HasSubstr("<dt>Em impressão</dt><dd>há "));
  EXPECT_THAT(page.body, HasSubstr("id=\"estado-impressora\">desconhecido</span>"));
  EXPECT_THAT(page.body, HasSubstr("a impressora não respondeu em 3 s (a consulta espera na fila"));
  printer.stall(false);
  job.join();
  EXPECT_EQ(status, kOk);
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// In a real browser: a job that failed because the printer ran out of paper
// is on the page; once the paper is back, its reprint button prints the very
// bytes a print of the same receipt sends.
TEST_F(StatusPage, BrowserShowsAPaperEndJobAndItsButtonReprintsIt) {
  if (test::chromium_program().empty()) {
    if (std::getenv("CI")) FAIL() << "no Chromium in CI (tools/debian-packages.txt)";
    GTEST_SKIP() << "no Chromium (Debian package chromium)";
  }
  test::FakeNetworkPrinter printer;
  printer.set_state(test::FakeState::paper_end);
  serve("caixa", printer.address(),
        "[impressao]\r\nverificar_status=S\r\n[journal]\r\nguardar_conteudo=S\r\n");
  const std::string receipt = "Loja 12 - Caixa 3\nRecibo 0042\nTotal: R$ 10,00\n";
  const std::string failed = print(receipt);
  ASSERT_THAT(failed, StartsWith("Erro: Impressora sem papel"));

  test::Browser browser(dir_.path().string(), port());
  // The browser keeps the credentials of the URL for the rest of the site,
  // as it keeps those a person types when it asks.
  browser.open("http://CAIXA:SEGREDO@127.0.0.1:" + std::to_string(porta_) + "/quenmar/");
  ASSERT_EQ(text(browser, "document.getElementById('estado-impressora').textContent"),
            "sem papel")
      << text(browser, "document.body.innerText") << browser.log();
  EXPECT_THAT(text(browser, "document.getElementById('trabalho-1').innerText"),
              AllOf(HasSubstr("falhou"), HasSubstr(failed)));

  // The paper is back; the button of job 1.
  printer.set_state(test::FakeState::ready);
  browser.click("#trabalho-1 form.reimprimir button");
  browser.wait_for("document.getElementById('aviso').textContent.includes('Trabalho 1: ')");
  EXPECT_EQ(text(browser, "document.getElementById('aviso').textContent"),
            std::string("Trabalho 1: ") + kOk);
  // The failed job, the page's status query, the reprint.
  ASSERT_TRUE(printer.wait_for_closed(3, 10000));
  const auto pictured = browser.screenshot_png(1024);
  const auto phone = browser.screenshot_png(390);

  // The same receipt printed anew: the printer got the same bytes from both
  // (the status request, then the receipt).
  ASSERT_EQ(print(receipt), kOk);
  ASSERT_TRUE(printer.wait_for_closed(4, 10000));
  const auto connections = printer.connections();
  ASSERT_EQ(connections.size(), 4u);
  EXPECT_EQ(connections[0], std::string(kStatusRequest)) << "the failed job sent no byte of its own";
  EXPECT_EQ(connections[1], std::string(kStatusRequest));
  EXPECT_EQ(connections[2], connections[3]);
  EXPECT_THAT(connections[2], AllOf(StartsWith(std::string(kStatusRequest)),
                                    HasSubstr("Recibo 0042\r\n")));

  // The reprint is journaled as such.
  browser.open("http://127.0.0.1:" + std::to_string(porta_) + "/quenmar/");
  EXPECT_THAT(text(browser, "document.getElementById('trabalho-2').innerText"),
              AllOf(HasSubstr("reimpressão de 1"), HasSubstr("impresso")));

  // The pictures: PNG files; `make screenshots` keeps them for the documentation.
  const std::string signature = "\x89PNG\r\n\x1a\n";
  ASSERT_THAT(pictured, StartsWith(signature));
  ASSERT_THAT(phone, StartsWith(signature));
  const char* keep = std::getenv("QUENMAR_SCREENSHOT_DIR");
  const std::filesystem::path out = keep ? keep : dir_.path().string();
  std::ofstream(out / "status-page.png", std::ios::binary) << pictured;
  std::ofstream(out / "status-page-phone.png", std::ios::binary) << phone;
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

}  // namespace
