// The REST handler without sockets: requests as existing clients send them,
// the statuses, reasons, exact bodies and headers of the answers, the calls
// handed out, and the sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <set>
#include <sstream>
#include <variant>

#include "platform/text.hpp"
#include "printing/print_engine.hpp"
#include "protocol/http/rest.hpp"
#include "protocol/json_ascii.hpp"
#include "protocol/print_value.hpp"
#include "server/server_methods.hpp"

using namespace quenmar;
using ::testing::MatchesRegex;
namespace http = boost::beast::http;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kOk = R"({"result":["Realizada com sucesso."]})";

rest::Request request(const std::string& verb, const std::string& target,
                      const std::string& body = {}, const Headers& headers = {},
                      unsigned version = 11) {
  rest::Request req;
  req.method_string(verb);
  req.target(target);
  req.version(version);
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = body;
  req.prepare_payload();
  return req;
}

// The call a request hands out, as text: method(user|password|value).
std::string describe(const rest::Call& c) {
  if (c.method == rest::Call::Method::print_texto)
    return "print_texto(" + c.user + "|" + c.password + "|" + c.value + ")";
  return "updateprint_json(" + c.user + "|" + c.password + "|" + boost::json::serialize(c.object) +
         ")";
}

// The handler's answer; a call is completed with `status`.
struct Answer {
  rest::Response response;
  std::string call;  // empty: answered without a call
  std::shared_ptr<RemoteMethods> instance;
};

Answer answer(rest::Sessions& sessions, rest::Request req,
              std::string_view status = "Realizada com sucesso.") {
  auto outcome = rest::handle_request(std::move(req), sessions);
  if (auto* r = std::get_if<rest::Response>(&outcome)) return {std::move(*r), {}, nullptr};
  auto& pending = std::get<rest::PendingCall>(outcome);
  return {pending.respond(status), describe(pending.call), pending.instance};
}

std::string header(const rest::Response& r, http::field f) {
  return std::string(r[f]);
}

// The id of the session a reply names.
std::string session_of(const rest::Response& r) {
  const std::string pragma = header(r, http::field::pragma);
  return pragma.substr(10, pragma.find(',') - 10);
}

// Sessions whose instances are real, for the identity of a session's instance.
struct Table {
  SettingsStore store;
  PrintEngine engine{nullptr};
  rest::Sessions sessions{[this] { return std::make_shared<TServerMethods1>(store, engine); }};
};

}  // namespace

