#pragma once
// NameExchanger: a thread that keeps exchanging pairs of names with renameat2
// (RENAME_EXCHANGE), one pair after the other, until stopped, for tests that race the
// tool against a tree that keeps changing. An exchange that fails (a name is gone) is
// passed over and the thread goes on with the others.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ts::test {

struct NamePair {
  std::string a, b;
};

class NameExchanger {
 public:
  explicit NameExchanger(std::vector<NamePair> pairs);
  ~NameExchanger();
  NameExchanger(const NameExchanger&) = delete;
  NameExchanger& operator=(const NameExchanger&) = delete;

  // Returns once every pair has been tried, so that what races it starts into a running
  // exchanger; false when the file system cannot exchange names.
  bool wait_until_running();
  // Stops the thread; after it returns, no more names change.
  void stop();
  int exchanges() const { return exchanges_; }

 private:
  void run();

  std::vector<NamePair> pairs_;
  std::atomic<bool> stop_{false}, passed_{false}, unsupported_{false};
  int exchanges_ = 0;
  std::thread thread_;
};

}  // namespace ts::test
