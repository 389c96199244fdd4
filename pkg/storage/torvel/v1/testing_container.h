// A reader of torvel v1 streams for tests: splits a stream into the
// containers it holds and checks every field the format fixes. The system
// itself only writes containers; tests use this to tell whole containers
// from torn or interleaved ones. Header-only; not installed.
#ifndef KALVO_PKG_STORAGE_TORVEL_V1_TESTING_CONTAINER_H_
#define KALVO_PKG_STORAGE_TORVEL_V1_TESTING_CONTAINER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/checksum/crc32c/crc32c_linux.h"

namespace kalvo::torvel::v1::testing_container {

struct Container {
  std::size_t offset = 0;  // of its first byte in the stream
  std::string header;      // the GobHeader bytes
  std::string payload;
  std::uint64_t block_len = 0;
};

struct Parsed {
  std::vector<Container> containers;
  // Empty when the stream is nothing but whole containers; otherwise what
  // is wrong and where, after the last whole container.
  std::string error;
};

namespace internal {

inline std::uint64_t Le(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

inline std::uint32_t Crc(std::string_view s) {
  auto [crc, err] =
      crc32c::Crc32c(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return err ? 0 : crc;
}

}  // namespace internal

// The payload's length is stored nowhere, so a container ends at the first
// valid footer (its checksum right, "OLVK" last) that is followed by the end
// of the stream or by the next "KVLO". A payload that holds such a footer
// itself would be cut there; the tests' payloads do not.
inline Parsed ParseContainers(std::string_view stream) {
  using internal::Crc;
  using internal::Le;
  constexpr std::size_t kFixed = 24, kFooter = 16;
  Parsed out;
  std::size_t at = 0;
  auto fail = [&](const std::string& what) {
    out.error = what + " in the container at offset " + std::to_string(at);
    return out;
  };
  while (at < stream.size()) {
    const std::string_view rest = stream.substr(at);
    if (rest.size() < kFixed) return fail("a truncated preamble");
    if (rest.substr(0, 4) != "KVLO") return fail("no leading magic");
    if (Le(rest, 4, 2) != 1 || Le(rest, 6, 2) != 0 || Le(rest, 8, 2) != 0 || Le(rest, 10, 2) != 0 ||
        Le(rest, 12, 8) != 0) {
      return fail("a wrong version or reserved field");
    }
    const std::size_t len = Le(rest, 20, 4);
    if (rest.size() < kFixed + len + 8 + kFooter) return fail("a truncated container");
    if (Le(rest, kFixed + len, 4) != Crc(rest.substr(0, kFixed + len))) {
      return fail("a wrong header checksum");
    }
    if (rest.substr(kFixed + len + 4, 4) != "DATA") return fail("no payload magic");
    const std::size_t payload_at = kFixed + len + 8;
    std::size_t end = std::string_view::npos;
    for (std::size_t f = payload_at; f + kFooter <= rest.size(); ++f) {
      const std::string_view footer = rest.substr(f, kFooter);
      if (footer.substr(12) != "OLVK" || Le(footer, 0, 4) != Crc(footer.substr(4))) continue;
      const std::string_view next = rest.substr(f + kFooter);
      if (next.empty() || next.starts_with("KVLO")) {
        end = f;
        break;
      }
    }
    if (end == std::string_view::npos) return fail("no footer");
    out.containers.push_back({at, std::string(rest.substr(kFixed, len)),
                              std::string(rest.substr(payload_at, end - payload_at)),
                              Le(rest, end + 4, 8)});
    at += end + kFooter;
  }
  return out;
}

}  // namespace kalvo::torvel::v1::testing_container

#endif  // KALVO_PKG_STORAGE_TORVEL_V1_TESTING_CONTAINER_H_
