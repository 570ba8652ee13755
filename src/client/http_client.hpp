#pragma once
// A small blocking client of the HTTP service (command-line client, tests).
#include <string>

#include "client/client_timeouts.hpp"

namespace quenmar {

struct HttpCallResult {
  unsigned status = 0;
  std::string body;
  std::string text;  // the status text of {"result":[...]}, or the error message
  bool ok = false;   // status 200 and a result
};

// Calls print_texto (GET) or updateprint_json (POST with a {"texto":...}
// object) with `text` encoded as clients encode it. Throws std::system_error
// when the server cannot be reached, or ETIMEDOUT (client_timeout) when a
// wait of `timeouts` runs out.
HttpCallResult http_print(const std::string& host, unsigned short port, const std::string& user,
                          const std::string& password, const std::string& text, bool json,
                          ClientTimeouts timeouts = {});

// GET /quenmar/status with the credentials (HTTP Basic): the status code and
// the body. Throws as http_print does.
HttpCallResult http_status(const std::string& host, unsigned short port, const std::string& user,
                           const std::string& password, ClientTimeouts timeouts = {});

// POST /quenmar/teste with the credentials (HTTP Basic): the test receipt.
// `text` is the printed job's status text when the server answered 200.
// Throws std::system_error when the server cannot be reached.
HttpCallResult http_test_receipt(const std::string& host, unsigned short port,
                                 const std::string& user, const std::string& password,
                                 ClientTimeouts timeouts = {});

// GET /quenmar/trabalhos[?limite=LIMIT] with the credentials: ok and the
// JSON in `body` when the server listed its journal; otherwise `text` says why.
HttpCallResult http_jobs(const std::string& host, unsigned short port, const std::string& user,
                         const std::string& password, const std::string& limit = {},
                         ClientTimeouts timeouts = {});

// POST /quenmar/trabalhos/ID/reimprimir with the credentials: `text` is the
// reprint's status text when the server answered 200; ok when it printed.
HttpCallResult http_reprint(const std::string& host, unsigned short port, const std::string& user,
                            const std::string& password, const std::string& id,
                            ClientTimeouts timeouts = {});

}  // namespace quenmar
