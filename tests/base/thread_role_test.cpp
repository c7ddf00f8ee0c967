#include <gtest/gtest.h>

#include <thread>

#include "base/thread_annotations.hpp"

namespace tarnlink::base {
namespace {

// State that only the thread playing a role may touch, as the program keeps one (a session's read
// buffer, the UI thread's window state).
struct Owned {
  ThreadRole role{"the test role"};
  int value GUARDED_BY(role) = 0;

  void bump() REQUIRES(role) { ++value; }
  // A way in that runs on the role's thread.
  void onEvent() {
    role.assertHeld();
    bump();
  }
};

bool heldOnOtherThread(const ThreadRole& role) {
  bool held = true;
  std::thread([&] { held = role.heldHere(); }).join();
  return held;
}

TEST(ThreadRoleTest, TheClaimingThreadPlaysTheRoleUntilItLetsGo) {
  Owned o;
  o.role.claim();
  o.bump();
  o.onEvent();
  EXPECT_EQ(o.value, 2);
#ifndef NDEBUG
  EXPECT_TRUE(o.role.heldHere());
  EXPECT_FALSE(heldOnOtherThread(o.role));
#endif
  o.role.release();
  // Let go: another thread may take it now, and then plays it alone.
  std::thread([&] {
    ThreadRoleScope scope(o.role);
    o.bump();
#ifndef NDEBUG
    EXPECT_TRUE(o.role.heldHere());
#endif
  }).join();
  o.role.claim();
  EXPECT_EQ(o.value, 3);
  o.role.release();
}

#ifndef NDEBUG
class ThreadRoleDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A way in reached from a thread that does not play the role ends the process with the role's
// name, whether the role was claimed or taken by the first way in that ran.
TEST_F(ThreadRoleDeathTest, AWayInFromAnotherThreadIsCaught) {
  EXPECT_DEATH(
      {
        Owned o;
        ThreadRoleScope mine(o.role);
        std::thread([&] { o.onEvent(); }).join();
      },
      "the test role only: called from another thread");
  EXPECT_DEATH(
      {
        Owned o;
        o.onEvent();  // this thread takes the role
        std::thread([&] { o.onEvent(); }).join();
      },
      "the test role only: called from another thread");
}

// Taking a role another thread plays, or letting go of one this thread does not play, is caught too.
TEST_F(ThreadRoleDeathTest, ClaimingOrReleasingAnotherThreadsRoleIsCaught) {
  EXPECT_DEATH(
      {
        Owned o;
        ThreadRoleScope mine(o.role);
        std::thread([&] {
          ThreadRoleScope scope(o.role);
        }).join();
      },
      "the test role only: called from another thread");
  EXPECT_DEATH(
      {
        Owned o;
        ThreadRoleScope mine(o.role);
        std::thread([&] {
          o.role.assertHeld();  // fails here already
          o.role.release();
        }).join();
      },
      "the test role only: called from another thread");
}
#endif

}  // namespace
}  // namespace tarnlink::base
