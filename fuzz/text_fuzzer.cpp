// libFuzzer entry point: see run_text in harness.h for what each input exercises.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sasfuzz::run_text({data, size});
  return 0;
}
