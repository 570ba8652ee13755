/*
 * Runs a headless Chromium as a child process, finds its DevTools address in the browser's log and
 * drives one page with JSON commands over a WebSocket. Page actions go through Impl::command,
 * which sends a message and reads until the matching answer arrives, while Impl::run turns each
 * asynchronous socket step into a blocking one with a deadline. The constructor attaches the page
 * and stores the session that later page commands carry. The socket, the id counter and the
 * session are shared without a lock, so one Browser belongs to one thread at a time.
 */
#include "support/devtools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "protocol/print_value.hpp"

namespace quenmar::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

std::string chromium_program() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

struct Browser::Impl {
  std::string log_path;
  pid_t pid = -1;
  std::chrono::milliseconds timeout;
  asio::io_context io;
  // Declared after io, which it is built on, so that it is destroyed first.
  beast::websocket::stream<beast::tcp_stream> ws{io};
  std::int64_t next_id = 1;
  std::string session;

  // Runs one asynchronous step until it completes or `deadline` passes.
  template <class Start>
  void run(Start start, Clock::time_point deadline, const std::string& what) {
    bool done = false;
    beast::error_code ec;
    start([&](beast::error_code e, auto&&...) {
      ec = e;
      done = true;
    });
    // The previous step left the context stopped for lack of work; without a restart run_until
    // would return at once.
    io.restart();
    io.run_until(deadline);
    if (!done) {
      // The pending handler refers to done and ec on this stack frame, so it is cancelled and run
      // to its end before the exception unwinds them.
      beast::get_lowest_layer(ws).cancel();
      io.restart();
      io.run();
      throw std::runtime_error("DevTools: " + what + " took too long");
    }
    if (ec) throw std::runtime_error("DevTools: " + what + ": " + ec.message());
  }

  json::value command(const std::string& method, json::object params, bool on_page) {
    const std::int64_t id = next_id++;
    json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    // The session id directs the command to the attached page; without it the browser itself is
    // addressed.
    if (on_page) message["sessionId"] = session;
    const std::string text = json::serialize(message);
    // One deadline covers the sending and all the reads, so a steady flow of events cannot prolong
    // the wait.
    const auto deadline = Clock::now() + timeout;
    run([&](auto handler) { ws.async_write(asio::buffer(text), std::move(handler)); }, deadline,
        "sending " + method);
    // Events come in between; the answer carries the command's id.
    for (;;) {
      beast::flat_buffer buffer;
      run([&](auto handler) { ws.async_read(buffer, std::move(handler)); }, deadline,
          "the answer to " + method);
      json::value answer = json::parse(beast::buffers_to_string(buffer.data()));
      const auto& o = answer.as_object();
      const auto* got = o.if_contains("id");
      // Events carry no id and are dropped here, so nothing that depends on an event can be built
      // on this loop.
      if (!got || got->to_number<std::int64_t>() != id) continue;
      if (const auto* error = o.if_contains("error"))
        throw std::runtime_error("DevTools: " + method + ": " + json::serialize(*error));
      return o.at("result");
    }
  }
};

