// SHA-256, one-shot and incremental, over OpenSSL's implementation. Chunk
// identifiers, the manifest hash and the container digests all use it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brakmor {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far; the object starts afresh after.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);
// 64 lowercase hexadecimal characters, most significant nibble first.
std::string toHex(const Sha256Digest& digest);
// The digest that 64 lowercase hexadecimal characters spell (toHex's
// inverse); none for any other text, upper case included.
std::optional<Sha256Digest> digestFromHex(std::string_view text);
inline std::string sha256Hex(std::string_view bytes) { return toHex(sha256(bytes)); }

}  // namespace brakmor