TEST(RestHandler, RequestsOfExistingClients) {
  const std::string invalid =
      R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})";
  struct Row {
    std::string verb, target, body;
    unsigned status;
    std::string reply;  // exact body
    std::string call;   // the call handed out, or empty
  } rows[] = {
      // Paths: raw '/' splits, each segment decoded on its own.
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/U/P/V/", "", 200, kOk,
       "print_texto(U|P|V)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/U/P/V", "", 200, kOk,
       "print_texto(U|P|V)"},
      {"GET", "/DataSnap/REST/tservermethods1/PRINT_TEXTO/U/P/V/", "", 200, kOk,
       "print_texto(U|P|V)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/us%20er/p%2Fw%3F/Ol%C3%A1%20mundo/", "",
       200, kOk, "print_texto(us er|p/w?|Olá mundo)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/a+b/%u00E7%ZZ/QQ%253D%253D/", "", 200,
       kOk, "print_texto(a+b|çZZ|QQ%3D%3D)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/U//V/", "", 200, kOk,
       "print_texto(U||V)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/U/null/V/", "", 200, kOk,
       "print_texto(U||V)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/U/", "", 200, kOk, "print_texto(U||)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/U/P//", "", 200, kOk,
       "print_texto(U|P|)"},
      {"GET", "/datasnap/rest/TServerMethods1/%22print_texto%22/U/P/V/", "", 200, kOk,
       "print_texto(U|P|V)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/U/P/V/?x=1&sid=", "", 200, kOk,
       "print_texto(U|P|V)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/U/P/V/", "ignored", 200, kOk,
       "print_texto(U|P|V)"},
      {"GET", "/datasnap/rest/TServerMethods1/print_texto/U/P/V/extra/", "", 500,
       R"({"error":"Server method TServerMethods1.print_texto consumed only 3 input parameters out of 4. Either call with more parameters or change method definition."})",
       ""},
      // Bodies: JSON whatever the Content-Type; _parameters supplies the next ones.
      {"POST", "/datasnap/rest/TServerMethods1/print_json/U/P/", R"({"texto":"linha 1"})", 200, kOk,
       R"(updateprint_json(U|P|{"texto":"linha 1"}))"},
      {"POST", "/datasnap/rest/TServerMethods1/%22updateprint_json%22/U/P/", R"({"texto":"x"})",
       200, kOk, R"(updateprint_json(U|P|{"texto":"x"}))"},
      {"POST", "/datasnap/rest/TServerMethods1/print_json/U/",
       R"({"_parameters":["P",{"texto":"QQ=="}]})", 200, kOk,
       R"(updateprint_json(U|P|{"texto":"QQ=="}))"},
      {"POST", "/datasnap/rest/TServerMethods1/print_json/U/P/", "", 200, kOk,
       "updateprint_json(U|P|null)"},
      {"POST", "/datasnap/rest/TServerMethods1/print_json/U/P/%7B%22a%22%3A1%7D/", "", 200, kOk,
       R"(updateprint_json(U|P|{"a":1}))"},
      {"POST", "/datasnap/rest/TServerMethods1/print_json/U/P/", "{not json", 500,
       R"({"error":"Message content is not a valid JSON value."})", ""},
      {"POST", "/datasnap/rest/TServerMethods1/print_json/U/P/", R"({"a":1} {"b":2})", 500,
       R"({"error":"Message content is not a valid JSON value."})", ""},
      // Verbs: prefixes, a quoted name takes none, PUT answers 201.
      {"PUT", "/datasnap/rest/TServerMethods1/%22print_texto%22/U/P/V/", "", 201, kOk,
       "print_texto(U|P|V)"},
      {"PUT", "/datasnap/rest/TServerMethods1/print_texto/U/P/V/", "", 500,
       R"({"error":"TServerMethods1.acceptprint_texto method not found in the server method list"})",
       ""},
      {"DELETE", "/datasnap/rest/TServerMethods1/print_texto/", "", 500,
       R"({"error":"TServerMethods1.cancelprint_texto method not found in the server method list"})",
       ""},
      {"POST", "/datasnap/rest/TServerMethods1/foo/U/", "", 500,
       R"({"error":"TServerMethods1.updatefoo method not found in the server method list"})", ""},
      {"GET", "/datasnap/rest/Outra/print_texto/", "", 500,
       R"({"error":"Outra.print_texto method not found in the server method list"})", ""},
      {"PATCH", "/datasnap/rest/TServerMethods1/print_texto/", "", 501,
       "Command PATCH in request is not supported. Accepted commands are: GET, POST, PUT and "
       "DELETE",
       ""},
      // Paths outside the REST context.
      {"GET", "/datasnap/json/x", "", 501,
       "Specified protocol in request json/x is not supported. Current supported protocols are: "
       "rest, json, tunnel",
       ""},
      {"GET", "/outra/coisa", "", 404, "Not Found", ""},
      {"GET", "/datasnapx/rest/TServerMethods1/print_texto/", "", 404, "Not Found", ""},
      {"GET", "/datasnap/rest/TServerMethods1/", "", 500, invalid, ""},
      {"GET", "/datasnap/rest/", "", 500, invalid, ""},
      {"GET", "/datasnap/rest/TServerMethods1//U/", "", 500, invalid, ""},
      // The framework's own methods.
      {"GET", "/datasnap/rest/DSAdmin/GetPlatformName/", "", 200, R"({"result":["Linux"]})", ""},
      {"GET", "/datasnap/rest/CloseSession/", "", 200, R"({"result":[true]})", ""},
  };
  rest::Sessions sessions(nullptr);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.verb + " " + r.target);
    const Answer a =
        answer(sessions, request(r.verb, r.target, r.body,
                                 {{"Content-Type", "text/plain;charset=UTF-8"},
                                  {"Accept", "application/json"},
                                  {"If-Modified-Since", "Mon, 1 Oct 1990 05:00:00 GMT"},
                                  {"Authorization", "Basic Og=="},
                                  {"Connection", "Keep-Alive"}}));
    EXPECT_EQ(a.response.result_int(), r.status);
    EXPECT_EQ(a.response.body(), r.reply);
    EXPECT_EQ(a.call, r.call);
    const bool plain = r.status == 404 || r.status == 501;
    EXPECT_EQ(header(a.response, http::field::content_type),
              plain ? "text/plain; charset=utf-8" : "application/json");
    EXPECT_EQ(header(a.response, http::field::cache_control), "no-cache");
    EXPECT_EQ(header(a.response, http::field::access_control_allow_origin), "*");
    EXPECT_EQ(header(a.response, http::field::access_control_expose_headers), "Pragma");
    EXPECT_EQ(header(a.response, http::field::content_length), std::to_string(r.reply.size()));
    // Every answer inside the REST context but CloseSession names the session.
    if (plain || r.target == "/datasnap/rest/CloseSession/")
      EXPECT_EQ(a.response.count(http::field::pragma), 0u);
    else
      EXPECT_THAT(header(a.response, http::field::pragma),
                  MatchesRegex("dssession=[0-9]{1,6}\\.[0-9]{1,6}\\.[0-9]{1,6},"
                               "dssessionexpires=1200000"));
    EXPECT_TRUE(a.response.keep_alive());
    EXPECT_EQ(a.response.version(), 11u);
  }
  // Each request inside the REST context opened one; CloseSession closed its own.
  EXPECT_EQ(sessions.size(), std::size(rows) - 5);
}

