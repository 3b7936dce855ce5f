// Decodes one audio file as a render does (the ffmpeg program, or the libraries where PATH has none) and says
// what it cost: its own peak memory before and after the decode, and the peak of the programs it started.
// Usage: audio_peak <audio file>. Prints one line: "<before kB> <after kB> <programs kB> <outcome>", the outcome
// "ok <bytes>" or the refusal as "<message>: <detail>" (lines of the detail joined by " | ").
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora/audio_input.h"
#include "velmora/errors.hpp"

namespace {

// The peak resident memory (VmHWM) of the process `pid` in kB, 0 when it cannot be read.
long peak_kb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The children of this process now (every thread's).
std::vector<std::string> children() {
  std::vector<std::string> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return out;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (std::string pid; list >> pid;) out.push_back(pid);
  }
  ::closedir(tasks);
  return out;
}

std::string one_line(std::string text) {
  for (std::size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, " | ");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: audio_peak <audio file>\n");
    return 2;
  }
  const long before = peak_kb("self");
  // A program's own peak, sampled while it runs: what wait4 reports would count this process's memory too,
  // which the program shares until it runs its own image.
  std::atomic<bool> done{false};
  std::atomic<long> programs{0};
  std::thread sampler([&] {
    while (!done) {
      for (const std::string& pid : children()) programs = std::max(programs.load(), peak_kb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string outcome;
  try {
    outcome = "ok " + std::to_string(velmora::detail::decode_path(argv[1]).size());
  } catch (const velmora::AvatarError& e) {
    outcome = std::string(e.what()) + ": " + one_line(e.detail().text());
  } catch (const std::exception& e) {
    outcome = std::string("error: ") + e.what();
  }
  done = true;
  sampler.join();
  std::printf("%ld %ld %ld %s\n", before, peak_kb("self"), programs.load(), outcome.c_str());
  return 0;
}
