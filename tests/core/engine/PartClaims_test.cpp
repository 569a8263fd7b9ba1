// test-labels: threaded
#include "engine/PartClaims.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelto {
namespace {

namespace fs = std::filesystem;

TEST(PartClaims, OneHolderPerPathUntilReleased) {
  std::string templ = (fs::temp_directory_path() / "zelto-claims-XXXXXX").string();
  fs::path dir = ::mkdtemp(templ.data());
  fs::create_directory_symlink(dir, dir.string() + "-link");

  auto& claims = PartClaims::shared();
  {
    PartClaims::Claim a = claims.tryClaim(dir / "f.part");
    ASSERT_TRUE(a);
    // The same file through a symlinked folder or a relative detour is the same claim.
    EXPECT_FALSE(claims.tryClaim(fs::path(dir.string() + "-link") / "f.part"));
    // Neither f.part nor sub is created by this test, so equal claims have to be recognised
    // without the file or the folder in between existing.
    EXPECT_FALSE(claims.tryClaim(dir / "sub" / ".." / "f.part"));
    EXPECT_TRUE(claims.isClaimed(dir / "f.part"));
    EXPECT_TRUE(claims.tryClaim(dir / "g.part"));  // released at once

    // Moving hands the claim over: a turns false while the path stays taken. The release comes
    // when moved leaves this block, just before the two checks that follow it.
    PartClaims::Claim moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(claims.isClaimed(dir / "f.part"));
  }
  EXPECT_FALSE(claims.isClaimed(dir / "f.part"));
  EXPECT_FALSE(claims.isClaimed(dir / "g.part"));

  fs::remove(dir.string() + "-link");
  fs::remove_all(dir);
}

TEST(PartClaims, RacingClaimsHaveOneWinner) {
  fs::path part = fs::temp_directory_path() / "zelto-claims-race.part";
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> winners{0};
    // The claims outlive the threads. If a winner dropped its claim inside its own thread, a later
    // thread could rightly win as well. Here the path is freed at the end of the round, ready for
    // the next one.
    std::vector<PartClaims::Claim> held(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        held[i] = PartClaims::shared().tryClaim(part);
        if (held[i]) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

}  // namespace
}  // namespace zelto