TEST(RestHandler, PrinterStatusRoute) {
  rest::Sessions sessions(nullptr);
  const std::string basic = "Basic " + base64_encode("CAIXA:SEGREDO");
  const std::string refused = "Informe o usuário e a senha do servidor (autenticação HTTP Basic).";
  struct Row {
    std::string verb, target;
    Headers headers;
    unsigned status;          // 0: handed to the status query
    std::string credentials;  // user|password handed over
    std::string body;
  } rows[] = {
      {"GET", "/quenmar/status", {{"Authorization", basic}}, 0, "CAIXA|SEGREDO", ""},
      {"GET",
       "/Quenmar/STATUS/?x=1",
       {{"Authorization", "basic " + base64_encode("a:b:c")}},
       0,
       "a|b:c",
       ""},
      // Empty credentials are checked like any others (existing clients send them).
      {"GET", "/quenmar/status", {{"Authorization", "Basic Og=="}}, 0, "|", ""},
      {"GET", "/quenmar/status", {}, 401, "", refused},
      {"GET", "/quenmar/status", {{"Authorization", "Bearer abc"}}, 401, "", refused},
      {"GET",
       "/quenmar/status",
       {{"Authorization", "Basic " + base64_encode("sem-dois-pontos")}},
       401,
       "",
       refused},
      {"POST",
       "/quenmar/status",
       {{"Authorization", basic}},
       405,
       "",
       "Use GET em /quenmar/status."},
      {"DELETE",
       "/quenmar/status/",
       {{"Authorization", basic}},
       405,
       "",
       "Use GET em /quenmar/status."},
      {"OPTIONS", "/quenmar/status", {}, 200, "", ""},
      {"GET", "/quenmar/status/outra", {{"Authorization", basic}}, 404, "", "Not Found"},
      {"GET", "/quenmar/pagina", {{"Authorization", basic}}, 404, "", "Not Found"},
  };
  const auto check_headers = [](const rest::Response& r, bool json) {
    EXPECT_EQ(header(r, http::field::content_type),
              json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    EXPECT_EQ(header(r, http::field::cache_control), "no-cache");
    EXPECT_EQ(header(r, http::field::access_control_allow_origin), "*");
    EXPECT_EQ(r.count(http::field::pragma), 0u);
    EXPECT_EQ(header(r, http::field::www_authenticate),
              r.result_int() == 401 ? R"(Basic realm="quenmar", charset="UTF-8")" : "");
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.verb + " " + r.target);
    auto outcome = rest::handle_request(request(r.verb, r.target, "", r.headers), sessions);
    if (auto* pending = std::get_if<rest::PendingStatus>(&outcome)) {
      EXPECT_EQ(r.status, 0u);
      EXPECT_EQ(pending->user + "|" + pending->password, r.credentials);
      const rest::Response ok = pending->respond(rest::RouteReply::json(R"({"estado":"pronta"})"));
      EXPECT_EQ(ok.result_int(), 200u);
      EXPECT_EQ(ok.body(), R"({"estado":"pronta"})");
      check_headers(ok, true);
      const rest::Response wrong = pending->respond(std::nullopt);
      EXPECT_EQ(wrong.result_int(), 401u);
      EXPECT_EQ(wrong.body(), refused);
      check_headers(wrong, false);
      continue;
    }
    const auto& response = std::get<rest::Response>(outcome);
    EXPECT_EQ(response.result_int(), r.status);
    EXPECT_EQ(response.body(), r.body);
    if (r.verb == "OPTIONS") continue;  // the preflight of every path
    if (r.status != 404) check_headers(response, false);
    if (r.status == 405) {
      EXPECT_EQ(header(response, http::field::allow), "GET, OPTIONS");
    }
  }
  EXPECT_EQ(sessions.size(), 0u) << "the status route opens no session";
}

