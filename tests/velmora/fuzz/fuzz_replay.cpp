// Runs a fuzz target over saved inputs (a seed corpus, the inputs a fuzzer reported), for builds without libFuzzer:
// each input must neither crash the process nor take it past a memory limit, as a fuzzer's run would require.
// Usage: fuzz_replay [-rss_limit_mb=N] <file or folder>...; folders are read one level deep. Exit status 0 when
// every input held, 1 when one took the process past the limit (it is named), 2 for a wrong command line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The peak resident memory of this process (VmHWM), in MB.
long peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long limit_mb = 2048;  // libFuzzer's default
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-rss_limit_mb=")) {
      limit_mb = std::stol(arg.substr(14));
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.emplace_back(arg);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: fuzz_replay [-rss_limit_mb=N] <file or folder>...\n");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (peak_mb() > limit_mb) {
      std::fprintf(stderr, "%s took this process to %ld MB, past its limit of %ld MB\n", path.c_str(), peak_mb(),
                   limit_mb);
      return 1;
    }
  }
  std::printf("%zu inputs, peak %ld MB\n", inputs.size(), peak_mb());
  return 0;
}
