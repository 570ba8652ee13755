#pragma once
// A real headless Chromium driven over its DevTools protocol: started in a
// process group of its own with a throw-away profile, reached on the
// WebSocket its --remote-debugging-port announces, one page attached. Every
// wait is bounded: a command, a page load or a condition that takes longer
// throws std::runtime_error.
#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace quenmar::test {

// The browser's program, or "" when none is installed.
std::string chromium_program();

class Browser {
 public:
  // Starts the browser with its profile and log in `dir`. `allowed_port`: a
  // port the browser would otherwise refuse to load from (its list of unsafe
  // ports), 0 for none.
  Browser(const std::string& dir, unsigned short allowed_port,
          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // A protocol command on the page; its result.
  boost::json::value call(const std::string& method, boost::json::object params = {});
  // Loads `url` and waits until the document has loaded.
  void open(const std::string& url);
  // The value of a JavaScript expression on the page (awaited when a promise).
  boost::json::value eval(const std::string& expression);
  // Waits until the expression is true on the page; throws after `timeout`.
  void wait_for(const std::string& expression,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A real mouse click (press and release) in the middle of the element the
  // CSS selector finds first.
  void click(const std::string& selector);
  // The page as a PNG of `width` CSS pixels, as tall as its content.
  std::string screenshot_png(int width);
  // What the browser wrote on its standard error, for a failure's message.
  std::string log() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenmar::test
