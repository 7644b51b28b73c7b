// The reader's one error type. Every fallible reader operation returns Result<T>; the programs
// only ever use an error's display text, so that text is part of the external behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace sas7bdat {

// Payload of ReaderError::Header.
class HeaderError {
 public:
  enum class Kind : std::uint8_t { InvalidMagic, UnexpectedEndianness, Message };

  static HeaderError invalid_magic(std::array<std::uint8_t, 4> bytes);
  static HeaderError unexpected_endianness();
  static HeaderError message(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::array<std::uint8_t, 4>& magic_bytes() const { return magic_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // "invalid magic: [C2, EA, 81, 60]", "unexpected endianness", or the message unchanged.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const HeaderError&, const HeaderError&) = default;

 private:
  Kind kind_ = Kind::Message;
  std::array<std::uint8_t, 4> magic_{};
  std::string text_;
};

class ReaderError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Header,
    Metadata,
    Projection,
    Decode,
    Compression,
    Corruption,
    Unsupported,
  };

  static ReaderError io(std::string message, std::optional<std::string> path = std::nullopt);
  static ReaderError header(HeaderError error);
  static ReaderError metadata(std::string message);
  static ReaderError projection(std::string message);
  static ReaderError decode(std::string message);
  static ReaderError compression(std::string message);
  static ReaderError corruption(std::string message);
  static ReaderError unsupported(std::string message);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload text (for Header errors, the HeaderError's display text).
  [[nodiscard]] std::string message() const;
  [[nodiscard]] const std::optional<std::string>& path() const { return path_; }
  [[nodiscard]] const std::optional<HeaderError>& header_error() const { return header_; }
  // Prefix of the kind followed by the payload text; the path is never shown.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const ReaderError&, const ReaderError&) = default;

 private:
  ReaderError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string> path_;
  std::optional<HeaderError> header_;
};

template <typename T>
using Result = std::expected<T, ReaderError>;

// "io error: " and the system's text for running out of memory.
ReaderError out_of_memory();

// The system's text for an errno code, as the Io errors of the reader carry it (e.g. "No such
// file or directory"), for callers that report failures of their own beside the reader's.
[[nodiscard]] std::string error_code_text(int code);

}  // namespace sas7bdat