TEST(RestHandler, TestReceiptRouteTakesAPostWithCredentials) {
  rest::Sessions sessions(nullptr);
  const std::string basic = "Basic " + base64_encode("CAIXA:SEGREDO");
  for (const std::string target : {"/quenmar/teste", "/QUENMAR/Teste/?x=1"}) {
    auto outcome =
        rest::handle_request(request("POST", target, "", {{"Authorization", basic}}), sessions);
    auto* pending = std::get_if<rest::PendingStatus>(&outcome);
    ASSERT_TRUE(pending) << target;
    EXPECT_EQ(pending->route, rest::PendingStatus::Route::test_receipt);
    EXPECT_EQ(pending->user + "|" + pending->password, "CAIXA|SEGREDO");
    const std::string json = R"({"resultado":"Realizada com sucesso.","sucesso":true})";
    const rest::Response ok = pending->respond(rest::RouteReply::json(json));
    EXPECT_EQ(ok.result_int(), 200u);
    EXPECT_EQ(ok.body(), json);
    EXPECT_EQ(header(ok, http::field::content_type), "application/json; charset=utf-8");
    EXPECT_EQ(pending->respond(std::nullopt).result_int(), 401u);
  }
  // The status route stays a GET of its own.
  auto status = rest::handle_request(
      request("GET", "/quenmar/status", "", {{"Authorization", basic}}), sessions);
  EXPECT_EQ(std::get<rest::PendingStatus>(status).route, rest::PendingStatus::Route::status);
  for (const std::string verb : {"GET", "PUT", "DELETE"}) {
    auto outcome =
        rest::handle_request(request(verb, "/quenmar/teste", "", {{"Authorization", basic}}),
                             sessions);
    const auto& r = std::get<rest::Response>(outcome);
    EXPECT_EQ(r.result_int(), 405u) << verb;
    EXPECT_EQ(r.body(), "Use POST em /quenmar/teste.");
    EXPECT_EQ(header(r, http::field::allow), "POST, OPTIONS");
  }
  const auto unsigned_in = rest::handle_request(request("POST", "/quenmar/teste"), sessions);
  EXPECT_EQ(std::get<rest::Response>(unsigned_in).result_int(), 401u);
  const auto other = rest::handle_request(request("POST", "/quenmar/teste/x"), sessions);
  EXPECT_EQ(std::get<rest::Response>(other).result_int(), 404u);
  EXPECT_EQ(sessions.size(), 0u);
}

