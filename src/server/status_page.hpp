#pragma once
// GET /quenmar/: the status page a person opens in a browser, in Portuguese:
// the server, the printer's state, the queue and the journal's latest jobs,
// each with a reprint button when its bytes were kept. One HTML document
// with its style and a small script inline; it fetches nothing else.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "journal/job_journal.hpp"
#include "printing/printer_status.hpp"
#include "protocol/http/rest.hpp"
#include "server/transport.hpp"

namespace quenmar {

// The jobs the page lists.
inline constexpr std::size_t kPageJobs = 20;

// How long the page waits for the printer's answer: a status query waits in
// the queue behind the job being printed.
inline constexpr std::chrono::milliseconds kPageStatusWait{3000};

// Everything the page shows.
struct StatusPageData {
  ServerFacts server;
  std::string version;
  StatusReport printer;             // its time is when the printer answered
  std::optional<std::string> printer_wait;  // set when no answer came in time
  PrintQueue::Activity queue;
  std::chrono::steady_clock::time_point now_steady;
  std::vector<JobRecord> jobs;
  std::optional<std::string> jobs_note;  // no journal, or it could not be read
  std::chrono::system_clock::time_point made;
};

// The page; every text from outside (names, status texts, addresses) escaped.
std::string status_page_html(const StatusPageData& data);

// Text escaped for HTML content and attribute values.
std::string html_escape(std::string_view text);

// Checks the server's user and password, reads the journal and the queue,
// asks the printer's state through the queue (waiting at most
// kPageStatusWait on `executor`) and hands `done` the page, or nothing for
// refused credentials.
void status_page(const ServerContext& context, const std::string& user,
                 const std::string& password, boost::asio::any_io_executor executor,
                 std::function<void(std::optional<rest::RouteReply>)> done);

}  // namespace quenmar
