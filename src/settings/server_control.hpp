#pragma once

namespace quenmar {

// The server as the settings side sees it (the dialog's restart decision, the
// main window's buttons): the server container implements this. Every call
// is safe from any thread.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  virtual bool started() const = 0;
  virtual void stop() = 0;
  virtual void start() = 0;
};

}  // namespace quenmar
