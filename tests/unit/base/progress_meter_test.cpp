// ProgressMeter: what a stage counts as its bytes.
#include <gtest/gtest.h>

#include "base/progress.h"

namespace brakmor {
namespace {

// A stage that checks what is read counts the reads; one whose work reads
// on its own (storing chunks while the container is still being read)
// counts only its work, however much is read beside it.
TEST(ProgressMeter, ReadsCountOnlyInAStageThatCountsThem) {
  ProgressMeter meter;
  meter.Begin("prüfen", nullptr, 0, 1000);
  meter.AdvanceRead(300);
  EXPECT_EQ(meter.Read().bytes, 300);

  meter.Begin("ablegen", "Chunks", 10, 1000, false);
  meter.AdvanceRead(500);
  meter.Advance(1, 100);
  const ProgressMeter::Reading reading = meter.Read();
  EXPECT_EQ(reading.bytes, 100);
  EXPECT_EQ(reading.count, 1);

  meter.Begin("weiter", nullptr);
  meter.AdvanceRead(7);
  EXPECT_EQ(meter.Read().bytes, 7);
}

}  // namespace
}  // namespace brakmor
