/*
 * Appends JSON tokens to one buffer, with the open-bracket depth deciding the indentation, so the
 * same calls serve both layouts. A failed value does not stop the calls that follow; the first
 * error is kept, and finish() returns it instead of the text.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace brakmor::json::detail {

Result<std::string> Writer::finish() && {
  // With a sink, pieces already handed over cannot be recalled; an error only holds back the rest.
  if (error_.has_value()) return std::move(*error_);
  if (indented_) out_.push_back('\n');
  if (sink_) {
    sink_(out_);
    return std::string();
  }
  return std::move(out_);
}

void Writer::writeText(std::string_view text) { appendJsonText(out_, text); }

void Writer::writeInteger(int64_t number) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room for every
  // int64_t.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void Writer::writeNumber(double number) {
  if (!std::isfinite(number)) {
    if (!error_.has_value()) error_ = Error::Plain("eine zahl ohne endlichen wert hat keine JSON-form");
    return;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void Writer::writeBool(bool flag) { out_ += flag ? "true" : "false"; }

void Writer::writeNull() { out_ += "null"; }

void Writer::writeInstant(const Instant& instant) {
  Result<std::string> text = formatRFC3339(instant);
  if (!text.has_value()) {
    if (!error_.has_value()) error_ = text.error();
    return;
  }
  // RFC 3339 text holds only digits, letters and "-:.+", nothing to escape.
  out_.push_back('"');
  out_ += *text;
  out_.push_back('"');
}

void Writer::open(char bracket) {
  out_.push_back(bracket);
  ++depth_;
}

void Writer::separator(bool first) {
  // Between members and elements, so that no value is cut in two more often
  // than it must.
  if (sink_ && out_.size() >= kStreamPiece) {
    // Flushing before the comma ends a piece after a value or an opening bracket; one long text
    // can exceed kStreamPiece.
    sink_(out_);
    out_.clear();
  }
  if (!first) out_.push_back(',');
  newline();
}

void Writer::writeKey(std::string_view key) {
  appendJsonText(out_, key);
  out_ += indented_ ? ": " : ":";
}

void Writer::close(char bracket, bool empty) {
  // Lowered before the line break, so a bracket closing depth 2 is indented by two blanks, like
  // the line that opened it.
  --depth_;
  if (!empty) newline();
  out_.push_back(bracket);
}

void Writer::newline() {
  if (!indented_) return;
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

}  // namespace brakmor::json::detail
