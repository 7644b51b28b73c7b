/*
 * Builds the reader's error values: named constructors that set a kind together with a message or
 * payload, text rendering with a prefix per kind, and conversions that give an IoError a stage. A
 * HeaderError holds either four magic bytes, a bare kind or free text. A ReaderError of kind
 * Header keeps a HeaderError and takes its message from it. An I/O failure is first an IoError
 * holding the system's text, and one of the io_error_to_* functions then turns it into the
 * ReaderError of the stage where it happened.
 */
#include "error.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace sas7bdat {

HeaderError HeaderError::invalid_magic(std::array<std::uint8_t, 4> bytes) {
  HeaderError e;
  e.kind_ = Kind::InvalidMagic;
  e.magic_ = bytes;
  return e;
}

HeaderError HeaderError::unexpected_endianness() {
  HeaderError e;
  e.kind_ = Kind::UnexpectedEndianness;
  return e;
}

HeaderError HeaderError::message(std::string text) {
  HeaderError e;
  e.kind_ = Kind::Message;
  e.text_ = std::move(text);
  return e;
}

// Each magic byte is written as two upper-case hex digits, separated by ", ": bytes 0x00, 0x0A,
// 0xFF, 0x10 give "invalid magic: [00, 0A, FF, 10]".
std::string HeaderError::display() const {
  switch (kind_) {
    case Kind::InvalidMagic: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string out = "invalid magic: [";
      for (std::size_t i = 0; i < magic_.size(); ++i) {
        if (i != 0) out += ", ";
        out += kHex[magic_[i] >> 4];
        out += kHex[magic_[i] & 0xF];
      }
      out += "]";
      return out;
    }
    case Kind::UnexpectedEndianness:
      return "unexpected endianness";
    case Kind::Message:
      return text_;
  }
  // Reached only for a kind value outside the listed ones; the stored text is the fallback.
  return text_;
}

ReaderError ReaderError::io(std::string message, std::optional<std::string> path) {
  ReaderError e(Kind::Io, std::move(message));
  e.path_ = std::move(path);
  return e;
}

ReaderError ReaderError::header(HeaderError error) {
  // The message stays empty because message() reads a Header error's text from header_.
  ReaderError e(Kind::Header, {});
  e.header_ = std::move(error);
  return e;
}

ReaderError ReaderError::metadata(std::string m) { return {Kind::Metadata, std::move(m)}; }
ReaderError ReaderError::projection(std::string m) { return {Kind::Projection, std::move(m)}; }
ReaderError ReaderError::decode(std::string m) { return {Kind::Decode, std::move(m)}; }
ReaderError ReaderError::compression(std::string m) { return {Kind::Compression, std::move(m)}; }
ReaderError ReaderError::corruption(std::string m) { return {Kind::Corruption, std::move(m)}; }
ReaderError ReaderError::unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }

std::string ReaderError::message() const {
  if (kind_ == Kind::Header && header_) return header_->display();
  return message_;
}

std::string ReaderError::display() const {
  const char* prefix = "";
  switch (kind_) {
    case Kind::Io:
      prefix = "io error: ";
      break;
    case Kind::Header:
      prefix = "header error: ";
      break;
    case Kind::Metadata:
      prefix = "metadata error: ";
      break;
    case Kind::Projection:
      prefix = "projection error: ";
      break;
    case Kind::Decode:
      prefix = "decode error: ";
      break;
    case Kind::Compression:
      prefix = "compression error: ";
      break;
    case Kind::Corruption:
      prefix = "corruption error: ";
      break;
    case Kind::Unsupported:
      prefix = "unsupported: ";
      break;
  }
  // For example, a Metadata error with message "bad page" displays as "metadata error: bad page".
  return prefix + message();
}

std::string error_code_text(int code) {
  // std::system_category gives the platform's description of the code.
  return std::error_code(code, std::system_category()).message();
}

IoError IoError::from_errno(int code) { return IoError{error_code_text(code)}; }

IoError IoError::unexpected_eof() { return IoError{kFailedToFillWholeBuffer}; }

// Uses the system's text for ENOMEM, as an Io error with no path.
ReaderError out_of_memory() { return ReaderError::io(IoError::from_errno(ENOMEM).message); }

ReaderError io_error_to_reader_error(const IoError& error) {
  return ReaderError::io(error.message);
}
// The I/O text becomes a Message-kind HeaderError, so display() shows "header error: " followed by
// that text.
ReaderError io_error_to_header_error(const IoError& error) {
  return ReaderError::header(HeaderError::message(error.message));
}
ReaderError io_error_to_metadata_error(const IoError& error) {
  return ReaderError::metadata(error.message);
}
ReaderError io_error_to_corruption_error(const IoError& error) {
  return ReaderError::corruption(error.message);
}

}  // namespace sas7bdat
