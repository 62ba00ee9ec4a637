// JSON parsing with bounds on the nesting depth and the number of values, enforced while the text
// is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tovik::lt {

// The bounds of one parse. Depth: the deepest array or object (the root at depth 0). Values: every
// value of any kind, the root and each array element and member value included. Nodes: the values
// and parts that each take an allocation of their own when held (strings, arrays, objects, and
// object members); numbers, booleans and null are held in place. String length: of a string value
// or a member's key, in bytes as read. Number length: of a number's text (sign, digits, point and
// exponent), counted as it is read, so a longer one is refused before its text is held whole or
// converted. A document is refused at the first value that passes a bound, so what it costs is
// bounded by the bounds, not by its size.
struct JsonBounds {
  std::size_t max_depth = 0;
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
  std::size_t max_nodes = std::numeric_limits<std::size_t>::max();
  std::size_t max_string_length = std::numeric_limits<std::size_t>::max();
  std::size_t max_number_length = std::numeric_limits<std::size_t>::max();
};

// Parses one JSON value (text after it is not read; comments are not allowed) and stops at the
// first array or object nested deeper than the bound, before reading any further: a hostile file
// costs no more than its first levels, however large it is. Parameter files are a few levels
// deep, and their documents are later walked recursively, so a bound also keeps that walk small.
// The bounds on values and nodes stop a wide document the same way, before it is built.
//
// Thread: stateless; any thread.
class BoundedJsonParser {
 public:
  // Parses `first`..`last` (characters) into `out`. True when a complete value was read within
  // the bounds; false for text that is not JSON and for a document past a bound, which is refused
  // at its first value past it (a deeper one when its first container past the depth opens).
  // `out` holds an unspecified value after a false result. Nothing throws, except std::bad_alloc
  // when the document cannot be held.
  template <typename Iterator>
  static bool Parse(Iterator first, Iterator last, const JsonBounds& bounds, nlohmann::json& out) {
    NumberScan scan;
    scan.max_length = bounds.max_number_length;
    Handler handler(out, bounds, scan);
    try {
      return nlohmann::json::sax_parse(NumberBoundText<Iterator>(first, &scan),
                                       NumberBoundText<Iterator>(last, &scan), &handler,
                                       nlohmann::json::input_format_t::json,
                                       /*strict=*/false) &&
             !handler.Refused();
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  }

  static bool Parse(std::string_view content, const JsonBounds& bounds, nlohmann::json& out) {
    return Parse(content.begin(), content.end(), bounds, out);
  }
  // The depth bound alone.
  template <typename Iterator>
  static bool Parse(Iterator first, Iterator last, std::size_t max_depth, nlohmann::json& out) {
    JsonBounds bounds;
    bounds.max_depth = max_depth;
    return Parse(first, last, bounds, out);
  }
  static bool Parse(std::string_view content, std::size_t max_depth, nlohmann::json& out) {
    return Parse(content.begin(), content.end(), max_depth, out);
  }

 private:
  // The length of the number being read. The library holds a number's whole text before it
  // converts it and only then hands the value on, so its length is counted on the characters as
  // the library takes them: outside strings, a run of the characters a number is made of. A run
  // past the bound ends the text there (the library sees its end) and marks the document refused.
  struct NumberScan {
    std::size_t max_length = std::numeric_limits<std::size_t>::max();
    std::size_t run = 0;
    bool in_string = false;
    bool escaped = false;
    bool past = false;

    void Take(char c) {
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        return;
      }
      const bool number = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                          c == 'E';
      if (!number) {
        run = 0;
        in_string = c == '"';
        return;
      }
      if (++run > max_length) past = true;
    }
  };

  // The text as the library reads it, each character passed through the scan; it ends early
  // once the scan has found a number past the bound.
  template <typename Iterator>
  class NumberBoundText {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    NumberBoundText(Iterator at, NumberScan* scan) : at_(std::move(at)), scan_(scan) {}
    char operator*() const { return static_cast<char>(*at_); }
    NumberBoundText& operator++() {
      scan_->Take(static_cast<char>(*at_));
      ++at_;
      return *this;
    }
    NumberBoundText operator++(int) {
      NumberBoundText before = *this;
      ++*this;
      return before;
    }
    bool operator==(const NumberBoundText& other) const {
      return scan_->past || at_ == other.at_;
    }
    bool operator!=(const NumberBoundText& other) const { return !(*this == other); }

   private:
    Iterator at_;
    NumberScan* scan_;
  };

  // The library's document builder, stopped by its depth and value counts and the number scan.
  class Handler {
   public:
    Handler(nlohmann::json& out, const JsonBounds& bounds, const NumberScan& scan)
        : dom_(out, false), bounds_(bounds), scan_(scan) {}

    bool Refused() const { return refused_ || scan_.past; }

    bool null() { return Take(false) && dom_.null(); }
    bool boolean(bool value) { return Take(false) && dom_.boolean(value); }
    // A number cut short at the bound is refused, not stored.
    bool number_integer(std::int64_t value) {
      return Short() && Take(false) && dom_.number_integer(value);
    }
    bool number_unsigned(std::uint64_t value) {
      return Short() && Take(false) && dom_.number_unsigned(value);
    }
    bool number_float(double value, const std::string& text) {
      return Short() && Take(false) && dom_.number_float(value, text);
    }
    bool string(std::string& value) {
      return Take(true) && Length(value) && dom_.string(value);
    }
    bool binary(nlohmann::json::binary_t& value) { return Take(true) && dom_.binary(value); }
    bool start_object(std::size_t elements) {
      return Take(true) && Open() && dom_.start_object(elements);
    }
    bool key(std::string& value) { return Node() && Length(value) && dom_.key(value); }
    bool end_object() {
      --open_;
      return dom_.end_object();
    }
    bool start_array(std::size_t elements) {
      return Take(true) && Open() && dom_.start_array(elements);
    }
    bool end_array() {
      --open_;
      return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::json::exception& error) {
      return dom_.parse_error(position, token, error);
    }

   private:
    // The container about to open lies at depth open_ (the root's at 0).
    bool Open() {
      if (open_ > bounds_.max_depth) return Refuse();
      ++open_;
      return true;
    }
    // One more value, a node when `node`.
    bool Take(bool node) {
      if (values_ >= bounds_.max_values) return Refuse();
      ++values_;
      return !node || Node();
    }
    bool Node() {
      if (nodes_ >= bounds_.max_nodes) return Refuse();
      ++nodes_;
      return true;
    }
    bool Length(const std::string& text) {
      return text.size() <= bounds_.max_string_length || Refuse();
    }
    bool Short() { return !scan_.past || Refuse(); }
    bool Refuse() {
      refused_ = true;
      return false;
    }

    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
    JsonBounds bounds_;
    const NumberScan& scan_;
    std::size_t open_ = 0;
    std::size_t values_ = 0;
    std::size_t nodes_ = 0;
    bool refused_ = false;
  };
};

}  // namespace tovik::lt
