// Short texts for byte counts, rates and remaining times; the same under every locale.
#pragma once

#include <cstdint>
#include <string>

namespace zelto::ByteFormat {

// "1023 B", "1.50 KB" ... up to TB; steps of 1024.
std::string size(int64_t bytes);
// "512.00 B/s", "1.00 KB/s" ... up to GB/s.
std::string rate(double bytesPerSecond);
// "59s", "1m00s", "25h01m"; "--" when negative or not finite.
std::string duration(double seconds);

}  // namespace zelto::ByteFormat