// The health route asks for no credentials (and ignores any sent); its
// answer, healthy or not, is plain text.
TEST(RestHandler, HealthRouteTakesAGetFromAnyone) {
  rest::Sessions sessions(nullptr);
  struct Row {
    std::string verb, target;
    Headers headers;
    unsigned status;  // 0: handed to the health check
    std::string body;
  } rows[] = {
      {"GET", "/quenmar/saude", {}, 0, ""},
      {"GET", "/QUENMAR/Saude/?x=1", {}, 0, ""},
      {"GET", "/quenmar/saude", {{"Authorization", "Basic " + base64_encode("X:Y")}}, 0, ""},
      {"POST", "/quenmar/saude", {}, 405, "Use GET em /quenmar/saude."},
      {"HEAD", "/quenmar/saude", {}, 405, ""},
      {"GET", "/quenmar/saude/x", {}, 404, "Not Found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.verb + " " + r.target);
    auto outcome = rest::handle_request(request(r.verb, r.target, "", r.headers), sessions);
    if (auto* pending = std::get_if<rest::PendingStatus>(&outcome)) {
      EXPECT_EQ(r.status, 0u);
      EXPECT_EQ(pending->route, rest::PendingStatus::Route::health);
      EXPECT_EQ(pending->access, rest::PendingStatus::Access::anyone);
      EXPECT_EQ(pending->user + pending->password, "");
      const rest::Response down = pending->respond(rest::RouteReply::text("Servidor parado.", 503));
      EXPECT_EQ(down.result_int(), 503u);
      EXPECT_EQ(down.body(), "Servidor parado.");
      EXPECT_EQ(header(down, http::field::content_type), "text/plain; charset=utf-8");
      EXPECT_EQ(header(down, http::field::cache_control), "no-cache");
      EXPECT_EQ(header(down, http::field::www_authenticate), "");
      continue;
    }
    const auto& response = std::get<rest::Response>(outcome);
    EXPECT_EQ(response.result_int(), r.status);
    if (r.verb != "HEAD") {
      EXPECT_EQ(response.body(), r.body);
    }
  }
  EXPECT_EQ(sessions.size(), 0u);
}

TEST(RestHandler, StatusPageIsAGetWithCredentials) {
  rest::Sessions sessions(nullptr);
  const std::string basic = "Basic " + base64_encode("CAIXA:SEGREDO");
  for (const std::string target : {"/quenmar", "/quenmar/", "/Quenmar/?x=1"}) {
    auto outcome =
        rest::handle_request(request("GET", target, "", {{"Authorization", basic}}), sessions);
    auto* pending = std::get_if<rest::PendingStatus>(&outcome);
    ASSERT_TRUE(pending) << target;
    EXPECT_EQ(pending->route, rest::PendingStatus::Route::page);
    EXPECT_EQ(pending->access, rest::PendingStatus::Access::server);
    EXPECT_EQ(pending->user + "|" + pending->password, "CAIXA|SEGREDO");
    const rest::Response page = pending->respond(rest::RouteReply::html("<p>ok</p>"));
    EXPECT_EQ(header(page, http::field::content_type), "text/html; charset=utf-8");
    // Never framed by another page, and it loads nothing from elsewhere.
    EXPECT_EQ(header(page, http::field::x_frame_options), "DENY");
    EXPECT_THAT(std::string(page["Content-Security-Policy"]),
                ::testing::AllOf(::testing::HasSubstr("default-src 'none'"),
                                 ::testing::HasSubstr("frame-ancestors 'none'")));
  }
  const auto unsigned_in = rest::handle_request(request("GET", "/quenmar/"), sessions);
  EXPECT_EQ(std::get<rest::Response>(unsigned_in).result_int(), 401u);
  const auto post = rest::handle_request(
      request("POST", "/quenmar/", "", {{"Authorization", basic}}), sessions);
  EXPECT_EQ(std::get<rest::Response>(post).result_int(), 405u);
  EXPECT_EQ(sessions.size(), 0u);
}

// A browser sends the server's Basic credentials by itself, also for a form
// on a foreign page: the own routes' POSTs from another site are refused
// before anything is checked or done.
TEST(RestHandler, PostsFromAnotherSiteAreRefused) {
  rest::Sessions sessions(nullptr);
  const std::string basic = "Basic " + base64_encode("CAIXA:SEGREDO");
  const std::string host = "192.0.2.7:211";
  struct Row {
    const char* name;
    Headers headers;  // besides the credentials
    bool refused;
  } rows[] = {
      {"no browser headers (quenmar-print, curl)", {{"Host", host}}, false},
      {"same origin", {{"Host", host}, {"Origin", "http://192.0.2.7:211"}}, false},
      {"host name in other letter case",
       {{"Host", "Caixa.Loja:211"}, {"Origin", "http://caixa.loja:211"}},
       false},
      {"default port on both sides", {{"Host", "caixa.loja"}, {"Origin", "http://caixa.loja"}}, false},
      {"default port written out", {{"Host", "caixa.loja"}, {"Origin", "http://caixa.loja:80"}}, false},
      {"IPv6", {{"Host", "[::1]:211"}, {"Origin", "http://[::1]:211"}}, false},
      {"same origin, fetch metadata", {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"typed by the user", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, false},
      {"another site", {{"Host", host}, {"Origin", "http://loja.example"}}, true},
      {"another port of the same host", {{"Host", host}, {"Origin", "http://192.0.2.7:8080"}}, true},
      {"https on the same host", {{"Host", host}, {"Origin", "https://192.0.2.7"}}, true},
      {"opaque origin", {{"Host", host}, {"Origin", "null"}}, true},
      {"origin with a path", {{"Host", host}, {"Origin", "http://192.0.2.7:211/x"}}, true},
      {"another scheme", {{"Host", host}, {"Origin", "file://192.0.2.7:211"}}, true},
      {"origin without a host field", {{"Origin", "http://192.0.2.7:211"}}, true},
      {"a host lookalike", {{"Host", host}, {"Origin", "http://192.0.2.7:211@evil.example"}}, true},
      {"cross-site without origin", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site without origin", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}, true},
      // Origin decides when both come.
      {"origin beats fetch metadata",
       {{"Host", host}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}},
       true},
  };
  for (const auto& row : rows) {
    for (const std::string target : {"/quenmar/teste", "/quenmar/trabalhos/7/reimprimir"}) {
      SCOPED_TRACE(std::string(row.name) + " " + target);
      Headers headers = row.headers;
      headers.emplace_back("Authorization", basic);
      auto outcome = rest::handle_request(request("POST", target, "", headers), sessions);
      if (!row.refused) {
        EXPECT_TRUE(std::holds_alternative<rest::PendingStatus>(outcome));
        continue;
      }
      const auto* r = std::get_if<rest::Response>(&outcome);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->result_int(), 403u);
      EXPECT_EQ(r->body(), "Pedido recusado: veio de uma página de outro site (Origin).");
    }
  }
  // A GET only reads: a foreign page cannot read the answer (no credentials
  // are allowed across origins), and nothing changes.
  auto get = rest::handle_request(
      request("GET", "/quenmar/", "",
              {{"Host", host}, {"Origin", "http://loja.example"}, {"Authorization", basic}}),
      sessions);
  EXPECT_TRUE(std::holds_alternative<rest::PendingStatus>(get));
}

TEST(RestHandler, StatusTextsArePureAsciiJson) {
  rest::Sessions sessions(nullptr);
  const struct {
    std::string status, reply;
  } rows[] = {
      {"Realizada com sucesso.", kOk},
      {"ação/x", R"({"result":["a\u00E7\u00E3o\/x"]})"},
      {"Erro: Ao abrir dispositivo de impressao.\rsem \"porta\" \\ \t\b\f\n\x01 €😀",
       R"({"result":["Erro: Ao abrir dispositivo de impressao.\rsem \"porta\" \\ \t\b\f\n\u0001 \u20AC\uD83D\uDE00"]})"},
  };
  for (const auto& r : rows) {
    const Answer a = answer(
        sessions, request("GET", "/datasnap/rest/TServerMethods1/print_texto/U/P/V/"), r.status);
    EXPECT_EQ(a.response.body(), r.reply);
  }
}

