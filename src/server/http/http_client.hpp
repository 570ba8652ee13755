#pragma once
// A small blocking client of the HTTP service (command-line client, tests).
#include <string>

namespace quenmar {

struct HttpCallResult {
  unsigned status = 0;
  std::string body;
  std::string text;  // the status text of {"result":[...]}, or the error message
  bool ok = false;   // status 200 and a result
};

// Calls print_texto (GET) or updateprint_json (POST with a {"texto":...}
// object) with `text` encoded as clients encode it. Throws std::system_error
// when the server cannot be reached.
HttpCallResult http_print(const std::string& host, unsigned short port, const std::string& user,
                          const std::string& password, const std::string& text, bool json);

// GET /quenmar/status with the credentials (HTTP Basic): the status code and
// the body. Throws std::system_error when the server cannot be reached.
HttpCallResult http_status(const std::string& host, unsigned short port, const std::string& user,
                           const std::string& password);

// POST /quenmar/teste with the credentials (HTTP Basic): the test receipt.
// `text` is the printed job's status text when the server answered 200.
// Throws std::system_error when the server cannot be reached.
HttpCallResult http_test_receipt(const std::string& host, unsigned short port,
                                 const std::string& user, const std::string& password);

}  // namespace quenmar
