#pragma once

// The fault-injecting HTTP server of the engine tests (tests/support/fault_server.py; its
// knobs are documented at the top of that file). One server process per test program, started
// on first use; it exits when the test process does.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::test {

class FaultServer {
 public:
  // The plain server; the TLS one also serves HTTPS on tlsPort() with a certificate for
  // 127.0.0.1-3 made at start-up, trusted through caFile().
  static FaultServer& instance();
  static FaultServer& tlsInstance();

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  const std::string& caFile() const { return caFile_; }

  // "http://<host>:<port>/s/<scenario>/<fileName>[?<knobs>]"; knobs is a query string, already
  // percent-encoded where needed. httpsUrl uses the TLS port.
  std::string url(std::string_view scenario, std::string_view fileName, std::string_view knobs = {},
                  std::string_view host = "127.0.0.1") const;
  std::string httpsUrl(std::string_view scenario, std::string_view fileName,
                       std::string_view knobs = {}, std::string_view host = "127.0.0.1") const;

  nlohmann::json log(std::string_view scenario) const;
  // The log once every request of the scenario has ended on the server's side.
  nlohmann::json settledLog(std::string_view scenario) const;
  // Whether the client of a log entry went away while the server held its request (hold_head,
  // hold_at): what ended the request was the client, not the server.
  static bool leftDuringHold(const nlohmann::json& entry);
  // All values of a request header in a log entry, without regard to case.
  static std::vector<std::string> headerValues(const nlohmann::json& entry, std::string_view name);
  nlohmann::json stats(std::string_view scenario) const;
  // The counters once no request of the scenario runs on the server's side.
  nlohmann::json settledStats(std::string_view scenario) const;
  // Returns once every condition of the query string holds ("in_flight=0", "held>=1",
  // "changes!=7", joined by "&"): true, or false when they did not within the server's 120 s.
  // Counts: requests, in_flight, connections, held (requests in a hold now), peers (of the
  // tracker stub), changes (grows with each change of another count or of a hold).
  bool waitFor(std::string_view scenario, std::string_view counts) const;
  // The log once `holds` is true of it, looked at again whenever the scenario changes (a request
  // arrives, ends or is held); the last one when nothing changed for 120 s.
  nlohmann::json logWhen(std::string_view scenario,
                         const std::function<bool(const nlohmann::json&)>& holds) const;
  // Knobs (a query string) that override every later request of the scenario.
  void set(std::string_view scenario, std::string_view knobs) const;
  void reset(std::string_view scenario) const;

  // One request to the control port; returns the body, throws unless the status is 200.
  std::string control(std::string_view method, std::string_view target) const;

  // The server's bytes [offset, offset + length) of the file with this seed.
  static std::string expectedContent(uint64_t seed, int64_t offset, int64_t length);
  // The file at path has exactly size bytes, equal to the content of seed.
  static ::testing::AssertionResult fileMatches(const std::string& path, uint64_t seed,
                                                int64_t size);

  // A URL as the value of a knob (redirect_to, redirect_cycle): without its scheme, every byte
  // that a query value cannot hold percent-encoded.
  static std::string knobValue(std::string_view url);

  // A scenario id unique in this process, built from the running test's name.
  static std::string uniqueScenario();

  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

 private:
  explicit FaultServer(bool tls);

  int port_ = 0;
  int tlsPort_ = 0;
  int stdinFd_ = -1;  // kept open: the server exits at its EOF
  std::string caFile_;
  std::string tempDir_;
};

}  // namespace zelto::test