Browser::Browser(const std::string& dir, unsigned short allowed_port,
                 std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  impl_->log_path = dir + "/browser.log";
  const std::string program = chromium_program();
  if (program.empty()) throw std::runtime_error("no Chromium installed");
  std::vector<std::string> args = {program,
                                   "--headless",
                                   "--no-sandbox",  // the tests may run as root
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-extensions",
                                   "--lang=pt-BR",
                                   "--user-data-dir=" + dir + "/perfil",
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=0",
                                   "about:blank"};
  // Inserted before the last argument, so about:blank stays at the end.
  if (allowed_port) args.insert(args.end() - 1, "--explicitly-allowed-ports=" + std::to_string(allowed_port));
  // These pointers lead into the strings of args, which must not change from here until execv. The
  // list is built before the fork to leave the child only plain system calls.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Parent and child both call setpgid after this, so the group exists whichever of them runs
  // first.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A group of its own: the browser's helper processes end with it.
    ::setpgid(0, 0);
    // The log descriptor itself closes at exec; its copies on 1 and 2 stay open for the browser.
    const int out = ::open(impl_->log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  impl_->pid = pid;

  // "DevTools listening on ws://127.0.0.1:PORT/devtools/browser/ID"
  const std::string marker = "DevTools listening on ws://";
  std::string url;
  const auto deadline = Clock::now() + timeout;
  // The log is read afresh every 50 ms. The address counts only once its line has ended, so a
  // half-written one is never taken.
  while (url.empty()) {
    const std::string out = read_all(impl_->log_path);
    if (const auto at = out.find(marker); at != std::string::npos) {
      const auto end = out.find_first_of("\r\n", at);
      if (end != std::string::npos) url = out.substr(at + marker.size(), end - at - marker.size());
    }
    if (url.empty()) {
      int status = 0;
      // Notices a browser that ended early, such as exit code 127 after a failed execv, without
      // waiting for the whole timeout.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        impl_->pid = -1;
        throw std::runtime_error("Chromium ended at start:\n" + out);
      }
      if (Clock::now() > deadline) throw std::runtime_error("Chromium did not start:\n" + out);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const auto slash = url.find('/');
  const std::string authority = url.substr(0, slash), path = url.substr(slash);
  const auto colon = authority.rfind(':');
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(authority.substr(0, colon)),
                                    static_cast<unsigned short>(std::stoi(authority.substr(colon + 1))));
  impl_->run(
      [&](auto handler) { beast::get_lowest_layer(impl_->ws).async_connect(endpoint, std::move(handler)); },
      deadline, "connecting");
  impl_->run([&](auto handler) { impl_->ws.async_handshake(authority, path, std::move(handler)); },
             deadline, "the WebSocket handshake");
  // A screenshot arrives as base64 in a single message, which can exceed Beast's default limit of
  // 16 MB.
  impl_->ws.read_message_max(64 * 1024 * 1024);  // screenshots

  const auto target = impl_->command("Target.createTarget", {{"url", "about:blank"}}, false);
  // With flatten the page's messages travel on this same socket, told apart by their sessionId.
  const auto attached = impl_->command(
      "Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
  impl_->session = json::value_to<std::string>(attached.at("sessionId"));
}

Browser::~Browser() {
  if (impl_->pid <= 0) return;
  ::kill(-impl_->pid, SIGTERM);
  // Up to 100 checks 50 ms apart give the browser about five seconds to end by itself before the
  // group is killed.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(impl_->pid, nullptr, WNOHANG) == impl_->pid) {
      ::kill(-impl_->pid, SIGKILL);  // helpers still there
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-impl_->pid, SIGKILL);
  ::waitpid(impl_->pid, nullptr, 0);
}

json::value Browser::call(const std::string& method, json::object params) {
  return impl_->command(method, std::move(params), true);
}

void Browser::open(const std::string& url) {
  // The document before the load carries a mark the new one lacks.
  eval("window.__quenmarAntes = true");
  const auto result = call("Page.navigate", {{"url", url}});
  if (const auto* error = result.as_object().if_contains("errorText"))
    throw std::runtime_error("DevTools: loading " + url + ": " + json::serialize(*error));
  // The old document is usually 'complete' already, so readyState alone could pass before the new
  // one is in place. A URL that only changes the fragment keeps the document and its mark, and
  // this wait then times out.
  wait_for("window.__quenmarAntes === undefined && document.readyState === 'complete'");
}

json::value Browser::eval(const std::string& expression) {
  // The value comes back as a JSON copy instead of a remote handle, and a promise is awaited
  // first.
  const auto result = call("Runtime.evaluate", {{"expression", expression},
                                                {"returnByValue", true},
                                                {"awaitPromise", true}});
  if (const auto* exception = result.as_object().if_contains("exceptionDetails"))
    throw std::runtime_error("JavaScript: " + expression + ": " + json::serialize(*exception));
  const auto& value = result.at("result").as_object();
  // An undefined result has no value member and becomes a JSON null.
  const auto* v = value.if_contains("value");
  return v ? *v : json::value();
}

void Browser::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The parentheses keep an expression such as a || b whole under the negations, which turn any
    // result into a boolean. An expression that throws ends the wait at once.
    const auto v = eval("!!(" + expression + ")");
    if (v.is_bool() && v.as_bool()) return;
    // Checked after the evaluation, so the condition is tried at least once even with a zero
    // timeout.
    if (Clock::now() > deadline)
      throw std::runtime_error("waited in vain for: " + expression);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void Browser::click(const std::string& selector) {
  // JSON quoting makes the selector a valid JavaScript string literal, whatever quotes it
  // contains.
  const std::string quoted = json::serialize(json::string(selector));
  // The rectangle is measured after scrolling because mouse events take viewport coordinates. With
  // left 100 and width 40, x is 120.
  const auto at = eval("(() => { const e = document.querySelector(" + quoted +
                       "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                       " const r = e.getBoundingClientRect();"
                       " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
  if (!at.is_object()) throw std::runtime_error("nothing on the page matches " + selector);
  for (const char* type : {"mousePressed", "mouseReleased"})
    call("Input.dispatchMouseEvent", {{"type", type},
                                      {"x", at.at("x")},
                                      {"y", at.at("y")},
                                      {"button", "left"},
                                      {"clickCount", 1}});
}

std::string Browser::screenshot_png(int width) {
  const bool phone = width < 600;
  json::object metrics{{"width", width}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", phone}};
  call("Emulation.setDeviceMetricsOverride", metrics);
  // The height is measured only after the width is applied, since the width decides how the text
  // wraps; the second override then makes the window as tall as the content.
  const auto height = eval("Math.ceil(document.documentElement.scrollHeight)");
  metrics["height"] = height.is_number() ? height.to_number<std::int64_t>() : 600;
  call("Emulation.setDeviceMetricsOverride", metrics);
  const auto shot = call("Page.captureScreenshot", {{"format", "png"}});
  // Gives the page its normal window size back for the calls that follow.
  call("Emulation.clearDeviceMetricsOverride");
  return base64_decode(json::value_to<std::string>(shot.at("data")));
}

std::string Browser::log() const { return read_all(impl_->log_path); }

}  // namespace quenmar::test
