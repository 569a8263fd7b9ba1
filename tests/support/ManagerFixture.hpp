// A download manager on temporary folders, a virtual-time test loop, scripted runners and an
// in-memory credential store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "FakeCredentialStores.hpp"
#include "ScratchDir.hpp"
#include "ScriptedRunners.hpp"
#include "TestLoop.hpp"
#include "manager/DownloadManager.hpp"

namespace zelto::test {

class ManagerFixture : public ::testing::Test {
 protected:
  ScratchDir scratch;
  TestLoop loop;
  std::shared_ptr<ScriptedRunnerFactory> runners = std::make_shared<ScriptedRunnerFactory>();
  std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();

  Paths paths() const {
    Paths p;
    p.dataDir = scratch / "data";
    p.downloadsDir = scratch / "dl";
    p.homeDir = scratch.path();
    p.tmpDir = scratch.path();
    return p;
  }
  // Saves are written on a thread of their own: every look at the file waits for them first.
  std::filesystem::path stateFile() const {
    EXPECT_TRUE(StateWriter::flushAll(std::chrono::seconds(10)));
    return scratch / "data" / "state.json";
  }
  std::filesystem::path dl() const { return scratch / "dl"; }
  Url dlUrl() const { return Url::fromFilePath(dl()); }

  std::unique_ptr<DownloadManager> make(std::shared_ptr<CredentialStore> store = nullptr) {
    return std::make_unique<DownloadManager>(loop, runners, store ? store : keyring, paths());
  }
  std::unique_ptr<DownloadManager> makeWithoutStateFile() {
    Paths p = paths();
    p.dataDir.reset();
    return std::make_unique<DownloadManager>(loop, runners, keyring, p);
  }

  std::string stateText() const { return readFile(stateFile()); }
  // Puts a state file in place once every earlier save has landed, so none overwrites it.
  void writeStateText(const std::string& text) const {
    EXPECT_TRUE(StateWriter::flushAll(std::chrono::seconds(10)));
    scratch.write("data/state.json", text);
  }
  nlohmann::json state() const { return nlohmann::json::parse(stateText()); }

  bool waitFor(const std::function<bool()>& pred) {
    return loop.runUntil(pred, std::chrono::seconds(10));
  }

  static Url url(const std::string& text) {
    auto u = Url::parse(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : Url();
  }
};

}  // namespace zelto::test
