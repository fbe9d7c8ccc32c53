/*
 * Generates random trace and span ids and renders them as hex. All zeros means "no id", so
 * generation never returns it and valid() tests for it.
 */
#include "telemetry/trace_ids.h"

#include <algorithm>
#include <random>

namespace harbinet::telemetry {

namespace {

// One generator per thread, seeded on first use, so no lock is needed.
std::mt19937_64& generator() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

template <size_t N>
void fillNonZero(std::array<uint8_t, N>& out) {
  do {
    // Each 64-bit draw fills eight bytes, lowest byte first; sixteen bytes take two draws. The j
    // bound covers sizes that are not multiples of eight.
    for (size_t i = 0; i < N; i += 8) {
      uint64_t word = generator()();
      for (size_t j = 0; j < 8 && i + j < N; ++j)
        out[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  } while (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

template <size_t N>
std::string toHex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (uint8_t b : bytes) {
    // High half first, so 0x0f gives "0f" and the length is always 2 * N.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

template <size_t N>
bool anyNonZero(const std::array<uint8_t, N>& bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

bool TraceID::valid() const { return anyNonZero(bytes); }
std::string TraceID::hex() const { return toHex(bytes); }
bool SpanID::valid() const { return anyNonZero(bytes); }
std::string SpanID::hex() const { return toHex(bytes); }

TraceID NewTraceID() {
  TraceID id;
  fillNonZero(id.bytes);
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  fillNonZero(id.bytes);
  return id;
}

}  // namespace harbinet::telemetry