TEST(RestHandler, CorsPreflight) {
  rest::Sessions sessions(nullptr);
  const struct {
    std::string asked, allowed;
  } rows[] = {
      {"authorization,if-modified-since,pragma", "authorization,if-modified-since,pragma"},
      {"", "authorization,if-modified-since,pragma,content-type"},
  };
  for (const auto& r : rows) {
    Headers h{{"Origin", "http://loja.example"}};
    if (!r.asked.empty()) h.push_back({"Access-Control-Request-Headers", r.asked});
    const Answer a =
        answer(sessions, request("OPTIONS", "/datasnap/rest/TServerMethods1/print_texto/", "", h));
    EXPECT_EQ(a.response.result_int(), 200u);
    EXPECT_EQ(a.call, "");
    EXPECT_EQ(header(a.response, http::field::access_control_allow_origin), "*");
    EXPECT_EQ(header(a.response, http::field::access_control_allow_methods),
              "GET, POST, PUT, DELETE");
    EXPECT_EQ(header(a.response, http::field::access_control_allow_headers), r.allowed);
    EXPECT_EQ(header(a.response, http::field::access_control_max_age), "86400");
    EXPECT_EQ(a.response.count(http::field::pragma), 0u);
    EXPECT_EQ(a.response.body(), "");
  }
  EXPECT_EQ(sessions.size(), 0u) << "a preflight opens no session";
}

TEST(RestHandler, Sessions) {
  Table table;
  const std::string path = "/datasnap/rest/TServerMethods1/print_texto/U/P/V/";
  const Answer first = answer(table.sessions, request("GET", path));
  const std::string id = session_of(first.response);
  ASSERT_NE(first.instance, nullptr);

  // The id comes back in Pragma (among other entries, on any of its lines)
  // or as sid / SESSIONID.
  for (const auto& [target, headers] : std::vector<std::pair<std::string, Headers>>{
           {path, {{"Pragma", "dssession=" + id}}},
           {path, {{"Pragma", "no-cache, dssession=" + id + ", x=y"}}},
           {path, {{"Pragma", "no-cache"}, {"Pragma", "dssession=" + id}}},
           {path + "?sid=" + id, {}},
           {path + "?a=1&SESSIONID=" + id, {}},
       }) {
    SCOPED_TRACE(target);
    const Answer a = answer(table.sessions, request("GET", target, "", headers));
    EXPECT_EQ(a.response.result_int(), 200u);
    EXPECT_EQ(header(a.response, http::field::pragma),
              "dssession=" + id + ",dssessionexpires=1200000");
    EXPECT_EQ(a.instance, first.instance) << "one instance per session";
  }
  const Answer other = answer(table.sessions, request("GET", path));
  EXPECT_NE(session_of(other.response), id);
  EXPECT_NE(other.instance, first.instance);

  // Unknown, closed and expired ids shaped like ours: a fresh session under
  // the same id, and the call goes through.
  const auto fresh = [&](const std::string& which, const std::shared_ptr<RemoteMethods>& old) {
    SCOPED_TRACE(which);
    const Answer a =
        answer(table.sessions, request("GET", path, "", {{"Pragma", "dssession=" + which}}));
    EXPECT_EQ(a.response.result_int(), 200u);
    EXPECT_EQ(a.call, "print_texto(U|P|V)");
    EXPECT_EQ(header(a.response, http::field::pragma),
              "dssession=" + which + ",dssessionexpires=1200000");
    EXPECT_NE(a.instance, nullptr);
    EXPECT_NE(a.instance, old);
  };
  fresh("1.2.3", nullptr);
  fresh("999999.0.123456", nullptr);
  // Ids that differ only in leading zeros are other sessions.
  const auto instance_of = [&](const std::string& which) {
    return answer(table.sessions, request("GET", path, "", {{"Pragma", "dssession=" + which}}))
        .instance;
  };
  const auto one_two_three = instance_of("1.2.3");
  for (const std::string which : {"01.2.3", "1.02.3", "1.2.003", "000001.2.3"})
    fresh(which, one_two_three);
  EXPECT_EQ(instance_of("1.2.3"), one_two_three);
  EXPECT_EQ(instance_of("000001.2.3"), instance_of("000001.2.3"));
  const Answer closed = answer(table.sessions, request("GET", "/datasnap/rest/CloseSession/", "",
                                                       {{"Pragma", "dssession=" + id}}));
  EXPECT_EQ(closed.response.result_int(), 200u);
  fresh(id, first.instance);
  table.sessions.advance(std::chrono::minutes(21));
  fresh(session_of(other.response), other.instance);
  EXPECT_EQ(table.sessions.size(), 1u) << "the expired ones were swept";

  // Other ids are not taken: the framework's answer to an invalid id.
  for (const std::string& which : std::vector<std::string>{
           "abc", "1.2", "1.2.3.4", "1234567.1.1", "1..3", "-1.2.3", std::string(60000, '7')}) {
    SCOPED_TRACE(which.substr(0, 20));
    const Answer a =
        answer(table.sessions, request("GET", path, "", {{"Pragma", "dssession=" + which}}));
    EXPECT_EQ(a.response.result_int(), 403u);
    EXPECT_EQ(a.response.reason(), "Session has expired");
    EXPECT_EQ(
        a.response.body(),
        R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})");
    EXPECT_EQ(a.call, "");
    EXPECT_EQ(a.response.count(http::field::pragma), 0u);
  }
  EXPECT_EQ(table.sessions.size(), 1u);

  // Closing a session that is not there is no error.
  const Answer unknown_close = answer(table.sessions, request("GET", "/datasnap/rest/CloseSession/",
                                                              "", {{"Pragma", "dssession=4.5.6"}}));
  EXPECT_EQ(unknown_close.response.result_int(), 200u);
  EXPECT_EQ(unknown_close.response.body(), "{\"result\":[true]}");
}

