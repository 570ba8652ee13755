// service_control.exe pause|continue NAME: sends the control to a service and
// prints the state it reports (Wine's sc has no pause or continue).
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "pause") != 0 && std::strcmp(argv[1], "continue") != 0)) {
    std::fprintf(stderr, "usage: service_control pause|continue NAME\n");
    return 2;
  }
  const SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  const SC_HANDLE service =
      manager ? ::OpenServiceA(manager, argv[2], SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS)
              : nullptr;
  SERVICE_STATUS status{};
  const bool ok =
      service &&
      ::ControlService(
          service, argv[1][0] == 'p' ? SERVICE_CONTROL_PAUSE : SERVICE_CONTROL_CONTINUE, &status);
  if (!ok) std::fprintf(stderr, "service_control: error %lu\n", ::GetLastError());
  if (service) ::CloseServiceHandle(service);
  if (manager) ::CloseServiceHandle(manager);
  return ok ? 0 : 1;
}
