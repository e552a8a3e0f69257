// SPDX-License-Identifier: MIT
// GoogleTest's port hooks for mingw with the win32 thread model.
#pragma once
#include <atomic>
#define GTEST_HAS_NOTIFICATION_ 1
namespace testing {
namespace internal {
class Notification {
 public:
  void Notify() { notified_.store(true); }
  void WaitForNotification() {
    while (!notified_.load()) {
    }
  }

 private:
  std::atomic<bool> notified_{false};
};
}  // namespace internal
}  // namespace testing
