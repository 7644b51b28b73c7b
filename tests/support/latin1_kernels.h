#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "encoding.h"

namespace sas7bdat::detail {
// The kernel's name in test messages.
inline void PrintTo(Latin1CellKernel kernel, std::ostream* os) {
  *os << (kernel == Latin1CellKernel::Avx512 ? "Avx512" : "Ssse3");
}
}  // namespace sas7bdat::detail

namespace sastest {

using sas7bdat::detail::Latin1CellKernel;

// Every kernel that widens windows-1252 cells, for tests to run their tables under each (the
// SSSE3 one stands for the portable steps where it does not run).
inline const std::vector<Latin1CellKernel> kLatin1CellKernels = {Latin1CellKernel::Ssse3,
                                                                 Latin1CellKernel::Avx512};

inline std::string latin1_kernel_name(const testing::TestParamInfo<Latin1CellKernel>& info) {
  return info.param == Latin1CellKernel::Avx512 ? "Avx512" : "Ssse3";
}

// Makes a kernel the one in use while it lives, the one before again after; a test that holds
// it for a kernel this processor lacks is skipped first (latin1_kernel_missing).
class UseLatin1CellKernel {
 public:
  explicit UseLatin1CellKernel(Latin1CellKernel kernel)
      : before_(sas7bdat::detail::use_latin1_cell_kernel(kernel)) {}
  ~UseLatin1CellKernel() { sas7bdat::detail::use_latin1_cell_kernel(before_); }
  UseLatin1CellKernel(const UseLatin1CellKernel&) = delete;
  UseLatin1CellKernel& operator=(const UseLatin1CellKernel&) = delete;

 private:
  Latin1CellKernel before_;
};

// Why a test of `kernel` cannot run on this processor, or empty when it can.
inline std::string latin1_kernel_missing(Latin1CellKernel kernel) {
  if (kernel == Latin1CellKernel::Avx512 && !sas7bdat::detail::latin1_avx512_available()) {
    return "this processor (or its system) lacks AVX-512 BW/VBMI2";
  }
  return {};
}

// Tests run under each kernel of kLatin1CellKernels: the test's kernel is the one in use while
// it runs, and a kernel this processor lacks skips the test.
class Latin1KernelTest : public testing::TestWithParam<Latin1CellKernel> {
 protected:
  void SetUp() override {
    if (const std::string missing = latin1_kernel_missing(GetParam()); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    kernel_.emplace(GetParam());
  }

 private:
  std::optional<UseLatin1CellKernel> kernel_;
};
}  // namespace sastest
