/*
 * Reads a process's state letter from /proc and polls it until the process has ended or the time
 * is up.
 */
#include "testing/process_state.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace harbinet::testing {

char ProcessState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain ')', so the last one counts: "7 (a) b) S 1" gives
  // S.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

bool WaitProcessGone(int pid) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    char s = ProcessState(pid);
    if (s == 0 || s == 'Z' || s == 'X') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace harbinet::testing
