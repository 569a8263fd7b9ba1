// checksum FILE: prints the SHA-256 of FILE and the seconds Checksum::sha256 took.
#include <chrono>
#include <cstdio>
#include <exception>

#include "engine/Checksum.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: checksum FILE\n");
    return 2;
  }
  try {
    auto start = std::chrono::steady_clock::now();
    std::string digest = zelto::Checksum::sha256(argv[1]);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s %.3f\n", digest.c_str(), took.count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "checksum: %s\n", e.what());
    return 1;
  }
  return 0;
}
