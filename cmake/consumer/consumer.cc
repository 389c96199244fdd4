// Writes one container through the installed library and sets up an erasure
// code, as a program built against the package would. Exits 0 when the file
// holds the container around its payload and the set-up succeeded.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "pkg/platform/file.h"
#include "pkg/platform/io.h"
#include "pkg/storage/erasure/erasure.h"
#include "pkg/storage/torvel/v1/torvel.h"

namespace {

using namespace kalvo;

int Fail(std::string_view what) {
  std::fprintf(stderr, "consumer: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

int WriteContainer(const char* path) {
  constexpr std::string_view payload_text = "hello";
  {
    auto [file, err] = platform::File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (err) return Fail(err.message());
    torvel::v1::Torvel writer = torvel::v1::NewTorvel(file);
    platform::Buffer payload(payload_text);
    torvel::v1::GobHeader header;
    header.EncoderParams = {.K = 4, .M = 2, .Technique = 1};
    if (auto werr = writer.Write(header, payload)) return Fail(werr.message());
  }

  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The payload sits between the "DATA" magic and the 16-byte footer, which
  // ends in "OLVK".
  constexpr std::size_t footer_len = 16;
  const std::string expected_tail = "DATA" + std::string(payload_text);
  if (bytes.size() < 4 + expected_tail.size() + footer_len) return Fail("container too short");
  if (!bytes.starts_with("KVLO")) return Fail("container does not start with KVLO");
  if (!bytes.ends_with("OLVK")) return Fail("container does not end with OLVK");
  if (bytes.compare(bytes.size() - footer_len - expected_tail.size(), expected_tail.size(),
                    expected_tail) != 0) {
    return Fail("payload is not where the footer begins");
  }
  return 0;
}

int SetUpErasureCode() {
  std::uint8_t* matrix = nullptr;
  std::uint8_t* tables = nullptr;
  if (kalvo_init_encoder(1, 4, 2, &matrix, &tables) != 0) return Fail("kalvo_init_encoder failed");
  std::free(matrix);
  std::free(tables);
  // 1000 bytes over 4 fragments: the smallest multiple of 32 that covers 250.
  const std::uint32_t chunk = kalvo_calc_chunk_size(4, 1000);
  if (chunk != 256) return Fail("kalvo_calc_chunk_size(4, 1000) gave " + std::to_string(chunk));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: consumer CONTAINER-FILE");
  if (int rc = WriteContainer(argv[1])) return rc;
  return SetUpErasureCode();
}