TEST(RestHandler, HttpVersionAndKeepAlive) {
  rest::Sessions sessions(nullptr);
  const struct {
    unsigned version;
    Headers headers;
    bool keep_alive;
  } rows[] = {
      {11, {}, true},
      {11, {{"Connection", "close"}}, false},
      {10, {}, false},
      {10, {{"Connection", "Keep-Alive"}}, true},
  };
  for (const auto& r : rows) {
    for (const std::string target :
         {"/datasnap/rest/TServerMethods1/print_texto/U/P/V/", "/outra"}) {
      SCOPED_TRACE(std::to_string(r.version) + " " + target);
      const Answer a = answer(sessions, request("GET", target, "", r.headers, r.version));
      EXPECT_EQ(a.response.version(), r.version);
      EXPECT_EQ(a.response.keep_alive(), r.keep_alive);
    }
  }
}

TEST(RestHandler, RequestsThatCannotBeRead) {
  namespace asio = boost::asio;
  const struct {
    boost::system::error_code ec;
    unsigned status;  // 0: the connection just closes
    std::string body;
  } rows[] = {
      {http::error::end_of_stream, 0, ""},
      {asio::error::eof, 0, ""},
      {asio::error::connection_reset, 0, ""},
      {asio::error::operation_aborted, 0, ""},
      {boost::beast::error::timeout, 0, ""},
      {http::error::header_limit, 431, "Cabeçalho ou caminho do pedido grande demais."},
      {http::error::body_limit, 413, "Corpo do pedido grande demais."},
      {http::error::bad_method, 400, "Pedido HTTP malformado."},
      {http::error::bad_chunk, 400, "Pedido HTTP malformado."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ec.message());
    const auto reply = rest::unreadable_request(r.ec);
    ASSERT_EQ(reply.has_value(), r.status != 0);
    if (!reply) continue;
    EXPECT_EQ(reply->result_int(), r.status);
    EXPECT_EQ(reply->body(), r.body);
    EXPECT_EQ(header(*reply, http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_FALSE(reply->keep_alive());
  }
  const auto busy = rest::busy_response();
  EXPECT_EQ(busy.result_int(), 503u);
  EXPECT_EQ(busy.body(), "Servidor ocupado: conexões demais.");
  EXPECT_FALSE(busy.keep_alive());
}

TEST(RestHandler, AnswersAreSentByteForByteAsBeastWritesThem) {
  Table t;
  std::vector<rest::Response> answers;
  const std::string print = "/datasnap/rest/TServerMethods1/print_texto/U/P/V/";
  for (const auto& req :
       {request("GET", print), request("GET", print, "", {{"Connection", "close"}}, 10),
        request("POST", "/datasnap/rest/TServerMethods1/print_texto", R"(["U","P","V"])"),
        request("GET", print, "", {{"Pragma", "dssession=1.2"}}), request("GET", "/outra"),
        request("GET", "/datasnap/json/x"), request("PATCH", "/datasnap/rest/x"),
        request("OPTIONS", "/qualquer", "", {{"Access-Control-Request-Headers", "x-a"}}),
        request("GET", "/datasnap/rest/DSAdmin/GetPlatformName"),
        request("POST", "/quenmar/status"), request("GET", "/quenmar/status")})
    answers.push_back(answer(t.sessions, req, "Erro: \"ç\" \x01").response);
  answers.push_back(rest::busy_response());
  answers.push_back(rest::memory_busy_response());
  answers.push_back(*rest::unreadable_request(http::error::header_limit));
  for (const auto& res : answers) {
    std::ostringstream beast;
    beast << res;
    std::string ours = "left as it was|";
    rest::serialize_response(res, ours);
    EXPECT_EQ(ours, "left as it was|" + beast.str());
  }
}

TEST(RestHandler, SessionsPastTheCapEndTheLeastRecentlyUsed) {
  int made = 0;  // a session started afresh makes an instance; a known one does not
  rest::Sessions sessions([&made] { return ++made, std::shared_ptr<TServerMethods1>(); },
                          std::chrono::minutes(20), 3);
  const std::string a = sessions.touch("")->first, b = sessions.touch("")->first,
                    c = sessions.touch("")->first;
  sessions.touch(a);
  const std::string d = sessions.touch("")->first;  // b, the least recently used, makes room
  EXPECT_EQ(made, 4);
  for (const auto& id : {a, c, d}) sessions.touch(id);
  EXPECT_EQ(made, 4) << "a, c and d are still there";
  sessions.touch(b);  // afresh, and a makes room
  EXPECT_EQ(made, 5);
  sessions.touch(a);
  EXPECT_EQ(made, 6);
  EXPECT_EQ(sessions.size(), 3u);
  sessions.close(d);
  sessions.close(d);
  EXPECT_EQ(sessions.size(), 2u);
}

TEST(RestHandler, ASessionWhoseInstanceCannotBeMadeLeavesNoEntry) {
  bool fail = true;
  rest::Sessions sessions([&fail] {
    if (fail) throw std::runtime_error("sem memória");
    return std::shared_ptr<TServerMethods1>();
  });
  EXPECT_THROW(sessions.touch(""), std::runtime_error);
  EXPECT_THROW(sessions.touch("1.2.3"), std::runtime_error);
  EXPECT_EQ(sessions.size(), 0u);
  fail = false;
  EXPECT_EQ(sessions.touch("1.2.3")->first, "1.2.3");
  EXPECT_EQ(sessions.size(), 1u);
}

// The one pure-ASCII string writer as each transport uses it: REST escapes
// DEL, the TCP message layer sends it as it stands.
TEST(JsonAscii, EscapesAsEachTransportWrites) {
  struct Row {
    std::string utf8;
    std::string rest;  // rest::json_ascii_string
    std::string tcp;   // append_json_ascii with DEL literal
  };
  for (const auto& r : std::vector<Row>{
           {"a/b", R"("a\/b")", R"("a\/b")"},
           {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
           {std::string("\x01\x1F ~\x7F", 5), R"("\u0001\u001F ~\u007F")",
            std::string("\"\\u0001\\u001F ~\x7F\"", 17)},
           {"ação", R"("a\u00E7\u00E3o")", R"("a\u00E7\u00E3o")"},
           {"\U0001F600", R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
           {"\xC3", R"("\uFFFD")", R"("\uFFFD")"},
       }) {
    EXPECT_EQ(rest::json_ascii_string(r.utf8), r.rest) << r.rest;
    std::string tcp;
    append_json_ascii(tcp, utf8_to_utf16(r.utf8));
    EXPECT_EQ(tcp, r.tcp) << r.tcp;
  }
}

// Each own route, the value it hands over and who may use it; a route the
// monitoring login may read says so when the credentials are missing.
TEST(RestHandler, OwnRoutesAndWhoMayUseThem) {
  using Route = rest::PendingStatus::Route;
  using Access = rest::PendingStatus::Access;
  rest::Sessions sessions(nullptr);
  const std::string basic = "Basic " + base64_encode("CAIXA:SEGREDO");
  struct Row {
    std::string verb, target;
    Route route;
    Access access;
  } rows[] = {
      {"GET", "/quenmar/status", Route::status, Access::server},
      {"POST", "/quenmar/teste", Route::test_receipt, Access::server},
      {"GET", "/quenmar/trabalhos?limite=5", Route::jobs, Access::monitor},
      {"POST", "/quenmar/trabalhos/7/reimprimir", Route::reprint, Access::server},
      {"GET", "/quenmar/metricas", Route::metrics, Access::monitor},
      {"GET", "/Quenmar/Metricas/?x=1", Route::metrics, Access::monitor},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.verb + " " + r.target);
    auto outcome =
        rest::handle_request(request(r.verb, r.target, "", {{"Authorization", basic}}), sessions);
    auto* pending = std::get_if<rest::PendingStatus>(&outcome);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->route, r.route);
    EXPECT_EQ(pending->access, r.access);
    auto unasked = rest::handle_request(request(r.verb, r.target), sessions);
    const auto& refused = std::get<rest::Response>(unasked);
    EXPECT_EQ(refused.result_int(), 401u);
    EXPECT_EQ(refused.body(),
              r.access == Access::monitor
                  ? "Informe o usuário e a senha do servidor ou os de monitoramento "
                    "(autenticação HTTP Basic)."
                  : "Informe o usuário e a senha do servidor (autenticação HTTP Basic).");
  }
  // The metrics' media type: the Prometheus text format.
  auto outcome = rest::handle_request(
      request("GET", "/quenmar/metricas", "", {{"Authorization", basic}}), sessions);
  const rest::Response ok =
      std::get<rest::PendingStatus>(outcome).respond(rest::RouteReply::metrics("a 1\n"));
  EXPECT_EQ(header(ok, http::field::content_type), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ok.body(), "a 1\n");
  auto post = rest::handle_request(request("POST", "/quenmar/metricas"), sessions);
  EXPECT_EQ(std::get<rest::Response>(post).result_int(), 405u);
}
