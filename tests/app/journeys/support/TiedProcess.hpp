// Helper processes of a journey (the X server, nginx) that die with the test program, also
// when the watchdog ends it in the middle of a hang, and that hold none of its descriptors:
// a pipe left open would keep CTest waiting for output after the program is gone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelto::test {

// Starts argv[0] (searched in PATH) with stdout and stderr into `log` and, when `fd3` is not
// -1, that descriptor as its descriptor 3; -1 when it could not be started.
pid_t startTied(const std::vector<std::string>& argv, const std::string& log, int fd3 = -1);
// SIGTERM, then waits for it.
void stopTied(pid_t pid);

}  // namespace zelto::test
