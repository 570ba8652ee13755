#pragma once
// Ports for the suites that start servers: a free Porta pair, and on Linux
// listeners that hold a port and a probe of one.
#include <string>

namespace quenmar::test {

// True when a listener could take 0.0.0.0:port now.
bool port_free(int port);

// A Porta whose HTTP port and TCP port ("1" + Porta) are both free now, or -1.
int free_porta();

#ifndef _WIN32
// A listener on 0.0.0.0:port (address reuse on, as the server's), or -1;
// close it with ::close.
int listen_on(int port);

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepts(int port);
#endif

}  // namespace quenmar::test
