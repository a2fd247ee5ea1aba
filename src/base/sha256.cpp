#include "base/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace brakmor {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

namespace {

// OpenSSL reports failures only for exhausted memory or a broken library;
// there is no meaningful way on from either.
void require(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) std::abort();
  require(EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view bytes) {
  if (!bytes.empty()) require(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()));
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(state_->context, digest.data(), &length));
  require(EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr));
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr));
  return digest;
}

namespace {

// Value of each lowercase hexadecimal digit; -1 for every other byte. A table,
// as millions of identifiers pass through it in a scan or prune; held as int,
// not int8_t: the entries are numbers, never characters.
constexpr std::array<int, 256> kLowerHexValues = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[c] = c - '0';
  for (int c = 'a'; c <= 'f'; ++c) values[c] = c - 'a' + 10;
  return values;
}();

}  // namespace

std::optional<Sha256Digest> digestFromHex(std::string_view text) {
  Sha256Digest digest;
  if (text.size() != 2 * digest.size()) return std::nullopt;
  int invalid = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = kLowerHexValues[static_cast<unsigned char>(text[2 * i])];
    const int low = kLowerHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    invalid |= high | low;  // any -1 sets the sign bit
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  if (invalid < 0) return std::nullopt;
  return digest;
}

std::string toHex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace brakmor
