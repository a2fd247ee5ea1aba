// Feeds arbitrary bytes to the JSON reader as a descriptor-shaped and as a
// manifest-shaped record. Whatever reads must write, read back and write again
// to the same bytes in both layouts; the RFC 3339 parser gets the same check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/instant.h"
#include "json/json.h"
#include "unit/json/record_shapes.h"

namespace {

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class R>
void roundTrip(std::string_view input) {
  R record;
  if (!brakmor::json::jsonUnmarshal(input, record)) return;

  auto compact = brakmor::json::jsonMarshalCompact(record);
  if (!compact) die("compact encoding of a decoded record failed", compact.error().Message());
  auto indented = brakmor::json::jsonMarshalIndent(record);
  if (!indented) die("indented encoding of a decoded record failed", indented.error().Message());

  for (const std::string* encoded : {&*compact, &*indented}) {
    R again;
    if (auto status = brakmor::json::jsonUnmarshal(*encoded, again); !status) {
      die("re-reading the encoding failed", status.error().Message());
    }
    auto reencoded = brakmor::json::jsonMarshalCompact(again);
    if (!reencoded || *reencoded != *compact) die("re-encoding differs", *compact);
  }
}

void instantRoundTrip(std::string_view input) {
  auto parsed = brakmor::parseRFC3339(input);
  if (!parsed) return;
  auto text = brakmor::formatRFC3339(*parsed);
  if (!text) die("formatting a parsed instant failed", text.error().Message());
  auto again = brakmor::parseRFC3339(*text);
  if (!again || !(*again == *parsed) || again->OffsetSeconds() != parsed->OffsetSeconds()) {
    die("instant round trip differs", *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip<brakmor::json::shapes::Descriptor>(input);
  roundTrip<brakmor::json::shapes::Manifest>(input);
  instantRoundTrip(input);
  return 0;
}
