// What every visit is given and gives back: the scan request with its decode settings, the
// batch size, the counters of a visit, the progress reports, the answer of visitors, and the
// small non-owning function reference that visitors and observers are passed as. Nothing here
// reads a file.
#pragma once

#include <sas7bdat/dataset.h>
#include <sas7bdat/error.h>
#include <sas7bdat/layout.h>
#include <sas7bdat/projection.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

namespace sas7bdat {

enum class DecodeMode : std::uint8_t { Raw = 0, Typed = 1, TypedLossless = 2 };

// Rows per batch of visit_batches.
struct BatchSize {
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Rows {
    std::uint64_t n = 0;
    friend bool operator==(const Rows&, const Rows&) = default;
  };
  struct Bytes {
    std::uint64_t n = 0;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };

  std::variant<Default, Rows, Bytes> value;

  BatchSize() = default;
  BatchSize(Default) {}
  BatchSize(Rows v) : value(v) {}
  BatchSize(Bytes v) : value(v) {}
  friend bool operator==(const BatchSize&, const BatchSize&) = default;
};

// The batch-size rule: Default is the layout's mix_page_rows, Rows(n) is n, Bytes(n) is n over
// the row length (a length of 0 counts as 1); the result is at least 1.
[[nodiscard]] std::uint64_t batch_row_count(const BatchSize& size, const DatasetLayout& layout);

// Counters of one visit; every update saturates at the largest u64.
struct ScanStats {
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_emitted = 0;
  std::uint64_t pages_seen = 0;
  std::uint64_t fused_pages = 0;
  std::uint64_t indexed_pages = 0;
  std::uint64_t compressed_pages = 0;
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t row_bytes_materialized = 0;
  std::uint64_t decode_batches = 0;
  friend bool operator==(const ScanStats&, const ScanStats&) = default;
};

// counter += amount, stopping at the largest u64.
inline void saturating_add(std::uint64_t& counter, std::uint64_t amount) {
  if (__builtin_add_overflow(counter, amount, &counter)) {
    counter = std::numeric_limits<std::uint64_t>::max();
  }
}

// Handed to the progress callback after every visited page.
struct ScanProgress {
  std::uint64_t pages_seen = 0;
  std::uint64_t pages_total = 0;
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t raw_bytes_total = 0;
  std::uint64_t compressed_pages = 0;
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_emitted = 0;
  friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

// Shared between threads; called synchronously on the scanning thread.
using ScanProgressCallback = std::shared_ptr<const std::function<void(const ScanProgress&)>>;

template <typename F>
[[nodiscard]] ScanProgressCallback make_progress_callback(F&& f) {
  return std::make_shared<const std::function<void(const ScanProgress&)>>(std::forward<F>(f));
}

// A non-owning reference to a callable, for parameters: the callable must outlive every call
// through it, so a FunctionRef variable must not be made from a temporary lambda.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
  template <typename F>
  static constexpr bool kAccepts = !std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                                   std::is_object_v<std::remove_reference_t<F>> &&
                                   std::is_invocable_r_v<R, std::remove_reference_t<F>&, Args...>;

 public:
  // Implicit, like a function pointer, so that a lambda can be passed where one is expected.
  template <typename F, typename = std::enable_if_t<kAccepts<F>>>
  FunctionRef(F&& f) noexcept
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&invoke<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  template <typename F>
  static R invoke(void* object, Args... args) {
    return std::invoke(*static_cast<F*>(object), std::forward<Args>(args)...);
  }

  void* object_;
  R (*call_)(void*, Args...);
};

// Given (row index, row bytes) of every emitted row; the bytes are lent for the one call.
using RawRowVisitor = FunctionRef<void(std::uint64_t, std::span<const std::uint8_t>)>;

enum class VisitFlow : std::uint8_t { Continue, Stop };

struct ScanRequest {
  explicit ScanRequest(Dataset data_set) : dataset(std::move(data_set)) {}

  std::optional<std::uint64_t> limit;  // most rows to emit
  // Half-open window [first, second) of the row indices that may be emitted.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> row_range;
  BatchSize batch_size;
  Dataset dataset;
  std::optional<Projection> projection;  // absent: every column
  ScanProgressCallback progress;         // may be null
  bool trim_strings = true;
  bool skip_mojibake_repair = false;
  bool strict_strings = false;
  bool typed_dates = true;
  bool typed_datetimes = true;
  bool typed_times = true;
  DecodeMode decode_mode = DecodeMode::Typed;
};

}  // namespace sas7bdat
